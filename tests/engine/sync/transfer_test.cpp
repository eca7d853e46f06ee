// test-label: imap
// One folder pair copied by _sync_folder between two accounts of the local
// Dovecot server, with a fixed clock: the counters, the printed lines and
// what host 2 holds afterwards. Mail is seeded and read back with the
// fixture's own tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/run/constants.hpp"
#include "util/strfmt.hpp"
#include "engine/run/text.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/sync/tidewell.hpp"
#include "support/dovecot.hpp"
#include "support/dovecot_session.hpp"
#include "support/log_capture.hpp"
#include "support/mail_runs.hpp"

namespace tidewell {
namespace {

// "\r\n" written as the four characters a log record shows.
std::string crlf_as_text(std::string s) {
  // Each CRLF becomes the four characters \r\n. The next search starts at p + 4, past the
  // replacement, so "a\r\nb" becomes "a\\r\\nb" in one pass.
  for (std::size_t p = s.find("\r\n"); p != std::string::npos; p = s.find("\r\n", p + 4)) s.replace(p, 2, "\\r\\n");
  return s;
}

using testing::ImapServerInfo;
using testing::LogCapture;
using testing::subject_of;

// Whole seconds, so that seeded internal dates are exact ages.
const double T0 = static_cast<double>(std::time(nullptr) / 60 * 60);

// A message to seed. `id` becomes the Message-ID, or none when it is empty. `body_len` is a count
// of 'b' characters, and `days_old` sets the internal date to T0 minus that many days.
struct Msg {
  std::string folder;
  std::string id;
  std::string subject;
  std::size_t body_len = 10;
  int days_old = 1;
  std::vector<std::string> flags;
};

// Lines end in LF here; the size the tests use is taken after conversion to CRLF.
std::string text_of(const Msg& m) {
  // An empty id: a message without any identity header.
  return "From: ann@example.org\nSubject: " + m.subject + "\n" +
         (m.id.empty() ? std::string() : "Message-ID: <" + m.id + "@example.org>\n") + "\n" +
         std::string(m.body_len, 'b') + "\n";
}

// The size of the CRLF form, the bytes the server stores. It is used for the size thresholds and
// for the {sN} placeholders.
int64_t size_of(const Msg& m) { return static_cast<int64_t>(testing::to_crlf(text_of(m)).size()); }


// "{sN}" in `text` becomes the size of host-1 message N.
std::string with_sizes(std::string text, const std::vector<int64_t>& sizes) {
  // The key includes the closing brace, so replacing "{s1}" leaves "{s10}" untouched. Each search
  // restarts from the start, which is safe because a number never contains the key.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string key = "{s" + std::to_string(i) + "}";
    for (auto p = text.find(key); p != std::string::npos; p = text.find(key))
      text.replace(p, key.size(), std::to_string(sizes[i]));
  }
  return text;
}

// The counters one case expects, in the order its aggregate initialisers give them, e.g. {1, 1,
// {1}, 2, 0}.
struct Outcome {
  int64_t transferred = 0;
  int64_t skipped = 0;
  std::vector<int> bytes_skipped_of;  // host-1 messages whose sizes make total_bytes_skipped
  int64_t taken_up = 0;               // _global_msg_idx
  int64_t errors = 0;
};

// Positional initialisers follow this field order. `abort_first` is left out by all cases but one,
// so it defaults to false.
struct Case {
  const char* name;
  std::vector<Msg> host1;
  std::vector<Msg> host2;
  std::function<void(SyncOptions&, const std::vector<int64_t>& sizes)> options;
  std::vector<std::string> folders;  // synced in order, same name on both sides
  Outcome want;
  std::vector<std::string> lines;      // each printed ({sN} = size of host-1 message N; "*" at the end: a prefix)
  std::vector<std::string> no_lines;   // none printed that starts so
  std::map<std::string, std::multiset<std::string>> host2_after;  // folder -> subjects
  std::map<std::string, std::set<std::string>> host2_flags;       // subject -> flags on host 2
  bool abort_first = false;
};

void no_options(SyncOptions&, const std::vector<int64_t>&) {}

TEST(SyncFolder, FiltersCountersAndWhatHost2Holds) {
  auto server = testing::slash_server();
  ASSERT_TRUE(server);
  const ImapServerInfo& s = *server;
  // The base message: identity "a", 10-byte body, 10 days old, no flags.
  const Msg a{"INBOX", "a", "A", 10, 10, {}};
  // Shares the Message-ID of `a`, so identity matching puts it with `a` though its subject
  // differs.
  const Msg a_twin{"INBOX", "a", "A twin", 10, 10, {}};  // same identity and size, other subject
  // A 300-byte body, 20 days old, so it sits on the far side of every size and age bound the cases
  // set from `a`.
  const Msg b{"INBOX", "b", "B", 300, 20, {}};
  // Appears only on host 2 in these cases, so host 1 never has its identity: the message delete2
  // removes.
  const Msg x{"INBOX", "x", "X", 10, 1, {}};
  // The identity of `a` in another folder, for the cross-duplicate case across folders.
  const Msg a_sent{"Sent", "a", "A", 10, 10, {}};
  // Used in the dry-run line the engine prints.
  const std::string dash = "\xe2\x80\x93";
  using Set = std::multiset<std::string>;

  // The first case traced: maxsize is set to B's own size, so B is skipped (size >= maxsize) and
  // only A is copied. That gives 1 copied, 1 skipped, B's size in skipped bytes, 2 taken up and 0
  // errors.
  const std::vector<Case> cases = {
      {"maxsize is inclusive", {a, b}, {},
       [](SyncOptions& o, const std::vector<int64_t>& sz) { o.maxsize = sz[1]; }, {"INBOX"},
       {1, 1, {1}, 2, 0}, {"msg INBOX/2 skipped (size {s1} >= maxsize {s1})"}, {}, {{"INBOX", Set{"A"}}}, {}},
      {"minsize is inclusive", {a, b}, {},
       [](SyncOptions& o, const std::vector<int64_t>& sz) { o.minsize = sz[0]; }, {"INBOX"},
       {1, 1, {0}, 2, 0}, {"msg INBOX/1 skipped (size {s0} <= minsize {s0})"}, {}, {{"INBOX", Set{"B"}}}, {}},
      {"size options of 0 are not given", {a}, {},
       [](SyncOptions& o, const std::vector<int64_t>&) { o.maxsize = 0; o.minsize = 0; o.maxage = 0.0; },
       {"INBOX"}, {1, 0, {}, 1, 0}, {}, {"msg INBOX/1 skipped"}, {{"INBOX", Set{"A"}}}, {}},
      {"maxage is strict and skips no bytes", {a, b}, {},
       [](SyncOptions& o, const std::vector<int64_t>&) { o.maxage = 10.0; }, {"INBOX"},
       {1, 1, {}, 2, 0}, {"msg INBOX/2 skipped (age 20.0d > maxage 10.0d)"}, {}, {{"INBOX", Set{"A"}}}, {}},
      {"minage", {a, b}, {},
       [](SyncOptions& o, const std::vector<int64_t>&) { o.minage = 10.5; }, {"INBOX"},
       {1, 1, {}, 2, 0}, {"msg INBOX/1 skipped (age 10.0d < minage 10.5d)"}, {}, {{"INBOX", Set{"B"}}}, {}},
      {"maxage is tested before minage", {b}, {},
       [](SyncOptions& o, const std::vector<int64_t>&) { o.maxage = 5.0; o.minage = 30.0; }, {"INBOX"},
       {0, 1, {}, 1, 0}, {"msg INBOX/1 skipped (age 20.0d > maxage 5.0d)"}, {"msg INBOX/1 skipped (age 20.0d <"},
       {{"INBOX", Set{}}}, {}},
      {"size is tested before age", {b}, {},
       [](SyncOptions& o, const std::vector<int64_t>& sz) { o.maxsize = sz[0]; o.maxage = 5.0; }, {"INBOX"},
       {0, 1, {0}, 1, 0}, {"msg INBOX/1 skipped (size {s0} >= maxsize {s0})"}, {"msg INBOX/1 skipped (age"},
       {{"INBOX", Set{}}}, {}},
      {"a twin of a copied message counts as present", {a, a_twin}, {}, no_options, {"INBOX"},
       {1, 1, {1}, 2, 0}, {}, {"msg INBOX/2"}, {{"INBOX", Set{"A"}}}, {}},
      {"a twin with skipcrossduplicates is a cross-duplicate", {a, a_twin}, {},
       [](SyncOptions& o, const std::vector<int64_t>&) { o.skipcrossduplicates = true; }, {"INBOX"},
       {1, 1, {1}, 2, 0}, {"msg INBOX/2 skipped (cross-duplicate)"}, {}, {{"INBOX", Set{"A"}}}, {}},
      {"found in an earlier folder: cross-duplicate", {a, a_sent}, {},
       [](SyncOptions& o, const std::vector<int64_t>&) { o.skipcrossduplicates = true; }, {"INBOX", "Sent"},
       {1, 1, {1}, 2, 0}, {"msg Sent/1 skipped (cross-duplicate)"}, {},
       {{"INBOX", Set{"A"}}, {"Sent", Set{}}}, {}},
      {"present on host 2: skipped with its size, flags resynced",
       {Msg{"INBOX", "a", "A", 10, 10, {"\\Flagged", "\\Seen", "$Work"}}},
       {Msg{"INBOX", "a", "A", 10, 10, {"\\Seen", "$Old"}}}, no_options, {"INBOX"},
       {0, 1, {0}, 1, 0}, {}, {"msg INBOX/1"}, {{"INBOX", Set{"A"}}},
       {{"A", {"\\Flagged", "\\Seen", "$Work"}}}},
      {"present with noresyncflags keeps the host-2 flags",
       {Msg{"INBOX", "a", "A", 10, 10, {"\\Flagged"}}}, {Msg{"INBOX", "a", "A", 10, 10, {"\\Seen"}}},
       [](SyncOptions& o, const std::vector<int64_t>&) { o.resyncflags = false; }, {"INBOX"},
       {0, 1, {0}, 1, 0}, {}, {}, {{"INBOX", Set{"A"}}}, {{"A", {"\\Seen"}}}},
      {"host-2 duplicates: the first is kept, later ones flagged deleted", {a}, {a, a_twin, x},
       [](SyncOptions& o, const std::vector<int64_t>&) { o.delete2duplicates = true; }, {"INBOX"},
       {0, 1, {0}, 1, 0}, {"Host2: deleting duplicate msg INBOX/2"}, {}, {{"INBOX", Set{"A", "A twin", "X"}}},
       {{"A", {}}, {"A twin", {"\\Deleted"}}, {"X", {}}}},
      {"host-2 duplicates under dry: nothing deleted, nothing printed", {a}, {a, a_twin},
       [](SyncOptions& o, const std::vector<int64_t>&) { o.delete2duplicates = true; o.dry = true; }, {"INBOX"},
       {0, 1, {0}, 1, 0}, {}, {"Host2: deleting duplicate"}, {{"INBOX", Set{"A", "A twin"}}},
       {{"A", {}}, {"A twin", {}}}},
      {"without duplicate deletion the last host-2 UID is indexed",
       {Msg{"INBOX", "a", "A", 10, 10, {"\\Flagged"}}}, {a, a_twin}, no_options, {"INBOX"},
       {0, 1, {0}, 1, 0}, {}, {"Host2: deleting duplicate"}, {{"INBOX", Set{"A", "A twin"}}},
       {{"A", {}}, {"A twin", {"\\Flagged"}}}},
      {"debug lines", {Msg{"INBOX", "a", "A", 10, 10, {"\\Seen"}}}, {},
       [](SyncOptions& o, const std::vector<int64_t>&) { o.debugfolders = o.debugflags = o.debugcontent = true; },
       {"INBOX"}, {1, 0, {}, 1, 0},
       {"Host1 folder [INBOX] -> Host2 folder [INBOX]", "Host1 uid=1 flags=\\Seen*",  // the server may add \Recent
        // Message text in a record: its line ends show as text.
        "Host1 uid=1 content preview: " + crlf_as_text(testing::to_crlf(text_of(a)).substr(0, 200))},
       {}, {{"INBOX", Set{"A"}}}, {}},
      // Run twice over the same pair: the second pass finds every copy made.
      {"syncduplicates copies only the duplicates host 2 lacks", {a, a_twin, a}, {a},
       [](SyncOptions& o, const std::vector<int64_t>&) { o.syncduplicates = true; }, {"INBOX", "INBOX"},
       {2, 4, {0, 0, 1, 2}, 6, 0}, {}, {}, {{"INBOX", Set{"A", "A twin", "A"}}}, {}},
      {"delete2 removes every host-2 copy of an identity host 1 lacks, in one pass",
       {b}, {a, a_twin, a, x},
       [](SyncOptions& o, const std::vector<int64_t>&) { o.delete2 = true; }, {"INBOX"},
       {1, 0, {}, 1, 0}, {}, {}, {{"INBOX", Set{"B"}}}, {}},
      {"delete2 keeps the duplicates of an identity host 1 has", {a}, {a, a_twin},
       [](SyncOptions& o, const std::vector<int64_t>&) { o.delete2 = true; }, {"INBOX"},
       {0, 1, {0}, 1, 0}, {}, {"Host2: msg INBOX/"}, {{"INBOX", Set{"A", "A twin"}}}, {}},
      // Sizes are no part of identities by default, so a changed copy is
      // still found, also for a message without identity headers.
      {"a message without identity headers whose copy was cut", {Msg{"INBOX", "", "N", 300, 1, {}}}, {},
       [](SyncOptions& o, const std::vector<int64_t>&) { o.truncmess = 120; }, {"INBOX", "INBOX"},
       {1, 1, {0}, 2, 0}, {}, {}, {{"INBOX", Set{"N"}}}, {}},
      {"dry run: a line per message to copy, no counter but the present one",
       {a, Msg{"INBOX", "b", "B", 300, 20, {"\\Seen"}}}, {Msg{"INBOX", "b", "B", 300, 20, {}}},
       [](SyncOptions& o, const std::vector<int64_t>&) { o.dry = true; }, {"INBOX"},
       {0, 1, {1}, 2, 0}, {"msg INBOX/1 copying to INBOX (not really " + dash + " dry mode)"},
       {"msg INBOX/2", "msg INBOX/1 {"}, {{"INBOX", Set{"B"}}}, {{"B", {}}}},
      {"exitwhenover: stops after the copy, no end steps", {a, b}, {x},
       [](SyncOptions& o, const std::vector<int64_t>&) { o.exitwhenover = 1; o.delete2 = true; }, {"INBOX"},
       {1, 0, {}, 1, 1}, {"Maximum bytes transferred reached, {s0} >= 1, ending sync"}, {},
       {{"INBOX", Set{"X", "A"}}}, {}},
      {"abort flag set: nothing taken up, no end steps", {a}, {x},
       [](SyncOptions& o, const std::vector<int64_t>&) { o.delete2 = true; }, {"INBOX"},
       {0, 0, {}, 0, 0}, {"Host1: folder [INBOX] considering 1 messages"}, {}, {{"INBOX", Set{"X"}}}, {}, true},
      {"empty host-1 folder left with skipemptyfolders", {}, {x},
       [](SyncOptions& o, const std::vector<int64_t>&) { o.skipemptyfolders = true; o.delete2 = true; }, {"INBOX"},
       {0, 0, {}, 0, 0},
       {"Host1: folder [INBOX] considering 0 messages", "Host2: folder [INBOX] considering 1 messages",
        "Host1: skipping empty folder [INBOX]"},
       {}, {{"INBOX", Set{"X"}}}, {}},
      {"empty host-1 folder still gets its end steps", {}, {x},
       [](SyncOptions& o, const std::vector<int64_t>&) { o.delete2 = true; }, {"INBOX"},
       {0, 0, {}, 0, 0}, {"Host1: folder [INBOX] considering 0 messages"}, {"Host1: skipping empty folder"},
       {{"INBOX", Set{}}}, {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh accounts on both sides for every case, so no case sees another's mail.
    testing::UserLease l1 = testing::lease_spare_user(s);
    testing::UserLease l2 = testing::lease_spare_user(s);
    std::vector<int64_t> sizes;
    // `sizes` follows host-1 seeding order, so index N is the message {sN} and bytes_skipped_of
    // refer to.
    for (const Msg& m : c.host1) {
      testing::seed_message(s, l1.user(), m.folder, text_of(m), m.flags,
                            static_cast<std::time_t>(T0) - m.days_old * 86400);
      sizes.push_back(size_of(m));
    }
    for (const Msg& m : c.host2)
      testing::seed_message(s, l2.user(), m.folder, text_of(m), m.flags,
                            static_cast<std::time_t>(T0) - m.days_old * 86400);
    // Folders a case names, such as Sent, are created on either side where missing. A name listed
    // twice, as in the two-pass cases, is created once.
    for (const auto& f : c.folders)
      for (const auto& user : {l1.user(), l2.user()}) {
        std::vector<std::string> have = testing::list_folders(s, user);
        if (std::find(have.begin(), have.end(), f) == have.end()) testing::create_folder(s, user, f);
      }

    SyncOptions o;
    // Options get the host-1 sizes, so thresholds such as maxsize can equal a message's exact
    // size.
    c.options(o, sizes);
    LogCapture log;
    Tidewell tw(o);
    // Clock and seeded dates both count from T0, so a message's age is exactly its days_old, e.g.
    // 20.0d for B.
    tw.clock.now = [] { return T0; };
    tw.clock.sleep = [](double) {};
    tw.begin_transfer_time = T0 - 2;
    tw.conn1 = engine_conn(s, l1.user(), "Host1");
    tw.conn2 = engine_conn(s, l2.user(), "Host2");
    ASSERT_TRUE(tw.conn1 && tw.conn2);
    // Set before the first pass, so _sync_folder meets the abort before taking up any message.
    if (c.abort_first) tw._abort_requested = true;
    // All passes share one Tidewell, so counters and what it has registered carry over. In the
    // syncduplicates case the first pass copies A twin and the second A; the second pass finds all
    // three present. That gives 2 copied, 1 + 3 skipped and 6 taken up.
    for (const auto& f : c.folders) {
      ASSERT_TRUE(tw.conn1->select_folder(f));
      ASSERT_TRUE(tw.conn2->select_folder(f));
      tw._sync_folder(f, f);
    }
    tw.conn1->logout();
    tw.conn2->logout();

    int64_t bytes_skipped = 0;
    // Skipped bytes are summed from host-1 sizes by index; {0, 0, 1, 2} counts A's size twice
    // because it is skipped in both passes.
    for (int i : c.want.bytes_skipped_of) bytes_skipped += sizes[static_cast<std::size_t>(i)];
    EXPECT_EQ(tw.counters.nb_msg_transferred, c.want.transferred);
    EXPECT_EQ(tw.counters.nb_msg_skipped, c.want.skipped);
    EXPECT_EQ(tw.counters.total_bytes_skipped, bytes_skipped);
    EXPECT_EQ(tw.counters._global_msg_idx, c.want.taken_up);
    EXPECT_EQ(tw.counters.nb_errors, c.want.errors) << ::testing::PrintToString(tw.errors_log);
    for (const auto& l : c.lines) {
      const std::string want = with_sizes(l, sizes);
      // A wanted line ending in '*' is matched as a prefix once the '*' is dropped; any other must
      // equal a printed line.
      const bool found = want.back() == '*' ? log.has_prefix(want.substr(0, want.size() - 1)) : log.has(want);
      EXPECT_TRUE(found) << want << "\n" << ::testing::PrintToString(log.lines);
    }
    // A no_lines entry fails if any printed line starts with it.
    for (const auto& l : c.no_lines)
      EXPECT_FALSE(log.has_prefix(l)) << l << "\n" << ::testing::PrintToString(log.lines);
    // Subjects are compared as multisets, so two copies of A on host 2 differ from one.
    for (const auto& [folder, subjects] : c.host2_after) {
      std::multiset<std::string> got;
      for (const auto& m : testing::list_messages(s, l2.user(), folder)) got.insert(subject_of(m.body));
      EXPECT_EQ(got, subjects) << folder;
    }
    // Every host-2 INBOX message with the subject is checked. Flags are compared as sets, so the
    // order the server lists them in does not matter.
    for (const auto& [subject, flags] : c.host2_flags)
      for (const auto& m : testing::list_messages(s, l2.user(), "INBOX"))
        if (subject_of(m.body) == subject) {
          EXPECT_EQ(std::set<std::string>(m.flags.begin(), m.flags.end()), flags) << subject;
        }
  }
}

// The copy line piece by piece, with and without the ETA.
TEST(SyncFolder, CopyLineAndEta) {
  auto server = testing::slash_server();
  ASSERT_TRUE(server);
  const ImapServerInfo& s = *server;
  // A 2000-byte body, 3 days old. Its CRLF size drives every number in the copy line.
  const Msg a{"INBOX", "a", "A", 2000, 3, {}};
  const int64_t size = size_of(a);
  // One message of `size` bytes in the 2 s since begin_transfer_time gives 0.50 msgs/s and kib / 2
  // KiB/s.
  const double kib = static_cast<double>(size) / 1024.0;
  const std::string head = util::strfmt("msg INBOX/1 {%lld}\t to INBOX/1\t 0.50 msgs/s  %.3f KiB/s  %.3f KiB copied  ",
                                  static_cast<long long>(size), kib / 2, kib);
  struct Case {
    int64_t total;
    std::string tail;
  } cases[] = {
      {0, ""},
      // One message of four taken up in 2 s: 6 s to go.
      {4, "ETA: " + time_text(T0 + 6) + "  0 s  3/4 msgs left"},
  };
  // Fresh accounts for each case, so each pass copies the one seeded message anew as INBOX/1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    testing::UserLease l1 = testing::lease_spare_user(s);
    testing::UserLease l2 = testing::lease_spare_user(s);
    testing::seed_message(s, l1.user(), "INBOX", text_of(a));
    LogCapture log;
    Tidewell tw{SyncOptions()};
    tw.clock.now = [] { return T0; };
    tw.clock.sleep = [](double) {};
    tw.begin_transfer_time = T0 - 2;
    // With 0 the line ends right after the copied amount, with no ETA.
    tw.counters._total_h1_msgs = c.total;
    tw.conn1 = engine_conn(s, l1.user(), "Host1");
    tw.conn2 = engine_conn(s, l2.user(), "Host2");
    ASSERT_TRUE(tw.conn1 && tw.conn2);
    ASSERT_TRUE(tw.conn1->select_folder("INBOX"));
    ASSERT_TRUE(tw.conn2->select_folder("INBOX"));
    tw._sync_folder("INBOX", "INBOX");
    // The whole line must match exactly: head and tail, with the spacing and tab separators.
    EXPECT_TRUE(log.has(head + c.tail)) << head + c.tail << "\n" << ::testing::PrintToString(log.lines);
    EXPECT_EQ(tw.counters.total_bytes_transferred, size);
  }
}

// A refused append: its entry in the failed-messages text, its counted
// error, and no registration, so a later twin is tried again.
TEST(SyncFolder, FailedAppendsAreListedAndNotRegistered) {
  auto server = testing::slash_server();
  ASSERT_TRUE(server);
  const ImapServerInfo& s = *server;
  testing::UserLease l1 = testing::lease_spare_user(s);
  // The account leased as "tiny" refuses both 30000-byte appends, as the counts below expect.
  testing::UserLease tiny = testing::lease_user(s, "tiny");
  const Msg big{"INBOX", "big", "too big", 30000, 1, {}};
  // The same text as `big`, so it has the same identity and size. It is tried again only because
  // the failed first copy was never registered.
  const Msg twin{"INBOX", "big", "too big", 30000, 1, {}};
  testing::seed_message(s, l1.user(), "INBOX", text_of(big));
  testing::seed_message(s, l1.user(), "INBOX", text_of(twin));
  const int64_t size = size_of(big);

  // FAILEDMESSAGES is shared across the run, so it is reset to its header before the pass. It is
  // reset again afterwards, so other tests start from the header too.
  FAILEDMESSAGES() = FAILEDMESSAGES_HEADER;
  LogCapture log(LogLevel::Info);
  Tidewell tw{SyncOptions()};
  tw.clock.now = [] { return T0; };
  tw.conn1 = engine_conn(s, l1.user(), "Host1");
  tw.conn2 = engine_conn(s, tiny.user(), "Host2");
  ASSERT_TRUE(tw.conn1 && tw.conn2);
  ASSERT_TRUE(tw.conn1->select_folder("INBOX"));
  ASSERT_TRUE(tw.conn2->select_folder("INBOX"));
  tw._sync_folder("INBOX", "INBOX");

  // Neither message counts as copied or skipped: the twin is not taken as present, since the first
  // was never registered.
  EXPECT_EQ(tw.counters.nb_msg_transferred, 0);
  EXPECT_EQ(tw.counters.nb_msg_skipped, 0);
  ASSERT_EQ(tw.errors_log.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const std::string uid = std::to_string(i + 1);
    // The reason after this prefix is the server's own text. It is read back and must appear again
    // in the failed-messages entry.
    const std::string prefix = "could not append msg INBOX/" + uid + " (" +
                               bytes_display_dec(static_cast<double>(size)) + ") to INBOX: ";
    ASSERT_EQ(tw.errors_log[static_cast<std::size_t>(i)].rfind(prefix, 0), 0u) << tw.errors_log[i];
    const std::string reason = tw.errors_log[static_cast<std::size_t>(i)].substr(prefix.size());
    EXPECT_FALSE(reason.empty());
    // An entry is the message line with From, Subject and Date, then the reason, each ended by
    // CRLF. Date is empty because text_of writes no Date header.
    const std::string entry = "msg INBOX/" + uid + " {" + std::to_string(size) +
                              "} to INBOX (From: ann@example.org; Subject: too big; Date: )\r\n" + reason + "\r\n";
    EXPECT_NE(FAILEDMESSAGES().find(entry), std::string::npos) << FAILEDMESSAGES();
  }
  // Entries are added after the header, which stays at the start of the text.
  EXPECT_EQ(FAILEDMESSAGES().rfind(FAILEDMESSAGES_HEADER, 0), 0u);
  FAILEDMESSAGES() = FAILEDMESSAGES_HEADER;
  // One line for each failed append, not one from each layer.
  EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                          [](const std::string& l) { return l.rfind("could not append", 0) == 0; }),
            2)
      << ::testing::PrintToString(log.lines);
}

