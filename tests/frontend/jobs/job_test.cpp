// test-label: unit
// Credential fields and Current, saved jobs, the data directory, output
// lines and the gauge.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fake_ui.hpp"
#include "frontend/jobs/line_splitter.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Keeps the field's text in a plain string, so a test can set what the form shows and read back
// what the code wrote into it.
class Field : public TextField {
 public:
  std::string get_value() const override { return text; }
  void set_value(const std::string& t) override { text = t; }
  std::string text;
};

// The fixture starts from empty Current and accounts, and maps six fields to credential keys: f[0]
// to f[2] are the source side and f[3] to f[5] the destination side.
class Fields : public ::testing::Test {
 protected:
  void SetUp() override {
    Current.clear();
    accounts.clear();
    _cred1_fields = {{"user", &f[0]}, {"password", &f[1]}, {"host", &f[2]}};
    _cred2_fields = {{"user2", &f[3]}, {"password2", &f[4]}, {"host2", &f[5]}};
  }
  // The field maps hold pointers into `f`, which dies with the fixture, so they are emptied before
  // another test can reach them.
  void TearDown() override {
    _cred1_fields.clear();
    _cred2_fields.clear();
  }
  Field f[6];
};

// Only users and hosts are trimmed: a password keeps its surrounding and inner blanks. An empty
// field still stores an empty value. Keys that no field covers, such as "oauth" and "LastSync",
// survive the sync.
TEST_F(Fields, SyncTrimsUsersAndHostsOnlyAndKeepsOtherKeys) {
  f[0].text = "  alice \t";
  f[1].text = "  pass word ";
  f[2].text = " imap.x ";
  f[3].text = "bob";
  f[4].text = "";
  f[5].text = "h2";
  Current.set("oauth", "gmail");
  Current.set("LastSync", "x");
  _sync_fields_to_current();
  EXPECT_EQ(job_text(Current, "user"), "alice");
  EXPECT_EQ(job_text(Current, "password"), "  pass word ");
  EXPECT_EQ(job_text(Current, "host"), "imap.x");
  EXPECT_EQ(job_text(Current, "password2"), "");
  EXPECT_EQ(job_text(Current, "oauth"), "gmail");
  EXPECT_EQ(job_text(Current, "LastSync"), "x");
}

// Loading replaces Current as a whole, so "stale" is gone. A field whose key the job lacks is
// emptied, so f[4] turns from "old" to "". Current is its own copy: changing it leaves `job` as it
// was.
TEST_F(Fields, LoadFillsFieldsAndReplacesCurrent) {
  Current.set("stale", true);
  f[4].text = "old";
  SyncJob job;
  job.set("user", "u");
  job.set("host2", "h");
  job.set("debug", true);
  _load_entry_to_fields_and_current(job);
  EXPECT_EQ(f[0].text, "u");
  EXPECT_EQ(f[4].text, "");
  EXPECT_EQ(f[5].text, "h");
  EXPECT_EQ(Current, job);
  Current.set("user", "changed");
  EXPECT_EQ(job_text(job, "user"), "u");
  // If Current were cleared before being read, loading it into itself would lose its values; the
  // test checks that it keeps them.
  _load_entry_to_fields_and_current(Current);  // loading Current into itself keeps it
  EXPECT_EQ(job_text(Current, "user"), "changed");
}

// Storing under a key that already exists keeps the stored LastSync over the one in Current and
// copies it back into Current. Other keys, such as "debug", come from Current.
TEST_F(Fields, StoringCurrentKeepsTheStoredLastSync) {
  Current.set("user", "a");
  store_current_as("a");
  accounts["a"].set("LastSync", "Finished sync at 2026-12-14 10:00:00");  // the runner's stamp
  Current.set("debug", true);
  SyncJob& stored = store_current_as("a");
  EXPECT_EQ(job_text(stored, "LastSync"), "Finished sync at 2026-12-14 10:00:00");
  EXPECT_TRUE(stored.contains("debug"));
  EXPECT_EQ(job_text(Current, "LastSync"), "Finished sync at 2026-12-14 10:00:00");
  // A job stored for the first time takes Current as it is.
  Current.set("LastSync", "Cancelled at 2026-12-13 09:00:00");
  EXPECT_EQ(job_text(store_current_as("b"), "LastSync"), "Cancelled at 2026-12-13 09:00:00");
  EXPECT_EQ(accounts.keys(), (std::vector<std::string>{"a", "b"}));
}

