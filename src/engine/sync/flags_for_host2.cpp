// The flags a copy gets on host 2: host 1's, without \Recent, after the
// user's flag rules.
#include <optional>
#include <string>
#include <string_view>

#include "engine/imap/append_args.hpp"
#include "engine/run/unicode_space.hpp"
#include "engine/sync/host2_flags.hpp"
#include "engine/sync/tidewell.hpp"

namespace tidewell {

std::string Tidewell::flags_for_host2(const std::string& flags) const {
  std::string out = without_recent_text(flags);
  if (args.regexflag) {
    for (const std::string& rule : *args.regexflag) out = _apply_regex(out, rule);
  }
  if (args.flagscase) out = _flags_case(out);
  if (args.delete1) {
    // Host 1's \Deleted may be this run's own mark, or an earlier one's:
    // on host 2 it would take the copy away with the next expunge there.
    std::string kept;
    for_each_unicode_word(out, [&kept](std::string_view w) {
      if (is_deleted_flag(w)) return;
      kept.append(kept.empty() ? "" : " ").append(w);
    });
    out = std::move(kept);
  }
  return out;
}

std::string Tidewell::_flags_case(const std::string& flags) {
  std::string out;
  for_each_unicode_word(flags, [&out](std::string_view word) {
    if (!out.empty()) out += ' ';
    std::optional<std::string_view> spelled = system_flag(word);
    out += spelled ? *spelled : word;
  });
  return out;
}

}  // namespace tidewell
