// test-label: unit
// The runner and the job runs with real children: small scripts installed as
// tidewell and tokenmint in a private data directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "fake_ui.hpp"
#include "frontend/jobs/job_runs.hpp"
#include "frontend/jobs/line_splitter.hpp"
#include "frontend/jobs/pane_rules.hpp"
#include "support/stuck_guard.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Every call of either program appends its name to "calls" and keeps, under
// its call number N: cmdline.N (its real argv as the system shows it),
// pw1.N/pw2.N (the password variables), pwenv.N (every password entry of its
// environment, one a line) and pidfile.N ("exists" when the
// pid file it was given exists). Its exit status is line N of "statuses"
// (0 when missing); "body.NAME", when present, runs before it exits.
const char* FAKE_PROGRAM = R"(#!/bin/sh
d=$(dirname "$0")
name=$(basename "$0")
echo "$name" >> "$d/calls"
n=$(wc -l < "$d/calls")
n=$((n + 0))
cat /proc/$$/cmdline > "$d/cmdline.$n"
printf '%s' "${TIDEWELL_PASSWORD1-(unset)}" > "$d/pw1.$n"
printf '%s' "${TIDEWELL_PASSWORD2-(unset)}" > "$d/pw2.$n"
tr '\0' '\n' < /proc/$$/environ | grep '^TIDEWELL_PASSWORD' > "$d/pwenv.$n"
for last; do :; done
if [ -f "$last" ]; then echo exists > "$d/pidfile.$n"; fi
status=$(sed -n "${n}p" "$d/statuses" 2>/dev/null)
if [ -f "$d/body.$name" ]; then . "$d/body.$name"; fi
exit ${status:-0}
)";