// Reassigning "b" keeps it first. Erasing "a" and adding it again moves it to the end.
TEST(OrderedMap, KeepsFirstInsertionPlace) {
  Accounts a;
  a["b"];
  a["a"];
  a["c"];
  a.set("b", SyncJob{});
  a.erase("a");
  a["a"];
  EXPECT_EQ(a.keys(), (std::vector<std::string>{"b", "c", "a"}));
}

// Tests here change CORVANE_HOME and HOME, so both are saved in SetUp and put back, or unset, in
// TearDown. Each test gets a fresh temporary root.
class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/corvane-dd-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    root = templ;
    if (const char* h = std::getenv("CORVANE_HOME")) old_home = h;
    if (const char* h = std::getenv("HOME")) old_user_home = h;
  }
  void TearDown() override {
    restore("CORVANE_HOME", old_home);
    restore("HOME", old_user_home);
    fs::remove_all(root);
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v)
      setenv(name, v->c_str(), 1);
    else
      unsetenv(name);
  }
  // The mask keeps the permission bits and drops the file type. If stat fails, `st` stays zeroed
  // and the result is 0.
  static int mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::string root;
  std::optional<std::string> old_home, old_user_home;
};

// An unset and an empty CORVANE_HOME both fall back to the program's directory, and both create
// tokens and LOG_tidewell there.
TEST_F(DataDir, UnsetOrEmptyHomeIsTheProgramDirectory) {
  fs::create_directories(root + "/bin");
  std::ofstream(root + "/bin/corvane") << "";
  set_program_name(root + "/bin/corvane");
  for (const char* v : {static_cast<const char*>(nullptr), ""}) {
    restore("CORVANE_HOME", v ? std::optional<std::string>(v) : std::nullopt);
    EXPECT_EQ(get_data_dir(), root + "/bin");
    EXPECT_TRUE(fs::is_directory(root + "/bin/tokens"));
    EXPECT_TRUE(fs::is_directory(root + "/bin/LOG_tidewell"));
  }
  // "." and ".." in the first word do not end up in the directory.
  fs::create_directories(root + "/bin/sub");
  // Both spellings are normalized to root/bin.
  for (const std::string& word : {root + "/bin/./corvane", root + "/bin/sub/../corvane"}) {
    set_program_name(word);
    EXPECT_EQ(_compiled_exe_dir(), root + "/bin") << word;
  }
  // A first word naming no file: the executable's own directory.
  set_program_name("corvane-not-a-file");
  unsetenv("CORVANE_HOME");
  EXPECT_EQ(_compiled_exe_dir(), fs::read_symlink("/proc/self/exe").parent_path().string());
  // Clears the program name so later tests do not inherit a path under this test's root.
  set_program_name("");
}

// "~" expands through HOME and missing parents are created. The two subdirectories come out with
// mode 0700.
TEST_F(DataDir, TildeAndMissingParentsAndMode) {
  setenv("HOME", root.c_str(), 1);
  setenv("CORVANE_HOME", "~/deep/er/data", 1);
  EXPECT_EQ(get_data_dir(), root + "/deep/er/data");
  EXPECT_EQ(mode_of(root + "/deep/er/data/tokens"), 0700);
  EXPECT_EQ(mode_of(root + "/deep/er/data/LOG_tidewell"), 0700);
  setenv("CORVANE_HOME", "~", 1);
  EXPECT_EQ(get_data_dir(), root);
}

TEST_F(DataDir, HomeExpansionAsThePlatformDoesIt) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  const std::string name = me->pw_name, own = me->pw_dir;
  setenv("HOME", root.c_str(), 1);
  struct Case {
    std::string in, out;
  };
  // When a user's home is "/", "~name/data" must give "/data" and not "//data", so the expected
  // prefix is empty. An unknown user, or a tilde that does not start the path, is left as written.
  const Case cases[] = {
      {"~", root},
      {"~/a/b", root + "/a/b"},
      {"~" + name, own},
      {"~" + name + "/data", (own == "/" ? "" : own) + "/data"},
      {"~no-such-user-corvane/x", "~no-such-user-corvane/x"},
      {"a/~/b", "a/~/b"},
      {"rel/dir", "rel/dir"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_home(c.in), c.out) << c.in;
  // Without HOME (or with an empty one) the user's own entry names it.
  for (bool empty : {false, true}) {
    if (empty)
      setenv("HOME", "", 1);
    else
      unsetenv("HOME");
    EXPECT_EQ(expand_home("~/x"), (own == "/" ? "" : own) + "/x");
  }
}

