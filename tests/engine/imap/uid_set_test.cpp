// UID sets as servers give them, read into their UIDs.
#include "engine/imap/uid_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidewell {
namespace {

TEST(ExpandUidSet, RangesInOrder) {
  EXPECT_EQ(expand_uid_set("7", 5), (std::vector<std::string>{"7"}));
  EXPECT_EQ(expand_uid_set("4,7:9", 5), (std::vector<std::string>{"4", "7", "8", "9"}));
  EXPECT_FALSE(expand_uid_set("1:9", 5));  // more than expected
  EXPECT_FALSE(expand_uid_set("9:7", 5));
  EXPECT_FALSE(expand_uid_set("4,", 5));
  EXPECT_FALSE(expand_uid_set("a", 5));
  EXPECT_FALSE(expand_uid_set("", 5));
  // UIDs are 32-bit: a larger one makes the set malformed, never a wrapped number.
  EXPECT_EQ(expand_uid_set("4294967294:4294967295", 5), (std::vector<std::string>{"4294967294", "4294967295"}));
  EXPECT_FALSE(expand_uid_set("4294967295:4294967296", 5));
  EXPECT_FALSE(expand_uid_set("18446744073709551617", 5));
  // UID 0 is none; a leading zero names the same UID.
  EXPECT_FALSE(expand_uid_set("0:2", 5));
  EXPECT_FALSE(expand_uid_set("3,0", 5));
  EXPECT_EQ(expand_uid_set("007:08", 5), (std::vector<std::string>{"7", "8"}));
}

}  // namespace
}  // namespace tidewell