// "PREFIX" followed by a local time "YYYY-MM-DD HH:MM:SS".
bool is_stamp(const std::string& text, const std::string& prefix) {
  if (!text.starts_with(prefix)) return false;
  const std::string t = text.substr(prefix.size());
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (t.size() != shape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
  return true;
}

class Runner : public testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    write_program("tidewell", FAKE_PROGRAM);
    write_program("tokenmint", FAKE_PROGRAM);
  }
  void statuses(const Words& s) {
    std::ofstream out(dir + "/statuses");
    for (const auto& x : s) out << x << "\n";
  }
  void body(const std::string& name, const std::string& text) { std::ofstream(dir + "/body." + name) << text; }
  Words calls() {
    Words out;
    std::istringstream in(read("calls"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  Words argv_of(int n) {
    Words w = testing::nul_words(read("cmdline." + std::to_string(n)));
    return Words(w.begin() + 1, w.end());  // drop the shell
  }
  // Runs and waits; returns the statuses the finish callback received.
  std::vector<int> run(const Command& cmd) {
    std::vector<int> got;
    run_cmd(cmd, [&got](int rc) { got.push_back(rc); });
    wait_for_cmd();
    return got;
  }
  std::string tw() { return dir + "/tidewell"; }
  std::string tm() { return dir + "/tokenmint"; }

  // Body lines that start a process which leaves the child's session and
  // holds its output: it writes its pid into "held"; once "flood" exists it
  // writes 1 MB into the output with SIGPIPE ignored, leaving the writer's
  // exit status in "flood.rc" and its error text in "flood.err".
  static std::string escaped_writer() {
    return "setsid sh -c 'trap \"\" PIPE; echo $$ > \"$0/held\"; while [ ! -e \"$0/flood\" ]; do sleep 0.01; done;"
           " LC_ALL=C head -c 1000000 /dev/zero 2> \"$0/flood.err\"; echo $? > \"$0/flood.rc\"; exec sleep 60' \"$d\" &\n"
           "while [ ! -s \"$d/held\" ]; do sleep 0.01; done\n";
  }
  // Lets the escaped writer write; true when its output had no reader left.
  bool flood_meets_no_reader() {
    std::ofstream(dir + "/flood").flush();
    if (!testing::settles([&] { return !read("flood.rc").empty(); })) return false;
    return read("flood.rc") != "0\n" && read("flood.err").find("Broken pipe") != std::string::npos;
  }
};

// Kills a process the test started outside every command's reach.
struct KillAtEnd {
  int pid;
  ~KillAtEnd() { ::kill(pid, SIGKILL); }
};

TEST_F(Runner, StreamsMergedOutputAndReportsStatus) {
  body("tidewell",
       "echo first; echo 'to stderr' >&2; printf 'crlf\\r\\nlone\\rbad \\377 byte\\n';"
       "echo 'msg [INBOX] 1  ETA: Monday 14 December 2026-12-14 10:00:00  1 s  40/200 msgs left'; "
       "printf 'no newline at end'\n");
  statuses({"3"});
  std::vector<int> got = run({tw(), "--user1", "u"});
  EXPECT_EQ(got, std::vector<int>{3});
  EXPECT_EQ(ui.output, "Running: " + tw() + " --user1 u\n" + std::string(60, '-') +
                           "\nfirst\nto stderr\ncrlf\nlone\nbad \xEF\xBF\xBD byte\n"
                           "msg [INBOX] 1  ETA: Monday 14 December 2026-12-14 10:00:00  1 s  40/200 msgs left\n"
                           "no newline at end" +
                           std::string(60, '-') + "\nExit code: 3\n");
  EXPECT_NE(std::find(ui.gauge_values.begin(), ui.gauge_values.end(), 80), ui.gauge_values.end());
  EXPECT_EQ(ui.gauge_value, 0);
  EXPECT_TRUE(is_stamp(ui.gauge_label, "Finished sync at ")) << ui.gauge_label;
  EXPECT_TRUE(ui.gauge_visible);
  EXPECT_FALSE(ui.cancel_enabled);
  EXPECT_EQ(ui.running_timers(), 0);
  EXPECT_FALSE(cmd_running());
}

TEST_F(Runner, EngineGetsAFreshPidFileThatIsRemoved) {
  Command cmd = {tw(), "--user1", "u"};
  run(cmd);
  run(cmd);
  Words a1 = argv_of(1), a2 = argv_of(2);
  ASSERT_EQ(a1.size(), 5u);
  EXPECT_EQ(a1[3], "--pidfile");
  EXPECT_NE(a1[4], a2[4]);
  const std::string base = fs::path(a1[4]).filename().string();
  EXPECT_TRUE(base.starts_with("corvane_") && base.ends_with(".pid") && base.size() > 12) << base;
  EXPECT_EQ(fs::path(a1[4]).parent_path(), fs::path(tmp));
  EXPECT_EQ(read("pidfile.1"), "exists\n");
  EXPECT_TRUE(pid_files().empty());
  EXPECT_EQ(cmd, (Command{tw(), "--user1", "u"}));
  // The token program gets none.
  run({tm(), "--provider", "gmail", "u", "--token_file", "f"});
  EXPECT_EQ(argv_of(3), (Words{tm(), "--provider", "gmail", "u", "--token_file", "f"}));
}

TEST_F(Runner, PasswordsTravelInTheEnvironmentOnly) {
  setenv("TIDEWELL_PASSWORD1", "from the front-end's own environment", 1);
  run({tw(), "--user1", "u", "--password1", "-s3cret pw", "--user2", "v", "--password2", "p2"});
  EXPECT_EQ(argv_of(1), (Words{tw(), "--user1", "u", "--password1", "", "--user2", "v", "--password2", "",
                               "--pidfile", argv_of(1).back()}));
  EXPECT_EQ(read("pw1.1"), "-s3cret pw");
  EXPECT_EQ(read("pw2.1"), "p2");
  EXPECT_NE(ui.output.find("--password1 *** --user2 v --password2 ***"), std::string::npos);
  EXPECT_EQ(ui.transcript.find("s3cret"), std::string::npos);
  // No other child receives a password, not even one inherited.
  run({tm(), "--provider", "gmail", "u", "--token_file", "f"});
  EXPECT_EQ(read("pw1.2"), "(unset)");
  EXPECT_EQ(read("pw2.2"), "(unset)");
  unsetenv("TIDEWELL_PASSWORD1");
}

// A password in a job's extra words as well: the child gets one variable per
// side, with the value the engine takes from a command line (the last given),
// and no password value stays in its argv or shows in the echo.
TEST_F(Runner, OnePasswordVariablePerSideWithTheEngineValue) {
  struct Case {
    std::string extra;
    std::string env;    // the child's password entries
    std::string extra_argv;  // the extra words as the child's argv holds them
  };
  const Case cases[] = {
      {"", "TIDEWELL_PASSWORD1=FormPw1\nTIDEWELL_PASSWORD2=FormPw2\n", ""},
      {"--password1 XtraPw1", "TIDEWELL_PASSWORD1=XtraPw1\nTIDEWELL_PASSWORD2=FormPw2\n", "--password1 ."},
      {"--password1=XtraPw1 --password2 XtraPw2", "TIDEWELL_PASSWORD1=XtraPw1\nTIDEWELL_PASSWORD2=XtraPw2\n", "--password1= --password2 ."},
      {"--password2=a --password2=b", "TIDEWELL_PASSWORD1=FormPw1\nTIDEWELL_PASSWORD2=b\n", "--password2= --password2="},
      // An empty last value makes the engine read the variable: empty as well.
      {"--password1=", "TIDEWELL_PASSWORD1=\nTIDEWELL_PASSWORD2=FormPw2\n", "--password1="},
      // A value after "--password1" is never read as an option.
      {"--password1 --password2", "TIDEWELL_PASSWORD1=--password2\nTIDEWELL_PASSWORD2=FormPw2\n", "--password1 ."},
      // Only the exact option names carry a password.
      {"--password1x=y --pass=z", "TIDEWELL_PASSWORD1=FormPw1\nTIDEWELL_PASSWORD2=FormPw2\n", "--password1x=y --pass=z"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SyncJob job;
    job.set("password", "FormPw1");
    job.set("password2", "FormPw2");
    job.set("extra", c.extra);
    run(_build_sync_cmd(job));
    ++n;
    EXPECT_EQ(read("pwenv." + std::to_string(n)), c.env) << c.extra;
    Words argv = argv_of(n);
    std::string extra_argv;
    for (std::size_t i = 13; i + 2 < argv.size(); ++i)
      extra_argv += (extra_argv.empty() ? "" : " ") + (argv[i].empty() ? std::string(".") : argv[i]);
    EXPECT_EQ(extra_argv, c.extra_argv) << c.extra;
    EXPECT_EQ(argv[6], "") << c.extra;
    EXPECT_EQ(argv[12], "") << c.extra;
    for (const std::string secret : {"FormPw1", "FormPw2", "XtraPw1", "XtraPw2"})
      EXPECT_EQ(ui.transcript.find(secret), std::string::npos) << c.extra << ": " << secret;
  }
}

TEST_F(Runner, SecondCommandIsRefusedWhileOneRuns) {
  body("tidewell", "sleep 0.3\n");
  bool second_called = false;
  run_cmd({tw()}, nullptr);
  ASSERT_TRUE(cmd_running());
  run_cmd({tm()}, [&](int) { second_called = true; });
  EXPECT_TRUE(ui.output.ends_with("\n[A command is already running -- please wait or Cancel]\n"));
  wait_for_cmd();
  EXPECT_FALSE(second_called);
  EXPECT_EQ(calls(), Words{"tidewell"});
}

TEST_F(Runner, FailedStartLeavesNoPidFileAndNoCallback) {
  fs::remove(tw());
  bool called = false;
  run_cmd({tw(), "--user1", "u"}, [&](int) { called = true; });
  EXPECT_FALSE(cmd_running());
  EXPECT_TRUE(ui.output.ends_with("Error: could not run command: No such file or directory\n")) << ui.output;
  EXPECT_EQ(ui.gauge_label, "Examining Folders. Please Wait.");
  EXPECT_FALSE(ui.cancel_enabled);
  EXPECT_TRUE(pid_files().empty());
  EXPECT_EQ(ui.running_timers(), 0);
  ui.pump_events();
  EXPECT_FALSE(called);
}

TEST_F(Runner, ChildEndedBySignalIsNoSuccess) {
  body("tidewell", "kill -TERM $$\n");
  EXPECT_EQ(run({tw()}), std::vector<int>{-SIGTERM});
  EXPECT_TRUE(ui.output.ends_with("Exit code: -15\n"));
}

TEST_F(Runner, StatusOf130IsReportedAsCancelled) {
  statuses({"130"});
  run({tw()});
  EXPECT_TRUE(ui.gauge_label.starts_with("Cancelled at ")) << ui.gauge_label;
}

// Live (not zombie) processes whose process group is `pgid`.
int live_group_members(int pgid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

TEST_F(Runner, CancelEndsChildAndEveryDescendant) {
  body("tidewell", "sleep 300 & (sleep 300 & sleep 300) & echo ready; sleep 300\n");
  std::vector<int> got;
  accounts["job"].set("user", "u");
  ui.selection = "job";
  run_cmd({tw()}, [&](int rc) { got.push_back(rc); });
  const int pid = *running_pid();
  ASSERT_TRUE(ui.pump_until([&] { return ui.output.find("ready\n") != std::string::npos; }));
  EXPECT_TRUE(ui.cancel_enabled);
  // The shell, its sleeps and the subshell's: all in the child's group.
  EXPECT_TRUE(ui.pump_until([&] { return live_group_members(pid) >= 4; })) << live_group_members(pid);
  cancel_cmd();
  EXPECT_FALSE(cmd_running());
  EXPECT_EQ(got, std::vector<int>{130});
  EXPECT_TRUE(ui.output.ends_with("ready\n\n[Cancelled (killed PID " + std::to_string(pid) + ")]\n" +
                                  std::string(60, '-') + "\nExit code: 130\n"))
      << ui.output;
  EXPECT_TRUE(ui.gauge_label.starts_with("Cancelled at "));
  EXPECT_EQ(job_text(accounts["job"], "LastSync"), ui.gauge_label);
  EXPECT_TRUE(pid_files().empty());
  // SIGKILL is delivered at once, but a process leaves the table only when it is scheduled.
  EXPECT_TRUE(ui.pump_until([&] { return live_group_members(pid) == 0; })) << live_group_members(pid);
  // Output the killed command still had queued never reaches the next one.
  body("tidewell", "echo next\n");
  run({tw()});
  EXPECT_EQ(ui.output.find("ready"), std::string::npos);
}

TEST_F(Runner, CancelAfterExitOnlyEndsDescendantsHoldingTheOutput) {
  body("tidewell", "sleep 300 & echo started\n");
  statuses({"7"});
  std::vector<int> got;
  run_cmd({tw()}, [&](int rc) { got.push_back(rc); });
  const int pid = *running_pid();
  ASSERT_TRUE(ui.pump_until([&] { return ui.output.find("started\n") != std::string::npos; }));
  // The script has exited; its sleep keeps the output open.
  ASSERT_TRUE(ui.pump_until([&] { return live_group_members(pid) == 1; }));
  ui.pump_events();
  EXPECT_TRUE(cmd_running());
  cancel_cmd();
  EXPECT_EQ(ui.output.find("[Cancelled"), std::string::npos);
  wait_for_cmd();
  EXPECT_EQ(got, std::vector<int>{7});
  EXPECT_TRUE(ui.output.ends_with("Exit code: 7\n"));
}

// A process that left the command's session can be ended by nobody here and
// may hold the output open for good. Once the child has gone and nothing
// that Cancel could end is left, the command finishes after a few ticks with
// the child's status and a line that says so, after the child's last output
// (also an unfinished line); the output is then read no more, and a later
// command can start.
TEST_F(Runner, OutputHeldOutsideTheSessionDoesNotKeepTheCommandRunning) {
  struct Case {
    std::string name;
    bool also_in_session;  // a background process of the child's own holds the output too
  };
  const Case cases[] = {{"escaped only", false}, {"escaped and in the session", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"held", "go", "calls", "flood", "flood.rc", "flood.err"}) fs::remove(dir + "/" + f);
    // The child exits with 5 when the test says go, its last line unfinished.
    body("tidewell", std::string(c.also_in_session ? "sleep 300 &\n" : "") + escaped_writer() +
                         "echo started\n"
                         "while [ ! -e \"$d/go\" ]; do sleep 0.01; done\n"
                         "printf tail-without-newline\n");
    statuses({"5", "0"});
    std::vector<int> got;
    run_cmd({tw()}, [&](int rc) { got.push_back(rc); });
    const int pid = *running_pid();
    ASSERT_TRUE(ui.pump_until([&] { return ui.output.find("started\n") != std::string::npos; })) << ui.output;
    const int held = std::stoi(read("held"));
    KillAtEnd kill_held{held};
    std::ofstream(dir + "/go").flush();
    ASSERT_TRUE(testing::settles([&] { return !testing::process_alive(pid); }));

    const int grace = HELD_OUTPUT_GRACE_TICKS;
    if (c.also_in_session) {
      // What Cancel can end keeps the command in progress, as long as it lives.
      for (int i = 0; i < 3 * grace; ++i) ui.tick();
      ASSERT_TRUE(cmd_running());
      EXPECT_TRUE(ui.cancel_enabled);
      cancel_cmd();
      ASSERT_TRUE(testing::settles([&] { return live_group_members(pid) == 0; }));
    }
    int ticks = 0;
    while (cmd_running() && ticks <= grace) {
      ui.tick();
      ++ticks;
    }
    ASSERT_FALSE(cmd_running());
    EXPECT_LE(ticks, grace);
    EXPECT_EQ(got, std::vector<int>{5});
    EXPECT_TRUE(ui.output.ends_with("started\ntail-without-newline\n[A process that could not be ended may still "
                                    "hold the output open -- finished without waiting for it]\n" +
                                    std::string(60, '-') + "\nExit code: 5\n"))
        << ui.output;
    EXPECT_EQ(ui.output.find("[Cancelled"), std::string::npos);
    EXPECT_FALSE(ui.cancel_enabled);
    EXPECT_TRUE(is_stamp(ui.gauge_label, "Finished sync at ")) << ui.gauge_label;
    EXPECT_EQ(ui.running_timers(), 0);
    EXPECT_TRUE(pid_files().empty());
    // The escaped process still holds the output, but its reader has ended
    // and closed it: what the process writes now meets no reader.
    EXPECT_TRUE(testing::process_alive(held));
    EXPECT_EQ(live_readers(), 0);
    EXPECT_TRUE(flood_meets_no_reader()) << read("flood.rc") << read("flood.err");

    body("tidewell", "echo next\n");
    EXPECT_EQ(run({tw()}), std::vector<int>{0});
    EXPECT_EQ(ui.output, "Running: " + tw() + "\n" + std::string(60, '-') + "\nnext\n" + std::string(60, '-') +
                             "\nExit code: 0\n");
    EXPECT_EQ(ui.transcript.find("already running"), std::string::npos);
  }
}

// Cancel while a process that left the session holds the output: the
// command's reader ends with the command, so nothing more is read or kept.
TEST_F(Runner, CancelLeavesNoReaderOnAnOutputHeldOutsideTheSession) {
  body("tidewell", escaped_writer() + "echo started\nsleep 300\n");
  std::vector<int> got;
  run_cmd({tw()}, [&](int rc) { got.push_back(rc); });
  ASSERT_TRUE(ui.pump_until([&] { return ui.output.find("started\n") != std::string::npos; })) << ui.output;
  KillAtEnd kill_held{std::stoi(read("held"))};
  cancel_cmd();
  EXPECT_FALSE(cmd_running());
  EXPECT_EQ(got, std::vector<int>{130});
  EXPECT_EQ(live_readers(), 0);
  EXPECT_TRUE(flood_meets_no_reader()) << read("flood.rc") << read("flood.err");
}

// Descendants started through the spawner of a child (the token program's
// command) or put into a group of their own (as the engine's message filters
// are) are ended by Cancel too, and nothing is left holding the output.
TEST_F(Runner, CancelEndsDescendantsBelowTheChildsOwnChildren) {
  // A script that writes its pid into NAME.1 and starts one more process that
  // writes its pid into NAME.2; both then wait far past the test.
  auto chain = [&](const std::string& name) {
    const std::string at = dir + "/" + name;
    write_program(name, "#!/bin/sh\necho $$ > " + at + ".1\nsh -c 'echo $$ > " + at +
                            ".2; exec sleep 300' &\nwait\n");
  };
  chain("issuer");
  chain("own");
  fs::remove(tm());
  fs::copy_file(TOKENMINT_BUILT, tm());
  setenv("TOKENMINT_COMMAND", (dir + "/issuer").c_str(), 1);
  // With job control on, bash puts its background job into a group of its own.
  body("tidewell", "bash -c 'set -m; \"$0\" & wait' \"$d/own\" & wait\n");
  struct Case {
    Command cmd;
    std::string name;  // of the script whose processes must end
  };
  const Case cases[] = {
      {{tm(), "--provider", "gmail", "u", "--token_file", dir + "/tokens/t.txt"}, "issuer"},
      {{tw()}, "own"},
  };
  for (const Case& c : cases) {
    std::vector<int> got;
    run_cmd(c.cmd, [&](int rc) { got.push_back(rc); });
    ASSERT_TRUE(cmd_running()) << ui.output;
    ASSERT_TRUE(ui.pump_until([&] { return !read(c.name + ".2").empty(); })) << ui.output;
    const int pids[] = {std::stoi(read(c.name + ".1")), std::stoi(read(c.name + ".2"))};
    ASSERT_TRUE(testing::process_alive(pids[0]) && testing::process_alive(pids[1]));
    cancel_cmd();
    EXPECT_FALSE(cmd_running());
    EXPECT_EQ(got, std::vector<int>{130});
    testing::settles([&] {
      return !testing::process_alive(pids[0]) && !testing::process_alive(pids[1]) && live_readers() == 0;
    });
    for (int pid : pids) {
      EXPECT_FALSE(testing::process_alive(pid)) << c.name;
      if (testing::process_alive(pid)) ::kill(pid, SIGKILL);  // a failed case leaves nothing behind
    }
    EXPECT_EQ(live_readers(), 0) << c.name;
  }
  unsetenv("TOKENMINT_COMMAND");
}

// ---- a child that writes without pause ----

// Tabs in one line of some floods: several pieces' worth.
constexpr std::size_t FLOOD_TABS = 6 * LINE_PIECE_TABS + 4;

class Flood : public Runner {
 protected:
  // Body lines that write the lines "1" PAYLOAD, "2" PAYLOAD, ... without
  // pause, `count` of them or without end. PAYLOAD is part of a printf format
  // ("\\0" a NUL) and may use $x, 1000 "x", $t, FLOOD_TABS tabs, $tx,
  // FLOOD_TABS times a tab and an "x", and $z, 300 NULs.
  void numbered_lines(const std::string& payload, const std::string& count = "") {
    body("tidewell", "x=$(head -c 1000 /dev/zero | tr '\\0' x)\nt=$(printf '%" + std::to_string(FLOOD_TABS) +
                         "s' | tr ' ' '\\t')\ntx=$(echo \"$t\" | sed 's/\\t/\\tx/g')\n"
                         "z=$(printf '%300s' | sed 's/ /\\\\0/g')\ni=0\n"
                         "while [ -z \"" + count + "\" ] || [ $i -lt \"" + count +
                         "\" ]; do i=$((i + 1)); printf \"%s" + payload + "\\n\" \"$i\"; done\n");
  }
  // A new hang guard for the next case of a table: a runaway child ends the
  // case, however long the cases before it took.
  void fresh_deadline() { ui.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5); }
  // The pane after its header.
  std::string shown() { return ui.output.substr(ui.output.find(std::string(60, '-') + "\n") + 61); }
  // The last lines of a command that finished with rc, and of one cancelled while pid ran.
  static std::string finish_text(int rc) { return std::string(60, '-') + "\nExit code: " + std::to_string(rc) + "\n"; }
  static std::string cancel_text(int pid) {
    return "\n[Cancelled (killed PID " + std::to_string(pid) + ")]\n" + finish_text(CANCELLED_STATUS);
  }
  // What the pane shows after its header and before `end`, which it must end with.
  std::optional<std::string> shown_before(const std::string& end) {
    const std::string pane = shown();
    if (pane.ends_with(end)) return pane.substr(0, pane.size() - end.size());
    ADD_FAILURE() << "the pane ends with " << pane.substr(pane.size() - std::min<std::size_t>(pane.size(), 300));
    return std::nullopt;
  }
  // Waits until the reader can queue no more: the next line of up to `widest` bytes would not fit.
  bool queue_full(std::size_t widest) {
    return testing::settles([&] {
      const OutputBacklog b = queued_output();
      return b.lines >= QUEUE_MAX_LINES || b.bytes + widest > QUEUE_MAX_BYTES;
    });
  }
  // One tick; it shows no more than a tick's bound, and that much when the queue holds more.
  void bounded_tick(std::size_t widest, bool queue_was_full) {
    const std::string before = ui.output;
    ui.tick();
    ASSERT_TRUE(ui.output.starts_with(before));
    std::string added = ui.output.substr(before.size());
    added.resize(std::min(added.size(), added.find(std::string(60, '-') + "\nExit code: ")));  // the finish's own lines
    const auto lines = static_cast<std::size_t>(std::count(added.begin(), added.end(), '\n'));
    EXPECT_LE(lines, TICK_MAX_LINES);
    EXPECT_LT(added.size(), TICK_MAX_BYTES + widest);
    if (queue_was_full) {
      EXPECT_TRUE(lines == TICK_MAX_LINES || added.size() >= TICK_MAX_BYTES) << added.size();
    }
  }
  // Runs `fn`, which must not wait on a stuck reader for good.
  static void without_deadlock(const std::function<void()>& fn) {
    tidewell::testing::returns_or_exits(fn, "the window thread is stuck: deadlock");
  }
  void expect_within_queue_bounds() {
    const OutputBacklog b = queued_output();
    EXPECT_LE(b.peak_lines, QUEUE_MAX_LINES);
    EXPECT_LE(b.peak_bytes, QUEUE_MAX_BYTES);
  }
  // `text` is the lines "1" PAYLOAD to "n" PAYLOAD, each with its line end,
  // and when `cut_short`, whole pane lines of the next one; n.
  static std::size_t count_numbered(const std::string& text, const std::string& payload, bool cut_short = false) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size(); ++n) {
      const std::string want = std::to_string(n + 1) + payload + "\n";
      const std::string_view rest = std::string_view(text).substr(at);
      if (cut_short && rest.size() < want.size() && want.starts_with(rest) && rest.ends_with('\n')) return n;
      if (text.compare(at, want.size(), want) != 0) {
        ADD_FAILURE() << "line " << n + 1 << " is not " << want.substr(0, 20) << "...: "
                      << text.substr(at, 40);
        return n;
      }
      at += want.size();
    }
    return n;
  }
};

