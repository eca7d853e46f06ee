#pragma once
// Cuts a child's output bytes into lines: "\r\n" and a lone "\r" end a line
// like "\n"; each line is handed on with its "\n", decoded as UTF-8 with
// invalid bytes replaced.
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class LineSplitter {
 public:
  // Adds bytes; returns the lines they completed.
  std::vector<std::string> feed(std::string_view bytes);
  // The output ended: the unfinished rest, if any, without a line end.
  std::vector<std::string> finish();

 private:
  std::string pending_;
  bool after_cr_ = false;  // the last byte was "\r": a "\n" right after belongs to it
};

}  // namespace corvane
