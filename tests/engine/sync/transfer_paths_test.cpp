// test-label: imap
// The same folder copied by _sync_folder through each way of appending that
// the local Dovecot server allows: one message at a time, pipelined with
// non-synchronising literals, pipelined with synchronising literals, and
// MULTIAPPEND batches. Each path must print the same lines, count the same
// and leave the same bytes on host 2 as the one-at-a-time path, also when a
// quota refuses a message in the middle of a batch.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "engine/imap/imap_connection.hpp"
#include "engine/run/constants.hpp"
#include "engine/sync/tidewell.hpp"
#include "support/dovecot.hpp"
#include "support/dovecot_session.hpp"
#include "support/log_capture.hpp"

namespace tidewell {
namespace {

using testing::ImapServerInfo;
using testing::LogCapture;
using testing::StoredMessage;

const double T0 = static_cast<double>(std::time(nullptr) / 60 * 60);

std::string mail(const std::string& id, const std::string& subject, std::size_t body_len, char fill = 'b') {
  std::string m = "From: Ann <ann@example.org>\nSubject: " + subject + "\n";
  if (!id.empty()) m += "Message-ID: <" + id + "@example.org>\n";
  m += "\n";
  std::string line(70, fill);
  while (body_len > 0) {
    std::size_t n = std::min(body_len, line.size());
    m += line.substr(0, n) + "\n";
    body_len -= n;
  }
  return m;
}

struct Path {
  const char* name;
  std::vector<std::string> refused;  // capabilities the host-2 client leaves unused
  bool one_at_a_time = false;
};

const std::vector<Path> PATHS = {
    {"one at a time", {"MULTIAPPEND", "LITERAL+", "LITERAL-"}, true},
    {"pipelined, non-synchronising literals", {"MULTIAPPEND"}},
    {"pipelined, synchronising literals", {"MULTIAPPEND", "LITERAL+", "LITERAL-"}},
    {"MULTIAPPEND", {}},
    {"MULTIAPPEND, synchronising literals", {"LITERAL+", "LITERAL-"}},
};

struct PassResult {
  std::vector<std::string> lines;
  std::vector<std::string> errors;
  std::string failed;
  int64_t transferred = 0, skipped = 0, bytes = 0, bytes_skipped = 0, taken_up = 0;
  std::vector<StoredMessage> host2;
};

// One pass over host 1's INBOX into host 2's INBOX along `path`.
PassResult copy_along(const ImapServerInfo& s, const std::string& user1, const std::string& user2, const Path& path,
               void (*options)(SyncOptions&)) {
  PassResult run;
  FAILEDMESSAGES() = FAILEDMESSAGES_HEADER;
  {
    LogCapture log;
    SyncOptions o;
    if (options) options(o);
    // Any rate option makes each copy wait for its answer; this one never pauses.
    if (path.one_at_a_time) o.maxmessagespersecond = 1e12;
    Tidewell tw{o};
    tw.clock.now = [] { return T0; };
    tw.clock.sleep = [](double) {};
    tw.begin_transfer_time = T0 - 2;
    tw.counters._total_h1_msgs = 40;
    tw.conn1 = engine_conn(s, user1, "Host1");
    tw.conn2 = engine_conn(s, user2, "Host2");
    EXPECT_TRUE(tw.conn1 && tw.conn2);
    if (!tw.conn1 || !tw.conn2) return run;
    for (const std::string& cap : path.refused) tw.conn2->imap->refuse_capability(cap);
    EXPECT_TRUE(tw.conn1->select_folder("INBOX"));
    EXPECT_TRUE(tw.conn2->select_folder("INBOX"));
    tw._sync_folder("INBOX", "INBOX");
    // Each path has its own host-2 account: its name is not compared.
    for (const std::string& line : log.lines) {
      std::string l = line;
      const std::string user = "with user [" + user2 + "]";
      if (auto p = l.find(user); p != std::string::npos) l.replace(p, user.size(), "with user [host-2 account]");
      run.lines.push_back(l);
    }
    run.errors = tw.errors_log;
    run.transferred = tw.counters.nb_msg_transferred;
    run.skipped = tw.counters.nb_msg_skipped;
    run.bytes = tw.counters.total_bytes_transferred;
    run.bytes_skipped = tw.counters.total_bytes_skipped;
    run.taken_up = tw.counters._global_msg_idx;
  }
  run.failed = FAILEDMESSAGES();
  FAILEDMESSAGES() = FAILEDMESSAGES_HEADER;
  run.host2 = testing::list_messages(s, user2, "INBOX");
  return run;
}

// The server adds how long a command took to its answers: "(0.001 + 0.000 secs)".
std::string without_timing(std::string text) {
  for (auto end = text.find(" secs)"); end != std::string::npos; end = text.find(" secs)")) {
    auto start = text.rfind('(', end);
    if (start == std::string::npos) break;
    text.replace(start, end + 6 - start, "(time)");
  }
  return text;
}

std::vector<std::string> without_timing(std::vector<std::string> lines) {
  for (auto& l : lines) l = without_timing(l);
  return lines;
}

void expect_same(const PassResult& got, const PassResult& want) {
  EXPECT_EQ(without_timing(got.lines), without_timing(want.lines));
  EXPECT_EQ(without_timing(got.errors), without_timing(want.errors));
  EXPECT_EQ(without_timing(got.failed), without_timing(want.failed));
  EXPECT_EQ(got.transferred, want.transferred);
  EXPECT_EQ(got.skipped, want.skipped);
  EXPECT_EQ(got.bytes, want.bytes);
  EXPECT_EQ(got.bytes_skipped, want.bytes_skipped);
  EXPECT_EQ(got.taken_up, want.taken_up);
  ASSERT_EQ(got.host2.size(), want.host2.size());
  for (std::size_t i = 0; i < got.host2.size(); ++i) {
    SCOPED_TRACE("host-2 message " + std::to_string(i + 1));
    EXPECT_EQ(got.host2[i].uid, want.host2[i].uid);
    EXPECT_EQ(got.host2[i].body, want.host2[i].body);
    EXPECT_EQ(got.host2[i].flags, want.host2[i].flags);
    EXPECT_EQ(got.host2[i].internal_date, want.host2[i].internal_date);
  }
}

TEST(TransferPaths, EveryPathCopiesTheSameBytesWithTheSameLines) {
  auto server = testing::slash_server();
  ASSERT_TRUE(server);
  const ImapServerInfo& s = *server;
  testing::UserLease l1 = testing::lease_spare_user(s);
  const std::time_t day = 86400, t = static_cast<std::time_t>(T0);
  // Sizes around the 4096-byte bound of LITERAL-, a literal big enough to go
  // out on its own write, one over the body prefetch's limit, a twin of a
  // message copied before it, a message the size filter leaves out, one
  // without identity headers, and one whose lines already end in CRLF.
  const std::vector<std::string> host1 = {
      mail("m1", "small", 10),
      mail("m2", "just under 4 KiB", 3900),
      mail("m3", "just over 4 KiB", 4200),
      mail("m4", "70 KiB", 70 * 1024, 'c'),
      mail("m5", "twin of small", 10),
      mail("m1", "twin", 10),
      mail("m6", "too big for the filter", 2500 * 1024, 'd'),
      mail("", "no identity", 50),
      "From: Bob <bob@example.org>\r\nSubject: crlf\r\nMessage-ID: <m7@example.org>\r\n\r\nbody\r\n",
      mail("m8", "1.5 MiB", 1536 * 1024, 'e'),
      mail("m9", "flagged", 20),
  };
  for (std::size_t i = 0; i < host1.size(); ++i) {
    std::vector<std::string> flags;
    if (i % 3 == 0) flags.push_back("\\Seen");
    if (i == 10) flags = {"\\Flagged", "\\Answered", "$Work"};
    testing::seed_message(s, l1.user(), "INBOX", host1[i], flags, t - static_cast<std::time_t>(i + 1) * day);
  }
  auto options = [](SyncOptions& o) { o.maxsize = 2 << 20; };

  std::optional<PassResult> reference;
  for (const Path& path : PATHS) {
    SCOPED_TRACE(path.name);
    testing::UserLease l2 = testing::lease_spare_user(s);
    // Already on host 2, with other flags: the resync runs between copies.
    testing::seed_message(s, l2.user(), "INBOX", host1[1], {"\\Deleted"}, t - 2 * day);
    PassResult run = copy_along(s, l1.user(), l2.user(), path, options);
    EXPECT_EQ(run.transferred, 8) << ::testing::PrintToString(run.lines);
    EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
    // Byte for byte what host 1 holds, CRLF line ends.
    std::vector<StoredMessage> h1 = testing::list_messages(s, l1.user(), "INBOX");
    ASSERT_EQ(run.host2.size(), 9u);
    EXPECT_EQ(run.host2[1].body, h1[0].body);
    EXPECT_EQ(run.host2[3].body, h1[3].body);
    EXPECT_EQ(run.host2[6].body, h1[8].body);
    EXPECT_EQ(run.host2[7].body, h1[9].body);
    if (!reference) {
      reference = run;
      continue;
    }
    expect_same(run, *reference);
  }
}

TEST(TransferPaths, QuotaRefusalInTheMiddleOfABatch) {
  auto server = testing::slash_server();
  ASSERT_TRUE(server);
  const ImapServerInfo& s = *server;
  testing::UserLease l1 = testing::lease_spare_user(s);
  // 20 KB of quota: the first fits, the second not, the third and fourth again.
  testing::seed_message(s, l1.user(), "INBOX", mail("q1", "first", 12000));
  testing::seed_message(s, l1.user(), "INBOX", mail("q2", "second", 12000));
  testing::seed_message(s, l1.user(), "INBOX", mail("q3", "third", 2000));
  testing::seed_message(s, l1.user(), "INBOX", mail("q4", "fourth", 100));

  std::optional<PassResult> reference;
  for (const Path& path : PATHS) {
    SCOPED_TRACE(path.name);
    testing::UserLease tiny = testing::lease_user(s, "tiny");
    PassResult run = copy_along(s, l1.user(), tiny.user(), path, nullptr);
    EXPECT_EQ(run.transferred, 3);
    ASSERT_EQ(run.errors.size(), 1u);
    EXPECT_EQ(run.errors[0].rfind("could not append msg INBOX/2 (", 0), 0u) << run.errors[0];
    EXPECT_NE(run.failed.find("msg INBOX/2 {"), std::string::npos) << run.failed;
    ASSERT_EQ(run.host2.size(), 3u);
    if (!reference) {
      reference = run;
      continue;
    }
    expect_same(run, *reference);
  }
}

}  // namespace
}  // namespace tidewell