// text n times over.
std::string times(std::size_t n, const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}
// The pane lines of FLOOD_TABS times `unit`, a tab and what follows it: as
// many units as a piece holds tabs, each such piece a pane line of its own.
std::string tab_pieces(const std::string& unit) {
  static_assert(FLOOD_TABS % LINE_PIECE_TABS != 0, "the last piece is a part of one");
  return times(FLOOD_TABS / LINE_PIECE_TABS, times(LINE_PIECE_TABS, unit) + "\n") +
         times(FLOOD_TABS % LINE_PIECE_TABS, unit);
}

struct FloodCase {
  std::string name;
  std::string payload;  // after each line's number
  std::string payload_text;  // as the pane shows it
  std::size_t widest;   // bytes of a pane line, at most
};
const std::string FFFD = "\xEF\xBF\xBD";
const std::string NUL(1, '\0');

const FloodCase FLOOD_CASES[] = {
    {"long lines", " $x", " " + std::string(1000, 'x'), 1010},
    {"short lines", "", "", 10},
    // GTK drops a whole text that holds a NUL: the pane shows U+FFFD instead.
    {"a NUL inside each line", " line-b\\0zz", " line-b" + FFFD + "zz", 20},
    {"lines of NULs", " $z", " " + times(300, FFFD), 910},
    {"tab lines", " $t", " " + tab_pieces("\t"), 10 + LINE_PIECE_TABS},
    {"tab and letter lines", " $tx", " " + tab_pieces("\tx"), 10 + 2 * LINE_PIECE_TABS},
    {"letters and tabs", " $x$tx.", " " + std::string(1000, 'x') + tab_pieces("\tx") + ".",
     1010 + 2 * LINE_PIECE_TABS},
};

