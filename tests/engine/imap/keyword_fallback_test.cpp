// When a refused flag list goes again without its keywords.
#include "engine/imap/keyword_fallback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidewell {
namespace {

TEST(WithoutKeywords, OnlyWhenTheRefusalMayBeAboutTheFlags) {
  struct Case {
    const char* flags;
    const char* why;
    bool again;
    const char* system = "";
    std::vector<std::string> keywords = {};
  } cases[] = {
      {"\\Seen kw1 $Two", "[CANNOT] Keyword length too long", true, "\\Seen", {"kw1", "$Two"}},
      {"kw1", "Invalid keyword", true, "", {"kw1"}},
      {"kw1 \\Flagged", "", true, "\\Flagged", {"kw1"}},
      {"kw1", "[CLIENTBUG] Keyword refused", true, "", {"kw1"}},
      // Without keywords nothing changes.
      {"\\Seen \\Flagged", "[CANNOT] no", false},
      {"", "[CANNOT] no", false},
      // A code that names another cause.
      {"\\Seen kw1", "[OVERQUOTA] Quota exceeded", false},
      {"\\Seen kw1", "[TRYCREATE] Mailbox doesn't exist", false},
      {"\\Seen kw1", "[LIMIT] Too many", false},
      {"\\Seen kw1", "[NOPERM] Permission denied", false},
      {"\\Seen kw1", "[noperm] in lower case", false},
      // Only a code at the start is the answer's own.
      {"\\Seen kw1", "Keyword refused [OVERQUOTA]", true, "\\Seen", {"kw1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flags) + " / " + c.why);
    std::optional<FlagKinds> kinds = without_keywords(c.flags, c.why);
    ASSERT_EQ(kinds.has_value(), c.again);
    if (!kinds) continue;
    EXPECT_EQ(kinds->system, c.system);
    EXPECT_EQ(kinds->keywords, c.keywords);
  }
}

}  // namespace
}  // namespace tidewell
