#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace tidewell {

// Size text in units of 1024: "0.500 KiB", "1.000 MiB", ... up to PiB.
// A text is read as a decimal number; an absent, unreadable or non-finite
// value gives "NA".
std::string bytes_display_bin(double n);
std::string bytes_display_bin(const std::optional<std::string>& n);

// Size text in units of 1000: "999 bytes", "1.000 KB", ... up to PB.
std::string bytes_display_dec(double n);
std::string bytes_display_dec(const std::optional<std::string>& n);

// `s` usable inside a file name: each of * | ? : " < > ' \ blank & tab CR LF
// and every character above U+007F becomes "_"; absent gives "".
std::string filter_forbidden_chars(const std::optional<std::string>& s);

// Every "/" turned into "_"; an empty or absent argument comes back as is.
std::optional<std::string> slash_to_underscore(const std::optional<std::string>& s);

// The first line of the file `value` names when it is a readable regular
// file (logged), else `value` itself; "please, give a value" when empty or
// absent.
std::string first_line_or_string(const std::optional<std::string>& value);

// The host name without blanks and "/"; an empty or absent argument comes
// back as is.
std::optional<std::string> sanitize_host(const std::optional<std::string>& host);

// A folder name in IMAP modified UTF-7 decoded to UTF-8; the name unchanged
// when any shifted run in it does not decode.
std::string imap_utf7_decode(std::string_view s);

// A UTF-8 folder name in IMAP modified UTF-7 (invalid UTF-8 bytes encoded
// as U+FFFD).
std::string imap_utf7_encode(std::string_view s);

// "[name]", or "[name] = [decoded]" when the decoded name differs.
std::string jux_utf8(std::string_view s);

// Local time of `seconds` since the epoch, held to the years 1970 to 9999.
std::tm local_tm(double seconds);

// Date text of a message header in local time, English names in every
// locale: "Sun, 13 Dec 2026 07:19:54 +0100".
std::string rfc2822_date(double seconds);

// `s` with every control character shown as text, so that no text can start
// a line of its own or drive a terminal: "\r", "\n", "\x1b", "\x7f", and
// C1 controls (U+0080..U+009F, or such a byte outside a UTF-8 character) as
// "\x9b". Tabs stay. Everything else is unchanged.
std::string escape_controls(std::string_view s);

}  // namespace tidewell