// The window stays live under a child that writes faster than the pane takes
// its output: each tick shows a bounded part, the queue stays within its
// bounds (the reader and then the child wait), and Cancel is taken at the
// next event although the reader waits for room, with no line lost or
// doubled before it.
TEST_F(Flood, EachTickShowsABoundedPartAndCancelIsTakenAtOnce) {
  for (const FloodCase& c : FLOOD_CASES) {
    SCOPED_TRACE(c.name);
    fresh_deadline();
    numbered_lines(c.payload);
    std::vector<int> got;
    run_cmd({tw()}, [&](int rc) { got.push_back(rc); });
    const int pid = *running_pid();
    for (int round = 0; round < 5; ++round) {
      ASSERT_TRUE(queue_full(c.widest)) << queued_output().lines << " " << queued_output().bytes;
      bounded_tick(c.widest, true);
    }
    expect_within_queue_bounds();
    ASSERT_TRUE(queue_full(c.widest));  // the reader waits for room
    ui.on_pump = [] { cancel_cmd(); };
    without_deadlock([&] { ui.pump_events(); });
    EXPECT_FALSE(cmd_running());
    EXPECT_EQ(got, std::vector<int>{130});
    const auto lines = shown_before(cancel_text(pid));
    ASSERT_TRUE(lines);
    EXPECT_GE(count_numbered(*lines, c.payload_text, true), 5 * 100u);
    EXPECT_TRUE(testing::settles([] { return live_readers() == 0; }));
    EXPECT_FALSE(testing::process_alive(pid));
    ui.tick();
    EXPECT_TRUE(ui.output.ends_with("Exit code: 130\n"));
  }
}

