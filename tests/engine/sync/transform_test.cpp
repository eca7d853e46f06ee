// What becomes of a message on its way to host 2: skip patterns,
// substitution rules, filter commands and line wrapping.
#include "engine/sync/transform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/run/logging.hpp"
#include "engine/sync/tidewell.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"

namespace tidewell {
namespace {

using testing::eventually;
using testing::make_temp_dir;
using testing::read_file;

// A message whose non-ASCII bytes are single high bytes that are not valid UTF-8; the cases below
// use it to check that those bytes come out as they went in, while pattern matching sees each one
// as U+FFFD.
const std::string kLatin1 =
    "From: Ren\xe9 <rene@example.org>\r\n"
    "Subject: caf\xe9 cr\xe8me\r\n"
    "\r\n"
    "Voil\xe0 le caf\xe9 \xab noir \xbb.\r\n";

// A Tidewell with the given options whose log lines are kept.
struct Transformer {
  // tw is built in the initializer list, before the body resets the shared logger. The reset
  // leaves only the output added here, at Info level, so lines holds just the log of this
  // Transformer's transforms.
  explicit Transformer(SyncOptions opts) : tw(std::move(opts)) {
    logger().reset();
    logger().set_level(LogLevel::Info);
    logger().add_output([this](std::string_view line) { lines.emplace_back(line); });
  }
  // Resetting again drops the output lambda, which captures this, so no later log line reaches a
  // destroyed Transformer.
  ~Transformer() { logger().reset(); }
  // The fixed uid "4711" and folder "INBOX" reappear in the expected log lines as "msg
  // INBOX/4711". A nullopt result means the message is not copied.
  std::optional<std::string> operator()(const std::string& raw) { return tw._transform_message(raw, "4711", "INBOX"); }

  Tidewell tw;
  std::vector<std::string> lines;
};

// Only the four transform options are set; each one the caller leaves out stays nullopt, as in a
// default SyncOptions.
SyncOptions with(OptList skip, OptList regex = std::nullopt, OptList pipe = std::nullopt,
                 OptInt width = std::nullopt) {
  SyncOptions o;
  o.skipmess = std::move(skip);
  o.regexmess = std::move(regex);
  o.pipemess = std::move(pipe);
  o.maxlinelength = width;
  return o;
}

TEST(TransformMessage, WithoutOptionsReturnsTheVeryBytes) {
  // Empty rule and filter lists and a width of 0 must act like no options at all. The output
  // equals the input byte for byte, the second input's invalid UTF-8 included, and nothing is
  // logged.
  for (const std::string& raw : {kLatin1, std::string("Subject: x\r\n\r\n\xff\xfe\x80 body")}) {
    Transformer t(with(std::nullopt, std::vector<std::string>{}, std::vector<std::string>{}, 0));
    EXPECT_EQ(t(raw), raw);
    EXPECT_TRUE(t.lines.empty());
  }
}

TEST(TransformMessage, SkipPatterns) {
  const std::string utf8 = "Subject: caf\xc3\xa9\r\n\r\nbody line\r\n";
  // Patterns are searched in the decoded text with these rules. ^ anchors only at the start of the
  // text, and dot stops at line breaks. An invalid pattern is passed over, and runaway
  // backtracking on 5000 'a's counts as no match rather than a hang or error.
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    std::string message;
    bool skipped;
  } cases[] = {
      {"no pattern matches", {"^X-Spam: yes", "nothing"}, utf8, false},
      {"empty pattern matches anything", {""}, utf8, true},
      {"case-sensitive by default", {"subject: caf"}, utf8, false},
      {"inline flag", {"(?i)subject: CAF"}, utf8, true},
      {"^ is the start of the text only", {"^body"}, utf8, false},
      {"dot does not cross a line break", {"caf.*body"}, utf8, false},
      {"invalid pattern passed over, next one applies", {"(unclosed", "body"}, utf8, true},
      {"two matches: one skip", {"Subject", "body"}, utf8, true},
      {"non-ASCII letter found in UTF-8", {"caf\xc3\xa9"}, utf8, true},
      {"but not in Latin-1, where it is U+FFFD", {"caf\xc3\xa9"}, kLatin1, false},
      {"U+FFFD stands for the invalid byte", {"caf\xef\xbf\xbd cr"}, kLatin1, true},
      {"runaway backtracking is no match", {"(a+)+$"}, "Subject: " + std::string(5000, 'a') + "!", false},
  };
  // Each case gets a fresh Transformer, so the log and nb_msg_skipped start empty. A skipped
  // message gives exactly one log line and a count of 1, even when two patterns match.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transformer t(with(c.patterns));
    std::optional<std::string> out = t(c.message);
    if (c.skipped) {
      EXPECT_EQ(out, std::nullopt);
      EXPECT_EQ(t.lines, std::vector<std::string>{"msg INBOX/4711 skipped by --skipmess"});
      EXPECT_EQ(t.tw.counters.nb_msg_skipped, 1);
    } else {
      EXPECT_EQ(out, c.message);  // the bytes, not a decoded copy
      EXPECT_TRUE(t.lines.empty());
      EXPECT_EQ(t.tw.counters.nb_msg_skipped, 0);
    }
  }
}

