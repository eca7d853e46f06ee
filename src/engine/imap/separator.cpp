// The hierarchy separator a server states in its LIST answers.
#include <exception>
#include <string>

#include "engine/imap/imap_connection.hpp"
#include "engine/run/logging.hpp"
#include "engine/run/unicode_space.hpp"
#include "util/regex.hpp"
#include "util/strfmt.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

// The delimiter of a LIST line: quoted, NIL, or bare.
const util::Regex& quoted_delimiter() {
  static const util::Regex re = *util::Regex::compile(R"re(\)\s+"(.)"\s)re");
  return re;
}
const util::Regex& nil_delimiter() {
  static const util::Regex re = *util::Regex::compile(R"re(\)\s+NIL\s)re", util::Regex::Caseless);
  return re;
}
const util::Regex& bare_delimiter() {
  static const util::Regex re = *util::Regex::compile(R"re(\)\s+([^"\s])\s)re");
  return re;
}

// The first usable delimiter among the plain lines of one LIST answer, with
// its debug line; empty when none states one.
std::string delimiter_of(const Reply& reply, const std::string& side, const char* pattern) {
  for (const Item& item : reply.data) {
    if (!item) continue;
    // A line that ends in a literal is not a plain line: give up this pattern.
    if (item->is_pair() || item->continues) break;
    const std::string line = strip_unicode_space(util::utf8_replace_invalid(item->line));
    if (line.empty()) continue;

    if (util::SearchResult m = quoted_delimiter().search(line)) {
      const std::string sep(m.match.group(1));
      if (sep != "\"" && sep != " ") {
        logger().debug(util::strfmt("%s: detected separator [%s] from LIST (%s)", side.c_str(), sep.c_str(), pattern));
        return sep;
      }
    }
    if (nil_delimiter().found(line)) continue;
    if (util::SearchResult m = bare_delimiter().search(line)) {
      const std::string sep(m.match.group(1));
      if (sep != "\"" && sep != " ") {
        logger().debug(
            util::strfmt("%s: detected separator [%s] (unquoted) from LIST (%s)", side.c_str(), sep.c_str(), pattern));
        return sep;
      }
    }
  }
  return "";
}

}  // namespace

std::optional<std::string> ImapConnection::stated_separator() {
  for (const char* pattern : {"%", "INBOX", "*"}) {
    Reply reply;
    try {
      if (!imap) return std::nullopt;
      reply = imap->list("\"\"", pattern);
    } catch (const std::exception&) {
      // A lost connection answers no further pattern.
      if (!usable()) return std::nullopt;
      continue;  // refused or broken answer: try the next pattern
    }
    if (reply.status != "OK") continue;
    if (std::string sep = delimiter_of(reply, side, pattern); !sep.empty()) return sep;
  }
  return "";
}

}  // namespace tidewell