// A flood that ends: every line is shown once and in order, then the
// unfinished last one, then the finish, whose callback runs once.
TEST_F(Flood, AllOfAFloodThatEndsIsShownBeforeTheFinish) {
  for (const FloodCase& c : FLOOD_CASES) {
    SCOPED_TRACE(c.name);
    fresh_deadline();
    const std::size_t count = c.payload.empty() ? 30000 : 6000;
    numbered_lines(c.payload, std::to_string(count));
    std::ofstream(dir + "/body.tidewell", std::ios::app) << "printf 'last words'\n";
    statuses({"3"});
    fs::remove(dir + "/calls");
    std::vector<int> got;
    run_cmd({tw()}, [&](int rc) { got.push_back(rc); });
    while (cmd_running()) {
      bounded_tick(c.widest, false);
      ASSERT_TRUE(std::chrono::steady_clock::now() < ui.deadline) << "still running";
      ui.sleep_ms(2);
    }
    EXPECT_EQ(got, std::vector<int>{3});
    expect_within_queue_bounds();
    const auto lines = shown_before("last words" + finish_text(3));
    ASSERT_TRUE(lines);
    EXPECT_EQ(count_numbered(*lines, c.payload_text), count);
  }
}

// How many `unit`s (with a tab, if any, first) make a piece of an endless
// line: as many as fit into LINE_PIECE_BYTES and LINE_PIECE_TABS.
std::size_t piece_units(const std::string& unit) {
  const auto tabs = static_cast<std::size_t>(std::count(unit.begin(), unit.end(), '\t'));
  std::size_t n = 0;
  while ((n + 1) * unit.size() <= LINE_PIECE_BYTES && (n + 1) * tabs <= LINE_PIECE_TABS) ++n;
  return n;
}

// One line that never ends reaches the pane in pieces of a bounded size, cut
// between characters, or before a tab past a piece's tabs; each piece ends
// its pane line, so no pane line grows past a piece and no tick does more
// than a bounded amount, however long the line: Cancel is taken at the next
// event. Neither the window nor the queue holds the line whole. The child
// writes more pieces than the queue holds, three times over, and half a
// piece, then holds the line open: the test waits until those whole pieces
// have all been shown; the half piece waits for the line to go on.
TEST_F(Flood, AnEndlessLineIsShownInPieces) {
  struct Case {
    std::string name;
    std::string writer;  // body lines writing `unit` over and over, no line end
    std::string unit;    // what the line is made of
    std::string shown;   // a unit as the pane shows it
  };
  const Case cases[] = {
      {"chunks", "x=$(head -c 1000 /dev/zero | tr '\\0' x)\nwhile printf %s \"$x\"; do :; done", "x", "x"},
      {"one write after another", "tr '\\0' a < /dev/zero", "a", "a"},
      {"two-byte characters", "yes '\xC3\xA9' | tr -d '\\n'", "\xC3\xA9", "\xC3\xA9"},
      {"three-byte characters", "yes '\xE2\x82\xAC' | tr -d '\\n'", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte characters", "yes '\xF0\x9F\x98\x80' | tr -d '\\n'", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      // GTK would drop each piece of NULs whole: the pane shows U+FFFD instead.
      {"NULs", "cat /dev/zero", NUL, FFFD},
      {"control characters", "tr '\\0' '\\1' < /dev/zero", "\x01", "\x01"},
      // A piece ends before its tab past LINE_PIECE_TABS.
      {"tabs", "tr '\\0' '\\t' < /dev/zero", "\t", "\t"},
      {"tab and letter", "yes \"$(printf '\\tx')\" | tr -d '\\n'", "\tx", "\tx"},
      {"tab and mixed text", "yes \"$(printf '\\t\xE2\x82\xAC b')\" | tr -d '\\n'", "\t\xE2\x82\xAC b",
       "\t\xE2\x82\xAC b"},
      {"tab and NUL", "yes \"$(printf '\\tz')\" | tr -d '\\n' | tr z '\\0'", "\t" + NUL, "\t" + FFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_deadline();
    const std::size_t per_piece = piece_units(c.unit);
    const std::string piece = times(per_piece, c.shown);
    const std::size_t widest = piece.size() + 1;
    // More pieces than the queue holds, three times over.
    const std::size_t pieces = 3 * std::min(QUEUE_MAX_LINES, QUEUE_MAX_BYTES / widest) + 1;
    const std::size_t bytes = (pieces * per_piece + per_piece / 2) * c.unit.size();
    body("tidewell", "{\n" + c.writer + "\n} | head -c " + std::to_string(bytes) + "\nexec sleep 600\n");
    std::vector<int> got;
    run_cmd({tw()}, [&](int rc) { got.push_back(rc); });
    ui.longest_line = ui.longest_extended = ui.largest_append = 0;  // the header's lines are no pieces
    const int pid = *running_pid();
    for (int round = 0; round < 5; ++round) {
      ASSERT_TRUE(queue_full(widest)) << queued_output().bytes;
      bounded_tick(widest, true);
    }
    // Pane lines so far, counted as they come: the header's two, then a piece each.
    std::size_t lines = 0, counted = 0;
    const bool all_shown = ui.pump_until([&] {
      lines += static_cast<std::size_t>(std::count(ui.output.begin() + static_cast<std::ptrdiff_t>(counted),
                                                   ui.output.end(), '\n'));
      counted = ui.output.size();
      return lines >= 2 + pieces;
    });
    ASSERT_TRUE(all_shown) << lines << " pane lines of " << 2 + pieces;
    EXPECT_LE(ui.largest_append, widest);
    EXPECT_LE(ui.longest_line, piece.size());
    EXPECT_EQ(ui.longest_extended, 0u);
    expect_within_queue_bounds();
    ui.on_pump = [] { cancel_cmd(); };
    ui.pump_events();
    EXPECT_FALSE(cmd_running());
    EXPECT_EQ(got, std::vector<int>{130});
    const auto shown_lines = shown_before(cancel_text(pid));
    ASSERT_TRUE(shown_lines);
    // Every whole piece written, in order, each a pane line; the half piece was never shown.
    std::istringstream in(*shown_lines);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line); ++count)
      ASSERT_TRUE(line == piece) << "line " << count + 1 << " has " << line.size() << " bytes";
    EXPECT_EQ(count, pieces);
    EXPECT_TRUE(shown_lines->ends_with("\n"));
    EXPECT_TRUE(testing::settles([] { return live_readers() == 0; }));
  }
}