TEST(TransformMessage, SubstitutionRulesKeepUntouchedBytes) {
  // Rules have the form s/old/new/flags, where m lets ^ match at every line start and $1 inserts a
  // group. Rules that are malformed or whose old pattern is invalid are dropped silently, and
  // bytes outside a match keep their original encoding.
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    std::string in, out;
  } cases[] = {
      {"matches nothing: same bytes", {"s/^X-None: .*//"}, kLatin1, kLatin1},
      {"malformed rule changes nothing", {"s/only-two/", "x/a/b/"}, kLatin1, kLatin1},
      {"invalid old pattern changes nothing", {"s/(/x/g"}, kLatin1, kLatin1},
      {"rewrite next to Latin-1 bytes",
       {"s/^From: Ren/From: Jean-Ren/m"},
       kLatin1,
       "From: Jean-Ren\xe9 <rene@example.org>\r\n"
       "Subject: caf\xe9 cr\xe8me\r\n\r\nVoil\xe0 le caf\xe9 \xab noir \xbb.\r\n"},
      {"rules chain, each on the result of the one before",
       {"s/noir/black/", "s/black/BLACK/", "s/caf(.) /C$1 /g"},
       kLatin1,
       "From: Ren\xe9 <rene@example.org>\r\n"
       "Subject: caf\xe9 cr\xe8me\r\n\r\nVoil\xe0 le caf\xe9 \xab BLACK \xbb.\r\n"},
      {"UTF-8 text replaced as text", {"s/é/e/g"}, "Subject: \xc3\xa9t\xc3\xa9\r\n", "Subject: ete\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transformer t(with(std::nullopt, c.rules));
    EXPECT_EQ(t(c.in), c.out);
    EXPECT_TRUE(t.lines.empty());
  }
}

// A message of about 10 MB in lines of 76 characters.
std::string big_message() {
  // Header lines, then 76-character lines, each 78 bytes with CR LF, added until the size reaches
  // at least 10 << 20 = 10485760 bytes.
  std::string m = "From: a@example.org\r\nSubject: big one\r\n\r\n";
  std::string line(76, 'x');
  while (m.size() < (10u << 20)) m += line + "\r\n";
  return m;
}

TEST(TransformMessage, FiltersChainAndCarryTenMegabytes) {
  const std::string big = big_message();
  // Both filters run in order, with cat's output fed to sed. The whole 10 MB must pass through the
  // chain with only the subject changed.
  Transformer t(with(std::nullopt, std::nullopt,
                     std::vector<std::string>{"cat", "sed -e 's/^Subject: big one/Subject: filtered/'"}));
  std::optional<std::string> out = t(big);
  ASSERT_TRUE(out);
  std::string want = big;
  // The first "big one" is the one in the Subject header. Its 7 characters become "filtered", so
  // the expected size grows by one byte.
  want.replace(want.find("big one"), 7, "filtered");
  EXPECT_EQ(out->size(), want.size());
  // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing two 10 MB strings.
  EXPECT_TRUE(*out == want);
  EXPECT_TRUE(t.lines.empty());
}

