// test-label: e2e
// A saved job run through the runner with the real engine against the local
// Dovecot: the mail arrives, the gauge follows the engine's progress lines,
// and the password never shows in the child's argv.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "fake_ui.hpp"
#include "frontend/jobs/job_runs.hpp"
#include "support/dovecot.hpp"
#include "support/mail_runs.hpp"
#include "support/process.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace tw = tidewell::testing;

class EngineRun : public testing::DataDirTest {};

// A job from `src` to `dst` on the local server, in plain text, without a log.
void fill_plain_job(SyncJob& job, const tw::ImapServerInfo& server, const tw::UserLease& src,
                    const tw::UserLease& dst, const std::string& extra) {
  job.set("user", src.user());
  job.set("password", src.password());
  job.set("host", server.host);
  job.set("user2", dst.user());
  job.set("password2", dst.password());
  job.set("host2", server.host);
  job.set("port1", server.port);
  job.set("port2", server.port);
  job.set("nolog", true);
  job.set("extra", "--nossl1 --notls1 --nossl2 --notls2" + extra);
}

TEST_F(EngineRun, SavedJobCopiesMailAndFillsTheGauge) {
  auto server = tw::slash_server();
  ASSERT_TRUE(server);
  fs::create_symlink(tw::tidewell_bin(), dir + "/tidewell");
  tw::UserLease src = tw::lease_spare_user(*server);
  tw::UserLease dst = tw::lease_spare_user(*server);
  for (int i = 1; i <= 3; ++i)
    tw::seed_message(*server, src.user(), "INBOX",
                     "From: a@example.org\nTo: b@example.org\nSubject: job run " + std::to_string(i) +
                         "\nMessage-ID: <job-run-" + std::to_string(i) + "@example.org>\n\nbody " +
                         std::to_string(i) + "\n");

  SyncJob& job = accounts[src.user()];
  fill_plain_job(job, *server, src, dst, "");
  ui.selection = src.user();

  Command cmd = _build_sync_cmd(job);
  std::vector<int> got;
  run_cmd(cmd, [&](int rc) { got.push_back(rc); });
  ASSERT_TRUE(running_pid());
  // The argv as any local user sees it, once the child runs the engine.
  const std::string proc_cmdline = "/proc/" + std::to_string(*running_pid()) + "/cmdline";
  std::string cmdline;
  ui.pump_until([&] {
    cmdline = tw::read_file(proc_cmdline).value_or("");
    return cmdline.starts_with(cmd[0] + std::string(1, '\0'));
  });
  wait_for_cmd();

  ASSERT_EQ(got, std::vector<int>{0}) << ui.output;
  EXPECT_NE(cmdline.find("--password1"), std::string::npos);
  EXPECT_EQ(cmdline.find(src.password()), std::string::npos);
  EXPECT_EQ(cmdline.find(dst.password()), std::string::npos);
  EXPECT_EQ(ui.transcript.find(src.password()), std::string::npos);
  EXPECT_EQ(tw::subjects(*server, dst.user(), "INBOX"),
            (std::multiset<std::string>{"job run 1", "job run 2", "job run 3"}));
  EXPECT_NE(std::find(ui.gauge_values.begin(), ui.gauge_values.end(), 100), ui.gauge_values.end()) << ui.output;
  EXPECT_NE(ui.output.find("0/3 msgs left"), std::string::npos);
  EXPECT_TRUE(job_text(accounts[src.user()], "LastSync").starts_with("Finished sync at "));
  EXPECT_TRUE(pid_files().empty());
}

// The engine runs a message filter in a process group of its own; Cancel
// ends it, and what it started, with the engine.
TEST_F(EngineRun, CancelDuringAMessageFilterLeavesNothingRunning) {
  auto server = tw::slash_server();
  ASSERT_TRUE(server);
  fs::create_symlink(tw::tidewell_bin(), dir + "/tidewell");
  tw::UserLease src = tw::lease_spare_user(*server);
  tw::UserLease dst = tw::lease_spare_user(*server);
  tw::seed_message(*server, src.user(), "INBOX",
                   "From: a@example.org\nSubject: filtered\nMessage-ID: <filtered@example.org>\n\nbody\n");
  // The filter writes its pid, starts one more process that writes its own,
  // and both wait far past the test.
  const std::string filter = dir + "/filter";
  std::ofstream(filter) << "#!/bin/sh\necho $$ > " << filter << ".1\nsh -c 'echo $$ > " << filter
                        << ".2; exec sleep 300' &\nwait\n";
  fs::permissions(filter, fs::perms::owner_all);

  SyncJob job;
  fill_plain_job(job, *server, src, dst, " --pipemess " + filter);
  std::vector<int> got;
  run_cmd(_build_sync_cmd(job), [&](int rc) { got.push_back(rc); });
  ASSERT_TRUE(ui.pump_until([&] { return !tw::read_file(filter + ".2").value_or("").empty(); })) << ui.output;
  const int pids[] = {std::stoi(*tw::read_file(filter + ".1")), std::stoi(*tw::read_file(filter + ".2"))};
  cancel_cmd();
  EXPECT_EQ(got, std::vector<int>{130});
  EXPECT_FALSE(cmd_running());
  testing::settles([&] {
    return !testing::process_alive(pids[0]) && !testing::process_alive(pids[1]) && live_readers() == 0;
  });
  for (int pid : pids) {
    EXPECT_FALSE(testing::process_alive(pid));
    if (testing::process_alive(pid)) ::kill(pid, SIGKILL);  // a failed run leaves nothing behind
  }
  EXPECT_EQ(live_readers(), 0);
}

}  // namespace
}  // namespace corvane
