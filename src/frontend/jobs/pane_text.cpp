/*
 * Walks the bytes one utf8_step at a time, copying each valid non-NUL character and writing U+FFFD
 * for anything else, always advancing by step.len.
 */
#include "frontend/jobs/pane_text.hpp"

#include "util/text.hpp"

namespace corvane {

std::string pane_text(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const util::Utf8Step step = util::utf8_step(bytes, i);
    if (step.valid && step.cp != 0)
      out.append(bytes, i, step.len);
    else
      out += REPLACEMENT;
    i += step.len;
  }
  return out;
}

}  // namespace corvane
