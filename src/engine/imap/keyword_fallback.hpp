#pragma once
// A server may keep shorter or fewer keywords than another, and refuse a
// whole flag list for one of them. A message, or a flag update, refused
// with keywords goes once more with its system flags alone, unless the
// refusal names a cause other than its flags. Both the APPEND and the
// STORE take that rule from here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/imap/append_args.hpp"
#include "engine/imap/mail_store.hpp"

namespace tidewell {

// What goes again after the server refused `flags` with the text `why`
// (after its status word): the system flags, and the keywords left out.
// nullopt when `flags` holds no keyword, or when `why` starts with a
// response code that says the refusal is about something else (over
// quota, no such folder, a limit, no permission).
std::optional<FlagKinds> without_keywords(std::string_view flags, std::string_view why);

// How a flag update went.
struct FlagUpdate {
  enum class Outcome { stored, refused, lost };
  Outcome outcome = Outcome::lost;
  // Refused: the message holds what it held. Lost: the connection went,
  // and what it holds is unknown.
  std::string flags;  // stored: what the message now holds
  // Stored without these keywords after the server refused the list
  // (`reason`, its text after the status word).
  std::vector<std::string> keywords_left_out;
  std::string reason;
};

// Replaces the flags of message `uid` of the folder selected on `side`
// with `flags`; refused, they go again without their keywords as above.
FlagUpdate update_flags(MailStore& side, const std::string& uid, const std::string& flags);

}  // namespace tidewell
