#pragma once
// What may go to a server as the flags and the internal date of an APPEND,
// or as the flags of a STORE: text the server reads as one flag list or one
// date, never as more of the command. The flags and dates come from the
// other server and from the user's rules; a message's own text follows an
// APPEND's line at once, so a line the server refuses would leave it to be
// read as commands.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewell {

// A command line that goes ahead of a literal sent without waiting, CR LF
// included, stays below this many octets.
inline constexpr std::size_t MAX_LINE_AHEAD_OF_LITERAL = 8192;

// The spelling IMAP gives a system flag a client may set ("\Seen" for
// "\SEEN"); nullopt for any other flag.
std::optional<std::string_view> system_flag(std::string_view flag);

// What two spellings of one flag have in common: servers take flags and
// keywords without regard to ASCII case ($Foo and $foo are one keyword).
std::string flag_key(std::string_view flag);

// True for a flag item of a server's answer that stays one word of a
// blank-separated flag string: not empty, no white space of any kind.
bool stays_one_flag(std::string_view item);

// A blank-separated flag string as its system flags (blank-separated) and
// its keywords, each in its order.
struct FlagKinds {
  std::string system;
  std::vector<std::string> keywords;
};
FlagKinds split_keywords(std::string_view flags);

// True for the five system flags a client may set (any letter case) and for
// keywords that are IMAP atoms.
bool sendable_flag(std::string_view flag);

// True for an internal date as it goes, between double quotes, into an
// APPEND: a date-time with every value in range, and nothing else.
bool sendable_date_time(std::string_view date_time);

// A blank-separated flag string split into what may be sent and what may not;
// the lists are views into the flag string given.
struct SendableFlags {
  std::string flags;                      // blank-separated, at most `room` octets
  std::vector<std::string_view> refused;  // not sendable_flag()
  // How many go beyond `room` (system flags first, then keywords), and the
  // first of them.
  std::size_t no_room = 0;
  std::string_view first_no_room;
};
// The sendable flags of `flags` in their order, each once under its first
// spelling. The system flags take their room first, then the keywords; from
// the first flag that does not fit on, none goes, so that what is kept does
// not change from one run to the next.
SendableFlags sendable_flags(std::string_view flags, std::size_t room);

// "(flags)" as a command sends it, when every flag of `flags` may be sent
// and the list fits a line; nullopt otherwise.
std::optional<std::string> sendable_flag_list(std::string_view flags);

// The octets an APPEND into `folder` leaves to its flag list (between the
// parentheses) within MAX_LINE_AHEAD_OF_LITERAL, with room kept for the
// tag, an internal date and the literal's length.
std::size_t append_flags_room(std::string_view folder);

}  // namespace tidewell