// A line of several megabytes that ends, then a last line and the child's
// end: every tick shows a bounded part of it as pane lines of a piece each,
// and the finish follows within a tick or two of the last of it.
TEST_F(Flood, ALongLineThenItsEndIsAllShownThenTheFinish) {
  constexpr std::size_t PIECES = 64;
  body("tidewell", "head -c " + std::to_string(PIECES * LINE_PIECE_BYTES + 10) +
                       " /dev/zero | tr '\\0' a\necho\necho after\n");
  std::vector<int> got;
  run_cmd({tw()}, [&](int rc) { got.push_back(rc); });
  const int pid = *running_pid();
  const std::size_t most_ticks = PIECES * LINE_PIECE_BYTES / TICK_MAX_BYTES + 2;
  std::size_t ticks = 0;
  while (cmd_running() && ticks <= most_ticks) {
    // The reader has queued all it can: a full queue, or everything once the child is gone.
    ASSERT_TRUE(testing::settles([&] {
      const OutputBacklog b = queued_output();
      return b.bytes + LINE_PIECE_BYTES + 1 > QUEUE_MAX_BYTES || (b.end_queued && !testing::process_alive(pid));
    }));
    bounded_tick(LINE_PIECE_BYTES + 1, false);
    ++ticks;
  }
  ASSERT_FALSE(cmd_running());
  EXPECT_LE(ticks, most_ticks);
  EXPECT_EQ(got, std::vector<int>{0});
  EXPECT_LE(ui.longest_line, LINE_PIECE_BYTES);
  EXPECT_EQ(ui.longest_extended, 0u);
  std::string want;
  for (std::size_t i = 0; i < PIECES; ++i) want += std::string(LINE_PIECE_BYTES, 'a') + "\n";
  want += std::string(10, 'a') + "\nafter\n" + finish_text(0);
  EXPECT_TRUE(shown() == want) << shown().size() << " bytes instead of " << want.size();
  expect_within_queue_bounds();
}

// A child that writes exactly as many lines as the queue holds and ends
// before the window's first tick: the queue holds them all with the end
// marker on top, and shows them all before the finish.
TEST_F(Flood, TheEndMarkerComesOnTopOfAFullQueue) {
  numbered_lines("", std::to_string(QUEUE_MAX_LINES));
  std::vector<int> got;
  run_cmd({tw()}, [&](int rc) { got.push_back(rc); });
  ASSERT_TRUE(testing::settles([] { return queued_output().end_queued; }));
  const OutputBacklog b = queued_output();
  EXPECT_EQ(b.lines, QUEUE_MAX_LINES);
  EXPECT_EQ(b.peak_lines, QUEUE_MAX_LINES);
  expect_within_queue_bounds();
  const std::size_t most_ticks = QUEUE_MAX_LINES / TICK_MAX_LINES + 2;
  std::size_t ticks = 0;
  while (cmd_running() && ticks <= most_ticks) {
    ASSERT_TRUE(testing::settles([&] { return !testing::process_alive(*running_pid()); }));
    bounded_tick(10, queued_output().lines >= TICK_MAX_LINES);
    ++ticks;
  }
  ASSERT_FALSE(cmd_running());
  EXPECT_LE(ticks, most_ticks);
  EXPECT_EQ(got, std::vector<int>{0});
  const auto lines = shown_before(finish_text(0));
  ASSERT_TRUE(lines);
  EXPECT_EQ(count_numbered(*lines, ""), QUEUE_MAX_LINES);
}

// A process outside the session that floods the output after the child has
// gone is given up on after the grace, as a quiet one is: the command
// finishes with the child's status once what was queued has been shown.
TEST_F(Flood, AFloodFromOutsideTheSessionDoesNotKeepTheCommandRunning) {
  body("tidewell",
       "x=$(head -c 1000 /dev/zero | tr '\\0' x)\n"
       "setsid sh -c 'trap \"\" PIPE; echo $$ > \"$0/held\"; exec yes \"$1\"' \"$d\" \"$x\" &\n"
       "while [ ! -s \"$d/held\" ]; do sleep 0.01; done\n");
  statuses({"5"});
  std::vector<int> got;
  run_cmd({tw()}, [&](int rc) { got.push_back(rc); });
  const int pid = *running_pid();
  ASSERT_TRUE(testing::settles([&] { return !read("held").empty() && !testing::process_alive(pid); }));
  const int held = std::stoi(read("held"));
  KillAtEnd kill_held{held};
  ASSERT_TRUE(queue_full(1001));
  const std::size_t most_ticks = HELD_OUTPUT_GRACE_TICKS + QUEUE_MAX_BYTES / TICK_MAX_BYTES + 3;
  std::size_t ticks = 0;
  without_deadlock([&] {
    while (cmd_running() && ticks <= most_ticks) {
      bounded_tick(1001, false);
      ++ticks;
    }
  });
  ASSERT_FALSE(cmd_running());
  EXPECT_LE(ticks, most_ticks);
  EXPECT_EQ(got, std::vector<int>{5});
  const auto lines = shown_before("\n[A process that could not be ended may still hold the output open -- finished "
                                   "without waiting for it]\n" + finish_text(5));
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->find_first_not_of("x\n"), std::string::npos);
  EXPECT_TRUE(testing::settles([] { return live_readers() == 0; }));
  // What it writes now meets no reader: it ends by itself.
  EXPECT_TRUE(testing::settles([&] { return !testing::process_alive(held); }));
}

TEST_F(Runner, FinishStampsTheJobSelectedAtStart) {
  accounts["a"];
  accounts["b"];
  ui.selection = "a";
  run_cmd({tm()}, [&](int) {});
  ui.selection = "b";
  wait_for_cmd();
  EXPECT_TRUE(job_text(accounts["a"], "LastSync").starts_with("Finished sync at "));
  EXPECT_FALSE(accounts["b"].contains("LastSync"));
  ui.selection = NEW_JOB_SENTINEL;
  accounts["a"].erase("LastSync");
  run({tm()});
  EXPECT_FALSE(accounts["a"].contains("LastSync"));
}