// Ten small messages to copy: their bodies come in one UID FETCH, and each
// copy holds the bytes of its own message.
TEST(SyncFolder, SmallMessagesShareOneBodyFetch) {
  auto server = testing::slash_server();
  ASSERT_TRUE(server);
  const ImapServerInfo& s = *server;
  testing::UserLease l1 = testing::lease_spare_user(s);
  testing::UserLease l2 = testing::lease_spare_user(s);
  // Bodies of 50 + 37 × i bytes, 50 to 383, with distinct subjects S0 to S9 and identities m0 to
  // m9.
  for (int i = 0; i < 10; ++i)
    testing::seed_message(s, l1.user(), "INBOX",
                          text_of(Msg{"INBOX", "m" + std::to_string(i), "S" + std::to_string(i),
                                      static_cast<std::size_t>(50 + 37 * i), 1, {}}));
  Tidewell tw{SyncOptions()};
  tw.clock.now = [] { return T0; };
  tw.clock.sleep = [](double) {};
  tw.conn1 = engine_conn(s, l1.user(), "Host1");
  tw.conn2 = engine_conn(s, l2.user(), "Host2");
  ASSERT_TRUE(tw.conn1 && tw.conn2);
  ASSERT_TRUE(tw.conn1->select_folder("INBOX"));
  ASSERT_TRUE(tw.conn2->select_folder("INBOX"));
  std::vector<std::string> body_fetches;
  // At debug level 4 every protocol line reaches the sink; lines starting "> " are the ones the
  // client sent. Only those asking for BODY.PEEK[] are kept.
  tw.conn1->imap->set_debug(4);
  tw.conn1->imap->set_trace_sink([&body_fetches](std::string_view line) {
    if (line.rfind("> ", 0) == 0 && line.find("BODY.PEEK[]") != line.npos) body_fetches.emplace_back(line);
  });
  tw._sync_folder("INBOX", "INBOX");
  tw.conn1->logout();
  tw.conn2->logout();

  EXPECT_EQ(tw.counters.nb_msg_transferred, 10);
  EXPECT_EQ(body_fetches.size(), 1u) << ::testing::PrintToString(body_fetches);
  // Messages are matched by subject, since host 2's UIDs need not match host 1's, and whole bodies
  // are compared.
  std::map<std::string, std::string> want, got;
  for (const auto& m : testing::list_messages(s, l1.user(), "INBOX")) want[subject_of(m.body)] = m.body;
  for (const auto& m : testing::list_messages(s, l2.user(), "INBOX")) got[subject_of(m.body)] = m.body;
  EXPECT_EQ(want.size(), 10u);
  // == is used so that a mismatch does not print all twenty bodies.
  EXPECT_TRUE(got == want);
}

}  // namespace
}  // namespace tidewell