TEST(TransformMessage, FailingFiltersDropTheMessage) {
  std::string dir = make_temp_dir("pipemess");
  std::string marker = dir + "/second-ran";
  // The second filter creates the marker file before passing its input on. The marker must stay
  // absent, which shows the chain stops at the first failing command.
  struct Case {
    const char* name;
    std::string command;
    // why is the reason text that appears in the logged error. Exit 0 with no output still counts
    // as a failure. 127 is the shell's status for an unknown command, and 137 is 128 plus the
    // signal number 9.
    std::string why;
  } cases[] = {
      {"exit status 1 with output", "cat; exit 1", "exit status 1"},
      {"exit 0 without output", "cat >/dev/null", "no output"},
      {"unknown command", "no-such-command-anywhere-7f3a", "exit status 127"},
      {"killed by a signal", "kill -9 $$", "exit status 137"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transformer t(with(std::nullopt, std::nullopt, std::vector<std::string>{c.command, "touch " + marker + "; cat"}));
    EXPECT_EQ(t(kLatin1), std::nullopt);
    // Each dropped message is a counted error with its reason.
    const std::string error = "pipemess command failed: " + c.command + " (msg INBOX/4711 not copied: " + c.why + ")";
    EXPECT_EQ(t.lines, std::vector<std::string>{error});
    EXPECT_FALSE(read_file(marker)) << "the second command ran";
    // A failing filter counts as an error, recorded in nb_errors and errors_log, not as a skip,
    // unlike a matching skipmess pattern.
    EXPECT_EQ(t.tw.counters.nb_errors, 1);
    EXPECT_EQ(t.tw.errors_log, std::vector<std::string>{error});
    EXPECT_EQ(t.tw.counters.nb_msg_skipped, 0);
  }
}

TEST(TransformMessage, AllStepsInOrder) {
  // Skip test passes, the rule renames, the filter upper-cases the subject
  // line only, and the wrap cuts the long body line; Latin-1 bytes survive.
  const std::string raw = "Subject: caf\xe9\r\n\r\nun deux trois quatre caf\xe9\r\n";
  Transformer t(with(std::vector<std::string>{"^X-Skip"}, std::vector<std::string>{"s/deux/two/"},
                     std::vector<std::string>{"sed -e '1s/caf/CAF/'"}, 13));
  // With width 13, "un two trois" has 12 characters and adding " quatre" would pass 13, so a bare
  // "\n" goes there. The subject line has exactly 13 characters and stays whole.
  EXPECT_EQ(t(raw), "Subject: CAF\xe9\r\n\r\nun two trois\nquatre caf\xe9\r\n");
}

TEST(TransformMessage, NegativeLineLengthChangesNothing) {
  const std::string raw = "Subject: " + std::string(200, 'a') + "\r\n";
  // A negative width is not an error; the message passes unchanged, since wrap_long_lines gives
  // nullopt for it.
  Transformer t(with(std::nullopt, std::nullopt, std::nullopt, -5));
  EXPECT_EQ(t(raw), raw);
}

TEST(RunFilterCommand, InputOutputAndFailures) {
  struct Case {
    const char* name;
    std::string command;
    std::string input;
    FilterRun::Outcome outcome;
    int status;
    std::string output;
  } cases[] = {
      {"cat", "cat", "a\r\nb\xff\r\n", FilterRun::Outcome::exited, 0, "a\r\nb\xff\r\n"},
      {"empty input", "cat; echo end", "", FilterRun::Outcome::exited, 0, "end\n"},
      {"exit status kept", "echo out; exit 3", "x", FilterRun::Outcome::exited, 3, "out\n"},
      {"standard error discarded", "echo oops >&2; echo fine", "x", FilterRun::Outcome::exited, 0, "fine\n"},
      {"a command that ignores its input", "echo replaced", std::string(4u << 20, 'm'),
       FilterRun::Outcome::exited, 0, "replaced\n"},
      {"a command that closes its input early", "head -c 5", std::string(4u << 20, 'm'),
       FilterRun::Outcome::exited, 0, "mmmmm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limits are a timeout in seconds and an output cap in bytes, as the later tests show with
    // "timed out after 2 seconds" and "output larger than 1048576 bytes".
    FilterRun run = run_filter_command(c.command, c.input, FilterLimits{20, 64u << 20});
    EXPECT_EQ(run.outcome, c.outcome) << run.error;
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, c.output);
  }
}

TEST(RunFilterCommand, SeesNoSecretAndNoStrayDescriptor) {
  // Variables named TIDEWELL_PASSWORD* must be removed from the filter's environment while others,
  // like TW_FILTER_PROBE, stay. Descriptors 0 to 2 must be open and any other inherited one
  // closed.
  setenv("TIDEWELL_PASSWORD1", "hunter2", 1);
  setenv("TIDEWELL_PASSWORD2", "hunter3", 1);
  setenv("TW_FILTER_PROBE", "visible", 1);
  int stray = open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GT(stray, 2);
  // The probe prints its environment, then checks in /proc/self/fd for each descriptor, using the
  // shell's builtin test.
  std::string probe = "env; for fd in 0 1 2 " + std::to_string(stray) +
                      "; do if test -e /proc/self/fd/$fd; then echo fd$fd=open; else echo fd$fd=closed; fi; done";
  FilterRun run = run_filter_command(probe, "x");
  // Cleanup runs before the first ASSERT, because a failing ASSERT returns from the test and would
  // leave the descriptor and variables behind.
  close(stray);
  unsetenv("TIDEWELL_PASSWORD1");
  unsetenv("TIDEWELL_PASSWORD2");
  unsetenv("TW_FILTER_PROBE");
  ASSERT_EQ(run.outcome, FilterRun::Outcome::exited) << run.error;
  EXPECT_EQ(run.output.find("hunter"), std::string::npos);
  EXPECT_EQ(run.output.find("TIDEWELL_PASSWORD"), std::string::npos);
  EXPECT_NE(run.output.find("TW_FILTER_PROBE=visible"), std::string::npos);
  for (int fd : {0, 1, 2}) EXPECT_NE(run.output.find("fd" + std::to_string(fd) + "=open"), std::string::npos);
  EXPECT_NE(run.output.find("fd" + std::to_string(stray) + "=closed"), std::string::npos);
}

// Gone, or a zombie waiting for its new parent to reap it.
bool process_gone(pid_t pid) {
  // A missing stat file means the process no longer exists.
  std::optional<std::string> stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // The state letter follows the last ") ", because the command name in parentheses may itself
  // contain ") ". A zombie, 'Z', counts as gone.
  std::size_t p = stat->rfind(") ");
  return p != std::string::npos && p + 2 < stat->size() && (*stat)[p + 2] == 'Z';
}

TEST(RunFilterCommand, TimeOutKillsTheGroupAndWaitsForNoEscapee) {
  std::string dir = make_temp_dir("pipemess");
  // One background sleeper stays in the group; another leaves it with
  // setsid and keeps standard output open, which must not hold us up: the
  // run is over while the escapee still lives. The limit leaves a loaded
  // machine the time to start both.
  std::string cmd = "sleep 30 & echo $! > " + dir + "/member; setsid sh -c 'echo $$ > " + dir +
                    "/escapee; exec sleep 30' & cat >/dev/null; sleep 30";
  // The limit is 2 seconds. The command writes nothing to standard output, so the output stays
  // empty.
  FilterRun run = run_filter_command(cmd, "message", FilterLimits{2, 1u << 20});
  EXPECT_EQ(run.outcome, FilterRun::Outcome::timed_out);
  EXPECT_EQ(run.error, "timed out after 2 seconds");
  EXPECT_TRUE(run.output.empty());

  std::optional<std::string> escapee;
  // The escapee writes its pid file in the background, so the test polls until the file is there
  // and not empty.
  ASSERT_TRUE(eventually([&] { return (escapee = read_file(dir + "/escapee")) && !escapee->empty(); }));
  pid_t escaped = std::atoi(escapee->c_str());
  ASSERT_GT(escaped, 1);
  // The escapee must still be alive. The run returned without waiting for it, although it holds
  // standard output open, and the group kill did not reach it after setsid.
  EXPECT_FALSE(process_gone(escaped));
  // Nothing else would end the escapee, so the test kills it itself.
  kill(escaped, SIGKILL);

  std::optional<std::string> member = read_file(dir + "/member");
  ASSERT_TRUE(member);
  // The member sleeper stayed in the killed group, so it must disappear or become a zombie soon.
  EXPECT_TRUE(eventually([&] { return process_gone(std::atoi(member->c_str())); }));
}

TEST(RunFilterCommand, EndlessOutputIsCut) {
  // yes writes without end, so only the 1 MiB output cap can stop it, and the run must report
  // failed.
  FilterRun run = run_filter_command("yes", "", FilterLimits{20, 1u << 20});
  EXPECT_EQ(run.outcome, FilterRun::Outcome::failed);
  EXPECT_NE(run.error.find("output larger than 1048576 bytes"), std::string::npos);
}

TEST(WrapLongLines, GreedyWrapAtWidth) {
  // Greedy wrapping puts as many words on a piece as fit the width in characters and joins the
  // pieces with a bare "\n". The original line end stays on the last piece, and the blanks at each
  // break are dropped. For example, "aaaa bbbb" has 9 characters, and adding " cccc" would make
  // 14, over 10.
  struct Case {
    const char* name;
    std::string in;
    int64_t width;
    std::string out;
  } cases[] = {
      {"three words, CR LF", "aaaa bbbb cccc\r\n", 10, "aaaa bbbb\ncccc\r\n"},
      {"exactly N passes", "abcdefghij\r\nxy\r\n", 10, "abcdefghij\r\nxy\r\n"},
      {"N + 1 is wrapped", "abcdefghijk\r\n", 10, "abcdefghij\nk\r\n"},
      {"only blanks: empty line keeps its end", std::string(14, ' ') + "\r\n", 10, "\r\n"},
      {"last line without line end", "aaaa bbbb cccc", 10, "aaaa bbbb\ncccc"},
      {"header continuation pieces start without blank", "Subject: one two three four\r\n", 12,
       "Subject: one\ntwo three\nfour\r\n"},
      {"no boundary and short: unchanged", "short", 10, "short"},
      {"leading blanks kept on the first piece only", "   aaaa bbbb cccc\n", 10, "   aaaa\nbbbb cccc\n"},
      {"runs of blanks inside a piece kept", "a   b       c d e f\n", 10, "a   b\nc d e f\n"},
      {"tab expanded before wrapping", "a\tbcdefgh\n", 5, "a\nbcdef\ngh\n"},
      {"hyphenated words break after the hyphen", "well-known-thing\n", 12, "well-known-\nthing\n"},
      {"a long word is cut", "abcdefghijklmnop\n", 6, "abcdef\nghijkl\nmnop\n"},
      {"characters, not bytes", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9\n", 5,
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n\xc3\xa9\xc3\xa9\n"},
      {"Latin-1 bytes count one each and survive", "caf\xe9 caf\xe9 caf\xe9\r\n", 9, "caf\xe9 caf\xe9\ncaf\xe9\r\n"},
      {"CR, LF, CR LF and LINE SEPARATOR all end lines",
       "aaaa bbbb\rcccc dddd\ne\xe2\x80\xa8" "ffff gggg\r\n", 6,
       "aaaa\nbbbb\rcccc\ndddd\ne\xe2\x80\xa8" "ffff\ngggg\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap_long_lines(c.in, c.width), c.out);
  }
  // A width of zero or below gives nullopt, not the input, so the caller can tell that no wrapping
  // applies.
  EXPECT_EQ(wrap_long_lines("abc", -1), std::nullopt);
  EXPECT_EQ(wrap_long_lines("abc", 0), std::nullopt);
}

}  // namespace
}  // namespace tidewell