TEST_F(Runner, FinishCallbackMayStartTheNextCommand) {
  bool next_finished = false;
  run_cmd({tw()}, [&](int) {
    say("between");
    run_cmd({tm()}, [&](int) { next_finished = true; });
    EXPECT_TRUE(cmd_running());
    EXPECT_TRUE(ui.output.starts_with("Running: " + tm() + "\n"));
  });
  wait_for_cmd();
  EXPECT_TRUE(next_finished);
  EXPECT_EQ(calls(), (Words{"tidewell", "tokenmint"}));
  EXPECT_EQ(ui.running_timers(), 0);
}

TEST(Say, AddsOneLineEnd) {
  testing::FakeUi ui;
  set_ui(&ui);
  say("a");
  say("b\n");
  say("");
  EXPECT_EQ(ui.output, "a\nb\n\n");
  set_ui(nullptr);
}

// ---- token refresh and retries ----

class Retry : public Runner {
 protected:
  SyncJob job(const std::string& oauth, const std::string& oauth2) {
    SyncJob j;
    j.set("user", "src@x");
    j.set("user2", "dst@y");
    if (!oauth.empty()) j.set("oauth", oauth);
    if (!oauth2.empty()) j.set("oauth2", oauth2);
    return j;
  }
  void run_job(const SyncJob& j, std::optional<long long> max = std::nullopt) {
    Command cmd = _build_sync_cmd(j);
    run_cmd(cmd, _reauth_and_retry(j, cmd, max));
    wait_for_cmd();
  }
};

TEST_F(Retry, RefreshThenRerunSameCommand) {
  statuses({"161", "0", "0"});
  SyncJob j = job("365", "");
  run_job(j);
  EXPECT_EQ(calls(), (Words{"tidewell", "tokenmint", "tidewell"}));
  EXPECT_EQ(argv_of(2), (Words{tm(), "--provider", "office365", "src@x", "--token_file", dir + "/tokens/365-oauth2-src@x.txt"}));
  Words first = argv_of(1), rerun = argv_of(3);
  first.pop_back();
  rerun.pop_back();
  EXPECT_EQ(first, rerun);
  EXPECT_NE(ui.transcript.find("Authentication Failed: Refreshing Tokens\n[Token expired on source account (exit "
                               "161) -- refreshing OAuth token, attempt 1/3...]\n"),
            std::string::npos);
  EXPECT_NE(ui.transcript.find("[Token refresh succeeded -- retrying sync...]\n"), std::string::npos);
}

TEST_F(Retry, DestinationSideGmail) {
  statuses({"162", "0", "0"});
  run_job(job("", "gmail"));
  EXPECT_EQ(argv_of(2), (Words{tm(), "--provider", "gmail", "dst@y", "--token_file", dir + "/tokens/gmail-oauth2-dst@y.txt"}));
  EXPECT_NE(ui.transcript.find("[Token expired on destination account (exit 162)"), std::string::npos);
}

TEST_F(Retry, DefaultLimitIsThree) {
  statuses({"161", "0", "161", "0", "161", "0", "161", "0", "0"});
  run_job(job("gmail", ""));
  EXPECT_EQ(calls(), (Words{"tidewell", "tokenmint", "tidewell", "tokenmint", "tidewell", "tokenmint", "tidewell"}));
  for (const char* a : {"attempt 1/3...]", "attempt 2/3...]", "attempt 3/3...]"})
    EXPECT_NE(ui.transcript.find(a), std::string::npos) << a;
  EXPECT_TRUE(ui.output.ends_with("Exit code: 161\nAuthentication Failed: Refreshing Tokens\n"
                                  "[Retry limit of 3 reached -- giving up]\n"))
      << ui.output;
}

TEST_F(Retry, ZeroMeansUnlimited) {
  statuses({"161", "0", "161", "0", "161", "0", "161", "0", "161", "0", "0"});
  SyncJob j = job("gmail", "");
  j.set("retries", 0);
  run_job(j);
  EXPECT_EQ(calls().size(), 11u);
  EXPECT_NE(ui.transcript.find("attempt 5/unlimited...]"), std::string::npos);
  EXPECT_TRUE(ui.output.ends_with("Exit code: 0\n"));
}

TEST_F(Retry, TestRunRefreshesOnceAndKeepsDry) {
  statuses({"161", "0", "161"});
  SyncJob j = job("gmail", "");
  Command cmd = _build_sync_cmd(j);
  cmd.push_back("--dry");
  run_cmd(cmd, _reauth_and_retry(j, cmd, 1));
  wait_for_cmd();
  EXPECT_EQ(calls().size(), 3u);
  Words rerun = argv_of(3);
  EXPECT_EQ(rerun[rerun.size() - 3], "--dry");
  EXPECT_TRUE(ui.output.ends_with("[Retry limit of 1 reached -- giving up]\n"));
}

TEST_F(Retry, NegativeLimitGivesUpAtOnce) {
  statuses({"161"});
  SyncJob j = job("gmail", "");
  j.set("retries", -1);
  run_job(j);
  EXPECT_EQ(calls(), Words{"tidewell"});
  EXPECT_TRUE(ui.output.ends_with("[Retry limit of -1 reached -- giving up]\n"));
}

TEST_F(Retry, PasswordSideIsNotRetried) {
  statuses({"161"});
  run_job(job("", "gmail"));
  EXPECT_EQ(calls(), Words{"tidewell"});
  EXPECT_TRUE(ui.output.ends_with("Exit code: 161\nAuthentication Failed: Refreshing Tokens\n"
                                  "[Exit 161 received but no OAuth provider configured for the source account -- "
                                  "not retrying]\n"));
}

TEST_F(Retry, RefreshFailureStopsTheChain) {
  statuses({"162", "4"});
  run_job(job("", "365"));
  EXPECT_EQ(calls(), (Words{"tidewell", "tokenmint"}));
  EXPECT_TRUE(ui.output.ends_with("Exit code: 4\n[Token refresh failed (exit 4) -- sync not retried]\n"));
}

TEST_F(Retry, OtherStatusesDoNothing) {
  for (const char* s : {"0", "2", "130", "163"}) {
    fs::remove(dir + "/calls");
    statuses({s});
    run_job(job("gmail", "gmail"));
    EXPECT_EQ(calls(), Words{"tidewell"}) << s;
    EXPECT_TRUE(ui.output.ends_with(std::string("Exit code: ") + s + "\n")) << s;
  }
}

TEST_F(Retry, WithTheRealTokenProgram) {
  fs::remove(tm());
  fs::copy_file(TOKENMINT_BUILT, tm());
  write_program("issuer", "#!/bin/sh\necho \"fresh-$1-$2\"\n");
  setenv("TOKENMINT_COMMAND", (dir + "/issuer").c_str(), 1);
  statuses({"161", "0"});  // the engine's two runs; tokenmint records no call
  run_job(job("gmail", ""));
  unsetenv("TOKENMINT_COMMAND");
  EXPECT_EQ(calls(), (Words{"tidewell", "tidewell"}));
  EXPECT_EQ(read("tokens/gmail-oauth2-src@x.txt"), "fresh-gmail-src@x\n");
}

