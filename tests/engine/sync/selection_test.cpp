/*
 * Checks, through tables of cases, how a Tidewell run turns a host-1 folder listing into the
 * ordered list of folders to sync, and checks the helpers around that step. Each case fills
 * SyncOptions, builds a Tidewell from them and writes the host-1 separator and prefix fields
 * directly. It then calls _build_wanted_list under a LogCapture and compares both the returned
 * list and the "++++ N folders to sync" line. Names holding a NUL or past the depth and length
 * limits land in wanted_set_aside, and they become counted errors only when _refuse_set_aside is
 * called after the build.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/constants.hpp"
#include "engine/run/error_class.hpp"
#include "engine/run/logging.hpp"
#include "engine/cli/options.hpp"
#include "engine/sync/tidewell.hpp"
#include "support/log_capture.hpp"

namespace tidewell {
namespace {

using Names = std::vector<std::string>;

using testing::LogCapture;

// One row of the selection table: a label shown on failure, the host-1 listing, a callback that
// sets the options, and the expected list. sep and prefix default to "/" and empty, and they are
// copied into h1_sep and h1_prefix before the build.
struct Selection {
  const char* what;
  Names listing;
  std::function<void(SyncOptions&)> options;
  Names wanted;
  std::string sep = "/";
  std::string prefix = "";
};

TEST(BuildWantedList, SelectsAndOrdersFolders) {
  const Names flat = {"Archive", "INBOX", "Sent", "Trash"};
  // The expected lists show the ordering. Without folderfirst or folderlast, names sort by
  // character code, so upper case sorts before lower ("INBOX" < "Sent" < "archive"). folderfirst
  // names lead in option order, folderlast names trail, and a name given in both appears twice.
  const Selection cases[] = {
      {"no option: all, by character code", {"archive", "Sent", "INBOX"}, [](SyncOptions&) {},
       {"INBOX", "Sent", "archive"}},
      {"a listed name counts once", {"INBOX", "INBOX"}, [](SyncOptions&) {}, {"INBOX"}},
      {"folder is compared exactly", flat, [](SyncOptions& o) { o.folder = Names{"inbox"}; }, {}},
      {"unlisted folder dropped even without the existence check", flat,
       [](SyncOptions& o) {
         // Missing is not in the listing, and with checkfoldersexist off it is still dropped
         // rather than passed on, so only Sent remains.
         o.folder = Names{"Missing", "Sent"};
         o.checkfoldersexist = false;
       },
       {"Sent"}},
      {"include adds to folder", {"Archive", "Archive/2020", "INBOX", "MyArchive", "Sent"},
       [](SyncOptions& o) {
         o.folder = Names{"Sent"};
         // include patterns are regular expressions searched in each name. "^Arch" adds Archive
         // and Archive/2020 to the --folder set but not MyArchive, because the anchor needs the
         // match at the start.
         o.include = Names{"^Arch"};
       },
       {"Archive", "Archive/2020", "Sent"}},
      {"include alone changes nothing", flat, [](SyncOptions& o) { o.include = Names{"^Arch"}; }, flat},
      {"an empty match counts as found", flat,
       [](SyncOptions& o) {
         o.folder = Names{"Sent"};
         // "x*" matches the empty string at the start of every name, so every listed folder is
         // included, not only Sent.
         o.include = Names{"x*"};
       },
       flat},
      {"exclude searches anywhere", {"INBOX", "OldTrash", "Sent", "Trash", "Trash.old", "Trash/sub"},
       [](SyncOptions& o) { o.exclude = Names{"Trash"}; }, {"INBOX", "Sent"}},
      {"exclude is case-sensitive unless the pattern says otherwise", {"INBOX", "Trash", "trash"},
       [](SyncOptions& o) { o.exclude = Names{"trash"}; }, {"INBOX", "Trash"}},
      {"inline flag", {"INBOX", "Trash", "trash"}, [](SyncOptions& o) { o.exclude = Names{"(?i)TRASH"}; },
       {"INBOX"}},
      {"every exclude pattern applies", flat, [](SyncOptions& o) { o.exclude = Names{"^A", "^T"}; },
       {"INBOX", "Sent"}},
      {"folderrec takes the subtree at separator boundaries",
       {"INBOX", "INBOX.Sent", "INBOX.Sent.2024", "INBOXES", "Other"},
       [](SyncOptions& o) { o.folderrec = Names{"INBOX"}; }, {"INBOX", "INBOX.Sent", "INBOX.Sent.2024"}, "."},
      {"folder and folderrec together", {"INBOX", "INBOX.Sent", "INBOX.Sent.2024", "Other"},
       [](SyncOptions& o) {
         o.folder = Names{"Other"};
         // With "." as separator, INBOX.Sent takes itself and INBOX.Sent.2024 but not its parent
         // INBOX, and --folder adds Other. In the row above, INBOXES stays out because the
         // character after INBOX is not the separator.
         o.folderrec = Names{"INBOX.Sent"};
       },
       {"INBOX.Sent", "INBOX.Sent.2024", "Other"}, "."},
      {"folderfirst and folderlast", flat,
       [](SyncOptions& o) {
         o.folderfirst = Names{"INBOX"};
         o.folderlast = Names{"Trash"};
       },
       {"INBOX", "Archive", "Sent", "Trash"}},
      {"an excluded folderlast is simply missing", flat,
       [](SyncOptions& o) {
         o.folderfirst = Names{"INBOX"};
         o.folderlast = Names{"Trash"};
         // Trash is removed by exclude before ordering, so naming it in folderlast does not bring
         // it back.
         o.exclude = Names{"Trash"};
       },
       {"INBOX", "Archive", "Sent"}},
      {"a name first and last stands twice", flat,
       [](SyncOptions& o) {
         o.folderfirst = Names{"INBOX"};
         o.folderlast = Names{"INBOX"};
       },
       {"INBOX", "Archive", "Sent", "Trash", "INBOX"}},
      {"first names keep option order and repeats, unselected ones go", flat,
       [](SyncOptions& o) { o.folderfirst = Names{"Trash", "Nope", "Sent", "Trash"}; },
       {"Trash", "Sent", "Trash", "Archive", "INBOX"}},
      {"subfolder1 subtree, trailing separator ignored", {"Archive", "Archive/2020", "ArchiveOld", "INBOX"},
       [](SyncOptions& o) { o.subfolder1 = "Archive/"; }, {"Archive", "Archive/2020"}},
      {"subfolder1 below the prefix", {"INBOX", "INBOX.Archive", "INBOX.Archive.2020", "INBOX.ArchiveOld"},
       [](SyncOptions& o) { o.subfolder1 = "Archive"; }, {"INBOX.Archive", "INBOX.Archive.2020"}, ".", "INBOX."},
      {"empty subfolder1 is no option", flat, [](SyncOptions& o) { o.subfolder1 = ""; }, flat},
      {"empty selection without subfolder1 is no failure", flat, [](SyncOptions& o) { o.exclude = Names{""}; },
       {}},
  };
  // Each row gets a fresh options object, run and log capture, so nothing carries over between
  // rows. The logged count must equal the size of the expected list, zero included.
  for (const Selection& c : cases) {
    SyncOptions o;
    c.options(o);
    Tidewell run(o);
    // The separator and prefix are set by hand instead of coming from a server, so the subtree and
    // subfolder1 rows see the row's own values.
    run.h1_sep = c.sep;
    run.h1_prefix = c.prefix;
    LogCapture log(LogLevel::Info);
    EXPECT_EQ(run._build_wanted_list(c.listing), c.wanted) << c.what;
    EXPECT_TRUE(log.has("++++ " + std::to_string(c.wanted.size()) + " folders to sync")) << c.what;
  }
}

// A name with a NUL reaches a server cut at the NUL: such a folder is never
// wanted. Those the options select are set aside, each once, and each is a
// counted error that names it, its NUL shown escaped in the log.
TEST(BuildWantedList, NamesWithANulAreSetAsideAndCounted) {
  // These literals hold NULs, so the explicit lengths 3, 2 and 7 are needed; without them each
  // string would stop at its first NUL.
  const std::string a_nul_b("A\0B", 3), nul_first("\0x", 2), inbox_nul("INBOX/\0", 7);
  const Names listing = {"A", a_nul_b, "INBOX", nul_first, inbox_nul};
  struct Case {
    const char* what;
    std::function<void(SyncOptions&)> options;
    Names wanted, set_aside;
  } cases[] = {
      {"no option", [](SyncOptions&) {}, {"A", "INBOX"}, {nul_first, a_nul_b, inbox_nul}},
      {"excluded: neither wanted nor an error", [](SyncOptions& o) { o.exclude = Names{"B$", "x", "/"}; },
       {"A", "INBOX"}, {}},
      {"not among --folder", [](SyncOptions& o) { o.folder = Names{"A"}; }, {"A"}, {}},
      {"first and last: one error", [&](SyncOptions& o) {
         // The NUL name is selected, first and last at once, yet it is set aside only once, so
         // exactly one error follows.
         o.folder = Names{"A", a_nul_b};
         o.folderfirst = Names{a_nul_b};
         o.folderlast = Names{a_nul_b};
       },
       {"A"}, {a_nul_b}},
      {"below a --folderrec root", [](SyncOptions& o) { o.folderrec = Names{"INBOX"}; }, {"INBOX"}, {inbox_nul}},
  };
  // wanted_set_aside is expected in character-code order ("\0x" before "A\0B" before "INBOX/\0").
  // Errors exist only after _refuse_set_aside, so errors_log and nb_errors are checked after that
  // call, one entry per set-aside name, in the same order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncOptions o;
    c.options(o);
    Tidewell run(o);
    run.h1_sep = "/";
    LogCapture log(LogLevel::Info);
    EXPECT_EQ(run._build_wanted_list(listing), c.wanted);
    EXPECT_TRUE(log.has("++++ " + std::to_string(c.wanted.size()) + " folders to sync"));
    EXPECT_EQ(run.wanted_set_aside, c.set_aside);
    run._refuse_set_aside();
    ASSERT_EQ(run.errors_log.size(), c.set_aside.size());
    EXPECT_EQ(run.counters.nb_errors, static_cast<int64_t>(c.set_aside.size()));
    for (std::size_t i = 0; i < c.set_aside.size(); ++i) {
      const std::string& error = run.errors_log[i];
      // errors_log keeps the raw name, NUL included, between brackets; only the log line checked
      // at the end shows the NUL escaped.
      EXPECT_NE(error.find("[" + c.set_aside[i] + "]"), std::string::npos) << error;
      // A folder host 2 cannot have under its name: 116, not a run that only had errors.
      EXPECT_EQ(exit_value_of_err_type(error_type(error)), EXIT_ERR_CREATE) << error;
    }
  }
  // The line as the log shows it.
  Tidewell run{SyncOptions{}};
  run.h1_sep = "/";
  LogCapture log(LogLevel::Info);
  // A one-name listing, so the capture holds a single refusal line, whose NUL appears as \x00.
  run._build_wanted_list({a_nul_b});
  run._refuse_set_aside();
  EXPECT_TRUE(log.has("Could not create folder for host1 folder [A\\x00B]: its name holds a NUL character, at which "
                      "host2 would cut it; the folder is not copied"))
      << ::testing::PrintToString(log.lines);
}

// `levels` levels of "a" joined by `sep`.
std::string deep(std::size_t levels, const std::string& sep = "/") {
  // deep(3) is "a/a/a": one "a" plus levels-1 repeats of separator and "a", so its length is
  // levels + (levels-1) * sep.size().
  std::string out = "a";
  for (std::size_t i = 1; i < levels; ++i) out += sep + "a";
  return out;
}

// A host-2 name deeper or longer than a folder name may be is set aside as a
// name with a NUL is: not wanted, one counted error (116) naming the
// host-1 folder, cut short when long. The limits are those of the host-2
// name, after every mapping.
TEST(BuildWantedList, NamesPastTheLimitsAreSetAsideAndCounted) {
  // huge is 20000 + 19999 = 39999 bytes. Its expected reason gives that length and not its depth,
  // so the length limit is tested before the level limit.
  const std::string levels_256 = deep(256), levels_257 = deep(257), huge = deep(20000);
  // 4096 bytes and 256 levels sit exactly on the limits and must stay wanted; one more byte or
  // level is refused.
  const std::string bytes_4096(4096, 'x'), bytes_4097(4097, 'x');
  const std::string too_deep = "its host2 name has 257 levels, more than the 256 a folder name may have";
  // setup runs after both separators are set to "/", so a row can change a separator, the --f1f2
  // map or subfolder2 first. For example, subfolder2 "Backup" makes a 4096-byte name 6 + 1 + 4096
  // = 4103 bytes on host 2.
  struct Case {
    const char* what;
    std::string folder;
    std::function<void(Tidewell&)> setup;
    std::string reason;  // empty: wanted
  } cases[] = {
      {"256 levels", levels_256, [](Tidewell&) {}, ""},
      {"257 levels", levels_257, [](Tidewell&) {}, too_deep},
      {"4096 bytes", bytes_4096, [](Tidewell&) {}, ""},
      {"4097 bytes", bytes_4097, [](Tidewell&) {},
       "its host2 name is 4097 bytes long, more than the 4096 a folder name may have"},
      {"20000 levels: its length first", huge, [](Tidewell&) {},
       "its host2 name is 39999 bytes long, more than the 4096 a folder name may have"},
      {"mapped by --f1f2 to a short name", levels_257,
       [&](Tidewell& t) { t.args.f1f2_map[levels_257] = "Short"; }, ""},
      {"made longer by --subfolder2", bytes_4096, [](Tidewell& t) { t.args.subfolder2 = "Backup"; },
       "its host2 name is 4103 bytes long, more than the 4096 a folder name may have"},
      {"levels of host 2's separator", levels_257, [](Tidewell& t) { t.h2_sep = "."; }, too_deep},
      {"host 1's dots are no levels on host 2", deep(300, "."), [](Tidewell& t) { t.h2_sep = "."; }, ""},
      {"a separator of several characters", deep(257, "::"), [](Tidewell& t) { t.h1_sep = t.h2_sep = "::"; },
       too_deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tidewell run{SyncOptions{}};
    // Both separators start equal, so rows that leave them alone count levels with the same "/" on
    // both sides.
    run.h1_sep = run.h2_sep = "/";
    c.setup(run);
    LogCapture log(LogLevel::Info);
    const Names wanted = run._build_wanted_list({"INBOX", c.folder});
    run._refuse_set_aside();
    if (c.reason.empty()) {
      EXPECT_EQ(wanted, (Names{"INBOX", c.folder}));
      EXPECT_TRUE(run.errors_log.empty());
      continue;
    }
    EXPECT_EQ(wanted, Names{"INBOX"});
    EXPECT_EQ(run.wanted_set_aside, Names{c.folder});
    // The error shows the first 100 bytes followed by "...". Every refused name in this table is
    // longer than 100 bytes, so the ellipsis is always expected.
    const std::string shown = c.folder.substr(0, 100) + "...";
    ASSERT_EQ(run.errors_log, Names{"Could not create folder for host1 folder [" + shown + "]: " + c.reason +
                                    "; the folder is not copied"});
    EXPECT_EQ(exit_value_of_err_type(error_type(run.errors_log[0])), EXIT_ERR_CREATE);
  }
}

// folder_shown keeps up to 100 bytes and appends "..." only when it cuts. The cut backs off to the
// start of a multi-byte character: 99 x's plus the two-byte e_acute (101 bytes) become 99 x's and
// "...", while 98 + 2 = 100 bytes fit whole.
TEST(FolderShown, LongNamesAreCutOutsideACharacter) {
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"", ""},
      {std::string(100, 'x'), std::string(100, 'x')},
      {std::string(101, 'x'), std::string(100, 'x') + "..."},
      {std::string(98, 'x') + e_acute, std::string(98, 'x') + e_acute},
      {std::string(99, 'x') + e_acute, std::string(99, 'x') + "..."},
      {std::string(98, 'x') + e_acute + "y", std::string(98, 'x') + e_acute + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(folder_shown(c.name), c.shown) << c.name.size();
}

// When subfolder1 is given and nothing below it survives, the build throws RunExit with
// EXIT_SUBFOLDER1_NO_EXISTS and logs that subfolder1 is missing, with no "++++" line. In the first
// row, the prefix INBOX. is put in front of subfolder1 even though subfolder1 already starts with
// it.
TEST(BuildWantedList, SubfolderWithNothingSelectedEndsTheRun) {
  struct Case {
    const char* what;
    Names listing;
    std::function<void(SyncOptions&)> options;
    std::string sep;
    std::string prefix;
    std::string logged;
  } cases[] = {
      {"prefix always put in front", {"INBOX", "INBOX.Archive"},
       [](SyncOptions& o) { o.subfolder1 = "INBOX.Archive."; }, ".", "INBOX.",
       "subfolder1 INBOX.Archive. does not exist on host1"},
      {"whole subtree excluded", {"Archive", "Archive/2020", "INBOX"},
       [](SyncOptions& o) {
         o.subfolder1 = "Archive";
         o.exclude = Names{"^Arch"};
       },
       "/", "", "subfolder1 Archive does not exist on host1"},
  };
  for (const Case& c : cases) {
    SyncOptions o;
    c.options(o);
    Tidewell run(o);
    run.h1_sep = c.sep;
    run.h1_prefix = c.prefix;
    LogCapture log(LogLevel::Info);
    try {
      run._build_wanted_list(c.listing);
      ADD_FAILURE() << c.what << ": the run did not end";
    } catch (const RunExit& e) {
      EXPECT_EQ(e.status, EXIT_SUBFOLDER1_NO_EXISTS) << c.what;
    }
    EXPECT_TRUE(log.has(c.logged)) << c.what;
    EXPECT_FALSE(log.has_prefix("++++ ")) << c.what;
  }
}

// An invalid include or exclude pattern throws runtime_error naming that pattern and logs nothing.
// The same run object is reused for both listings, so the failure happens on every call.
TEST(BuildWantedList, InvalidPatternFailsWithThePattern) {
  struct Case {
    std::function<void(SyncOptions&)> options;
    const char* pattern;
  } cases[] = {
      {[](SyncOptions& o) { o.include = Names{"ok", "(unclosed"}; }, "(unclosed"},
      {[](SyncOptions& o) { o.exclude = Names{"[a-"}; }, "[a-"},
  };
  for (const Case& c : cases) {
    SyncOptions o;
    c.options(o);
    Tidewell run(o);
    LogCapture log(LogLevel::Info);
    // Even an empty listing, so the failure does not depend on the server's folders.
    for (const Names& listing : {Names{}, Names{"INBOX"}}) {
      try {
        run._build_wanted_list(listing);
        ADD_FAILURE() << c.pattern << ": no failure";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.pattern), std::string::npos) << e.what();
      }
    }
    EXPECT_TRUE(log.lines.empty());
  }
}

// Counts dots and slashes over all names, and "/" wins only when slashes are strictly more. No
// names, no separators, or a tie (two of each in "a.b.c" and "d/e/f") give ".".
TEST(GuessSeparator, MoreSlashesThanDotsGivesSlash) {
  struct Case {
    Names folders;
    const char* sep;
  } cases[] = {
      {{}, "."},
      {{"INBOX"}, "."},
      {{"INBOX", "INBOX.Sent", "INBOX.Trash"}, "."},
      {{"INBOX", "Sent", "Archive/2024"}, "/"},
      {{"a.b.c", "d/e/f"}, "."},
      {{"a.b", "c/d/e"}, "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(Tidewell::_guess_separator(c.folders), c.sep) << ::testing::PrintToString(c.folders);
}

// Names starting with INBOX in any case are passed over unless a dot or slash follows, which
// decides the prefix as that spelling plus the character. The first name not starting with INBOX
// decides for no prefix, so Archive before INBOX.Sent gives "", and so does INB.
TEST(GuessPrefix, FirstDecidingNameWins) {
  struct Case {
    Names folders;
    const char* prefix;
  } cases[] = {
      {{}, ""},
      {{"INBOX"}, ""},
      {{"inbox"}, ""},
      {{"INBOX", "INBOX.Junk", "INBOX.Sent"}, "INBOX."},
      {{"INBOX.Sent", "Archive"}, "INBOX."},
      {{"Archive", "INBOX.Sent"}, ""},
      {{"INBOXES", "Inbox/Sent"}, "Inbox/"},
      {{"INBOX_old", "Sent"}, ""},
      {{"INBOX-old", "INBOX_2019", "iNbOx.x"}, "iNbOx."},
      {{"INB", "INBOX.Sent"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Tidewell::_guess_prefix(c.folders), c.prefix) << ::testing::PrintToString(c.folders);
}

}  // namespace
}  // namespace tidewell
