// The flags a copy gets on host 2: host 1's, without \Recent, after the
// user's flag rules.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/imap/append_args.hpp"
#include "engine/run/unicode_space.hpp"
#include "engine/sync/host2_flags.hpp"
#include "engine/sync/tidewell.hpp"

namespace tidewell {
namespace {

// Words as a flag string: single blanks between them.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

std::string Tidewell::flags_for_host2(const std::string& flags) const {
  std::string out = joined(without_recent(split_unicode_space(flags)));
  if (args.regexflag) {
    for (const std::string& rule : *args.regexflag) out = _apply_regex(out, rule);
  }
  if (args.flagscase) out = _flags_case(out);
  if (args.delete1) {
    // Host 1's \Deleted may be this run's own mark, or an earlier one's:
    // on host 2 it would take the copy away with the next expunge there.
    std::vector<std::string> words = split_unicode_space(out);
    std::erase_if(words, [](const std::string& w) { return flag_key(w) == flag_key("\\Deleted"); });
    out = joined(words);
  }
  return out;
}

std::string Tidewell::_flags_case(const std::string& flags) {
  std::string out;
  for (const std::string& word : split_unicode_space(flags)) {
    if (!out.empty()) out += ' ';
    std::optional<std::string_view> spelled = system_flag(word);
    out += spelled ? *spelled : std::string_view(word);
  }
  return out;
}

}  // namespace tidewell
