// test-label: imap
// Message operations and quota against the local Dovecot servers. Mail is
// seeded and read back with the fixture's maildir/doveadm helpers, so every
// check compares our results with what the server really holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "engine/run/logging.hpp"
#include "engine/run/text.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/parse.hpp"
#include "support/dovecot.hpp"
#include "support/log_capture.hpp"
#include "support/dovecot_session.hpp"

namespace tidewell {
namespace {

using namespace std::chrono_literals;
using testing::ImapServerInfo;
using testing::StoredMessage;
using testing::UserLease;

using testing::LogCapture;

// Every test logs in as Host1, and that prefix appears in log lines matched below, such as the
// search error.
std::unique_ptr<ImapConnection> open_conn(const ImapServerInfo& server, const UserLease& lease) {
  return testing::logged_in_conn(server, lease, "Host1");
}

// Splits on single spaces and skips empty pieces, so " a  b " gives {"a", "b"}.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::size_t p = 0;
  while (p < s.size()) {
    std::size_t end = s.find(' ', p);
    if (end == std::string::npos) end = s.size();
    if (end > p) out.push_back(s.substr(p, end - p));
    p = end + 1;
  }
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Builds a time_t from UTC calendar fields. timegm ignores the local zone, so expected dates do
// not depend on the machine's TZ.
std::time_t utc(int year, int mon, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return timegm(&tm);
}

// Appends through the connection, then reads back with the fixture helpers to check the reported
// UID, exact bytes, flags and internal date.
TEST(MessagesDovecot, AppendIsStoredExactly) {
  auto server = testing::slash_server();
  ASSERT_TRUE(server);
  UserLease lease = testing::lease_spare_user(*server);
  const std::string user = lease.user();
  // The folder name has quotes, a hierarchy slash and a non-ASCII letter. It is created by its
  // UTF-8 name and appended to through imap_utf7_encode.
  const std::string odd_folder = "say \"hi\"/Entw\xc3\xbc" "rfe";
  testing::create_folder(*server, user, odd_folder);
  auto conn = open_conn(*server, lease);

  struct Case {
    std::string folder;  // UTF-8, as doveadm names it
    std::string flags, idate;
    std::vector<std::string> stored_flags;
    std::time_t stored_date;  // 0: the time of the append
  };
  // Case one pads the flags and uses +0100, so 09:05:07 local becomes 08:05:07 UTC. Case two has a
  // space-padded day and -0230, so 23:59:59 on 4 March becomes 02:29:59 on 5 March. Case three has
  // blank flags and no date.
  const Case cases[] = {
      {"INBOX", " \\Seen \\Flagged $Label ", "14-Mar-2024 09:05:07 +0100", {"$Label", "\\Flagged", "\\Seen"},
       utc(2024, 3, 14, 8, 5, 7)},
      {"INBOX", "", " 4-Mar-2024 23:59:59 -0230", {}, utc(2024, 3, 5, 2, 29, 59)},
      {"INBOX", "   ", "", {}, 0},
      {odd_folder, "\\Answered", "01-Jan-2001 00:00:00 +0000", {"\\Answered"}, utc(2001, 1, 1, 0, 0, 0)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " [" + c.flags + "] [" + c.idate + "]");
    const std::string msg = "From: a@example.org\r\nSubject: case " + std::to_string(++n) + "\r\n\r\nbody\r\n";
    // before and after bracket the append, so a case with no date can check that the server
    // stamped the current time.
    std::time_t before = std::time(nullptr);
    AppendResult r = conn->append_message(imap_utf7_encode(c.folder), msg, c.flags, c.idate);
    std::time_t after = std::time(nullptr);
    ASSERT_TRUE(r.ok()) << r.reason;
    std::vector<StoredMessage> stored = testing::list_messages(*server, user, c.folder);
    ASSERT_FALSE(stored.empty());
    // The last listed message is taken as the one just appended, and its UID must equal the one
    // the append reported.
    const StoredMessage& m = stored.back();
    EXPECT_EQ(*r.uid, m.uid);  // from APPENDUID
    EXPECT_EQ(m.body, msg);
    EXPECT_EQ(sorted(m.flags), c.stored_flags);
    if (c.stored_date) {
      EXPECT_EQ(m.internal_date, c.stored_date);
    } else {
      EXPECT_GE(m.internal_date, before);
      EXPECT_LE(m.internal_date, after);
    }
  }

  // Log lines are captured from here on. An append to an absent folder fails with a reason
  // starting [TRYCREATE] and logs exactly one line quoting that reason.
  LogCapture log;
  AppendResult missing = conn->append_message("Missing", "Subject: x\r\n\r\ny\r\n", "", "");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.reason.rfind("[TRYCREATE]", 0), 0u) << missing.reason;
  EXPECT_EQ(log.lines, std::vector<std::string>{"could not append to folder Missing: " + missing.reason});
}

TEST(MessagesDovecot, SearchAndFetch) {
  auto server = testing::slash_server();
  ASSERT_TRUE(server);
  UserLease lease = testing::lease_spare_user(*server);
  const std::string user = lease.user();
  // The messages are seeded with bare LF line ends. Every comparison uses the body as the server
  // listing returns it, not these literals.
  const std::string m1 =
      "Message-Id: <one@example.org>\nReceived: from a\n\tby b\nReceived: from c\nSubject: first\n\nhello\n";
  const std::string m2 = "Subject: second\nmessage-ID:   <two@example.org>  \n\nworld\n";
  const std::string m3 = "Subject: no identity\n\n\xc3\xa9t\xc3\xa9\n";
  testing::seed_message(*server, user, "INBOX", m1, {"\\Seen"}, utc(2020, 5, 1, 12, 0, 0));
  testing::seed_message(*server, user, "INBOX", m2, {"\\Flagged", "$Work"}, utc(2021, 6, 2, 13, 30, 0));
  testing::seed_message(*server, user, "INBOX", m3, {}, utc(2022, 7, 3, 1, 2, 3));
  testing::create_folder(*server, user, "Empty");
  std::vector<StoredMessage> stored = testing::list_messages(*server, user, "INBOX");
  ASSERT_EQ(stored.size(), 3u);

  auto conn = open_conn(*server, lease);
  ASSERT_TRUE(conn->select_folder("INBOX"));
  EXPECT_EQ(conn->search_messages(), (std::vector<std::string>{stored[0].uid, stored[1].uid, stored[2].uid}));
  EXPECT_EQ(conn->search_messages_checked("SEEN"), std::vector<std::string>{stored[0].uid});
  // The criteria combine: only the second message lies in 2021 and is unseen.
  EXPECT_EQ(conn->search_messages_checked("SINCE 1-Jan-2021 UNSEEN BEFORE 1-Jan-2022"), std::vector<std::string>{stored[1].uid});
  EXPECT_EQ(conn->search_messages_checked("SINCE 1-Jan-2030"), std::vector<std::string>{});
  {
    LogCapture log;
    // An unknown search key draws a BAD reply. The checked search then returns nullopt rather than
    // an empty list and logs one line with the client prefix.
    EXPECT_EQ(conn->search_messages_checked("FROBNICATE"), std::nullopt);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("Host1 search error: UID command error: BAD ", 0), 0u) << log.lines[0];
  }

