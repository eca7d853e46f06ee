#pragma once
// Cuts a child's output bytes into lines: "\r\n" and a lone "\r" end a line
// like "\n"; each line is handed on with its "\n", decoded as UTF-8 with
// invalid bytes replaced.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The most a line holds before the splitter hands it on in pieces: one
// endless line must not hold the window or its memory. A piece ends with a
// "\n" of its own, so the pane shows it as a line and never appends to it:
// the pane lays a line out whole on every append to it.
inline constexpr std::size_t LINE_PIECE_BYTES = 64 * 1024;

class LineSplitter {
 public:
  // Adds bytes; returns the lines they completed, and a piece of a line that
  // has outgrown LINE_PIECE_BYTES (cut between two characters).
  std::vector<std::string> feed(std::string_view bytes);
  // The output ended: the unfinished rest, if any, without a line end unless
  // it fills a whole piece.
  std::vector<std::string> finish();

 private:
  // Hands on the full pending bytes as a piece; a character they end in the
  // middle of stays for the next piece.
  std::string cut_piece();

  std::string pending_;
  bool after_cr_ = false;  // the last byte was "\r": a "\n" right after belongs to it
};

}  // namespace corvane
