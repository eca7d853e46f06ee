// The copy of one folder pair against accounts held in memory: the rules of
// a pass in tables, failed reads, and a connection cut at every operation of
// a pass. No server is needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/run/constants.hpp"
#include "engine/run/error_class.hpp"
#include "engine/sync/folder_start.hpp"
#include "engine/sync/read_ahead.hpp"
#include "engine/sync/tidewell.hpp"
#include "support/log_capture.hpp"
#include "support/memory_store.hpp"
#include "support/parsed_options.hpp"
#include "util/text.hpp"

namespace tidewell {
namespace {

using testing::LogCapture;
using testing::MemoryStore;
using testing::parse_opts;
using testing::StoreOp;

// The wall clock of every pass: 14 December 2026, 10:00 UTC.
constexpr double NOW = 1797242400;
constexpr const char* RECENT = "10-Dec-2026 10:00:00 +0000";  // 4 days before NOW
constexpr const char* OLD = "01-Jan-2020 10:00:00 +0000";

// A message told apart from others by its Message-ID; `pad` makes it bigger.
std::string mail(const std::string& id, std::size_t pad = 0) {
  return "Message-ID: <" + id + "@example.org>\r\nFrom: a@example.org\r\nSubject: " + id + "\r\n\r\nbody " + id +
         std::string(pad, 'x') + "\r\n";
}

// Messages without any identity header, told apart by their whole header block.
const std::string VOID1 = "From: v@example.org\r\nSubject: one\r\n\r\nv\r\n";
const std::string VOID2 = "From: v@example.org\r\nSubject: two\r\n\r\nv\r\n";

// A message as a test seeds or expects it.
struct Msg {
  std::string raw;
  std::string flags = "";
  std::string idate = testing::DEFAULT_IDATE;
};

std::string sorted_flags(std::vector<std::string> flags) {
  std::sort(flags.begin(), flags.end());
  std::string out;
  for (const auto& f : flags) out += (out.empty() ? "" : " ") + f;
  return out;
}

// A folder's messages as "text | flags | date", in one order, so that two
// folders compare whatever their UIDs.
std::vector<std::string> contents(MemoryStore& s, const std::string& folder = "INBOX") {
  std::vector<std::string> out;
  for (const auto& m : s.folder(folder).messages) out.push_back(m.raw + " | " + sorted_flags(m.flags) + " | " + m.idate);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> contents(const std::vector<Msg>& msgs) {
  std::vector<std::string> out;
  for (const Msg& m : msgs) {
    std::vector<std::string> flags;
    for (std::string_view w : util::split_ascii_space(m.flags)) flags.emplace_back(w);
    out.push_back(m.raw + " | " + sorted_flags(flags) + " | " + m.idate);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void seed(MemoryStore& s, const std::vector<Msg>& msgs) {
  for (const Msg& m : msgs) s.put("INBOX", m.raw, m.flags, m.idate);
}

// What one pass printed and counted.
struct Pass {
  std::vector<std::string> lines;
  std::vector<std::string> errors;
  Tidewell::Counters counters;
};

// The engine of a pass: a still clock, the transfer begun 10 s ago, the
// two stores as its sides.
void wire(Tidewell& tw, MemoryStore& h1, MemoryStore& h2) {
  tw.clock.now = [] { return NOW; };
  tw.clock.sleep = [](double) {};
  tw.begin_transfer_time = NOW - 10;
  tw.store1 = &h1;
  tw.store2 = &h2;
}

// One pass over INBOX of both stores, as a run of its own with `args`, both
// sides selected first (a lost side opened again); `arm` runs just before
// the pass, to set a failure.
Pass run_pass(MemoryStore& h1, MemoryStore& h2, const std::vector<std::string>& args,
              const std::function<void()>& arm = {}) {
  LogCapture log(LogLevel::Info);
  Tidewell tw(parse_opts(args));
  wire(tw, h1, h2);
  for (MemoryStore* s : {&h1, &h2}) {
    if (!s->usable()) {
      EXPECT_EQ(s->reconnect(), "ok");
    }
    EXPECT_TRUE(s->select_folder("INBOX"));
  }
  if (arm) arm();
  tw._sync_folder("INBOX", "INBOX");
  return {log.lines, tw.errors_log, tw.counters};
}

// Each line of `want` begins one of the lines printed, in the same order.
void expect_lines_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  auto at = lines.begin();
  for (const std::string& w : want) {
    at = std::find_if(at, lines.end(), [&](const std::string& l) { return l.rfind(w, 0) == 0; });
    EXPECT_NE(at, lines.end()) << "missing line: " << w << "\nin:\n" << ::testing::PrintToString(lines);
    if (at == lines.end()) return;
    ++at;
  }
}

// The counted errors begin with `want`, one each, in order.
void expect_errors(const std::vector<std::string>& errors, const std::vector<std::string>& want) {
  ASSERT_EQ(errors.size(), want.size()) << ::testing::PrintToString(errors);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(errors[i].rfind(want[i], 0), 0u) << errors[i];
}

const std::string A = mail("a"), B = mail("b"), C = mail("c"), D = mail("d"), X = mail("x");
const std::string BIG = mail("big", 500);

std::string size_of(const std::string& raw) { return std::to_string(raw.size()); }

struct RuleCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<Msg> h1, h2;
  std::vector<Msg> want2;                // host 2's folder afterwards
  std::vector<std::string> lines;        // printed lines, by their beginnings, in order
  int64_t copied = 0;
  std::vector<std::string> h2_never{};   // no host-2 operation begins so
  std::optional<std::vector<Msg>> want1{};  // host 1's folder afterwards
  std::vector<std::string> h2_ops{};     // host-2 operations, by their beginnings, in order
  std::vector<std::string> errors{};     // counted, by their beginnings
  std::function<void(MemoryStore& h2)> fault{};
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

const std::string COPY_A = "msg INBOX/1 {" + size_of(A) + "}\t to INBOX/1\t ";

// What is copied, with which flags and dates, and what is left out.
const RuleCase COPY_RULES[] = {
    {"missing messages are copied with their flags and dates", {},
     {{A, "\\Seen", RECENT}, {B, "\\Flagged"}}, {},
     {{A, "\\Seen", RECENT}, {B, "\\Flagged"}},
     {"Host1: folder [INBOX] considering 2 messages", "Host2: folder [INBOX] considering 0 messages", COPY_A,
      "msg INBOX/2 {" + size_of(B) + "}\t to INBOX/2\t "},
     2},
    {"--nosyncinternaldates: the copy gets the server's date", {"--nosyncinternaldates"},
     {{A, "", RECENT}}, {}, {{A}}, {COPY_A}, 1},
    {"present message: host 1's flags brought across", {},
     {{A, "\\Seen \\Flagged"}}, {{A, "\\Seen"}}, {{A, "\\Flagged \\Seen"}}, {}, 0},
    {"present message: --noresyncflags leaves host 2's flags", {"--noresyncflags"},
     {{A, "\\Seen \\Flagged"}}, {{A, "\\Seen"}}, {{A, "\\Seen"}}, {}, 0, {"store"}},
    {"flags compared as sets: nothing stored", {},
     {{A, "\\Seen \\Flagged"}}, {{A, "\\Flagged \\Seen"}}, {{A, "\\Flagged \\Seen"}}, {}, 0, {"store"}},
    // A server takes $Foo and $foo for one keyword: a store would change nothing.
    {"flags that differ only in letter case are the same: nothing stored", {"--noflagscase"},
     {{A, "$Foo \\SEEN $foo"}}, {{A, "\\Seen $foo"}}, {{A, "\\Seen $foo"}}, {}, 0, {"store"}},
    {"a flag given again goes once", {},
     {{A, "\\Seen $X \\SEEN $x \\Seen"}, {B, "$Y $Y"}}, {{B}}, {{A, "\\Seen $X"}, {B, "$Y"}},
     {"msg INBOX/1 {" + size_of(A) + "}\t to INBOX/2\t "}, 1},
    {"duplicates on host 1: copied once", {},
     {{A}, {A}}, {}, {{A}}, {COPY_A}, 1},
    {"--syncduplicates: each copy host 2 lacks", {"--syncduplicates"},
     {{A}, {A}, {A}}, {{A}}, {{A}, {A}, {A}}, {}, 2},
    {"messages without identity headers are copied each", {},
     {{VOID1}, {VOID2}}, {}, {{VOID1}, {VOID2}}, {}, 2},
    {"--minsize", {"--minsize", "200"},
     {{A}, {BIG}}, {}, {{BIG}}, {"msg INBOX/1 skipped (size " + size_of(A) + " <= minsize 200)"}, 1},
    {"--maxage", {"--maxage", "30"},
     {{A, "", OLD}, {B, "", RECENT}}, {}, {{B, "", RECENT}}, {"msg INBOX/1 skipped (age 2539.0d > maxage 30.0d)"}, 1},
    {"--minage", {"--minage", "7"},
     {{A, "", OLD}, {B, "", RECENT}}, {}, {{A, "", OLD}}, {"msg INBOX/2 skipped (age 4.0d < minage 7.0d)"}, 1},
    {"--search1 chooses what is copied", {"--search1", "UNSEEN"},
     {{A, "\\Seen"}, {B}}, {}, {{B}}, {"Host1: folder [INBOX] considering 1 messages"}, 1},
    {"--dry copies nothing", {"--dry"},
     {{A}}, {}, {}, {"msg INBOX/1 copying to INBOX (not really \xe2\x80\x93 dry mode)"}, 0, {"append"}},
    {"without --delete1 host 1's \\Deleted goes across", {},
     {{A, "\\Deleted"}, {B, "\\Deleted"}}, {{A}}, {{A, "\\Deleted"}, {B, "\\Deleted"}},
     {"msg INBOX/2 {" + size_of(B) + "}\t to INBOX/2\t "}, 1},
    {"without --delete1 host 2's \\Deleted goes when host 1 lacks it", {},
     {{A, "\\Seen"}}, {{A, "\\Deleted \\Seen"}}, {{A, "\\Seen"}}, {}, 0},
};

// What --delete2, --delete2duplicates and --delete1 remove, and keep.
const RuleCase DELETION_RULES[] = {
    {"duplicates on host 2 stay without --delete2duplicates", {},
     {{A}}, {{A}, {A}}, {{A}, {A}}, {}, 0, {"store"}},
    {"--delete2duplicates flags the later ones", {"--delete2duplicates"},
     {{A}, {B}}, {{A}, {A}, {B}}, {{A}, {A, "\\Deleted"}, {B}},
     {"Host2: deleting duplicate msg INBOX/2"}, 0},
    {"--delete2duplicates with --delete2: expunged", {"--delete2duplicates", "--delete2"},
     {{A}, {B}}, {{A}, {A}, {B}}, {{A}, {B}}, {"Host2: deleting duplicate msg INBOX/2"}, 0},
    {"--delete2duplicates spares messages without identity headers", {"--delete2duplicates"},
     {}, {{VOID1}, {VOID1}}, {{VOID1}, {VOID1}}, {}, 0, {"store"}},
    {"--delete2 deletes what host 1 lacks", {"--delete2"},
     {{A}}, {{A}, {X}}, {{A}}, {"Host2: msg INBOX/2 marked \\Deleted"}, 0},
    {"--delete2 deletes every copy of an identity host 1 lacks", {"--delete2"},
     {{A}}, {{X}, {A}, {X}}, {{A}},
     {"Host2: msg INBOX/1 marked \\Deleted", "Host2: msg INBOX/3 marked \\Deleted"}, 0},
    {"--delete2 --dry tells and keeps", {"--delete2", "--dry"},
     {{A}, {B}}, {{A}, {X}}, {{A}, {X}},
     {"msg INBOX/2 copying to INBOX (not really \xe2\x80\x93 dry mode)", "Host2: msg INBOX/2 marked \\Deleted"}, 0,
     {"store", "expunge", "append"}},
    {"--delete2 keeps the copy of a message a filter left out", {"--delete2", "--maxsize", "200"},
     {{A}, {BIG}}, {{BIG}}, {{A}, {BIG}},
     {"msg INBOX/2 skipped (size " + size_of(BIG) + " >= maxsize 200)"}, 1},
    {"an empty host-1 folder empties host 2 under --delete2", {"--delete2"},
     {}, {{X}}, {}, {"Host1: folder [INBOX] considering 0 messages", "Host2: msg INBOX/1 marked \\Deleted"}, 0},
    {"--skipemptyfolders leaves the folder before any deletion", {"--delete2", "--skipemptyfolders"},
     {}, {{X}}, {{X}}, {"Host1: skipping empty folder [INBOX]"}, 0, {"store", "expunge"}},
    // The copies of host-1 messages outside a narrower --search1 are among
    // what --delete2 marks: its own marks hold nothing back.
    {"--delete2 --search1 narrower than host 2's search deletes copies outside it",
     {"--delete1", "--delete2", "--search1", "UNSEEN"},
     {{A, "\\Seen"}, {B}}, {{A, "\\Seen"}, {B}}, {{B}}, {"Host2: msg INBOX/1 marked \\Deleted"}, 0, {}, {},
     {"search DELETED", "store 1 +\\Deleted", "expunge"}},
    {"--delete1 --expunge1 removes from host 1 what was copied", {"--delete1", "--expunge1"},
     {{A}, {B}}, {{A}}, {{A}, {B}}, {}, 1, {}, std::vector<Msg>{{A}}},
    // Under --delete1 host 1's \Deleted may be the run's own mark: on host
    // 2 it would take the copy away at the next expunge there.
    {"--delete1: host 1's \\Deleted goes on no append", {"--delete1", "--delete2"},
     {{A, "\\Seen \\Deleted"}, {B, "\\Deleted"}}, {}, {{A, "\\Seen"}, {B}}, {COPY_A}, 2, {},
     std::vector<Msg>{{A, "\\Seen \\Deleted"}, {B, "\\Deleted"}}},
    {"--delete1: nor on a flag update", {"--delete1"},
     {{A, "\\Seen \\Deleted"}}, {{A}}, {{A, "\\Seen"}}, {}, 0},
    // Host 1's \Deleted counts as absent both ways: host 2's goes as any
    // flag host 1 lacks, before host 2 is expunged.
    {"--delete1: a \\Deleted host 2 has is taken off", {"--delete1"},
     {{A, "\\Flagged"}}, {{A, "\\Seen \\Deleted"}}, {{A, "\\Flagged"}}, {}, 0},
    {"--delete1: host 1's \\Deleted keeps none on host 2", {"--delete1"},
     {{A, "\\Seen \\Deleted"}}, {{A, "\\Deleted \\Seen"}}, {{A, "\\Seen"}}, {}, 0, {"store 1 +"},
     std::vector<Msg>{{A, "\\Seen \\Deleted"}}},
    {"--delete1 --delete2: \\Deleted taken off the copies before the expunge", {"--delete1", "--delete2"},
     {{A, "\\Seen"}, {B}, {C, "\\Deleted"}}, {{A, "\\Seen \\Deleted"}, {B, "\\Deleted"}, {X}, {C, "\\Deleted"}},
     {{A, "\\Seen"}, {B}, {C}}, {"Host2: msg INBOX/3 marked \\Deleted"}, 0, {},
     std::vector<Msg>{{A, "\\Seen"}, {B}, {C, "\\Deleted"}},
     {"store 1 \\Seen", "store 2 ", "store 4 ", "store 3 +\\Deleted", "expunge"}},
    {"--delete1 --delete2duplicates --delete2: the copy kept is the one unmarked",
     {"--delete1", "--delete2duplicates", "--delete2"},
     {{A}}, {{A, "\\Deleted"}, {A}}, {{A}}, {"Host2: deleting duplicate msg INBOX/2"}, 0, {},
     std::vector<Msg>{{A}}, {"store 2 +\\Deleted", "store 1 ", "expunge"}},
    {"--delete1: a marked message host 1 lacks is expunged", {"--delete1", "--delete2"},
     {{A}}, {{A}, {X, "\\Deleted"}}, {{A}}, {}, 0, {}, {}, {"expunge"}},
    {"--delete1: an empty host-1 folder keeps nothing", {"--delete1", "--delete2"},
     {}, {{X, "\\Deleted"}, {B}}, {}, {"Host2: msg INBOX/2 marked \\Deleted"}, 0, {"search DELETED"}},
};

const std::string HELD = "Host2: folder [INBOX] not expunged (--delete1): ";
const std::string NORESYNC =
    "--noresyncflags leaves host2's flags as they are (a run without --noresyncflags takes it off)";
const std::string CANNOT_TELL = "carries \\Deleted: the pass cannot tell which host2 messages are such copies, as ";

// What holds back host 2's expunge under --delete1, and what its error
// says. A test stands for any expunge: --delete2's, or --expunge2's after
// the pass (not run here), held alike.
const RuleCase HOLD_RULES[] = {
    // Without the flag resync nothing takes \Deleted off: nothing is expunged.
    {"--noresyncflags: a marked copy holds", {"--delete1", "--delete2", "--noresyncflags"},
     {{A}, {B}}, {{A, "\\Deleted"}, {X}}, {{A, "\\Deleted"}, {X, "\\Deleted"}, {B}},
     {"Host2: msg INBOX/2 marked \\Deleted"}, 1, {"expunge"}, std::vector<Msg>{{A}, {B, "\\Deleted"}}, {},
     {HELD + "1 copy of a message host1 keeps carries \\Deleted: " + NORESYNC}},
    // Host 1's own \Deleted may be an earlier --delete1 run's mark: the
    // original is still there, and the error does not say host 1 keeps it.
    {"--noresyncflags: copies of originals marked on host 1 are told apart",
     {"--delete1", "--delete2", "--noresyncflags"},
     {{A}, {B, "\\Deleted"}, {C, "\\Seen \\Deleted"}}, {{A, "\\Deleted"}, {B, "\\Deleted"}, {C, "\\Deleted"}},
     {{A, "\\Deleted"}, {B, "\\Deleted"}, {C, "\\Deleted"}}, {}, 0, {"expunge"}, {}, {},
     {HELD + "1 copy of a message host1 keeps and 2 of messages still on host1 (flagged \\Deleted there, not "
             "expunged) carry \\Deleted: " + NORESYNC}},
    {"a refused flag update holds", {"--delete1", "--delete2"},
     {{A}}, {{A, "\\Deleted"}, {X}}, {{A, "\\Deleted"}, {X}}, {}, 0, {"expunge"}, {}, {},
     {HELD + "1 copy of a message host1 keeps carries \\Deleted: host2 refused the flag update that takes it off "
             "(the next run tries again)"},
     [](MemoryStore& h2) { h2.refused = {StoreOp::store}; }},
    {"--maxsize: the copy of a message it leaves out holds", {"--delete1", "--delete2", "--maxsize", "200"},
     {{A}, {BIG}}, {{BIG, "\\Deleted"}}, {{A}, {BIG, "\\Deleted"}}, {}, 1, {"expunge"}, {}, {},
     {HELD + "1 copy of a message host1 keeps carries \\Deleted: --maxsize leaves its original out of the pass and "
             "so out of the flag update (a run without --maxsize takes it off)"}},
    {"--maxage and --noresyncflags: each cause told", {"--delete1", "--delete2", "--maxage", "30", "--noresyncflags"},
     {{A, "", OLD}, {B, "", OLD}, {C, "", RECENT}},
     {{A, "\\Deleted", OLD}, {B, "\\Deleted", OLD}, {C, "\\Deleted", RECENT}},
     {{A, "\\Deleted", OLD}, {B, "\\Deleted", OLD}, {C, "\\Deleted", RECENT}}, {}, 0, {"expunge"}, {}, {},
     {HELD + "1 copy of a message host1 keeps carries \\Deleted: " + NORESYNC +
      "; 2 copies of messages host1 keeps carry \\Deleted: --maxage leaves their originals out of the pass and so "
      "out of the flag update (a run without --maxage takes it off)"}},
    // A narrowed host-1 search leaves messages on host 1 that the pass never
    // meets: a marked host-2 message may be the copy of one of them.
    {"--search1: a marked copy of an unmet message holds", {"--delete1", "--expunge2", "--search1", "UNSEEN"},
     {{A}, {B, "\\Seen"}}, {{A}, {B, "\\Deleted"}}, {{A}, {B, "\\Deleted"}}, {}, 0, {"expunge"}, {}, {},
     {HELD + "1 message that may copy one host1 keeps " + CANNOT_TELL +
      "it meets only the host1 messages --search1 selects (a run without --search1 tells them apart)"}},
    // --search narrows host 2's search too: the marked copy is outside what
    // the pass reads there, and is found all the same.
    {"--search: a marked copy outside both searches holds", {"--delete1", "--delete2", "--search", "UNSEEN"},
     {{A, "\\Seen"}, {B, "\\Seen"}, {C}, {D}}, {{A, "\\Seen \\Deleted"}, {B, "\\Seen"}, {C}, {D}},
     {{A, "\\Seen \\Deleted"}, {B, "\\Seen"}, {C}, {D}}, {"Host2: folder [INBOX] considering 2 messages"}, 0,
     {"expunge"}, {}, {"search UNSEEN", "search DELETED"},
     {HELD + "1 message that may copy one host1 keeps " + CANNOT_TELL +
      "it meets only the host1 messages --search selects, and it reads only the host2 messages --search selects "
      "(a run without --search tells them apart)"}},
    {"--search2: a marked copy outside host 2's search holds", {"--delete1", "--expunge2", "--search2", "UNSEEN"},
     {{A, "\\Seen"}}, {{A, "\\Seen \\Deleted"}}, {{A, "\\Seen \\Deleted"}, {A, "\\Seen"}}, {}, 1, {"expunge"}, {},
     {}, {HELD + "1 message that may copy one host1 keeps " + CANNOT_TELL +
          "it reads only the host2 messages --search2 selects (a run without --search2 tells them apart)"}},
    // Left as empty, a folder whose search was narrowed may still hold
    // messages; one whose search was whole holds none.
    {"--skipemptyfolders: an empty folder holds nothing", {"--delete1", "--expunge2", "--skipemptyfolders"},
     {}, {{X, "\\Deleted"}}, {{X, "\\Deleted"}}, {"Host1: skipping empty folder [INBOX]"}, 0, {"search DELETED"}},
    {"--skipemptyfolders --search1: a folder left as empty holds",
     {"--delete1", "--expunge2", "--skipemptyfolders", "--search1", "UNSEEN"},
     {{A, "\\Seen"}}, {{A, "\\Seen \\Deleted"}}, {{A, "\\Seen \\Deleted"}}, {"Host1: skipping empty folder [INBOX]"},
     0, {}, {}, {"search DELETED"},
     {HELD + "1 message that may copy one host1 keeps " + CANNOT_TELL +
      "it meets only the host1 messages --search1 selects (a run without --search1 tells them apart)"}},
    {"marked messages that cannot be listed hold", {"--delete1", "--delete2"},
     {{A}}, {{A}, {X}}, {{A}, {X, "\\Deleted"}}, {"Host2: msg INBOX/2 marked \\Deleted"}, 0, {"expunge"}, {}, {},
     {HELD + "its marked messages could not be listed (SEARCH answered NO), and any of them may be a copy of a "
             "message host1 keeps"},
     [](MemoryStore& h2) { h2.refused_searches = {"DELETED"}; }},
};

std::string case_name(const ::testing::TestParamInfo<RuleCase>& info) {
  std::string out;
  for (const char* p = info.param.name; *p; ++p) {
    const bool word = std::isalnum(static_cast<unsigned char>(*p)) != 0;
    if (word) out += *p;
    else if (!out.empty() && out.back() != '_') out += '_';
  }
  return out;
}

class FolderCopyRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(FolderCopyRules, OnePass) {
  const RuleCase& c = GetParam();
  MemoryStore h1("Host1"), h2("Host2");
  seed(h1, c.h1);
  seed(h2, c.h2);
  const std::size_t h2_before = h2.operations();
  Pass pass = run_pass(h1, h2, c.args, [&] {
    if (c.fault) c.fault(h2);
  });
  expect_errors(pass.errors, c.errors);
  EXPECT_EQ(contents(h2), contents(c.want2));
  expect_lines_in_order(pass.lines, c.lines);
  EXPECT_EQ(pass.counters.nb_msg_transferred, c.copied);
  const std::vector<std::string> h2_ops(h2.journal.begin() + static_cast<std::ptrdiff_t>(h2_before),
                                        h2.journal.end());
  for (const std::string& op : h2_ops)
    for (const std::string& never : c.h2_never) EXPECT_NE(op.rfind(never, 0), 0u) << op;
  expect_lines_in_order(h2_ops, c.h2_ops);
  if (c.want1) {
    EXPECT_EQ(contents(h1), contents(*c.want1));
  }
  // Each pass here runs to its end: a hold it tells is a counted error.
  for (const std::string& line : pass.lines) {
    if (line.rfind(HELD, 0) != 0) continue;
    EXPECT_NE(std::find(pass.errors.begin(), pass.errors.end(), line), pass.errors.end()) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Copy, FolderCopyRules, ::testing::ValuesIn(COPY_RULES), case_name);
INSTANTIATE_TEST_SUITE_P(Deletion, FolderCopyRules, ::testing::ValuesIn(DELETION_RULES), case_name);
INSTANTIATE_TEST_SUITE_P(Delete1Hold, FolderCopyRules, ::testing::ValuesIn(HOLD_RULES), case_name);

// The copies of a --delete1 run outlive the originals' marks: a run that
// left host 1's messages marked (without --expunge1, or cut before it) is
// followed by another; after expunges on both sides, host 2 keeps every
// copy, with --delete2 or without.
TEST(FolderCopy, Delete1MarksNeverReachHost2) {
  for (bool delete2 : {true, false}) {
    SCOPED_TRACE(delete2 ? "with --delete2" : "without --delete2");
    MemoryStore h1("Host1"), h2("Host2");
    seed(h1, {{A, "\\Seen"}, {B}, {C, "\\Flagged"}});
    std::vector<std::string> args = {"--delete1"};
    if (delete2) args.push_back("--delete2");
    Pass first = run_pass(h1, h2, args);
    EXPECT_EQ(first.errors, std::vector<std::string>{});
    EXPECT_EQ(contents(h1), contents(std::vector<Msg>{
                                {A, "\\Seen \\Deleted"}, {B, "\\Deleted"}, {C, "\\Flagged \\Deleted"}}));
    Pass second = run_pass(h1, h2, args);
    EXPECT_EQ(second.errors, std::vector<std::string>{});
    EXPECT_EQ(second.counters.nb_msg_transferred, 0);
    // What the run's --expunge1 does after the folder, and a user's expunge on host 2.
    EXPECT_TRUE(h1.expunge());
    EXPECT_TRUE(h2.expunge());
    EXPECT_EQ(contents(h1), std::vector<std::string>{});
    EXPECT_EQ(contents(h2), contents(std::vector<Msg>{{A, "\\Seen"}, {B}, {C, "\\Flagged"}}));
  }
}

// Answers that came with each side's SELECT stand for the searches and the
// first facts: host 2 is indexed without a fetch of its own.
TEST(FolderCopy, AnswersGivenWithTheSelectionAreUsed) {
  MemoryStore h1("Host1"), h2("Host2");
  seed(h1, {{A, "\\Seen"}, {B}});
  seed(h2, {{A}});
  LogCapture log(LogLevel::Info);
  Tidewell tw(parse_opts({}));
  tw.clock.now = [] { return NOW; };
  tw.store1 = &h1;
  tw.store2 = &h2;
  const std::vector<std::string> names = tw.identity_fields();
  const FactItems want{&names, true, true};
  std::optional<OpenedFolder> o1 = h1.open_collect(h1.open_send("INBOX", "ALL", &want, false));
  std::optional<OpenedFolder> o2 = h2.open_collect(h2.open_send("INBOX", "ALL", &want, false));
  ASSERT_TRUE(o1 && o2);
  Tidewell::FolderStart start{std::move(*o1), std::move(*o2)};
  const std::size_t h2_before = h2.operations();
  tw._sync_folder("INBOX", "INBOX", &start);
  EXPECT_EQ(tw.errors_log, std::vector<std::string>{});
  EXPECT_EQ(contents(h2), contents(std::vector<Msg>{{A, "\\Seen"}, {B}}));
  for (std::size_t i = h2_before; i < h2.journal.size(); ++i) EXPECT_NE(h2.journal[i].rfind("facts", 0), 0u);
}

struct FailedReadCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<Msg> h1, h2;
  std::function<void(MemoryStore& h1, MemoryStore& h2)> fault;
  std::vector<Msg> first;              // host 2 after the pass with the fault
  std::vector<std::string> errors;     // counted, by their beginnings
  std::vector<std::string> lines;      // printed, by their beginnings
  std::vector<Msg> last;               // host 2 after a second pass without it
};

// A read that fails is told and counted; nothing is copied twice for it,
// nothing deleted on its strength, and the next pass finishes the folder.
TEST(FolderCopy, FailedReads) {
  const FailedReadCase cases[] = {
      {"unreadable host-1 message: the others copied", {},
       {{A}, {B}, {C}}, {}, [](MemoryStore& h1, MemoryStore&) { h1.unreadable = {"2"}; },
       {{A}, {C}}, {"- msg INBOX/2 could not be fetched: the answer held no such message"}, {}, {{A}, {B}, {C}}},
      {"host-1 bodies refused: an error per message", {},
       {{A}, {B}}, {}, [](MemoryStore& h1, MemoryStore&) { h1.refused = {StoreOp::message, StoreOp::bodies}; },
       {}, {"- msg INBOX/1 could not be fetched: the answer held no message",
            "- msg INBOX/2 could not be fetched: the answer held no message"}, {}, {{A}, {B}}},
      {"unreadable host-1 message keeps --delete2 from deleting", {"--delete2"},
       {{A}, {B}}, {{X}}, [](MemoryStore& h1, MemoryStore&) { h1.unreadable = {"2"}; },
       {{A}, {X}}, {"- msg INBOX/2 could not be fetched"},
       {"Host2: not deleting any message of folder [INBOX] (--delete2): a host1 message of the folder could not be read"},
       {{A}, {B}}},
      {"unreadable host-2 message: nothing copied, only true duplicates flagged",
       {"--delete2", "--delete2duplicates"},
       {{A}, {B}}, {{A}, {X}, {X}}, [](MemoryStore&, MemoryStore& h2) { h2.unreadable = {"1"}; },
       {{A}, {X}, {X, "\\Deleted"}},
       {"Host2: 1 of 3 messages of folder [INBOX] could not be read; folder not copied in this run"}, {},
       {{A}, {B}}},
      {"host-1 search refused: nothing deleted", {"--delete2"},
       {{A}}, {{X}}, [](MemoryStore& h1, MemoryStore&) { h1.refused = {StoreOp::search}; },
       {{X}}, {"Host1: messages of folder [INBOX] could not be fetched (search failed: SEARCH answered NO)"}, {},
       {{A}}},
      {"host-2 search refused: nothing copied", {"--delete2"},
       {{A}, {B}}, {{A}}, [](MemoryStore&, MemoryStore& h2) { h2.refused = {StoreOp::search}; },
       {{A}},
       {"Host2: messages of folder [INBOX] could not be searched: SEARCH answered NO; folder not copied in this run"},
       {}, {{A}, {B}}},
      // Under --delete1 a marked host-2 message may be the copy of one host 1
      // keeps and could not show: host 2 is not expunged.
      {"--delete1: an unreadable host-1 message holds back host 2's expunge", {"--delete1", "--delete2"},
       {{A}, {C}}, {{C, "\\Deleted"}, {X}}, [](MemoryStore& h1, MemoryStore&) { h1.unreadable = {"2"}; },
       {{C, "\\Deleted"}, {X}, {A}},
       {"- msg INBOX/2 could not be fetched",
        HELD + "1 message that may copy one host1 keeps " + CANNOT_TELL +
            "host1's folder was not read whole (the next run reads it again)"},
       {}, {{A}, {C}}},
      {"--delete1: host 2 not read, not expunged", {"--delete1", "--expunge2"},
       {{A}}, {{A, "\\Deleted"}}, [](MemoryStore&, MemoryStore& h2) { h2.refused = {StoreOp::facts}; },
       {{A, "\\Deleted"}}, {"Host2: 1 of 1 messages of folder [INBOX] could not be read"},
       {HELD + "the pass ended early, and 1 message that may copy one host1 keeps " + CANNOT_TELL +
        "host2's folder was not read whole (the next run reads it again)"},
       {{A}}},
      {"host-2 facts refused: folder left whole", {"--delete2"},
       {{A}, {B}}, {{A}, {X}}, [](MemoryStore&, MemoryStore& h2) { h2.refused = {StoreOp::facts}; },
       {{A}, {X}}, {"Host2: 2 of 2 messages of folder [INBOX] could not be read"}, {}, {{A}, {B}}},
  };
  for (const FailedReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore h1("Host1"), h2("Host2");
    seed(h1, c.h1);
    seed(h2, c.h2);
    c.fault(h1, h2);
    Pass first = run_pass(h1, h2, c.args);
    expect_errors(first.errors, c.errors);
    expect_lines_in_order(first.lines, c.lines);
    EXPECT_EQ(contents(h2), contents(c.first));
    for (MemoryStore* s : {&h1, &h2}) {
      s->unreadable.clear();
      s->refused.clear();
    }
    Pass last = run_pass(h1, h2, c.args);
    EXPECT_EQ(last.errors, std::vector<std::string>{});
    EXPECT_EQ(contents(h2), contents(c.last));
  }
}

struct DoubledUidCase {
  const char* name;
  std::vector<std::string> args;
  int side;  // whose first two messages share one UID
  std::vector<Msg> h1, h2;
  std::string error;  // the one counted, by its beginning
  std::vector<Msg> want1, want2;
};

// A UID a folder lists for two messages (a broken server) names neither:
// the error is counted, nothing is read, copied, flagged or deleted under
// it, and nothing is deleted on the strength of what it hides.
TEST(FolderCopy, UidListedForTwoMessages) {
  const DoubledUidCase cases[] = {
      {"host 1: the others copied and deleted, the two kept", {"--delete1", "--expunge1"}, 1,
       {{A, "\\Seen"}, {B}, {C}}, {},
       "- msg INBOX/1 could not be fetched: the folder lists this UID for 2 messages (a malformed answer)",
       {{A, "\\Seen"}, {B}}, {{C}}},
      {"host 1: --delete2 spares what may be their copies", {"--delete2"}, 1,
       {{A}, {B}, {C}}, {{B}, {X}},
       "- msg INBOX/1 could not be fetched: the folder lists this UID for 2 messages",
       {{A}, {B}, {C}}, {{B}, {X}, {C}}},
      {"host 2: folder not copied, nothing deleted", {"--delete2", "--delete2duplicates"}, 2,
       {{A}, {B}}, {{A}, {X}, {X}},
       "Host2: messages of folder [INBOX] could not be read: the folder lists UID 1 for 2 messages",
       {{A}, {B}}, {{A}, {X}, {X}}},
  };
  for (const DoubledUidCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore h1("Host1"), h2("Host2");
    seed(h1, c.h1);
    seed(h2, c.h2);
    MemoryStore& broken = c.side == 1 ? h1 : h2;
    std::vector<testing::MemoryMessage>& msgs = broken.folder("INBOX").messages;
    msgs[1].uid = msgs[0].uid;
    const std::size_t before = broken.operations();
    Pass pass = run_pass(h1, h2, c.args);
    expect_errors(pass.errors, {c.error});
    for (const std::string& e : pass.errors)
      EXPECT_EQ(error_type(e), c.side == 1 ? "ERR_Host1_FETCH" : "ERR_UNCLASSIFIED") << e;
    EXPECT_EQ(contents(h1), contents(c.want1));
    EXPECT_EQ(contents(h2), contents(c.want2));
    const std::set<std::string> under_uid{"message 1", "header 1", "headers 1", "flags 1", "facts of 1"};
    for (std::size_t i = before; i < broken.journal.size(); ++i) {
      const std::string& op = broken.journal[i];
      EXPECT_EQ(under_uid.count(op), 0u) << op;
      EXPECT_NE(op.rfind("store 1 ", 0), 0u) << op;
      if (c.side == 2) {
        for (const char* write : {"store", "append", "expunge"}) EXPECT_NE(op.rfind(write, 0), 0u) << op;
      }
    }
    // Both messages count as considered, for the progress of the run.
    if (c.side == 1) {
      EXPECT_EQ(pass.counters._global_msg_idx, static_cast<int64_t>(c.h1.size()));
    }
  }
}

// Appends refused over quota are each a failed append whose error the run
// classifies as over quota; each goes into the list of failed messages.
TEST(FolderCopy, AppendsRefusedOverQuota) {
  MemoryStore h1("Host1"), h2("Host2");
  seed(h1, {{A}, {B}, {C}});
  h2.quota_messages = 1;
  const std::size_t failed_before = FAILEDMESSAGES().size();
  Pass pass = run_pass(h1, h2, {});
  EXPECT_EQ(contents(h2), contents(std::vector<Msg>{{A}}));
  expect_errors(pass.errors, {"could not append msg INBOX/2 (" + size_of(B) + " bytes) to INBOX: " +
                                  testing::OVERQUOTA_REASON,
                              "could not append msg INBOX/3"});
  for (const std::string& e : pass.errors) EXPECT_EQ(error_type(e), "ERR_OVERQUOTA") << e;
  const std::string failed = FAILEDMESSAGES().substr(failed_before);
  EXPECT_NE(failed.find("msg INBOX/2 {" + size_of(B) + "} to INBOX (From: a@example.org; Subject: b; Date: )\r\n" +
                        testing::OVERQUOTA_REASON + "\r\n"),
            std::string::npos)
      << failed;
  h2.quota_messages.reset();
  Pass again = run_pass(h1, h2, {});
  EXPECT_EQ(again.errors, std::vector<std::string>{});
  EXPECT_EQ(contents(h2), contents(std::vector<Msg>{{A}, {B}, {C}}));
}

// A flag update host 2 refuses, with its keywords and without them, leaves
// host 2 holding what it held, and the pass knows it: a twin whose flags
// host 2 holds already needs no update. Refused, nothing is named as left
// out; a later pass brings the flags across.
TEST(FolderCopy, RefusedFlagUpdateLeavesWhatHost2Holds) {
  MemoryStore h1("Host1"), h2("Host2");
  seed(h1, {{A, "\\Seen kw1"}, {A}});
  seed(h2, {{A}});
  h2.refused.insert(StoreOp::store);
  Pass pass = run_pass(h1, h2, {});
  std::vector<std::string> stores;
  for (const std::string& op : h2.journal)
    if (op.rfind("store ", 0) == 0) stores.push_back(op);
  EXPECT_EQ(stores, (std::vector<std::string>{"store 1 \\Seen kw1", "store 1 \\Seen"}));
  EXPECT_EQ(pass.errors, std::vector<std::string>{});
  for (const std::string& line : pass.lines) EXPECT_EQ(line.find("left out"), std::string::npos) << line;
  EXPECT_EQ(contents(h2), contents(std::vector<Msg>{{A}}));

  h2.refused.clear();
  h2.journal.clear();
  Pass again = run_pass(h1, h2, {});
  EXPECT_EQ(again.errors, std::vector<std::string>{});
  EXPECT_EQ(again.counters.nb_msg_transferred, 0);
  EXPECT_EQ(h2.folder("INBOX").messages.size(), 1u);
  EXPECT_EQ(std::count(h2.journal.begin(), h2.journal.end(), "store 1 \\Seen kw1"), 1);
}

// --- connections cut along a pass

// A folder with a bit of everything: a flag to bring across, a duplicate
// and a stranger on host 2, two messages to copy.
struct LossFixture {
  std::vector<std::string> args{"--delete2", "--delete2duplicates"};
  std::vector<Msg> h1{{A, "\\Seen"}, {B}, {C, "\\Flagged"}, {D}};
  std::vector<Msg> h2{{A}, {B}, {B}, {X}};
  std::vector<Msg> want{{A, "\\Seen"}, {B}, {C, "\\Flagged"}, {D}};
  // Host-2 UIDs that must stay (A and the first B); 3 and 4 go.
  std::vector<unsigned long long> keep{1, 2};
  std::set<unsigned long long> may_go{3, 4};
  // The first operation of the end-of-folder deletions on host 2.
  std::string first_deletion = "store 4 +\\Deleted";
};

// How many copies of each text a folder holds.
std::map<std::string, int> copies(MemoryStore& s) {
  std::map<std::string, int> out;
  for (const auto& m : s.folder("INBOX").messages) ++out[m.raw];
  return out;
}
std::map<std::string, int> copies(const std::vector<Msg>& msgs) {
  std::map<std::string, int> out;
  for (const Msg& m : msgs) ++out[m.raw];
  return out;
}

// After a pass cut at `n` on `side`: an exact folder or a counted error;
// never a second copy, never a deletion of what stays; and the next pass
// makes the folder exact.
void check_cut(const LossFixture& f, int side, std::size_t n, bool answer_lost) {
  SCOPED_TRACE("Host" + std::to_string(side) + " cut at operation " + std::to_string(n) +
               (answer_lost ? " (answer lost)" : ""));
  MemoryStore h1("Host1"), h2("Host2");
  seed(h1, f.h1);
  seed(h2, f.h2);
  std::map<std::string, int> most = copies(h2);
  for (const auto& [raw, count] : copies(f.want)) most[raw] = std::max(most[raw], count);
  Pass first = run_pass(h1, h2, f.args, [&] { (side == 1 ? h1 : h2).cut_at(n, answer_lost); });
  const bool exact = contents(h2) == contents(f.want);
  EXPECT_TRUE(exact || !first.errors.empty()) << "pass ended short without a counted error:\n"
                                              << ::testing::PrintToString(first.lines);
  for (const auto& [raw, count] : copies(h2)) EXPECT_LE(count, most[raw]) << "copied twice: " << raw;
  for (unsigned long long uid : f.keep) EXPECT_NE(h2.find("INBOX", uid), nullptr) << "deleted: " << uid;

  Pass second = run_pass(h1, h2, f.args);
  EXPECT_EQ(second.errors, std::vector<std::string>{});
  EXPECT_EQ(contents(h2), contents(f.want));
  for (unsigned long long uid : f.keep) EXPECT_NE(h2.find("INBOX", uid), nullptr) << "deleted: " << uid;
  for (const auto& [folder, m] : h2.expunged) EXPECT_TRUE(f.may_go.count(m.uid)) << "expunged: " << m.uid;
}


// The operations of an uncut pass on `side`, as its journal tells them.
std::vector<std::string> pass_operations(const LossFixture& f, int side) {
  MemoryStore h1("Host1"), h2("Host2");
  seed(h1, f.h1);
  seed(h2, f.h2);
  MemoryStore& s = side == 1 ? h1 : h2;
  std::size_t before = 0;
  Pass pass = run_pass(h1, h2, f.args, [&] { before = s.operations(); });
  EXPECT_EQ(pass.errors, std::vector<std::string>{});
  EXPECT_EQ(contents(h2), contents(f.want));
  return std::vector<std::string>(s.journal.begin() + static_cast<std::ptrdiff_t>(before), s.journal.end());
}

// Host 2's operations before the end-of-folder deletions.
std::size_t before_deletions(const LossFixture& f, const std::vector<std::string>& ops) {
  auto at = std::find(ops.begin(), ops.end(), f.first_deletion);
  EXPECT_NE(at, ops.end()) << ::testing::PrintToString(ops);
  return static_cast<std::size_t>(at - ops.begin());
}

TEST(FolderCopyLoss, EveryCutOfAPassBeforeTheDeletions) {
  const LossFixture f;
  for (int side : {1, 2}) {
    const std::vector<std::string> ops = pass_operations(f, side);
    const std::size_t last = side == 2 ? before_deletions(f, ops) : ops.size();
    ASSERT_GT(last, 3u);
    for (std::size_t n = 1; n <= last; ++n)
      for (bool answer_lost : {false, true}) check_cut(f, side, n, answer_lost);
  }
}

// More messages to copy than appends may be in flight or bodies fetched at
// once: answers are taken while later appends go out.
TEST(FolderCopyLoss, CutsOfALongPass) {
  LossFixture f;
  // Every append in flight at a cut is an error; the run must not end at the limit.
  f.args = {"--delete2", "--delete2duplicates", "--errorsmax", "1000"};
  f.h1.clear();
  f.h2.clear();
  f.keep.clear();
  for (int i = 0; i < 10; ++i) {
    f.h1.push_back({mail("p" + std::to_string(i)), "\\Seen"});
    f.h2.push_back({mail("p" + std::to_string(i))});
    f.keep.push_back(static_cast<unsigned long long>(i) + 1);
  }
  for (int i = 0; i < 132; ++i) f.h1.push_back({mail("n" + std::to_string(i))});
  f.h2.push_back({X});
  f.want = f.h1;
  f.may_go = {11};
  f.first_deletion = "store 11 +\\Deleted";
  // Every cut of a pass this long would take seconds: host 2 is cut where
  // answers are taken while appends still go out, host 1 where a batch of
  // bodies comes in.
  const std::vector<std::string> ops2 = pass_operations(f, 2);
  std::size_t first_answer = 0, last_append = 0;
  for (std::size_t i = 0; i < ops2.size(); ++i) {
    if (ops2[i] == "append answer INBOX" && !first_answer) first_answer = i + 1;
    if (ops2[i] == "append INBOX") last_append = i + 1;
  }
  ASSERT_GT(first_answer, 0u);
  ASSERT_LT(first_answer, last_append) << "no answer taken while appends go out";
  for (std::size_t n = first_answer; n <= last_append + 1; ++n)
    for (bool answer_lost : {false, true}) check_cut(f, 2, n, answer_lost);
  const std::vector<std::string> ops1 = pass_operations(f, 1);
  for (std::size_t i = 0; i < ops1.size(); ++i)
    if (ops1[i] == "bodies answer") check_cut(f, 1, i + 1, false);
}

// Host 2's connection lost at a STORE or the EXPUNGE of the end-of-folder
// deletions (--delete2): finished on a new connection, or counted.
TEST(FolderCopyLoss, EveryCutDuringTheDeletions) {
  const LossFixture f;
  const std::vector<std::string> ops = pass_operations(f, 2);
  for (std::size_t n = before_deletions(f, ops) + 1; n <= ops.size(); ++n)
    for (bool answer_lost : {false, true}) check_cut(f, 2, n, answer_lost);
}

struct NamedCut {
  const char* name;
  int side;
  std::string op;  // the first operation of the pass that begins so is cut
  bool answer_lost;
  std::vector<std::string> errors;  // counted, by their beginnings
  std::vector<Msg> first;           // host 2 after the pass
  std::string label = "";           // the class of the first error, when it matters
  bool reopen_fails = false;        // the lost side cannot be opened again
};

// What a pass tells when its connection goes at a telling moment.
TEST(FolderCopyLoss, WhatACutTells) {
  const LossFixture f;
  const std::string lost = "socket error: connection reset by peer";
  const NamedCut cases[] = {
      {"host 2 lost while it is indexed", 2, "facts answer", false,
       // The line gives the connection's last failure: the reads after the cut.
       {"Host2: connection lost while folder [INBOX] was read (socket error: connection closed after an earlier "
        "failure); folder not copied in this run"},
       f.h2},
      {"host 2 lost with appends in flight", 2, "append answer", false,
       {"could not append msg INBOX/3 (" + size_of(C) + " bytes) to INBOX: " + lost,
        "could not append msg INBOX/4 (" + size_of(D) + " bytes) to INBOX: socket error: connection closed"},
       // The deletions are finished on the reopened connection.
       {{A, "\\Seen"}, {B}, {C, "\\Flagged"}, {D}}},
      {"host 2 lost at a flag store", 2, "store 1 \\Seen", false,
       {"Host2: could not add flags to msg INBOX/1: connection lost (" + lost + ")"},
       {{A}, {B}, {C, "\\Flagged"}, {D}}, "ERR_FLAGS"},
      {"host 2 lost at the answer of a flag store", 2, "store 1 \\Seen", true,
       {"Host2: could not add flags to msg INBOX/1: connection lost (" + lost + ")"}, f.want, "ERR_FLAGS"},
      {"host 2 lost for good at a flag store", 2, "store 1 \\Seen", false,
       {"Host2: could not add flags to msg INBOX/1: connection lost (" + lost + ")",
        "Host2: connection lost (" + lost + ") and not opened again; folder [INBOX] ended with 3 messages not copied"},
       {{A}, {B}, {B, "\\Deleted"}, {X}}, "ERR_FLAGS", true},
      // Opened again before the next body is asked for: the bodies the lost
      // answer held are each fetched on the new connection.
      {"host 1 lost while bodies are read ahead", 1, "bodies answer", false, {}, f.want},
      {"host 1 lost for good while bodies are read ahead", 1, "bodies answer", false,
       {"- msg INBOX/3 could not be fetched: socket error: connection closed after an earlier failure",
        "Host1: connection lost (socket error: connection closed after an earlier failure) and not opened again; "
        "folder [INBOX] ended with 1 messages not copied"},
       {{A, "\\Seen"}, {B}, {B, "\\Deleted"}, {X}}, "", true},
  };
  for (const NamedCut& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore h1("Host1"), h2("Host2");
    seed(h1, f.h1);
    seed(h2, f.h2);
    MemoryStore& s = c.side == 1 ? h1 : h2;
    const std::vector<std::string> ops = pass_operations(f, c.side);
    auto at = std::find_if(ops.begin(), ops.end(), [&](const std::string& op) { return op.rfind(c.op, 0) == 0; });
    ASSERT_NE(at, ops.end()) << ::testing::PrintToString(ops);
    Pass pass = run_pass(h1, h2, f.args, [&] {
      s.cut_at(static_cast<std::size_t>(at - ops.begin()) + 1, c.answer_lost);
      if (c.reopen_fails) s.reconnect_fails = "connect_failed";
    });
    expect_errors(pass.errors, c.errors);
    EXPECT_EQ(contents(h2), contents(c.first));
    if (c.reopen_fails) {
      EXPECT_EQ(s.reconnects, 1) << "tried once, then the folder ended";
    }
    if (!c.label.empty() && !pass.errors.empty()) {
      EXPECT_EQ(error_type(pass.errors.front()), c.label);
    }
  }
}

// Host 2's index is read in batches: a connection lost at a later one ends
// the folder before any append, though the batches before it were read.
TEST(FolderCopyLoss, Host2LostAtALaterIndexBatch) {
  LossFixture f;
  f.args = {};
  f.h1.clear();
  f.h2.clear();
  for (int i = 0; i < 700; ++i) f.h2.push_back({mail("m" + std::to_string(i))});
  f.h1 = f.h2;
  f.h1.push_back({mail("new")});
  f.want = f.h1;
  const std::vector<std::string> ops = pass_operations(f, 2);
  std::vector<std::size_t> answers;
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (ops[i] == "facts answer") answers.push_back(i + 1);
  ASSERT_GE(answers.size(), 2u) << ::testing::PrintToString(ops);

  MemoryStore h1("Host1"), h2("Host2");
  seed(h1, f.h1);
  seed(h2, f.h2);
  Pass first = run_pass(h1, h2, f.args, [&] { h2.cut_at(answers[1]); });
  expect_errors(first.errors, {"Host2: connection lost while folder [INBOX] was read"});
  EXPECT_EQ(first.counters.nb_msg_transferred, 0);
  EXPECT_EQ(contents(h2), contents(f.h2));
  Pass second = run_pass(h1, h2, f.args);
  EXPECT_EQ(second.errors, std::vector<std::string>{});
  EXPECT_EQ(second.counters.nb_msg_transferred, 1);
  EXPECT_EQ(contents(h2), contents(f.want));
}


// Host 1's INBOX filled with `count` messages ("m1", ...), all \Seen; the
// ones a pass should copy: all but those under `broken` UIDs.
std::vector<Msg> seed_numbered(MemoryStore& h1, std::size_t count, const std::set<std::string>& broken) {
  std::vector<Msg> want;
  for (std::size_t i = 1; i <= count; ++i) {
    const std::string uid = std::to_string(h1.put("INBOX", mail("m" + std::to_string(i)), "\\Seen"));
    if (!broken.count(uid)) want.push_back({mail("m" + std::to_string(i)), "\\Seen"});
  }
  return want;
}

// Two passes: each tells `errors`, and host 2 then holds `want`; the first
// copies all of it, the second nothing again.
void expect_two_passes(MemoryStore& h1, MemoryStore& h2, const std::vector<std::string>& errors,
                       const std::vector<Msg>& want) {
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    Pass pass = run_pass(h1, h2, {});
    EXPECT_EQ(pass.errors, errors);
    EXPECT_EQ(contents(h2), contents(want));
    EXPECT_EQ(pass.counters.nb_msg_transferred, run == 1 ? static_cast<int64_t>(want.size()) : 0);
  }
}

// Host 1 breaks off its answer in the middle of a message's flags, each
// time it is asked (a line it ends inside the FLAGS list, a close or a
// stall there): the batch fails on every connection. Every other message
// is read on a live connection and copied; each broken one is one counted
// error that names it; a second pass copies nothing again.
TEST(FolderCopyLoss, MessageThatBreaksTheListingCostsItselfAlone) {
  struct Case {
    const char* name;
    std::size_t count;                // messages in host 1's folder
    std::set<std::string> breaking;  // their UIDs
  };
  const Case cases[] = {
      {"the first", 3, {"1"}},
      {"the second", 3, {"2"}},
      {"the last", 3, {"3"}},
      {"the first and the last", 3, {"1", "3"}},
      {"the only one", 1, {"1"}},
      {"one in a later batch", 503, {"502"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore h1("Host1"), h2("Host2");
    const std::vector<Msg> want = seed_numbered(h1, c.count, c.breaking);
    h1.breaking = c.breaking;
    std::vector<std::string> errors;
    for (const std::string& uid : c.breaking)
      errors.push_back("- msg INBOX/" + uid + " could not be fetched: socket error: connection reset by peer");
    expect_two_passes(h1, h2, errors, want);
  }
}

// Host 1 breaks off one message's body each time it is asked for, in a
// batch or alone (a damaged message, whose file is shorter than the size
// announced): closed or stalled inside the literal, or with a malformed line
// there. A lost connection takes the whole batch answer with it; host 1 is
// opened again before its next command, so every message whose body comes
// whole is copied, those of the lost answer too. The broken one is the one
// counted error and names itself; a second pass copies nothing again.
TEST(FolderCopyLoss, MessageWhoseBodyBreaksCostsItselfAlone) {
  using Break = MemoryStore::BodyBreak;
  struct Place {
    const char* name;
    std::size_t count;  // messages in host 1's folder
    std::string uid;    // the broken one
  };
  // Bodies are fetched 64 at a time: UID 66 is in the batch asked for
  // while the first one is copied.
  const Place places[] = {{"the first", 3, "1"},    {"in the middle", 3, "2"},     {"the last", 3, "3"},
                          {"the only one", 1, "1"}, {"in a later batch", 70, "66"}};
  const std::pair<Break, const char*> kinds[] = {{Break::close, "socket error: EOF in a literal"},
                                                 {Break::stall, "timed out: a literal came too slowly"},
                                                 {Break::malformed, "the answer held no message"}};
  for (const Place& p : places) {
    for (const auto& [kind, why] : kinds) {
      SCOPED_TRACE(std::string(p.name) + ", " + why);
      MemoryStore h1("Host1"), h2("Host2");
      const std::vector<Msg> want = seed_numbered(h1, p.count, {p.uid});
      h1.broken_bodies[p.uid] = kind;
      expect_two_passes(h1, h2, {"- msg INBOX/" + p.uid + " could not be fetched: " + why}, want);
    }
  }
}

// --- the next folder started while this one's appends are answered

// Two messages in "Next" on each side, UIDs 1 and 2 as in INBOX: a command
// meant for INBOX that lands in "Next" finds a message there.
const std::vector<Msg> NEXT1{{mail("n1"), "\\Answered"}, {mail("n2")}};
const std::vector<Msg> NEXT2{{mail("m1")}, {mail("m2"), "\\Draft"}};

void seed_next(MemoryStore& h1, MemoryStore& h2) {
  for (const Msg& m : NEXT1) h1.put("Next", m.raw, m.flags, m.idate);
  for (const Msg& m : NEXT2) h2.put("Next", m.raw, m.flags, m.idate);
}

// A pass as the folder loop runs it: each side's opening answers handed
// over, INBOX in hand, and "Next" opened on both sides when the copy says
// it needs nothing more of INBOX.
struct ChainedPass : Pass {
  bool opened_next = false;
  bool host2_too = false;  // on host 2 as well
  std::size_t h1_at = 0, h2_at = 0;  // operations of each side before the next opening
};

ChainedPass run_chained(MemoryStore& h1, MemoryStore& h2, const std::vector<std::string>& args,
                        const std::function<void()>& arm = {}) {
  LogCapture log(LogLevel::Info);
  Tidewell tw(parse_opts(args));
  wire(tw, h1, h2);
  const std::vector<std::string> names = tw.identity_fields();
  const FactItems want{&names, true, true};
  std::optional<OpenedFolder> opened[2];
  MemoryStore* sides[] = {&h1, &h2};
  for (int i = 0; i < 2; ++i) {
    if (!sides[i]->usable()) {
      EXPECT_EQ(sides[i]->reconnect(), "ok");
    }
    sides[i]->work_in("INBOX");
    opened[i] = sides[i]->open_collect(sides[i]->open_send("INBOX", "ALL", &want, false));
  }
  ChainedPass out;
  if (!opened[0] || !opened[1]) {
    ADD_FAILURE() << "INBOX not opened";
    return out;
  }
  Tidewell::FolderStart start{std::move(*opened[0]), std::move(*opened[1]), [&](bool host2) {
                                out.opened_next = true;
                                out.host2_too = host2;
                                out.h1_at = h1.operations();
                                out.h2_at = h2.operations();
                                h1.open_send("Next", "ALL", nullptr, false);
                                if (host2) h2.open_send("Next", "ALL", nullptr, false);
                              }};
  if (arm) arm();
  tw._sync_folder("INBOX", "INBOX", &start);
  out.lines = log.lines;
  out.errors = tw.errors_log;
  out.counters = tw.counters;
  return out;
}

// The first operation of `ops` from `from` on that begins with `op`; ops.size() when none.
std::size_t first_op(const std::vector<std::string>& ops, const std::string& op, std::size_t from = 0) {
  for (std::size_t i = from; i < ops.size(); ++i)
    if (ops[i].rfind(op, 0) == 0) return i;
  return ops.size();
}

struct ChainCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<Msg> h1, h2;
  bool opened_early;               // "Next" opened before the end of the pass
  bool host2_too;                  // on host 2 as well: no append waits for its answer
  std::vector<Msg> want2;          // host 2's INBOX afterwards
  std::vector<std::string> errors;  // counted, by their beginnings
  std::function<void(MemoryStore& h1, MemoryStore& h2)> fault = {};
  std::string failed = "";         // what the list of failed messages gains
};

// The next folder's opening goes out once host 1 has given every body the
// folder needs, before the appends are answered, unless something left
// acts on the folder's selection. Whatever this folder still does after it
// lands in this folder, never in the next.
TEST(FolderCopyChain, NextOpeningWhileTheAppendsAreAnswered) {
  const ChainCase cases[] = {
      {"plain copy", {}, {{A, "\\Seen"}, {B}}, {}, true, false, {{A, "\\Seen"}, {B}}, {}},
      {"nothing to copy", {}, {{A, "\\Seen"}}, {{A}}, true, true, {{A, "\\Seen"}}, {}},
      {"--dry", {"--dry"}, {{A}}, {}, true, true, {}, {}},
      {"a flag resync run before the copies", {}, {{B, "\\Seen"}, {A}}, {{B}}, true, false,
       {{B, "\\Seen"}, {A}}, {}},
      {"a flag resync queued behind a copy waits", {}, {{A}, {B, "\\Seen"}}, {{B}}, false, false,
       {{A}, {B, "\\Seen"}}, {}},
      {"--delete2 waits", {"--delete2"}, {{A}, {B}}, {{X}}, false, false, {{A}, {B}}, {}},
      {"--expunge2 waits", {"--expunge2"}, {{A}}, {}, false, false, {{A}}, {}},
      {"--delete1 waits", {"--delete1"}, {{A}}, {}, false, false, {{A}}, {}},
      {"--delete1emptyfolders waits", {"--delete1emptyfolders"}, {{A}}, {}, false, false, {{A}}, {}},
      // Four messages held with "Next"'s two: the third append is refused.
      {"a failed append's headers come from this folder", {}, {{A}, {B}, {C}}, {}, true, false, {{A}, {B}},
       {"could not append msg INBOX/3"}, [](MemoryStore&, MemoryStore& h2) { h2.quota_messages = 4; },
       "msg INBOX/3 {" + size_of(C) + "} to INBOX (From: a@example.org; Subject: c; Date: )"},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore h1("Host1"), h2("Host2");
    seed(h1, c.h1);
    seed(h2, c.h2);
    seed_next(h1, h2);
    if (c.fault) c.fault(h1, h2);
    const std::size_t failed_before = FAILEDMESSAGES().size();
    ChainedPass pass = run_chained(h1, h2, c.args);
    expect_errors(pass.errors, c.errors);
    EXPECT_EQ(pass.opened_next, c.opened_early);
    EXPECT_EQ(pass.host2_too, c.host2_too);
    EXPECT_EQ(contents(h2), contents(c.want2));
    EXPECT_EQ(contents(h1, "Next"), contents(NEXT1));
    EXPECT_EQ(contents(h2, "Next"), contents(NEXT2));
    if (!c.failed.empty()) {
      EXPECT_NE(FAILEDMESSAGES().find(c.failed, failed_before), std::string::npos) << FAILEDMESSAGES();
    }
    if (!pass.opened_next) continue;
    // Host 1 had given every body; no append had its answer read yet.
    const std::vector<std::string>& ops1 = h1.journal;
    for (const char* body : {"bodies", "message"})
      EXPECT_EQ(first_op(ops1, body, pass.h1_at), ops1.size()) << ::testing::PrintToString(ops1);
    EXPECT_EQ(first_op(h2.journal, "append answer"), first_op(h2.journal, "append answer", pass.h2_at));
    // A command on INBOX after it selects INBOX again first.
    for (MemoryStore* s : {&h1, &h2}) {
      const std::size_t cmd = first_op(s->journal, "headers", s == &h1 ? pass.h1_at : pass.h2_at);
      if (cmd < s->journal.size()) {
        EXPECT_EQ(s->journal[cmd - 1], "select INBOX") << ::testing::PrintToString(s->journal);
      }
    }
  }
}

// A connection cut at any operation of a pass whose next opening went out
// early: nothing copied twice, nothing lands in "Next", and the next pass
// makes the folder exact.
TEST(FolderCopyChain, EveryCutWithTheNextOpeningSentEarly) {
  struct Fixture {
    const char* name;
    std::vector<Msg> h1, h2;
    bool host2_too;
  } fixtures[] = {
      {"messages to copy", {{A, "\\Seen"}, {B}, {C, "\\Flagged"}, {D}}, {{A}}, false},
      {"flags to bring across only", {{A, "\\Seen"}, {B}, {C, "\\Flagged"}}, {{A}, {B}, {C}}, true},
  };
  for (const Fixture& f : fixtures)
    for (int side : {1, 2}) {
      SCOPED_TRACE(f.name);
      std::size_t ops = 0;
      {
        MemoryStore h1("Host1"), h2("Host2");
        seed(h1, f.h1);
        seed(h2, f.h2);
        seed_next(h1, h2);
        std::size_t before = 0;
        ChainedPass pass = run_chained(h1, h2, {}, [&] { before = (side == 1 ? h1 : h2).operations(); });
        ASSERT_TRUE(pass.opened_next);
        EXPECT_EQ(pass.host2_too, f.host2_too);
        ops = (side == 1 ? h1 : h2).operations() - before;
      }
      ASSERT_GE(ops, 1u);
      for (std::size_t n = 1; n <= ops; ++n)
        for (bool answer_lost : {false, true}) {
          SCOPED_TRACE("Host" + std::to_string(side) + " cut at operation " + std::to_string(n) +
                       (answer_lost ? " (answer lost)" : ""));
          MemoryStore h1("Host1"), h2("Host2");
          seed(h1, f.h1);
          seed(h2, f.h2);
          seed_next(h1, h2);
          ChainedPass first = run_chained(h1, h2, {}, [&] { (side == 1 ? h1 : h2).cut_at(n, answer_lost); });
          EXPECT_TRUE(contents(h2) == contents(f.h1) || !first.errors.empty());
          for (const auto& [raw, count] : copies(h2)) EXPECT_EQ(count, 1) << "copied twice: " << raw;
          EXPECT_EQ(contents(h2, "Next"), contents(NEXT2));
          ChainedPass second = run_chained(h1, h2, {});
          EXPECT_EQ(second.errors, std::vector<std::string>{});
          EXPECT_EQ(contents(h2), contents(f.h1));
          EXPECT_EQ(contents(h1, "Next"), contents(NEXT1));
          EXPECT_EQ(contents(h2, "Next"), contents(NEXT2));
        }
    }
}

// --- messages too big for a body batch

// Each bigger than a batch of bodies may hold.
const std::string HUGE1 = mail("huge1", BodyPrefetch::MAX_ONE), HUGE2 = mail("huge2", BodyPrefetch::MAX_ONE);

// Host 1's operations of a pass from its first fetch of bodies on.
std::vector<std::string> body_ops(const MemoryStore& h1, std::size_t before) {
  std::vector<std::string> ops(h1.journal.begin() + static_cast<std::ptrdiff_t>(before), h1.journal.end());
  return std::vector<std::string>(ops.begin() + static_cast<std::ptrdiff_t>(first_op(ops, "bodies")), ops.end());
}

std::size_t count_ops(const std::vector<std::string>& ops, const std::string& op) {
  return static_cast<std::size_t>(
      std::count_if(ops.begin(), ops.end(), [&op](const std::string& o) { return o.rfind(op, 0) == 0; }));
}

struct BigCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<Msg> h1, h2;
  std::vector<Msg> want2;
  std::vector<std::string> first_ops;  // host 1's first operations from its first body fetch on
  std::size_t single_fetches;          // bodies fetched one by one, as the loop meets them
};

// A message too big for the body batch is fetched behind a batch (or the
// next batch behind it), not on its own when the loop gets there; one such
// body is held ahead at a time, and one fetched for nothing is read and
// forgotten.
TEST(FolderCopyBig, FetchedBehindTheBatch) {
  const BigCase cases[] = {
      {"amid small ones", {}, {{A}, {HUGE1}, {B}, {C}}, {}, {{A}, {HUGE1}, {B}, {C}},
       {"bodies 3", "bodies 1", "bodies answer", "bodies answer"}, 0},
      {"first of the folder", {}, {{HUGE1}, {A}, {B}}, {}, {{HUGE1}, {A}, {B}},
       {"bodies 1", "bodies 2", "bodies answer", "bodies answer"}, 0},
      {"two of them, one after the other", {}, {{A}, {HUGE1}, {B}, {HUGE2}, {C}}, {},
       {{A}, {HUGE1}, {B}, {HUGE2}, {C}}, {"bodies 3", "bodies 1", "bodies answer", "bodies answer", "bodies 1"}, 0},
      {"present on host 2: not fetched", {}, {{A}, {HUGE1}, {B}}, {{HUGE1}}, {{A}, {HUGE1}, {B}},
       {"bodies 2", "bodies answer"}, 0},
      {"left out by --maxsize: not fetched", {"--maxsize", "100000"}, {{A}, {HUGE1}, {B}}, {}, {{A}, {B}},
       {"bodies 2", "bodies answer"}, 0},
      {"its twin copied before it: fetched for nothing, then read", {}, {{A}, {B}, {HUGE1}, {C}, {HUGE1}}, {},
       {{A}, {B}, {HUGE1}, {C}},
       {"bodies 3", "bodies 1", "bodies answer", "bodies answer", "bodies 1", "bodies answer"}, 0},
  };
  for (const BigCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore h1("Host1"), h2("Host2");
    seed(h1, c.h1);
    seed(h2, c.h2);
    h1.large_body = BodyPrefetch::MAX_ONE;
    std::size_t before = 0;
    Pass pass = run_pass(h1, h2, c.args, [&] { before = h1.operations(); });
    EXPECT_EQ(pass.errors, std::vector<std::string>{});
    EXPECT_EQ(contents(h2), contents(c.want2));
    const std::vector<std::string> ops = body_ops(h1, before);
    ASSERT_GE(ops.size(), c.first_ops.size()) << ::testing::PrintToString(ops);
    EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(c.first_ops.size())),
              c.first_ops)
        << ::testing::PrintToString(ops);
    EXPECT_EQ(count_ops(ops, "message"), c.single_fetches) << ::testing::PrintToString(ops);
    // Every fetch sent has its answer read.
    EXPECT_EQ(count_ops(ops, "bodies answer") * 2, count_ops(ops, "bodies")) << ::testing::PrintToString(ops);
    EXPECT_LE(h1.most_large_in_flight, 1u);
  }
}

// A size a server states may be any number up to INT64_MAX. Added to what
// earlier folders copied it still keeps --exitwhenover's limit: the pass
// stops where the limit is reached, and the message stated too big for
// what is left is not fetched ahead for nothing.
TEST(FolderCopyBig, StatedSizeAtTheLargestKeepsTheByteLimit) {
  MemoryStore h1("Host1"), h2("Host2");
  seed(h1, {{A}, {B}, {X}, {C}});
  h1.declared_sizes["3"] = INT64_MAX;
  const int64_t before = 1000;
  const int64_t limit = before + static_cast<int64_t>(A.size() + B.size());
  LogCapture log(LogLevel::Info);
  Tidewell tw(parse_opts({"--exitwhenover", std::to_string(limit)}));
  wire(tw, h1, h2);
  tw.counters.total_bytes_transferred = before;  // copied from an earlier folder
  for (MemoryStore* s : {&h1, &h2}) ASSERT_TRUE(s->select_folder("INBOX"));
  const std::size_t h1_before = h1.operations();
  tw._sync_folder("INBOX", "INBOX");
  expect_errors(tw.errors_log, {"Maximum bytes transferred reached, " + std::to_string(limit) + " >= " +
                                    std::to_string(limit) + ", ending sync"});
  EXPECT_TRUE(tw._abort_requested);
  EXPECT_EQ(contents(h2), contents(std::vector<Msg>{{A}, {B}}));
  const std::vector<std::string> ops = body_ops(h1, h1_before);
  EXPECT_EQ(ops, (std::vector<std::string>{"bodies 2", "bodies answer"}));
}

// A connection cut at any operation of a pass whose big messages are
// fetched behind the batches: nothing copied twice, the cut pass tells an
// error or ends exact, and the next pass makes the folder exact.
TEST(FolderCopyBig, EveryCutOfAPassWithBigMessages) {
  const std::vector<Msg> h1_msgs{{A, "\\Seen"}, {HUGE1, "\\Flagged"}, {B}, {HUGE2}, {C}};
  const std::vector<Msg> h2_msgs{{B}};
  for (int side : {1, 2}) {
    std::size_t ops = 0;
    {
      MemoryStore h1("Host1"), h2("Host2");
      seed(h1, h1_msgs);
      seed(h2, h2_msgs);
      std::size_t before = 0;
      Pass pass = run_pass(h1, h2, {}, [&] { before = (side == 1 ? h1 : h2).operations(); });
      ASSERT_EQ(pass.errors, std::vector<std::string>{});
      ops = (side == 1 ? h1 : h2).operations() - before;
    }
    for (std::size_t n = 1; n <= ops; ++n)
      for (bool answer_lost : {false, true}) {
        SCOPED_TRACE("Host" + std::to_string(side) + " cut at operation " + std::to_string(n) +
                     (answer_lost ? " (answer lost)" : ""));
        MemoryStore h1("Host1"), h2("Host2");
        seed(h1, h1_msgs);
        seed(h2, h2_msgs);
        h1.large_body = BodyPrefetch::MAX_ONE;
        Pass first = run_pass(h1, h2, {}, [&] { (side == 1 ? h1 : h2).cut_at(n, answer_lost); });
        EXPECT_TRUE(contents(h2) == contents(h1_msgs) || !first.errors.empty());
        for (const auto& [raw, count] : copies(h2)) EXPECT_EQ(count, 1) << "copied twice: " << raw.substr(0, 40);
        EXPECT_LE(h1.most_large_in_flight, 1u);
        Pass second = run_pass(h1, h2, {});
        EXPECT_EQ(second.errors, std::vector<std::string>{});
        EXPECT_EQ(contents(h2), contents(h1_msgs));
      }
  }
}

}  // namespace
}  // namespace tidewell

