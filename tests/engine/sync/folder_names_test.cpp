/*
 * Table tests for turning a host-1 folder name into its host-2 name, and for the three helpers
 * that step leans on: separator exchange, the host-2 key that folds INBOX, and the s/old/new/flags
 * rewrite. make_run copies a Setup into SyncOptions and builds the run, then writes the separators
 * and prefixes onto the run itself. Every case gets a fresh run, so no state passes between cases.
 * Each row pairs an input with the exact string expected, and each failure message names the row
 * and its input.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/cli/options.hpp"
#include "engine/sync/tidewell.hpp"

namespace tidewell {
namespace {

// The two servers' conventions and the folder-name options of one mapping.
struct Setup {
  // Both separators default to "/", so a case that sets neither maps names with no separator
  // exchange.
  std::string sep1 = "/";
  std::string sep2 = "/";
  std::string prefix1 = "";
  std::string prefix2 = "";
  std::string subfolder1 = "";
  std::string subfolder2 = "";
  bool force_folders2 = false;
  // The slash rule is on by default here; SeparatorInvert sets it per row to show both settings.
  bool fixslash2 = true;
  std::vector<std::string> regextrans2 = {};
  // Exact host-1 name to host-2 name entries; the "folder map wins" case expects an entry to
  // bypass prefixes, subfolder2 and the renaming rules alike.
  std::map<std::string, std::string> f1f2 = {};
};

// Empty subfolder and rule fields are left unassigned, so the options keep their own defaults,
// while the booleans and the map are always copied over.
std::unique_ptr<Tidewell> make_run(const Setup& s) {
  SyncOptions o;
  if (!s.subfolder1.empty()) o.subfolder1 = s.subfolder1;
  if (!s.subfolder2.empty()) o.subfolder2 = s.subfolder2;
  o.force_folders2 = s.force_folders2;
  o.fixslash2 = s.fixslash2;
  if (!s.regextrans2.empty()) o.regextrans2 = s.regextrans2;
  o.f1f2_map = s.f1f2;
  auto run = std::make_unique<Tidewell>(o);
  // Separators and prefixes are fields of the run, not options, so they are written after
  // construction and are what the name mapping then reads.
  run->h1_sep = s.sep1;
  run->h2_sep = s.sep2;
  run->h1_prefix = s.prefix1;
  run->h2_prefix = s.prefix2;
  return run;
}

// One labelled scenario: a Setup and the name pairs that one run must map, checked in order.
struct NameCase {
  const char* what;
  Setup setup;
  std::vector<std::pair<std::string, std::string>> names;  // host-1 name -> host-2 name
};

TEST(Imap2FolderName, MapsNamesBetweenConventionsAndOptions) {
  // Trace for the slash-to-dot case with prefix INBOX.: in "Work/2024" the "/" becomes "." and the
  // prefix is added, giving "INBOX.Work.2024"; in "v1.2" the exchange turns "." into "/" and the
  // default slash rule turns that into "_", giving "INBOX.v1_2". A name that is INBOX, or whose
  // first level is INBOX in any letter case, keeps its spelling and gets no second prefix, while
  // "Inboxes/x" has another first level and is prefixed. In the last case the rules "s//x/" and
  // "s/(/x/" are expected to change nothing.
  const NameCase cases[] = {
      {"defaults keep names", {}, {{"INBOX", "INBOX"}, {"Sent", "Sent"}, {"Archive/2024", "Archive/2024"}}},
      {"dot server with prefix to slash server",
       {.sep1 = ".", .sep2 = "/", .prefix1 = "INBOX."},
       {{"INBOX", "INBOX"}, {"INBOX.Sent.2024", "Sent/2024"}, {"INBOX.", "INBOX"}, {"INBOX.a/b", "a.b"}}},
      {"slash server to dot server with prefix",
       {.sep1 = "/", .sep2 = ".", .prefix2 = "INBOX."},
       {{"INBOX", "INBOX"},
        {"inbox", "inbox"},
        {"Sent", "INBOX.Sent"},
        {"Work/2024", "INBOX.Work.2024"},
        {"INBOX/Drafts", "INBOX.Drafts"},
        {"v1.2", "INBOX.v1_2"}}},
      {"host-2 prefix added once",
       {.sep1 = ".", .sep2 = ".", .prefix2 = "INBOX."},
       {{"INBOX.Sent", "INBOX.Sent"}, {"Sent", "INBOX.Sent"}, {"Inbox", "Inbox"}}},
      {"a name under INBOX in another letter case is under the prefix INBOX. already",
       {.sep1 = "/", .sep2 = ".", .prefix2 = "INBOX."},
       {{"Inbox/x", "Inbox.x"},
        {"inbox/Sent/2024", "inbox.Sent.2024"},
        {"Inbox", "Inbox"},
        {"Inboxes/x", "INBOX.Inboxes.x"},
        {"x/Inbox", "INBOX.x.Inbox"}}},
      {"a prefix spelled Inbox. takes INBOX in any letter case as its own",
       {.sep1 = "/", .sep2 = ".", .prefix2 = "Inbox."},
       {{"INBOX/x", "INBOX.x"}, {"inbox/x", "inbox.x"}, {"Sent", "Inbox.Sent"}}},
      {"a renaming rule that leads under INBOX",
       {.sep1 = "/", .sep2 = ".", .prefix2 = "INBOX.", .regextrans2 = {"s/^Old/Inbox/"}},
       {{"Old/x", "Inbox.x"}, {"Old", "Inbox"}, {"Older", "INBOX.Inboxer"}}},
      {"folder map wins over every other rule",
       {.sep1 = ".", .sep2 = "/", .prefix1 = "INBOX.", .prefix2 = "P/", .subfolder2 = "Backup",
        .regextrans2 = {"s/.*/X/"}, .f1f2 = {{"INBOX.Sent", "Sent Items"}}},
       {{"INBOX.Sent", "Sent Items"}, {"INBOX.Trash", "P/Backup/X"}}},
      {"subfolder1 lifts a subtree to the top",
       {.subfolder1 = "Archive"},
       {{"Archive", "INBOX"}, {"Archive/2020", "2020"}}},
      {"subfolder1 with trailing separators",
       {.subfolder1 = "Archive//"},
       {{"Archive", "INBOX"}, {"Archive/2020", "2020"}}},
      {"subfolder1 and subfolder2 nest under the subtree's name",
       {.subfolder1 = "Archive", .subfolder2 = "Backup"},
       {{"Archive", "Backup/Archive"}, {"Archive/2020", "Backup/Archive/2020"}}},
      {"subfolder2 already ending in the subtree's name",
       {.subfolder1 = "Archive", .subfolder2 = "Backup/Archive"},
       {{"Archive", "Backup/Archive"}, {"Archive/2020", "Backup/Archive/2020"}}},
      {"subfolder2 alone", {.subfolder2 = "Backup/"}, {{"INBOX", "Backup"}, {"Sent", "Backup/Sent"}}},
      {"subfolder2 under INBOX when forced",
       {.subfolder2 = "Backup", .force_folders2 = true},
       {{"INBOX", "INBOX/Backup"}, {"Sent", "INBOX/Backup/Sent"}}},
      {"forced subfolder2 that already starts with INBOX",
       {.subfolder2 = "inbox/Backup", .force_folders2 = true},
       {{"INBOX", "inbox/Backup"}, {"Sent", "inbox/Backup/Sent"}}},
      {"subfolder1 below the host-1 prefix",
       {.sep1 = ".", .sep2 = "/", .prefix1 = "INBOX.", .subfolder1 = "Archive"},
       {{"INBOX.Archive", "INBOX"}, {"INBOX.Archive.2020", "2020"}}},
      {"subfolder2 stays inside the host-2 prefix",
       {.sep1 = "/", .sep2 = ".", .prefix2 = "INBOX.", .subfolder2 = "Backup"},
       {{"INBOX", "INBOX.Backup"}, {"Sent", "INBOX.Backup.Sent"}, {"Work/2024", "INBOX.Backup.Work.2024"}}},
      {"subfolder2 naming the host-2 prefix itself",
       {.sep1 = "/", .sep2 = ".", .prefix2 = "INBOX.", .subfolder2 = "INBOX.Backup"},
       {{"INBOX", "INBOX.Backup"}, {"Sent", "INBOX.Backup.Sent"}}},
      {"subfolder2 under the host-2 prefix in another letter case",
       {.sep1 = "/", .sep2 = ".", .prefix2 = "INBOX.", .subfolder2 = "Inbox.Backup"},
       {{"INBOX", "Inbox.Backup"}, {"Sent", "Inbox.Backup.Sent"}}},
      {"renaming rules run in order after the separator exchange",
       {.sep1 = ".", .sep2 = "/", .regextrans2 = {"s,/,-,", "s/a-/b-/", "s//x/", "s/(/x/"}},
       {{"a.b.c", "b-b/c"}, {"zz", "zz"}}},
  };
  // A fresh run per case keeps one case's options from leaking into the next; all pairs of a case
  // share that run.
  for (const NameCase& c : cases) {
    auto run = make_run(c.setup);
    for (const auto& [h1, h2] : c.names) {
      EXPECT_EQ(run->imap2_folder_name(h1), h2) << c.what << ": " << h1;
    }
  }
}

