// The line of a held host-2 expunge: every kind keeps the start that names
// the folder and --delete1, and none reads as another error's kind, which
// would change the status of the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/run/error_class.hpp"
#include "engine/sync/held_expunge.hpp"

namespace tidewell {
namespace {

// Every line checked below must begin with this exact prefix, which names the folder Lists/a and
// --delete1.
const std::string START = "Host2: folder [Lists/a] not expunged (--delete1): ";

// Builds HeldMarks with one reason and the pair {unmarked, marked}; per the cases, the first
// counts copies of messages host1 keeps and the second copies of messages still on host1 flagged
// \Deleted, so (1, 1) reads "1 copy of a message host1 keeps and 1 of a message still on host1".
HeldMarks copies(KeptMark why, std::size_t unmarked, std::size_t marked) {
  HeldMarks h;
  h.copies[why] = {unmarked, marked};
  return h;
}

// Sets how many host2 messages may be copies and why they cannot be told apart; an empty reason
// list leaves the sentence without its "as ..." tail, as the last case shows.
HeldMarks maybe(std::size_t n, std::vector<UnknownCopies> why) {
  HeldMarks h;
  h.maybe = n;
  h.unknown = std::move(why);
  return h;
}

TEST(HeldExpunge, EveryKindKeepsItsStartAndItsClass) {
  using K = UnknownCopies::Kind;
  struct Case {
    HeldMarks held;
    // When true, the expected text after START opens with "the pass ended early, and".
    bool ended_early;
    std::string rest;  // after START
  } cases[] = {
      {copies({KeptMark::Kind::refused, ""}, 2, 0), false,
       "2 copies of messages host1 keeps carry \\Deleted: host2 refused the flag update that takes it off (the next "
       "run tries again)"},
      {copies({KeptMark::Kind::lost, ""}, 0, 1), false,
       "1 copy of a message still on host1 (flagged \\Deleted there, not expunged) carries \\Deleted: host2's "
       "connection was lost under the flag update that takes it off (the next run tries again)"},
      {copies({KeptMark::Kind::filtered, "--minsize"}, 1, 0), true,
       "the pass ended early, and 1 copy of a message host1 keeps carries \\Deleted: --minsize leaves its original "
       "out of the pass and so out of the flag update (a run without --minsize takes it off)"},
      {copies({KeptMark::Kind::not_updated, ""}, 1, 1), true,
       "the pass ended early, and 1 copy of a message host1 keeps and 1 of a message still on host1 (flagged "
       "\\Deleted there, not expunged) carry \\Deleted: no flag update of the pass took it off (the next run tries "
       "again)"},
      // A reason said twice in what clears it is said once.
      {maybe(3, {{K::h1_unread, ""}, {K::h2_unread, ""}}), true,
       "the pass ended early, and 3 messages that may copy ones host1 keeps carry \\Deleted: the pass cannot tell "
       "which host2 messages are such copies, as host1's folder was not read whole, and host2's folder was not read "
       "whole (the next run reads it again)"},
      {maybe(1, {{K::late, ""}}), false,
       "1 message that may copy one host1 keeps carries \\Deleted: the pass cannot tell which host2 messages are "
       "such copies, as some were stored or marked after the pass read host2's folder (the next run tells them "
       "apart)"},
      {maybe(1, {}), true,
       "the pass ended early, and 1 message that may copy one host1 keeps carries \\Deleted: the pass cannot tell "
       "which host2 messages are such copies"},
  };
  for (const Case& c : cases) {
    // Each case is formatted for the same folder, so only the held marks and ended_early change
    // the text.
    const std::string line = held_expunge_text("Lists/a", c.held, c.ended_early);
    EXPECT_EQ(line, START + c.rest);
    // Words such as "refused" or "connection was lost" inside the text must not pull the line into
    // another error's class.
    EXPECT_EQ(error_type(line), "ERR_UNCLASSIFIED") << line;
  }
  // These two builders are checked only for the prefix and the class, not for their whole text.
  for (const std::string& line : {held_unlisted_text("Lists/a", "socket error: connection closed", false),
                                  held_earlier_text("Lists/a", "Work")}) {
    // rfind(START, 0) can only match at position 0, so this checks that the line starts with
    // START.
    EXPECT_EQ(line.rfind(START, 0), 0u) << line;
    EXPECT_EQ(error_type(line), "ERR_UNCLASSIFIED") << line;
  }
}

}  // namespace
}  // namespace tidewell
