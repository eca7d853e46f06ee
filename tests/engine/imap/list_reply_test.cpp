/*
 * Table tests for three reply-line parsers. A LIST line yields its mailbox name, whether bare,
 * quoted with escapes or sent as a literal, and whether its attributes mark it unselectable. A
 * NAMESPACE line yields the prefix of its personal namespace.
 */
#include <gtest/gtest.h>

#include "engine/imap/imap_connection.hpp"

namespace tidewell {
namespace {

// Attributes match regardless of case, as the lower-case \noselect row shows, and \NonExistent
// also counts as unselectable. A line with no name after the delimiter gives nullopt.
TEST(ListReply, MailboxAndSelectability) {
  struct Case {
    std::string line;
    std::optional<std::string> name;
    bool unselectable;
  } cases[] = {
      {R"((\HasNoChildren) "/" INBOX)", "INBOX", false},
      {R"((\Noselect \HasChildren) "/" Projects)", "Projects", true},
      {R"((\NonExistent) "." "INBOX.gone")", "INBOX.gone", true},
      {R"((\noselect) "/" "a b")", "a b", true},
      {R"(() "/" "a\"b\\c")", "a\"b\\c", false},
      {"() NIL {3}\r\nx y", "x y", false},
      {R"((\HasNoChildren) "/")", std::nullopt, false},
      {"garbage", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list_line_mailbox(c.line), c.name) << c.line;
    EXPECT_EQ(list_line_unselectable(c.line), c.unselectable) << c.line;
  }
}

// Only the first personal pair counts, so two pairs give INBOX/. NIL or a cut-off line gives
// nullopt, while an empty quoted prefix gives an empty string.
TEST(ListReply, PersonalNamespacePrefix) {
  struct Case {
    std::string line;
    std::optional<std::string> prefix;
  } cases[] = {
      {R"((("INBOX." ".")) NIL NIL)", "INBOX."},
      {R"((("" "/")) NIL (("Shared/" "/")))", ""},
      {R"(NIL NIL NIL)", std::nullopt},
      {R"((("INBOX/" "/") ("Other" "/")) NIL NIL)", "INBOX/"},
      {"(", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(namespace_personal_prefix(c.line), c.prefix) << c.line;
}

}  // namespace
}  // namespace tidewell