// Trace of the first row: in "a.b/c" the host-1 separator "/" becomes "." and the "." already in
// the name becomes "/", giving "a/b.c", and the slash rule then turns that "/" into "_" for
// "a_b.c". Equal separators skip the exchange but not the slash rule, as the "." to "." row with
// the rule on shows.
TEST(SeparatorInvert, ExchangesSeparatorsAndAppliesSlashRule) {
  struct Case {
    const char* folder;
    const char* sep1;
    const char* sep2;
    bool fixslash2;
    const char* expected;
  } cases[] = {
      {"a.b/c", "/", ".", true, "a_b.c"},    // "." in the name becomes "/", then "_"
      {"a.b/c", "/", ".", false, "a/b.c"},
      {"a.b/c", ".", "/", true, "a/b.c"},    // no slash rule towards a "/" server
      {"a/b.c", "/", "/", true, "a/b.c"},    // equal separators: unchanged
      {"a.b", ".", ".", false, "a.b"},
      {"a/b.c", ".", ".", true, "a_b.c"},    // "/" is no plain character on a "." server
      {"a::b/c", "::", "/", true, "a/b::c"},  // separators of several characters
      {"", "/", ".", true, ""},
  };
  for (const Case& c : cases) {
    // Only the slash rule comes from the run; both separators are passed as arguments.
    auto run = make_run({.fixslash2 = c.fixslash2});
    EXPECT_EQ(run->_separator_invert(c.folder, c.sep1, c.sep2), c.expected)
        << c.folder << " " << c.sep1 << " -> " << c.sep2;
  }
}