  // The folded Received field is unfolded to "from a by b", and repeated fields keep their order.
  // The padded Message-ID is trimmed and keyed in upper case, and the third message has neither
  // field.
  const std::vector<HeaderFieldMap> identity = {
      {{"MESSAGE-ID", {"<one@example.org>"}}, {"RECEIVED", {"from a by b", "from c"}}},
      {{"MESSAGE-ID", {"<two@example.org>"}}},
      {},
  };
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const StoredMessage& m = stored[i];
    SCOPED_TRACE("uid " + m.uid);
    EXPECT_EQ(conn->fetch_size(m.uid), static_cast<int64_t>(m.body.size()));
    std::vector<std::string> flags = words(conn->fetch_flags(m.uid));
    flags.erase(std::remove(flags.begin(), flags.end(), "\\Recent"), flags.end());  // our session's
    EXPECT_EQ(sorted(flags), sorted(m.flags));
    std::optional<std::time_t> date = parse_internal_date(conn->fetch_internaldate(m.uid));
    ASSERT_TRUE(date.has_value());
    EXPECT_EQ(*date, m.internal_date);
    EXPECT_EQ(conn->fetch_headers_checked(m.uid, {"Message-Id", "Received"}), identity[i]);
    // The header block runs through the blank line that ends the headers, CRLF CRLF included,
    // hence the + 4.
    EXPECT_EQ(conn->fetch_header_block(m.uid), m.body.substr(0, m.body.find("\r\n\r\n") + 4));
    EXPECT_EQ(conn->fetch_message(m.uid), m.body);
  }
  // Fetching never marked anything seen.
  std::vector<StoredMessage> after = testing::list_messages(*server, user, "INBOX");
  // Compared against the listing taken before the connection opened.
  for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(sorted(after[i].flags), sorted(stored[i].flags));

  // A UID that is not there gives the neutral values.
  EXPECT_EQ(conn->fetch_message("99"), std::nullopt);
  EXPECT_EQ(conn->fetch_flags("99"), "");
  EXPECT_EQ(conn->fetch_internaldate("99"), "");
  EXPECT_EQ(conn->fetch_size("99"), 0);
  // The checked header fetch reports an absent message as nullopt, while the unchecked one gives
  // an empty map.
  EXPECT_EQ(conn->fetch_headers_checked("99", {"Subject"}), std::nullopt);
  EXPECT_EQ(conn->fetch_headers("99", {"Subject"}), HeaderFieldMap{});
  EXPECT_EQ(conn->fetch_header_block("99"), std::nullopt);

  // An empty folder searches to an empty list, not nullopt, so a failed search and one with no
  // matches stay distinct.
  ASSERT_TRUE(conn->select_folder("Empty"));
  EXPECT_EQ(conn->search_messages_checked(), std::vector<std::string>{});
}

