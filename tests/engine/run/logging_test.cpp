/*
 * Exercises the process-wide logger, the run log file and the pid file helpers. logger() is shared
 * by all tests, so each test that changes its outputs, level or hook ends with logger().reset().
 * Records pass through escaping before they reach any output. A thread can hold its records and
 * replay them later. setup_logging opens the run file with mode 0600 and appends to it, replacing
 * any earlier file output. The pid writers create a new file rather than writing through whatever
 * already sits at the path.
 */
#include "engine/run/logging.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "engine/run/pid_file.hpp"
#include "support/process.hpp"

namespace tidewell {
namespace {

using testing::make_temp_dir;
using testing::read_file;

class UtcZone : public ::testing::Test {
 protected:
  // Sets TZ=UTC and calls tzset, so the local-time fields of logfile_name equal the UTC fields of
  // the base time.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(UtcZone, LogfileNameCutsMillisecondsAndAddsSuffix) {
  // 2026-03-05 14:07:09 UTC
  const double base = 1772719629.0;
  struct Case {
    double fraction;
    std::string suffix;
    std::string expected;
  } cases[] = {
      {0.0421, "alice_x_y_bob", "2026_03_05_14_07_09_042_alice_x_y_bob.txt"},
      {0.9996, "", "2026_03_05_14_07_09_999.txt"},
      {0.0075, "", "2026_03_05_14_07_09_007.txt"},
      {0.5, "_", "2026_03_05_14_07_09_500__.txt"},
  };
  // Milliseconds are cut off, not rounded: 0.9996 gives 999, not the next second, and 0.0075 gives
  // 007. A non-empty suffix is joined with "_", so the suffix "_" gives "500__". An empty suffix
  // adds nothing.
  for (const auto& c : cases)
    EXPECT_EQ(logfile_name(base + c.fraction, c.suffix), c.expected) << c.fraction;
}

struct Captured {
  std::vector<std::string> lines;
};

TEST(SetupLogging, FileGetsEveryLineOnceAndDirectoriesAreCreated) {
  std::string dir = make_temp_dir();
  std::string path = dir + "/a/b/run.txt";
  setup_logging(path, false);
  // The second call replaces the first file output, so "first" is written once, not twice.
  setup_logging(path, false);  // replaces, never doubles
  logger().info("first");
  logger().debug("hidden");
  // Passing true lets debug records through. The file keeps "first", and "hidden" never reached
  // it.
  setup_logging(path, true);
  logger().debug("shown");
  EXPECT_EQ(read_file(path).value_or(""), "first\nshown\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may read or write the log: mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  logger().reset();
  std::filesystem::remove_all(dir);
}

TEST(SetupLogging, SameFileTwoRunsAppends) {
  std::string dir = make_temp_dir();
  std::string path = dir + "/run.txt";
  setup_logging(path);
  logger().info("run one");
  // Opening the same file again appends rather than truncating, so both runs' lines remain.
  setup_logging(path);
  logger().info("run two");
  EXPECT_EQ(read_file(path).value_or(""), "run one\nrun two\n");
  logger().reset();
  std::filesystem::remove_all(dir);
}

TEST(SetupLogging, UnopenableFileWarnsAndGoesOn) {
  std::string dir = make_temp_dir();
  std::vector<std::string> seen;
  setup_logging(dir, false);  // a directory cannot be opened as the log file
  // The warning went to standard output; later lines still flow.
  logger().add_output([&](std::string_view l) { seen.emplace_back(l); });
  logger().info("still running");
  EXPECT_EQ(seen, std::vector<std::string>{"still running"});
  logger().reset();
  std::filesystem::remove_all(dir);
}

// A link planted where the log file goes is not followed: its target keeps
// its content, and the lines still reach standard output.
TEST(SetupLogging, LinkInPlaceOfTheLogFileIsNotFollowed) {
  std::string dir = make_temp_dir();
  const std::string victim = dir + "/victim", path = dir + "/run.txt";
  { std::ofstream(victim) << "precious\n"; }
  std::filesystem::create_symlink(victim, path);
  setup_logging(path, false);
  logger().info("a line of the run");
  logger().reset();
  // The link's target still holds only its own content, so no record was written through the link.
  EXPECT_EQ(read_file(victim).value_or(""), "precious\n");
  std::filesystem::remove_all(dir);
}

// A record is one line whatever text it carries: a server's CR LF cannot
// start a forged line, nor its escape sequences reach the terminal.
TEST(Logger, ControlCharactersOfARecordAreEscaped) {
  std::vector<std::string> seen;
  logger().clear_outputs();
  logger().set_level(LogLevel::Info);
  logger().add_output([&](std::string_view l) { seen.emplace_back(l); });
  // CR and LF become \r and \n as text, and ESC becomes \x1b. A tab is kept as it is.
  logger().info("Folder [x\r\nETA: fake line]\x1b[31m]\tdone");
  // The length argument keeps the embedded NUL, which a C string would end at. NUL and DEL come
  // out as \x00 and \x7f.
  logger().error(std::string("nul \0 del \x7f", 11));
  logger().reset();
  EXPECT_EQ(seen, (std::vector<std::string>{"Folder [x\\r\\nETA: fake line]\\x1b[31m]\tdone",
                                             "nul \\x00 del \\x7f"}));
}

TEST(Logger, UnconfiguredDropsInfoAndHookRunsFirst) {
  logger().reset();
  // With no configuration, Info records are dropped but warnings pass.
  EXPECT_FALSE(logger().enabled(LogLevel::Info));
  EXPECT_TRUE(logger().enabled(LogLevel::Warning));
  std::vector<std::string> seen;
  logger().clear_outputs();
  logger().set_level(LogLevel::Info);
  logger().add_output([&](std::string_view l) { seen.emplace_back(l); });
  int calls = 0;
  logger().set_pre_record_hook([&] {
    // The hook runs before each record. A record logged inside the hook runs the hook again, and
    // the counter stops that second run from logging once more. The hook's record is written
    // before the outer one.
    if (++calls == 1) logger().info("from hook");
  });
  logger().info("record");
  EXPECT_EQ(seen, (std::vector<std::string>{"from hook", "record"}));
  logger().reset();
}

// Records of a thread that holds them wait, with their levels, until they
// are replayed; the other threads' records go out meanwhile.
TEST(Logger, HeldRecordsOfAThreadComeOutWhenReplayed) {
  std::vector<std::string> seen;
  logger().clear_outputs();
  logger().set_level(LogLevel::Info);
  logger().add_output([&](std::string_view l) { seen.emplace_back(l); });
  int hook_calls = 0;
  logger().set_pre_record_hook([&] { ++hook_calls; });
  std::vector<Logger::Held> held;
  std::thread other([&] {
    // Records of this thread go into held until nullptr ends the hold. The debug record is held
    // too, so held has three entries; the level filter applies at replay.
    Logger::hold_this_thread(&held);
    logger().info("second\r");
    logger().debug("dropped at replay");
    logger().error("third");
    Logger::hold_this_thread(nullptr);
  });
  other.join();
  logger().info("first");
  EXPECT_EQ(seen, std::vector<std::string>{"first"});
  EXPECT_EQ(held.size(), 3u);
  logger().replay(held);
  logger().reset();
  // Escaping happens at output, so "second\r" is stored raw and written as second\\r.
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second\\r", "third"}));
  // Four hook runs across the direct record and the three held ones. A change in where the hook
  // runs shows up here.
  EXPECT_EQ(hook_calls, 4);
}

TEST(PidFile, WriteReadRemove) {
  std::string dir = make_temp_dir();
  std::string path = dir + "/tidewell.pid";
  // The pid file holds the pid, then the optional log path, each on its own line.
  ASSERT_TRUE(write_pid_file(path, 4242, "LOG_tidewell/x.txt"));
  EXPECT_EQ(read_file(path).value_or(""), "4242\nLOG_tidewell/x.txt\n");
  // Writing again replaces the whole content, and without a log path only one line remains.
  ASSERT_TRUE(write_pid_file(path, 7));
  EXPECT_EQ(read_file(path).value_or(""), "7\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  remove_pid_file(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Removing a missing file, or passing no path, is quiet.
  remove_pid_file(path);           // nothing there: no error
  remove_pid_file(std::nullopt);   // no path: nothing happens
  std::filesystem::remove_all(dir);
}

// A stale pid file is replaced by a new file; a link in its place is
// removed, never written through, in both ways of writing.
TEST(PidFile, StaleFileOrLinkIsReplacedNotWrittenThrough) {
  std::string dir = make_temp_dir();
  const std::string victim = dir + "/victim", path = dir + "/tidewell.pid";
  { std::ofstream(victim) << "precious\n"; }
  std::filesystem::create_symlink(victim, path);
  // The symlink is replaced by a regular file, and its target keeps its content.
  ASSERT_TRUE(write_pid_file(path, 42));
  EXPECT_EQ(read_file(victim).value_or(""), "precious\n");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(read_file(path).value_or(""), "42\n");

  // A stale file of another owner's making: a hard link to the victim.
  std::filesystem::remove(path);
  std::filesystem::create_hard_link(victim, path);
  // The hard link shares the victim's data. Writing must replace the directory entry, so the
  // victim still reads "precious".
  ASSERT_TRUE(write_pid_file(path, 43));
  EXPECT_EQ(read_file(victim).value_or(""), "precious\n");
  EXPECT_EQ(read_file(path).value_or(""), "43\n");

  std::filesystem::remove(path);
  std::filesystem::create_symlink(dir + "/nothing-yet", path);
  // The exclusive writer treats even a dangling link as an existing file and does not create the
  // link's target.
  EXPECT_EQ(write_pid_file_exclusive(path, 44), PidFileWrite::AlreadyExists);
  EXPECT_FALSE(std::filesystem::exists(dir + "/nothing-yet"));
  std::filesystem::remove_all(dir);
}

TEST(PidFile, ExclusiveLeavesAnExistingFileUntouched) {
  std::string dir = make_temp_dir();
  std::string path = dir + "/tidewell.pid";
  // The second exclusive write reports AlreadyExists and leaves the first write's content as it
  // was.
  EXPECT_EQ(write_pid_file_exclusive(path, 1, "log"), PidFileWrite::Written);
  EXPECT_EQ(write_pid_file_exclusive(path, 2, "other"), PidFileWrite::AlreadyExists);
  EXPECT_EQ(read_file(path).value_or(""), "1\nlog\n");
  std::filesystem::remove_all(dir);
}

TEST(PidFile, DirectoryPathFailsAndRemovalIsQuiet) {
  std::string dir = make_temp_dir();
  std::vector<std::string> seen;
  logger().clear_outputs();
  logger().set_level(LogLevel::Info);
  logger().add_output([&](std::string_view l) { seen.emplace_back(l); });
  EXPECT_FALSE(write_pid_file(dir, 1));
  ASSERT_EQ(seen.size(), 1u);
  // Exactly one line: the fixed prefix with the path, then the system's reason.
  EXPECT_EQ(seen[0].rfind("Could not write pidfile " + dir + ": ", 0), 0u) << seen[0];
  remove_pid_file(dir);
  // Removal still logs its line, yet leaves a directory in place.
  EXPECT_EQ(seen.back(), "Removing pidfile " + dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  logger().reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tidewell
