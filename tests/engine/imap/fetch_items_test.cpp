// The items of a FETCH answer taken by the name they were asked under: an
// item nobody asked for never stands in for one asked, and an item asked
// for twice with different values is no value at all.
#include "engine/imap/fetch_items.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidewell {
namespace {

const std::string HEADER = "BODY.PEEK[HEADER.FIELDS (Message-Id Received)]";

TEST(FetchItems, AnItemIsTakenByItsNameAndSection) {
  struct Case {
    const char* answered;  // as parse_fetch gives it: upper-cased
    std::string asked;
    bool taken;
  };
  const Case cases[] = {
      {"BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)]", HEADER, true},
      // Servers echo the field names in their own spelling.
      {"BODY[HEADER.FIELDS (RECEIVED MESSAGE-ID)]", HEADER, true},
      {"BODY[HEADER.FIELDS (\"MESSAGE-ID\" \"RECEIVED\")]", HEADER, true},
      {"BODY[HEADER.FIELDS  (MESSAGE-ID  RECEIVED)]", HEADER, true},
      {"BODY[HEADER.FIELDS (X)]", HEADER, false},
      {"BODY[HEADER.FIELDS (MESSAGE-ID)]", HEADER, false},
      {"BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED X)]", HEADER, false},
      {"BODY[HEADER.FIELDS.NOT (MESSAGE-ID RECEIVED)]", HEADER, false},
      {"BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)]<0>", HEADER, false},
      {"BODY[1.HEADER.FIELDS (MESSAGE-ID RECEIVED)]", HEADER, false},
      {"BODY[HEADER]", HEADER, false},
      {"BODY[]", "BODY.PEEK[]", true},
      {"BODY[]<0>", "BODY.PEEK[]", false},
      {"BODY[TEXT]", "BODY.PEEK[]", false},
      {"BODY[HEADER]", "BODY.PEEK[]", false},
      {"RFC822", "BODY.PEEK[]", false},
      {"BODY[HEADER]", "BODY.PEEK[HEADER]", true},
      {"BODY[HEADER.FIELDS (X)]", "BODY.PEEK[HEADER]", false},
      {"BODY[HEADER]<0>", "BODY.PEEK[HEADER]", false},
      {"RFC822.SIZE", "RFC822.SIZE", true},
      {"RFC822", "RFC822.SIZE", false},
      {"FLAGS", "FLAGS", true},
      {"X-FLAGS", "FLAGS", false},
      {"INTERNALDATE", "INTERNALDATE", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answered) + " for " + c.asked);
    EXPECT_EQ(answers_item(c.answered, c.asked), c.taken);
  }
}

// One message's answer, over several responses: the asked item's value,
// none, or (given twice with different values) none to be trusted.
TEST(FetchItems, AnItemGivenTwiceIsReadOnlyWhenBothAreOne) {
  struct Case {
    const char* name;
    std::vector<std::string> responses;  // items of each, as parse_fetch reads them
    std::string header;                  // the value taken; "<none>" when none
    bool twice;
  };
  const std::string own = " BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)] {7}\r\nM: <me>";
  const std::string other = " BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)] {10}\r\nM: <other>";
  const std::string x = " BODY[HEADER.FIELDS (X)] {10}\r\nM: <other>";
  const Case cases[] = {
      {"once", {"UID 7" + own}, "M: <me>", false},
      {"another section after it", {"UID 7" + own + x}, "M: <me>", false},
      {"another section before it", {"UID 7" + x + own}, "M: <me>", false},
      {"only another section", {"UID 7" + x}, "<none>", false},
      {"twice alike, once as a quoted string",
       {"UID 7" + own + " BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)] \"M: <me>\""}, "M: <me>", false},
      {"twice, another message's second", {"UID 7" + own + other}, "", true},
      {"twice, another message's first", {"UID 7" + other + own}, "", true},
      {"in two responses, alike", {"UID 7" + own, "UID 7 FLAGS ()" + own}, "M: <me>", false},
      {"in two responses, different", {"UID 7" + own, "UID 7" + other}, "", true},
      {"flags changed between two responses", {"UID 7 FLAGS (\\Seen)" + own, "UID 7 FLAGS (\\Deleted)"}, "M: <me>",
       false},
      {"once as NIL, once as a string", {"UID 7 BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)] NIL" + own}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AskedItems items({HEADER, "FLAGS"});
    for (const std::string& response : c.responses) {
      FetchMessage msg;
      ASSERT_EQ(parse_fetch("1 (" + response + ")", msg), ParseStatus::ok) << response;
      items.take(msg);
    }
    EXPECT_EQ(items.twice(), c.twice);
    if (c.twice) continue;
    const Value* header = items.value(HEADER);
    EXPECT_EQ(header ? header->text : "<none>", c.header);
  }
}

// Another client may change a message's flags while it is fetched: the
// server tells FLAGS again, and its latest word holds.
TEST(FetchItems, FlagsToldAgainTakeTheLatest) {
  AskedItems items({"FLAGS"});
  for (const char* response : {"1 (UID 7 FLAGS (\\Seen))", "1 (UID 7 FLAGS (\\Seen \\Deleted))"}) {
    FetchMessage msg;
    ASSERT_EQ(parse_fetch(response, msg), ParseStatus::ok);
    items.take(msg);
  }
  EXPECT_FALSE(items.twice());
  const Value* flags = items.value("FLAGS");
  ASSERT_NE(flags, nullptr);
  EXPECT_EQ(flags->text, "\\Seen \\Deleted");
}

}  // namespace
}  // namespace tidewell