TEST(MessagesDovecot, StoreDeleteExpunge) {
  auto server = testing::slash_server();
  ASSERT_TRUE(server);
  UserLease lease = testing::lease_spare_user(*server);
  const std::string user = lease.user();
  testing::seed_message(*server, user, "INBOX", "Subject: a\n\nx\n", {"\\Seen"});
  testing::seed_message(*server, user, "INBOX", "Subject: b\n\ny\n", {"\\Flagged"});
  std::vector<StoredMessage> stored = testing::list_messages(*server, user, "INBOX");
  ASSERT_EQ(stored.size(), 2u);
  const std::string a = stored[0].uid, b = stored[1].uid;

  auto conn = open_conn(*server, lease);
  ASSERT_TRUE(conn->select_folder("INBOX"));
  // Re-lists from the server on each call, so each check sees what the store holds after the
  // preceding command.
  auto flags_of = [&](std::size_t i) { return sorted(testing::list_messages(*server, user, "INBOX").at(i).flags); };

  // store_flags replaces the flag set rather than adding to it. After \Answered $X, storing an
  // empty list clears every flag.
  EXPECT_TRUE(conn->store_flags(a, "\\Answered $X"));
  EXPECT_EQ(flags_of(0), (std::vector<std::string>{"$X", "\\Answered"}));
  EXPECT_TRUE(conn->store_flags(a, ""));
  EXPECT_EQ(flags_of(0), std::vector<std::string>{});

  // delete_message adds \Deleted and keeps \Flagged. The message still turns up in searches until
  // expunge removes it.
  EXPECT_TRUE(conn->delete_message(b));
  EXPECT_EQ(flags_of(1), (std::vector<std::string>{"\\Deleted", "\\Flagged"}));
  EXPECT_EQ(conn->search_messages(), (std::vector<std::string>{a, b}));
  conn->expunge();
  std::vector<StoredMessage> left = testing::list_messages(*server, user, "INBOX");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].uid, a);
  EXPECT_EQ(conn->search_messages(), std::vector<std::string>{a});
}

