// Whole-process checks of the entry point: what reaches which stream, and the status.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "engine/entry.hpp"
#include "engine/sync/tidewell.hpp"
#include "support/parsed_options.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace tidewell {
namespace {

using testing::run_process;
using testing::tidewell_bin;

// One run of the binary: the arguments after its path, the exit status expected, a prefix standard
// output must start with, and text standard error must contain.
struct EntryCase {
  std::vector<std::string> args;
  int status;
  std::string out_starts;   // "" = standard output must be empty
  std::string err_has;      // "" = standard error must be empty
};

TEST(Entry, StatusesAndStreams) {
  const std::string help = "usage: tidewell";
  // Statuses: 0 for version or help, 2 for a refused command line, 64 for usage problems. An
  // unknown argument still fails beside --version, yet --help with --bogus exits 0. An empty
  // --host1 counts as not given, and --gmail is refused as an ambiguous prefix.
  const EntryCase cases[] = {
      {{"--version"}, 0, "tidewell 1.0\n", ""},
      {{"--version", "--releasecheck", "--bogusbutignored-not"}, 2, "", "unrecognized"},
      {{"--releasecheck", "--version", "--host1", "h"}, 0, "tidewell 1.0\n", ""},
      {{}, 64, help, ""},
      {{"--releasecheck"}, 64, "Release checking not implemented on this version\n" + help, ""},
      {{"--releasecheck", "--noreleasecheck"}, 64, help, ""},
      {{"--justfolders", "--host1", "h"}, 64, help, ""},
      {{"--host1", "", "--host2", "b"}, 64, help, ""},
      {{"--justconnect"}, 64, "", "--host1 is required\n"},
      {{"--justlogin", "--host1", ""}, 64, "", "--host1 is required\n"},
      {{"--help", "--bogus"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"--bogus"}, 2, "", "tidewell: error:"},
      {{"--gmail"}, 2, "", "ambiguous"},
      {{"--ssl1", "--nossl1"}, 2, "", "tidewell: error:"},
      {{"--maxbytesafter", "x3"}, 2, "", "tidewell: error:"},
      {{"--timeout", "-1", "--host1", "a", "--host2", "b"}, 2, "",
       "tidewell: error: argument --timeout: invalid non-negative float value: '-1'\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{tidewell_bin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_process(argv);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(r.status, c.status) << label;
    if (c.out_starts.empty()) EXPECT_EQ(r.out, "") << label;
    else EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << label << "\n" << r.out.substr(0, 200);
    if (c.err_has.empty()) EXPECT_EQ(r.err, "") << label;
    else EXPECT_NE(r.err.find(c.err_has), std::string::npos) << label << "\n" << r.err;
  }
}

// The value starting with '-' makes the command line fail with status 2, and the value may not
// appear in either stream.
TEST(Entry, RefusedSecretIsNeverEchoed) {
  auto r = run_process({tidewell_bin(), "--password1", "-hunter2", "--host1", "a", "--host2", "b"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
}

// HOME and the working directory are an empty temporary directory. After the refused command line,
// ls -A must print nothing, so no file is created before the refusal.
TEST(Entry, RefusedCommandLineLeavesNoFile) {
  std::string dir = testing::make_temp_dir();
  testing::ProcessOptions opts;
  opts.cwd = dir;
  opts.set_env["HOME"] = dir;
  auto r = run_process({tidewell_bin(), "--bogus", "--host1", "a", "--host2", "b"}, opts);
  EXPECT_EQ(r.status, 2);
  auto listing = run_process({"/bin/ls", "-A", dir});
  EXPECT_EQ(listing.out, "");
}

// A failure nobody planned for, once the pid file is written: it is passed
// on to the top level, which prints it and exits 1, and the pid file goes,
// so the next run under --pidfilelocking is not refused.
TEST(Entry, UnexpectedFailureLeavesNoPidFile) {
  const std::string dir = testing::make_temp_dir();
  const std::string pid = dir + "/run.pid";
  // With no side-1 password in the environment, the run reaches ask_password. There the callback
  // records whether the pid file exists and then throws.
  testing::ScopedEnv no_password("TIDEWELL_PASSWORD1", nullptr);
  Tidewell run(testing::parse_opts({"--host1", "127.0.0.1", "--user1", "alice", "--host2", "127.0.0.1", "--user2",
                                    "bob", "--password2", "pw", "--nolog", "--tmpdir", dir, "--pidfile", pid,
                                    "--pidfilelocking"}));
  bool written = false;
  run.ask_password = [&](const std::string&) -> std::string {
    written = std::filesystem::exists(pid);
    throw std::runtime_error("the terminal went away");
  };
  // run_to_end lets the exception through rather than catching it, and the pid file has been
  // removed by the time it arrives.
  EXPECT_THROW(run_to_end(run), std::runtime_error);
  EXPECT_TRUE(written);
  EXPECT_FALSE(std::filesystem::exists(pid));
}

}  // namespace
}  // namespace tidewell
