#include "frontend/jobs/line_splitter.hpp"

#include <algorithm>

#include "frontend/jobs/pane_text.hpp"
#include "util/text.hpp"

namespace corvane {
namespace {

// Where the n-th tab (n >= 1) of the first `limit` bytes is, or npos.
std::size_t nth_tab(std::string_view bytes, std::size_t n, std::size_t limit) {
  bytes = bytes.substr(0, limit);
  for (std::size_t at = bytes.find('\t'); at != std::string_view::npos; at = bytes.find('\t', at + 1))
    if (--n == 0) return at;
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    if (after_cr_) {
      after_cr_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    const std::size_t room = LINE_PIECE_BYTES - pending_.size();
    const std::size_t end = bytes.find_first_of("\r\n");
    const std::size_t tab_past = nth_tab(bytes, LINE_PIECE_TABS + 1 - tabs_, std::min(end, room));
    if (tab_past != std::string_view::npos) {
      pending_.append(bytes.substr(0, tab_past));
      bytes.remove_prefix(tab_past);
      lines.push_back(cut_piece());
    } else if (end != std::string_view::npos && end <= room) {
      pending_.append(bytes.substr(0, end));
      pending_ += '\n';
      after_cr_ = bytes[end] == '\r';
      lines.push_back(pane_text(pending_));
      pending_.clear();
      tabs_ = 0;
      bytes.remove_prefix(end + 1);
    } else if (room == 0) {
      lines.push_back(cut_piece());  // more of the line follows: the full part goes on now
    } else {
      const std::size_t take = std::min(room, bytes.size());
      tabs_ += static_cast<std::size_t>(std::count(bytes.begin(), bytes.begin() + take, '\t'));
      pending_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
    }
  }
  return lines;
}

std::string LineSplitter::cut_piece() {
  std::size_t cut = pending_.size();
  // A character has at most 4 bytes: only its lead byte, among the last 3,
  // can start one the piece would split.
  for (std::size_t i = pending_.size(); i-- > 0 && i + 4 > pending_.size();) {
    const auto b = static_cast<unsigned char>(pending_[i]);
    if ((b & 0xC0) == 0x80) continue;
    const util::Utf8Step step = util::utf8_step(pending_, i);
    // A lead byte whose sequence is well formed so far and cut short by the end.
    if (b >= 0xC2 && b <= 0xF4 && !step.valid && i + step.len == pending_.size()) cut = i;
    break;
  }
  std::string piece = pane_text(std::string_view(pending_).substr(0, cut));
  pending_.erase(0, cut);
  tabs_ = 0;  // what stays is part of one character: no tab
  return piece + '\n';
}

std::vector<std::string> LineSplitter::finish() {
  std::vector<std::string> lines;
  // A rest that fills a piece is one: what the pane appends next goes on a line of its own.
  if (pending_.size() >= LINE_PIECE_BYTES) pending_ += '\n';
  if (!pending_.empty()) lines.push_back(pane_text(pending_));
  pending_.clear();
  tabs_ = 0;
  after_cr_ = false;
  return lines;
}

}  // namespace corvane