TEST(MessagesDovecot, Quota) {
  auto slash = testing::slash_server();
  auto dot = testing::dot_server();
  ASSERT_TRUE(slash && dot);
  {
    // The tiny user has a 20 KiB limit and starts empty. A 10 KiB body raises usage to between 10
    // and 12 KiB, the slack covering the header and line ends.
    UserLease tiny = testing::lease_user(*slash, "tiny");
    auto conn = open_conn(*slash, tiny);
    std::optional<QuotaUsage> q = conn->get_quota();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->limit_bytes, 20 * 1024);
    EXPECT_EQ(q->current_bytes, 0);

    std::string small = "Subject: small\r\n\r\n" + std::string(10 * 1024, 'x') + "\r\n";
    ASSERT_TRUE(conn->append_message("INBOX", small, "", "").ok());
    q = conn->get_quota();
    ASSERT_TRUE(q);
    EXPECT_GE(q->current_bytes, 10 * 1024);
    EXPECT_LE(q->current_bytes, 12 * 1024);

    LogCapture log;
    // A 30 KiB body would exceed the 20 KiB limit, so the append fails with a reason starting
    // [OVERQUOTA].
    std::string big = "Subject: big\r\n\r\n" + std::string(30 * 1024, 'x') + "\r\n";
    AppendResult r = conn->append_message("INBOX", big, "", "");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.reason.rfind("[OVERQUOTA]", 0), 0u) << r.reason;
  }
  {
    // A spare user on the same server has a limit of 100 MiB.
    UserLease spare = testing::lease_spare_user(*slash);
    std::optional<QuotaUsage> q = open_conn(*slash, spare)->get_quota();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->limit_bytes, int64_t{100} * 1024 * 1024);
  }
  {
    // Without the quota plugin the server rejects GETQUOTAROOT.
    UserLease spare = testing::lease_spare_user(*dot);
    EXPECT_EQ(open_conn(*dot, spare)->get_quota(), std::nullopt);
  }
}

// The counts of many folders come from pipelined commands: a folder that
// cannot be selected counts 0 without shifting the others' answers, and a
// search refused by the server counts 0 as the one-by-one search does.
TEST(MessagesDovecot, CountInFoldersKeepsEachFolderItsOwnAnswer) {
  auto server = testing::slash_server();
  ASSERT_TRUE(server);
  UserLease lease = testing::lease_spare_user(*server);
  const std::string user = lease.user();
  const std::string msg = "From: a@example.org\r\nSubject: s\r\n\r\nbody\r\n";
  for (int i = 0; i < 3; ++i) testing::seed_message(*server, user, "Three", msg);
  testing::seed_message(*server, user, "One", msg);
  testing::create_folder(*server, user, "Empty");
  testing::seed_message(*server, user, "Two words", msg);
  testing::seed_message(*server, user, "Two words", msg);
  auto conn = open_conn(*server, lease);

  // "Two words" needs quoting and Three is asked twice. The expected 3, 0, 1, 0, 2, 3 follow the
  // request order, with 0 for the unselectable Missing.
  const std::vector<std::string> folders = {"Three", "Missing", "One", "Empty", "Two words", "Three"};
  EXPECT_EQ(conn->count_in_folders(folders), (std::vector<std::size_t>{3, 0, 1, 0, 2, 3}));
  // A search the server refuses counts nothing, folder by folder.
  LogCapture log;
  // Each refused search is logged on its own, so two folders give two lines. Afterwards the
  // connection is still usable, and selecting One then searching finds its single message, so the
  // refusals did not disturb later commands.
  EXPECT_EQ(conn->count_in_folders({"Three", "One"}, "NOSUCHKEY"), (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(log.lines.size(), 2u);
  EXPECT_TRUE(conn->usable());
  EXPECT_TRUE(conn->select_folder("One"));
  EXPECT_EQ(conn->search_messages().size(), 1u);
}

}  // namespace
}  // namespace tidewell
