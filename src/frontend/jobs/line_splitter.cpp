#include "frontend/jobs/line_splitter.hpp"

#include "util/text.hpp"

namespace corvane {

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  for (char c : bytes) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      pending_ += '\n';
      lines.push_back(util::utf8_replace_invalid(pending_));
      pending_.clear();
    } else {
      pending_ += c;
    }
  }
  return lines;
}

std::vector<std::string> LineSplitter::finish() {
  std::vector<std::string> lines;
  if (!pending_.empty()) lines.push_back(util::utf8_replace_invalid(pending_));
  pending_.clear();
  after_cr_ = false;
  return lines;
}

}  // namespace corvane