namespace tidewell {
namespace {

// A folder new on host 2 has nothing there to match: host 1 is asked for
// the first bodies before host 2's folder is made, and the copy is what it
// would have been. A folder that cannot be made gets nothing, and the
// bodies asked for are read, not left to the next command.
TEST(FolderCopyNewFolder, FirstBodiesAskedWhileHost2MakesTheFolder) {
  for (const bool made : {true, false}) {
    SCOPED_TRACE(made ? "made" : "not made");
    MemoryStore h1("Host1"), h2("Host2");
    const std::vector<Msg> msgs{{A, "\\Seen"}, {B}, {C, "\\Flagged"}};
    seed(h1, msgs);
    LogCapture log(LogLevel::Info);
    Tidewell tw(parse_opts({}));
    wire(tw, h1, h2);
    const std::vector<std::string> names = tw.identity_fields();
    const FactItems want{&names, true, true};
    h1.work_in("INBOX");
    std::optional<OpenedFolder> o1 = h1.open_collect(h1.open_send("INBOX", "ALL", &want, false));
    ASSERT_TRUE(o1);
    Tidewell::FolderStart start{std::move(*o1), {}};
    std::size_t h1_ops_then = 0;
    start.make_host2 = [&](Tidewell::FolderStart& st) {
      h1_ops_then = h1.journal.size();
      if (!made || !h2.create_folder_with_parents("Fresh", "/")) return false;
      h2.work_in("Fresh");
      std::optional<OpenedFolder> o2 = h2.open_collect(h2.open_send("Fresh", "ALL", nullptr, false));
      if (!o2) return false;
      st.h2 = std::move(*o2);
      return true;
    };
    tw._sync_folder("INBOX", "Fresh", &start);
    EXPECT_LT(first_op(h1.journal, "bodies"), h1_ops_then) << ::testing::PrintToString(h1.journal);
    EXPECT_EQ(tw.errors_log, std::vector<std::string>{});
    if (made) {
      EXPECT_EQ(contents(h2, "Fresh"), contents(msgs));
      expect_lines_in_order(log.lines, {"Host1: folder [INBOX] considering 3 messages",
                                        "Host2: folder [Fresh] considering 0 messages", "msg INBOX/1 {",
                                        "msg INBOX/2 {", "msg INBOX/3 {"});
    } else {
      EXPECT_EQ(tw.counters.nb_msg_transferred, 0);
      EXPECT_EQ(h2.journal, std::vector<std::string>{});
      // Every answer asked for was read.
      EXPECT_EQ(first_op(h1.journal, "bodies answer"), first_op(h1.journal, "bodies") + 1)
          << ::testing::PrintToString(h1.journal);
    }
  }
}

}  // namespace
}  // namespace tidewell
