/*
 * Checks the child-process layer: run() with its output routes, environment, input, limits and
 * results; spawn with the wait helpers; and the process-group and session placement that the kill
 * helpers and timeouts rely on. shell wraps a script in /bin/sh with PATH as its only variable,
 * and alive reads /proc to tell whether a process still runs.
 */
#include "util/spawn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/eventually.hpp"

namespace util {
namespace {

using tidewell::testing::eventually;

SpawnSpec shell(const std::string& script) {
  SpawnSpec launch;
  launch.argv = {"/bin/sh", "-c", script};
  launch.env = {"PATH=/usr/bin:/bin"};
  return launch;
}

bool alive(pid_t pid) {
  // A zombie is dead for our purpose: it runs nothing any more.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The stat line reads "pid (name) state ...", and the name may hold ')' or spaces, so the last
  // ')' is sought and the state letter is two bytes past it. A missing file, as after reaping,
  // counts as not alive.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(Spawn, OutputRoutesAndEnvironment) {
  struct Row {
    SpawnSpec::Out out, err;
    std::string want_out, want_err;
  };
  const Row rows[] = {
      {.out = SpawnSpec::Out::Pipe, .err = SpawnSpec::Out::Pipe, .want_out = "o\n", .want_err = "e\n"},
      {.out = SpawnSpec::Out::Pipe, .err = SpawnSpec::Out::Merged, .want_out = "o\ne\n", .want_err = ""},
      {.out = SpawnSpec::Out::Pipe, .err = SpawnSpec::Out::Null, .want_out = "o\n", .want_err = ""},
  };
  for (const Row& r : rows) {
    SpawnSpec launch = shell("echo o; echo e >&2");
    launch.out = r.out;
    launch.err = r.err;
    // Merged puts standard error into the output, so "e\n" follows "o\n" there, and Null drops it;
    // in both cases error_output stays empty.
    RunResult res = run(launch, "");
    ASSERT_EQ(res.outcome, RunResult::Outcome::exited) << res.error;
    EXPECT_EQ(res.output, r.want_out);
    EXPECT_EQ(res.error_output, r.want_err);
  }

  SpawnSpec launch = shell("printf '%s|%s' \"$ONE\" \"${TWO-unset}\"; exit 3");
  // The list replaces the whole environment, so TWO reads as unset, and the script's exit code 3
  // comes back as the status.
  launch.env = {"ONE=1"};
  RunResult res = run(launch, "");
  EXPECT_EQ(res.output, "1|unset");
  EXPECT_EQ(res.status, 3);
}

TEST(Spawn, InputIsWrittenWhileOutputIsRead) {
  // Larger than a pipe buffer both ways: a writer that waited for the reader
  // would deadlock.
  std::string input(4 << 20, 'x');
  SpawnSpec launch = shell("cat");
  launch.in = SpawnSpec::In::Pipe;
  RunResult res = run(launch, input);
  ASSERT_EQ(res.outcome, RunResult::Outcome::exited) << res.error;
  EXPECT_EQ(res.output.size(), input.size());
}

TEST(Spawn, EnvironmentWithoutDropsOnlyNamedVariables) {
  // environment_without reads this process's own environment, so both variables are set here
  // first.
  setenv("TW_SPAWN_KEEP", "k", 1);
  setenv("TW_SPAWN_DROP", "d", 1);
  auto env = environment_without({"TW_SPAWN_DROP"});
  EXPECT_THAT(env, ::testing::Contains("TW_SPAWN_KEEP=k"));
  EXPECT_THAT(env, ::testing::Not(::testing::Contains(::testing::StartsWith("TW_SPAWN_DROP="))));
}

TEST(Spawn, FailuresAndSignalsAreNotSuccess) {
  SpawnSpec missing;
  missing.argv = {"/nonexistent/program"};
  RunResult res = run(missing, "");
  EXPECT_EQ(res.outcome, RunResult::Outcome::not_started);
  EXPECT_THAT(res.error, ::testing::HasSubstr("No such file"));

  // run reports death by a signal as an exit with the shell's status of 128 plus the signal.
  RunResult killed = run(shell("kill -TERM $$"), "");
  EXPECT_EQ(killed.outcome, RunResult::Outcome::exited);
  EXPECT_EQ(killed.status, 128 + SIGTERM);
}

TEST(Spawn, WaitStatusKeepsSignalApartFromExitStatus) {
  std::string error;
  auto by_signal = spawn(shell("kill -TERM $$"), &error);
  ASSERT_TRUE(by_signal) << error;
  auto es = wait_status(by_signal->pid);
  ASSERT_TRUE(es);
  EXPECT_EQ(es->signal, SIGTERM);
  EXPECT_EQ(es->code, 0);

  // Exiting with 143, the same number as 128 + SIGTERM, must give code 143 and signal 0, which is
  // what wait_status keeps apart. try_wait_status returns nothing until the child has ended, so it
  // is polled every 5 ms.
  auto exits = spawn(shell("exit 143"), &error);
  ASSERT_TRUE(exits) << error;
  std::optional<ExitStatus> done;
  while (!(done = try_wait_status(exits->pid))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(done->code, 143);
  EXPECT_EQ(done->signal, 0);
  EXPECT_FALSE(wait_status(exits->pid));  // reaped already
}

TEST(Spawn, TimeOutKillsTheWholeGroup) {
  std::string dir = "/tmp/tw-spawn-XXXXXX";
  // mkdtemp fills in the X's in place, hence dir.data().
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // The grandchild writes its pid, then both sleep far past the limit. The
  // limit leaves a loaded machine the time to start the grandchild.
  SpawnSpec launch = shell("sleep 30 & echo $! > " + dir + "/grandchild; sleep 30");
  // With a group of its own, the timeout can end the whole group, grandchild included; the
  // grandchild's end may lag, so eventually polls for it.
  launch.group = SpawnSpec::Group::Own;
  RunLimits limits;
  limits.timeout_seconds = 2;
  RunResult res = run(launch, "", limits);
  EXPECT_EQ(res.outcome, RunResult::Outcome::timed_out);
  EXPECT_EQ(res.error, "timed out after 2 seconds");
  std::ifstream in(dir + "/grandchild");
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
  std::remove((dir + "/grandchild").c_str());
  rmdir(dir.c_str());
}

TEST(Spawn, ChildStaysInOurGroupUnlessAskedOtherwise) {
  struct Row {
    SpawnSpec::Group group;
    bool own_group, own_session;
  };
  const Row rows[] = {
      {SpawnSpec::Group::Inherit, false, false},
      {SpawnSpec::Group::Own, true, false},
      {SpawnSpec::Group::Session, true, true},
  };
  for (const Row& r : rows) {
    SpawnSpec launch = shell("sleep 30");
    launch.group = r.group;
    launch.out = SpawnSpec::Out::Null;
    std::string error;
    auto child = spawn(launch, &error);
    ASSERT_TRUE(child) << error;
    // Inherit keeps the child in the test's group and session, Own makes it lead a group numbered
    // by its pid, and Session also makes it lead a session; getsid(0) gives the test's own
    // session.
    EXPECT_EQ(getpgid(child->pid), r.own_group ? child->pid : getpgrp()) << static_cast<int>(r.group);
    EXPECT_EQ(getsid(child->pid), r.own_session ? child->pid : getsid(0)) << static_cast<int>(r.group);
    ::kill(child->pid, SIGKILL);
    wait_exit(child->pid);
  }
}

TEST(Spawn, TimeOutOfAChildInOurGroupEndsOnlyThatChild) {
  // Ending the child's whole group here would end the test program too; the checks below are only
  // reached if run ends the child alone, which then reports 128 + SIGKILL.
  SpawnSpec launch = shell("sleep 30");
  RunLimits limits;
  limits.timeout_seconds = 0.2;
  RunResult res = run(launch, "", limits);  // must not end this process's own group
  EXPECT_EQ(res.outcome, RunResult::Outcome::timed_out);
  EXPECT_EQ(res.status, 128 + SIGKILL);
}

TEST(Spawn, KillSessionEndsGroupsOfTheirOwnInside) {
  std::string dir = "/tmp/tw-spawn-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // bash with job control puts its background job into a group of its own;
  // that job starts one more process.
  SpawnSpec launch;
  // set -m puts the job in a group other than the child's, so kill_session must reach every group
  // in the session, not only the child's own.
  launch.argv = {"/bin/bash", "-c",
                 "set -m; (sleep 30 & echo $! > " + dir + "/inner; exec sleep 30) & echo $! > " + dir + "/job; wait"};
  launch.env = {"PATH=/usr/bin:/bin"};
  launch.group = SpawnSpec::Group::Session;
  launch.out = SpawnSpec::Out::Null;
  std::string error;
  auto child = spawn(launch, &error);
  ASSERT_TRUE(child) << error;
  pid_t job = 0, inner = 0;
  eventually([&] { return static_cast<bool>(std::ifstream(dir + "/inner") >> inner); });
  ASSERT_TRUE(std::ifstream(dir + "/job") >> job);
  ASSERT_GT(inner, 0);
  EXPECT_NE(getpgid(job), child->pid);
  kill_session(child->pid);
  EXPECT_EQ(wait_exit(child->pid), 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return !alive(job) && !alive(inner); }));
  EXPECT_FALSE(alive(job));
  EXPECT_FALSE(alive(inner));
  std::filesystem::remove_all(dir);
}

// A process that left the session keeps the output open after the session
// has emptied: the two are told apart.
TEST(Spawn, SessionAliveAndPipeWriterFollowTheirProcesses) {
  // The setsid'd shell prints its pid and then becomes sleep under that pid, in a new session but
  // still holding the output pipe; the outer shell blocks on read until it is sent "go".
  SpawnSpec launch = shell("setsid sh -c 'echo $$; exec sleep 30' & read go");
  launch.group = SpawnSpec::Group::Session;
  launch.in = SpawnSpec::In::Pipe;
  std::string error;
  auto child = spawn(launch, &error);
  ASSERT_TRUE(child) << error;
  // Written once it has left the session.
  std::string line;
  char c = 0;
  while (::read(child->out, &c, 1) == 1 && c != '\n') line += c;
  const pid_t escaped = static_cast<pid_t>(std::stol(line));
  EXPECT_NE(getsid(escaped), child->pid);
  EXPECT_TRUE(session_alive(child->pid));
  EXPECT_TRUE(pipe_has_writer(child->out));

  // Reading "go" lets the outer shell exit with 0, which leaves the session empty.
  ASSERT_EQ(::write(child->in, "go\n", 3), 3);
  ::close(child->in);
  EXPECT_EQ(wait_exit(child->pid), 0);
  EXPECT_FALSE(session_alive(child->pid));
  EXPECT_TRUE(pipe_has_writer(child->out));

  ::kill(escaped, SIGKILL);
  // Waits up to 250 × 20 ms, or 5 s, for the kill to take effect before the pipe is checked for
  // writers.
  for (int i = 0; i < 250 && alive(escaped); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(escaped));
  EXPECT_FALSE(pipe_has_writer(child->out));
  ::close(child->out);
}

TEST(Spawn, NewSessionChildLeadsItsGroupAndDiesWithIt) {
  SpawnSpec launch = shell("sleep 30 & sleep 30");
  launch.group = SpawnSpec::Group::Session;
  launch.out = SpawnSpec::Out::Null;
  std::string error;
  auto child = spawn(launch, &error);
  ASSERT_TRUE(child) << error;
  EXPECT_EQ(getsid(child->pid), child->pid);
  // The background sleep shares the leader's group, so kill_group ends both, and the leader
  // reports 128 + SIGKILL.
  kill_group(child->pid);
  EXPECT_EQ(wait_exit(child->pid), 128 + SIGKILL);
}

}  // namespace
}  // namespace util
