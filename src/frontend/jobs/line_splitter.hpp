#pragma once
// Cuts a child's output bytes into lines: "\r\n" and a lone "\r" end a line
// like "\n"; each line is handed on with its "\n" as text the pane takes
// (pane_text: invalid bytes and NULs replaced). A line too long or with too
// many tabs for the pane to lay out at once is handed on in pieces.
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
// The most tabs a piece holds; a further tab starts the next piece. The pane
// lays out a line's tab stops in time growing with the square of their
// number, so a line of thousands of tabs would hold the window for seconds.
// 16 tab stops span 128 columns, more than the pane shows across.
inline constexpr std::size_t LINE_PIECE_TABS = 16;

class LineSplitter {
 public:
  // Adds bytes; returns the lines they completed, and a piece of a line that
  // has outgrown LINE_PIECE_BYTES (cut between two characters) or
  // LINE_PIECE_TABS (cut before the tab past them).
  std::vector<std::string> feed(std::string_view bytes);
  // The output ended: the unfinished rest, if any, without a line end unless
  // it fills a whole piece.
  std::vector<std::string> finish();

 private:
  // Hands on the full pending bytes as a piece; a character they end in the
  // middle of stays for the next piece.
  std::string cut_piece();

  std::string pending_;
  std::size_t tabs_ = 0;   // tabs in pending_
  bool after_cr_ = false;  // the last byte was "\r": a "\n" right after belongs to it
};

}  // namespace corvane