// Host-2 names that name one folder get one spelling: INBOX in any letter
// case, alone or as the first level; nothing else is folded.
TEST(Host2FolderKey, FoldsInboxAndItsFirstLevelOnly) {
  struct Case {
    const char* folder;
    const char* sep2;
    const char* key;
  } cases[] = {
      {"INBOX", "/", "INBOX"},
      {"Inbox", "/", "INBOX"},
      {"inbox", ".", "INBOX"},
      {"inbox/Sub", "/", "INBOX/Sub"},
      {"iNbOx.Sub.sub", ".", "INBOX.Sub.sub"},
      {"inbox/sub", ".", "inbox/sub"},      // "/" is no level on a "." server
      {"Sub/inbox", "/", "Sub/inbox"},      // only the first level
      {"Inboxes", "/", "Inboxes"},
      {"Inbox Old/x", "/", "Inbox Old/x"},
      {"Archive", "/", "Archive"},          // other names keep their case
      {"inbox::a", "::", "INBOX::a"},       // a separator of several characters
      {"", "/", ""},
  };
  for (const Case& c : cases) {
    // The separator decides where the first level ends: with ".", "inbox/sub" has no first level
    // "inbox" and keeps its case.
    auto run = make_run({.sep2 = c.sep2});
    EXPECT_EQ(run->_host2_folder_key(c.folder), c.key) << c.folder << " " << c.sep2;
  }
}

// _apply_regex is a static member, called with no run. The rows expect only the first match to be
// replaced unless g is given, i to ignore letter case, x to be accepted, and $1 and $2 to name
// groups; an empty old, an unknown flag, brace delimiters, a pattern that does not compile or a
// missing group each return the text unchanged rather than throwing.
TEST(ApplyRegex, RewritesTextByRuleAndLeavesItAloneOnAnyFailure) {
  struct Case {
    const char* text;
    const char* rule;
    const char* expected;
  } cases[] = {
      {"Sent Items", "s/ /_/", "Sent_Items"},
      {"a a a", "s/a/b/", "b a a"},
      {"a a a", "s/a/b/gx", "b b b"},
      {"Draft", "s/draft/Drafts/i", "Drafts"},
      {"2024-Jan", "s/(\\d+)-(\\w+)/$2 $1/", "Jan 2024"},
      {"abc", "s//b/", "abc"},         // old must hold a character
      {"abc", "s/a/b/q", "abc"},       // unknown flag letter
      {"abc", "s{a}{b}", "abc"},       // braces are no delimiter
      {"abc", "s/(a/b/", "abc"},       // old does not compile
      {"abc", "s/a/$2/", "abc"},       // group that old lacks
      {"s/a/b/", "abc", "s/a/b/"},     // a text is not a rule
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Tidewell::_apply_regex(c.text, c.rule), c.expected) << c.text << " with " << c.rule;
  }
}

}  // namespace
}  // namespace tidewell
