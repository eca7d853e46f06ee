// A folder new on host 2 against an account held in memory: its paths
// listed first (as the loop sends them with host 1's opening), then its
// CREATEs with its SUBSCRIBE, SELECT and search; which paths are created
// in which order, the lines, a refused or already-made folder, failed
// LISTs, and a connection cut at every operation of the creation.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/sync/folder_start.hpp"
#include "engine/sync/tidewell.hpp"
#include "support/log_capture.hpp"
#include "support/memory_store.hpp"
#include "support/parsed_options.hpp"

namespace tidewell {
namespace {

using testing::LogCapture;
using testing::MemoryStore;
using testing::parse_opts;
using testing::StoreOp;

std::string mail(const std::string& id) {
  return "Message-ID: <" + id + "@example.org>\r\nFrom: a@example.org\r\nSubject: " + id + "\r\n\r\nbody\r\n";
}

// What making one folder printed, counted and gave.
struct Made {
  bool ok = false;
  std::vector<std::string> lines;
  std::vector<std::string> errors;
  std::optional<OpenedFolder> opened;
};

// One new host-2 folder as the loop makes it: its paths listed (nullopt
// with `listing_lost`), then created, subscribed when asked and opened.
Made make(Tidewell& tw, MemoryStore& h2, const std::string& folder, bool subscribe_now, bool listing_lost = false) {
  LogCapture log(LogLevel::Info);
  std::optional<PathsListed> listed = h2.paths_collect(h2.paths_send(folder, "/"));
  if (listing_lost) listed.reset();
  Made m;
  m.ok = tw._make_host2_folder(folder, listed, subscribe_now, "ALL", m.opened);
  m.lines = log.lines;
  m.errors = tw.errors_log;
  return m;
}

// A run whose sides are the two stores.
void attach(Tidewell& tw, MemoryStore& h1, MemoryStore& h2) {
  tw.store1 = &h1;
  tw.store2 = &h2;
  tw.h2_sep = "/";
}

// The commands of the journal that begin with `word`, answers left out.
std::vector<std::string> starting(const std::vector<std::string>& journal, const std::string& word) {
  std::vector<std::string> out;
  for (const std::string& op : journal)
    if (op.rfind(word, 0) == 0 && op != word + "answer") out.push_back(op);
  return out;
}

TEST(NewHost2Folder, CreatesWhatIsMissingWithItsOpening) {
  struct Case {
    const char* what;
    std::string folder;
    std::function<void(MemoryStore&)> arrange;
    bool subscribed_before;  // host 2 listed it as subscribed before the loop
    bool subscribe_now;
    bool ok;
    std::vector<std::string> creates;  // CREATEs sent, in order
    std::vector<std::string> lines;
    std::vector<std::string> errors;
    bool subscribed_after;
    bool unsubscribed;  // an UNSUBSCRIBE went out
  };
  const Case cases[] = {
      {"nested, nothing there", "Projects/Harbour", [](MemoryStore&) {}, false, true, true,
       {"create Projects", "create Projects/Harbour"},
       {"Created folder [Projects/Harbour] on host2", "Subscribed to folder [Projects/Harbour] on host2"}, {}, true,
       false},
      {"the parent there", "Archive/2023", [](MemoryStore& h2) { h2.folder("Archive"); }, false, true, true,
       {"create Archive/2023"},
       {"Created folder [Archive/2023] on host2", "Subscribed to folder [Archive/2023] on host2"}, {}, true, false},
      {"parent and last path listed only as \\Noselect", "Lists/dev",
       [](MemoryStore& h2) { h2.noselect = {"Lists", "Lists/dev"}; }, false, true, true, {"create Lists/dev"},
       {"Created folder [Lists/dev] on host2", "Subscribed to folder [Lists/dev] on host2"}, {}, true, false},
      {"there but not listed: CREATE answered \"already exists\"", "Old",
       [](MemoryStore& h2) {
         h2.put("Old", mail("kept"));
         h2.unlisted = {"Old"};
       },
       false, true, true, {"create Old"},
       {"Created folder [Old] on host2", "Subscribed to folder [Old] on host2"}, {}, true, false},
      {"failed LISTs: every path counts as not there", "Archive/2023",
       [](MemoryStore& h2) {
         h2.folder("Archive");
         h2.refused = {StoreOp::list};
       },
       false, true, true, {"create Archive", "create Archive/2023"},
       {"Created folder [Archive/2023] on host2", "Subscribed to folder [Archive/2023] on host2"}, {}, true, false},
      {"--dry: created, not subscribed", "Projects/Harbour", [](MemoryStore&) {}, false, false, true,
       {"create Projects", "create Projects/Harbour"}, {"Created folder [Projects/Harbour] on host2"}, {}, false,
       false},
      {"CREATE refused: the SUBSCRIBE sent behind it is taken back", "Archive/2023",
       [](MemoryStore& h2) {
         h2.folder("Archive");
         h2.uncreatable = {"Archive/2023"};
       },
       false, true, false, {"create Archive/2023"}, {"Could not create folder [Archive/2023]"},
       {"Could not create folder [Archive/2023]"}, false, true},
      {"CREATE refused: a subscription from before stays", "Archive/2023",
       [](MemoryStore& h2) {
         h2.folder("Archive");
         h2.uncreatable = {"Archive/2023"};
       },
       true, true, false, {"create Archive/2023"}, {"Could not create folder [Archive/2023]"},
       {"Could not create folder [Archive/2023]"}, true, false},
      {"CREATE refused under --dry: nothing to take back", "Archive/2023",
       [](MemoryStore& h2) { h2.uncreatable = {"Archive/2023"}; }, false, false, false,
       {"create Archive", "create Archive/2023"}, {"Could not create folder [Archive/2023]"},
       {"Could not create folder [Archive/2023]"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStore h1("Host1"), h2("Host2");
    c.arrange(h2);
    Tidewell tw(parse_opts({}));
    attach(tw, h1, h2);
    if (c.subscribed_before) {
      h2.subscribed.insert(c.folder);
      tw.h2_subscribed.insert(c.folder);
    }
    const std::size_t before = h2.journal.size();
    Made m = make(tw, h2, c.folder, c.subscribe_now);
    const std::vector<std::string> journal(h2.journal.begin() + static_cast<std::ptrdiff_t>(before), h2.journal.end());
    EXPECT_EQ(m.ok, c.ok);
    EXPECT_EQ(starting(journal, "create "), c.creates) << ::testing::PrintToString(journal);
    EXPECT_EQ(m.lines, c.lines);
    EXPECT_EQ(m.errors, c.errors);
    EXPECT_EQ(h2.subscribed.count(c.folder) > 0, c.subscribed_after);
    EXPECT_EQ(!starting(journal, "unsubscribe ").empty(), c.unsubscribed) << ::testing::PrintToString(journal);
    EXPECT_EQ(h2.has_folder(c.folder), c.ok);
    // One round trip after the LISTs: the opening goes out before any
    // CREATE's answer is read.
    auto opening = std::find(journal.begin(), journal.end(), "open " + c.folder);
    auto answers = std::find(journal.begin(), journal.end(), "create answer");
    EXPECT_LT(opening - journal.begin(), answers - journal.begin()) << ::testing::PrintToString(journal);
    EXPECT_EQ(m.opened.has_value(), c.ok);
    if (m.opened) {
      EXPECT_TRUE(m.opened->selected);
      EXPECT_EQ(m.opened->uids()->size(), c.folder == "Old" ? 1u : 0u);
    }
  }
}

// LIST answers that could not be used (a connection opened again since, a
// creation since) are asked again, then the creation goes on as it would.
TEST(NewHost2Folder, ListingMissingIsAskedAgain) {
  MemoryStore h1("Host1"), h2("Host2");
  h2.folder("Archive");
  Tidewell tw(parse_opts({}));
  attach(tw, h1, h2);
  Made m = make(tw, h2, "Archive/2023", true, true);
  EXPECT_TRUE(m.ok);
  EXPECT_EQ(starting(h2.journal, "list "),
            (std::vector<std::string>{"list Archive, Archive/2023", "list Archive, Archive/2023"}));
  EXPECT_EQ(starting(h2.journal, "create "), std::vector<std::string>{"create Archive/2023"});
  EXPECT_EQ(m.lines, (std::vector<std::string>{"Created folder [Archive/2023] on host2",
                                               "Subscribed to folder [Archive/2023] on host2"}));
}

// The loop's order for two new folders: the first cannot be created, the
// second is, and its mail is copied into it.
TEST(NewHost2Folder, RefusedFolderIsCountedAndTheNextIsCopied) {
  MemoryStore h1("Host1"), h2("Host2");
  h1.put("Archive/2023", mail("a1"));
  h1.put("Projects/Harbour", mail("p1"), "\\Seen");
  h1.put("Projects/Harbour", mail("p2"), "\\Flagged");
  h2.uncreatable = {"Archive/2023"};
  Tidewell tw(parse_opts({}));
  attach(tw, h1, h2);
  LogCapture log(LogLevel::Info);
  for (const std::string folder : {"Archive/2023", "Projects/Harbour"}) {
    std::optional<OpenedFolder> opened1 = h1.open_collect(h1.open_send(folder, "ALL", nullptr, false));
    ASSERT_TRUE(opened1 && opened1->selected);
    std::optional<PathsListed> listed = h2.paths_collect(h2.paths_send(folder, "/"));
    std::optional<OpenedFolder> opened2;
    if (!tw._make_host2_folder(folder, listed, true, "ALL", opened2)) continue;
    ASSERT_TRUE(opened2);
    Tidewell::FolderStart start{std::move(*opened1), std::move(*opened2)};
    tw._sync_folder(folder, folder, &start);
  }
  EXPECT_EQ(tw.errors_log, std::vector<std::string>{"Could not create folder [Archive/2023]"});
  EXPECT_FALSE(h2.has_folder("Archive/2023"));
  EXPECT_EQ(h2.subscribed, std::set<std::string>{"Projects/Harbour"});
  ASSERT_EQ(h2.folder("Projects/Harbour").messages.size(), 2u);
  EXPECT_EQ(h2.folder("Projects/Harbour").messages[0].raw, mail("p1"));
  EXPECT_EQ(h2.folder("Projects/Harbour").messages[0].flags, std::vector<std::string>{"\\Seen"});
  EXPECT_EQ(h2.folder("Projects/Harbour").messages[1].flags, std::vector<std::string>{"\\Flagged"});
  EXPECT_EQ(tw.counters.nb_msg_transferred, 2);
  EXPECT_TRUE(log.has("Created folder [Projects/Harbour] on host2"));
  EXPECT_FALSE(log.has("Created folder [Archive/2023] on host2"));
}

// The connection cut at each operation of a creation, its answer lost or
// the command itself: the folder is made on a new connection in the same
// pass or counted as not made; a second pass makes it, and no subscription
// is ever left on a folder that is not there.
TEST(NewHost2Folder, CutAtEachStepLeavesNothingHalfDone) {
  for (bool answer_lost : {false, true}) {
    for (std::size_t n = 1; n <= 9; ++n) {
      SCOPED_TRACE("cut at operation " + std::to_string(n) + (answer_lost ? ", answer lost" : ""));
      MemoryStore h1("Host1"), h2("Host2");
      h2.folder("Archive");
      Tidewell tw(parse_opts({}));
    attach(tw, h1, h2);
      h2.cut_at(n, answer_lost);
      Made m = make(tw, h2, "Archive/2023/Q1", true);
      EXPECT_EQ(m.ok, h2.has_folder("Archive/2023/Q1"));
      if (!m.ok) {
        EXPECT_EQ(m.errors, std::vector<std::string>{"Could not create folder [Archive/2023/Q1]"});
        if (!h2.usable()) {
          ASSERT_EQ(h2.reconnect(), "ok");
        }
        m = make(tw, h2, "Archive/2023/Q1", true);
      }
      EXPECT_TRUE(m.ok);
      EXPECT_TRUE(h2.has_folder("Archive/2023") && h2.has_folder("Archive/2023/Q1"));
      EXPECT_TRUE(h2.subscribed.count("Archive/2023/Q1"));
      for (const std::string& f : h2.subscribed) EXPECT_TRUE(h2.has_folder(f)) << f;
      EXPECT_TRUE(std::count(m.lines.begin(), m.lines.end(), "Created folder [Archive/2023/Q1] on host2") == 1);
    }
  }
}

}  // namespace
}  // namespace tidewell