// ---- Check Login ----

class LoginCheckRuns : public Runner {
 protected:
  void press(const std::string& marker) {
    const LoginCheck check = login_check_commands("amy", "pw", "h", marker);
    run_cmd(check.login, login_check_finish(check));
    wait_for_cmd();
  }
};

TEST_F(LoginCheckRuns, ChainByStatus) {
  struct Case {
    std::string marker;
    Words statuses;
    Words calls;
    std::string last_line;  // what the pane ends with
  };
  const Case cases[] = {
      // Refused, refreshed, checked once more; a second refusal is only shown.
      {"gmail", {"161", "0", "161"}, {"tidewell", "tokenmint", "tidewell"}, "Exit code: 161\n"},
      {"gmail", {"161", "5"}, {"tidewell", "tokenmint"},
       "Exit code: 5\n[Token refresh failed (exit 5) -- login not retried]\n"},
      // Only 161 starts a refresh: the pane's account is the engine's side 1.
      {"365", {"162"}, {"tidewell"}, "Exit code: 162\n"},
      {"365", {"101"}, {"tidewell"}, "Exit code: 101\n"},
      // Without a marker there is nothing to refresh.
      {"", {"161"}, {"tidewell"}, "Exit code: 161\n"},
  };
  for (const Case& c : cases) {
    fs::remove(dir + "/calls");
    statuses(c.statuses);
    press(c.marker);
    EXPECT_EQ(calls(), c.calls) << c.marker << " " << c.statuses[0];
    EXPECT_TRUE(ui.output.ends_with(c.last_line)) << ui.output;
  }
  // The rerun is the very login check of the press.
  fs::remove(dir + "/calls");
  statuses({"161", "0", "0"});
  press("365");
  EXPECT_EQ(argv_of(2), (Words{tm(), "--provider", "office365", "amy", "--token_file",
                               dir + "/tokens/365-oauth2-amy.txt"}));
  Words first = argv_of(1), rerun = argv_of(3);
  first.pop_back();  // each run has a pid file of its own
  rerun.pop_back();
  EXPECT_EQ(first, rerun);
  EXPECT_NE(ui.transcript.find("[Token expired -- refreshing OAuth token and retrying login...]\n"),
            std::string::npos);
  EXPECT_NE(ui.transcript.find("[Token refresh succeeded -- retrying login...]\n"), std::string::npos);
}

// ---- one job and every job ----

class Runs : public Retry {
 protected:
  void add(const std::string& key, const std::string& extra = "") {
    SyncJob& j = accounts[key];
    j.set("user", key);
    if (!extra.empty()) j.set("extra", extra);
  }
  Words users_run() {
    Words out;
    for (std::size_t n = 1; n <= calls().size(); ++n) out.push_back(argv_of(static_cast<int>(n))[2]);
    return out;
  }
};

TEST_F(Runs, SyncAllInCodePointOrderAndGoesOn) {
  add("bob");
  add("Zed");
  add("alice", "'never closed");
  add("Carl");
  add("carl", "--debug");
  statuses({"1", "0", "2"});
  sync_all();
  EXPECT_EQ(users_run(), (Words{"Carl", "Zed", "bob", "carl"}));
  EXPECT_NE(ui.transcript.find("[Job \"alice\" not started:"), std::string::npos) << ui.transcript;
  EXPECT_EQ(argv_of(4)[argv_of(4).size() - 3], "--debug");
}

TEST_F(Runs, SyncAllKeepsTheLinesOfJobsNotStartedInSight) {
  add("alice", "'never closed");
  add("ann");
  accounts["ann"].set("user", "../x");
  accounts["ann"].set("oauth", "gmail");
  add("bob");
  add("carl", "trailing\\");
  sync_all();
  EXPECT_EQ(users_run(), Words{"bob"});
  const std::string pane = ui.output;
  const std::size_t end_of_bob = pane.find("Exit code: 0\n");
  ASSERT_NE(end_of_bob, std::string::npos) << pane;
  for (const std::string line : {"[Job \"alice\" not started:", "[Token file refused for user \"../x\"",
                                 "[Job \"carl\" not started:"}) {
    const std::size_t at = pane.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << pane;
    EXPECT_GT(at, end_of_bob) << line;
    EXPECT_EQ(pane.find(line, at + 1), std::string::npos) << "shown twice: " << line;
  }
}

TEST_F(Runs, SyncAllWithoutJobs) {
  ui.output = "old text";
  sync_all();
  EXPECT_EQ(ui.output, "No accounts loaded.\n");
}

TEST_F(Runs, SyncAllDuringAPassIsRefused) {
  add("a");
  add("b");
  body("tidewell", "sleep 0.2\n");
  ui.on_pump = [] { sync_all(); };
  sync_all();
  EXPECT_EQ(users_run(), (Words{"a", "b"}));
  EXPECT_NE(ui.transcript.find("[A command is already running -- please wait or Cancel]"), std::string::npos);
}

TEST_F(Runs, SyncAllWhileACommandRunsSkipsTheFirstJob) {
  add("a");
  add("b");
  body("tidewell", "sleep 0.2\n");
  run_cmd({tm()}, nullptr);
  sync_all();
  EXPECT_EQ(calls(), (Words{"tokenmint", "tidewell"}));
  EXPECT_EQ(argv_of(2)[2], "b");
}

TEST_F(Runs, CancelDuringSyncAllEndsOnlyThatJob) {
  add("a");
  add("b");
  body("tidewell", "if [ \"$2\" = a ]; then echo waiting; sleep 300; fi\n");
  ui.on_pump = [this] {
    ui.pump_until([this] { return ui.output.find("waiting\n") != std::string::npos; });
    cancel_cmd();
  };
  sync_all();
  EXPECT_EQ(users_run(), (Words{"a", "b"}));
  EXPECT_NE(ui.transcript.find("Exit code: 130"), std::string::npos);
}

TEST_F(Runs, DosyncRunsTheFormWhenItsJobIsSelected) {
  add("a");
  accounts["a"].set("LastSync", "Finished sync at 2026-01-01 00:00:00");
  Current.clear();
  Current.set("user", "a");
  Current.set("host", "form-host");
  ui.selection = "a";
  dosync("a");
  EXPECT_EQ(argv_of(1)[4], "form-host");
  EXPECT_EQ(job_text(accounts["a"], "host"), "form-host");
  EXPECT_TRUE(job_text(accounts["a"], "LastSync").starts_with("Finished sync at "));
  EXPECT_NE(job_text(accounts["a"], "LastSync"), "Finished sync at 2026-01-01 00:00:00");
}

TEST_F(Runs, DosyncOfUnknownKeyRunsAnEmptyJob) {
  dosync("gone");
  EXPECT_EQ(argv_of(1)[2], "");
}

TEST_F(Runs, UnsafeTokenUserIsRefusedWithALine) {
  add("a");
  accounts["a"].set("user", "../../x");
  accounts["a"].set("oauth", "gmail");
  add("b");
  sync_all();
  EXPECT_EQ(calls(), Words{"tidewell"});
  EXPECT_NE(ui.transcript.find("[Token file refused for user \"../../x\""), std::string::npos);
}

}  // namespace
}  // namespace corvane
