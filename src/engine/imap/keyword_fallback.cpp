/*
 * Replaces a message's flags and, when the server refuses the list, tries once more with its
 * system flags alone. update_flags stores the full list, strips a leading "NO " from the side's
 * last_error, and asks without_keywords whether the refusal warrants a retry without keywords. It
 * then reports stored, refused or lost.
 */
#include "engine/imap/keyword_fallback.hpp"

#include <array>
#include <utility>

#include "engine/imap/parse.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

// A refusal's text without the status word a connection's error puts first.
std::string_view after_status(std::string_view text) {
  // Matches "no " in any case, blank included; a bare "NO" stays as it is.
  if (text.size() >= 3 && util::ascii_upper(text.substr(0, 3)) == "NO ") text.remove_prefix(3);
  return text;
}

}  // namespace

std::optional<FlagKinds> without_keywords(std::string_view flags, std::string_view why) {
  static constexpr std::array<std::string_view, 4> kNotAboutFlags = {"OVERQUOTA", "TRYCREATE", "LIMIT", "NOPERM"};
  // Only a leading response code equal to one of these names stops the retry; a refusal with no
  // code goes on.
  if (auto code = response_code(why)) {
    for (std::string_view name : kNotAboutFlags)
      if (code->first == name) return std::nullopt;
  }
  FlagKinds kinds = split_keywords(flags);
  // Without keywords, the retry would send the same list again.
  if (kinds.keywords.empty()) return std::nullopt;
  return kinds;
}

FlagUpdate update_flags(MailStore& side, const std::string& uid, const std::string& flags) {
  FlagUpdate out;
  if (side.store_flags(uid, flags)) {
    out.outcome = FlagUpdate::Outcome::stored;
    out.flags = flags;
    return out;
  }
  // The connection went during the first store, so the outcome stays lost, the default.
  if (!side.usable()) return out;
  out.outcome = FlagUpdate::Outcome::refused;
  // This is a copy, since after_status gives a view into last_error, which the second store_flags
  // may rewrite.
  const std::string why(after_status(side.last_error));
  std::optional<FlagKinds> kinds = without_keywords(flags, why);
  if (!kinds) return out;
  if (side.store_flags(uid, kinds->system)) {
    out.outcome = FlagUpdate::Outcome::stored;
    out.flags = std::move(kinds->system);
    out.keywords_left_out = std::move(kinds->keywords);
    out.reason = why;
  } else if (!side.usable()) {
    out.outcome = FlagUpdate::Outcome::lost;
  }
  return out;
}

}  // namespace tidewell