// Nothing that already exists is changed: the directory keeps mode 0755 and its file, and a
// regular file named tokens is not replaced by a directory.
TEST_F(DataDir, ExistingEntriesAreLeftAlone) {
  fs::create_directories(root + "/LOG_tidewell");
  ::chmod((root + "/LOG_tidewell").c_str(), 0755);
  std::ofstream(root + "/LOG_tidewell/keep.log") << "x";
  std::ofstream(root + "/tokens") << "a regular file";
  _ensure_data_dir(root);
  EXPECT_EQ(mode_of(root + "/LOG_tidewell"), 0755);
  EXPECT_TRUE(fs::exists(root + "/LOG_tidewell/keep.log"));
  EXPECT_TRUE(fs::is_regular_file(root + "/tokens"));
}

TEST_F(DataDir, ParentThatIsAFileFails) {
  std::ofstream(root + "/file") << "";
  // A path whose parent is a regular file cannot be created, and the call throws.
  EXPECT_THROW(_ensure_data_dir(root + "/file/data"), std::runtime_error);
}

// A relative home is returned as given and created below the working directory, which is restored
// afterwards.
TEST_F(DataDir, RelativeHomeIsKeptRelative) {
  fs::path old = fs::current_path();
  fs::current_path(root);
  setenv("CORVANE_HOME", "rel/data", 1);
  EXPECT_EQ(get_data_dir(), "rel/data");
  EXPECT_TRUE(fs::is_directory(root + "/rel/data/tokens"));
  fs::current_path(old);
}

// "a\r" then "\n" in the next chunk gives one line end, not two. Each invalid byte becomes its own
// U+FFFD. An empty chunk yields nothing. finish() returns the unfinished "f" without a line end.
TEST(LineSplitter, LineEndsAndChunks) {
  LineSplitter s;
  std::vector<std::string> got;
  for (std::string chunk : {"a\r", "\nb\rc", "\n\n", "d\xff\xfe", "e\r", "", "f"}) {
    for (auto& l : s.feed(chunk)) got.push_back(l);
  }
  for (auto& l : s.finish()) got.push_back(l);
  EXPECT_EQ(got, (std::vector<std::string>{"a\n", "b\n", "c\n", "\n", "d\xEF\xBF\xBD\xEF\xBF\xBD" "e\n", "f"}));
}

// The value is the part done in percent, truncated: 40 of 200 left gives 160*100/200 = 80, and 1
// of 3 gives 66. 0/0 and more left than the total give 0. The label puts an en dash in place of
// the seconds. A lowercase "eta:" is no match.
TEST(Gauge, EtaLines) {
  const std::string date = "Monday 14 December 2026-12-14 10:00:00";
  struct Case {
    std::string line;
    std::optional<int> value;
    std::string label;
  };
  const Case cases[] = {
      {"msg [INBOX] 1 copied  ETA: " + date + "  2 s  40/200 msgs left\n", 80,
       "ETA: " + date + "  \u2013  40/200 msgs left"},
      {"ETA: " + date + "  0 s  1/3 msgs left", 66, "ETA: " + date + "  \u2013  1/3 msgs left"},
      {"ETA: " + date + "  0 s  0/3 msgs left", 100, "ETA: " + date + "  \u2013  0/3 msgs left"},
      {"ETA: " + date + "  0 s  0/0 msgs left", 0, "ETA: " + date + "  \u2013  0/0 msgs left"},
      {"ETA: " + date + "  0.25 s  7/5 msgs left", 0, "ETA: " + date + "  \u2013  7/5 msgs left"},
      // The pattern's time here is one blank, which the label leaves out.
      {"ETA:   7 s  1/2 msgs left", 50, "ETA:   \u2013  1/2 msgs left"},
      {"Host1: no progress here", std::nullopt, ""},
      {"eta: " + date + "  0 s  1/3 msgs left", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto g = gauge_update_for(c.line);
    ASSERT_EQ(g.has_value(), c.value.has_value()) << c.line;
    if (!g) continue;
    EXPECT_EQ(g->value, *c.value) << c.line;
    EXPECT_EQ(g->label, c.label) << c.line;
  }
}

}  // namespace
}  // namespace corvane
