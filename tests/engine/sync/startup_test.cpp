// Server presets, the masked command line, and the header list the run
// takes after the presets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "engine/run/logging.hpp"
#include "engine/cli/option_parser.hpp"
#include "engine/sync/tidewell.hpp"
#include "support/process.hpp"
#include "support/parsed_options.hpp"

namespace tidewell {
namespace {

using testing::parse_opts;
using testing::joined;

using Names = std::vector<std::string>;

// A local port with nothing listening on it.
int closed_port() {
  // Binding to port 0 on loopback lets the system pick a free port. The port is read back with
  // getsockname and the socket closed, so nothing listens there afterwards.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Folders the Gmail preset puts in folderlast, in this order.
const Names kGmailLast = {"[Gmail]/Sent Mail", "[Gmail]/Important", "[Gmail]/Starred", "[Gmail]/Drafts",
                          "[Gmail]/Trash",     "[Gmail]/Spam",      "[Gmail]/Chats",   "[Gmail]/All Mail"};
// Raw strings keep the backslashes of the rule and exclude pattern that the Gmail presets add.
const std::string kGmailRule = R"(s,\[Gmail\]\.,,)";
const std::string kGmailExclude = R"(\[Gmail\]$)";

// A preset fills only values the user left unset, so an explicit host1, nossl1, maxsize or nonzero
// maxbytespersecond wins (0 counts as unset). exclude and regextrans2 get the preset entry
// appended after the user's, while a user useheader replaces the preset's.
TEST(Presets, Table) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const SyncOptions&)> check;
    Names debug_lines;
  };
  const Case cases[] = {
      {{"--gmail1"},
       [](const SyncOptions& a) {
         EXPECT_EQ(a.host1, "imap.gmail.com");
         EXPECT_EQ(a.ssl1, true);
         EXPECT_EQ(a.host2, std::nullopt);
         EXPECT_EQ(a.ssl2, std::nullopt);
         EXPECT_EQ(a.maxbytespersecond, 300000);
         EXPECT_EQ(a.maxbytesafter, 3000000000LL);
         EXPECT_EQ(a.automap, true);
         EXPECT_EQ(a.idatefromheader, true);
         EXPECT_EQ(a.useheader, (Names{"X-Gmail-Received", "Message-Id"}));
         EXPECT_EQ(a.regextrans2, Names{kGmailRule});
         EXPECT_EQ(a.exclude, Names{kGmailExclude});
         EXPECT_EQ(a.folderlast, kGmailLast);
         EXPECT_EQ(a.maxsize, std::nullopt);
       },
       {}},
      {{"--gmail1", "--host1", "mine.example"},
       [](const SyncOptions& a) {
         EXPECT_EQ(a.host1, "mine.example");
         EXPECT_EQ(a.ssl1, true);
         EXPECT_EQ(a.folderlast, kGmailLast);
       },
       {}},
      {{"--gmail1", "--nossl1"}, [](const SyncOptions& a) { EXPECT_EQ(a.ssl1, false); }, {}},
      {{"--gmail1", "--maxbytespersecond", "0"},
       [](const SyncOptions& a) { EXPECT_EQ(a.maxbytespersecond, 300000); },
       {}},
      {{"--gmail1", "--maxbytespersecond", "5", "--maxbytesafter", "7"},
       [](const SyncOptions& a) {
         EXPECT_EQ(a.maxbytespersecond, 5);
         EXPECT_EQ(a.maxbytesafter, 7);
       },
       {}},
      {{"--gmail1", "--exclude", "E", "--useheader", "Foo"},
       [](const SyncOptions& a) {
         EXPECT_EQ(a.exclude, (Names{"E", kGmailExclude}));
         EXPECT_EQ(a.useheader, Names{"Foo"});
       },
       {}},
      {{"--gmail1", "--gmail2", "--regextrans2", "s/a/b/"},
       [](const SyncOptions& a) {
         EXPECT_EQ(a.host1, "imap.gmail.com");
         EXPECT_EQ(a.host2, "imap.gmail.com");
         EXPECT_EQ(a.ssl2, true);
         EXPECT_EQ(a.folderlast, kGmailLast);
         EXPECT_EQ(a.regextrans2, (Names{"s/a/b/", kGmailRule}));
       },
       {}},
      {{"--gmail2"},
       [](const SyncOptions& a) {
         EXPECT_EQ(a.host1, std::nullopt);
         EXPECT_EQ(a.ssl1, std::nullopt);
         EXPECT_EQ(a.host2, "imap.gmail.com");
       },
       {}},
      {{"--office2"},
       [](const SyncOptions& a) {
         EXPECT_EQ(a.host2, "outlook.office365.com");
         EXPECT_EQ(a.ssl2, true);
         EXPECT_EQ(a.maxsize, 45000000);
         EXPECT_EQ(a.maxmessagespersecond, 4);
         EXPECT_EQ(a.disarmreadreceipts, true);
         EXPECT_EQ(a.exclude, std::nullopt);
         EXPECT_EQ(a.host1, std::nullopt);
       },
       {}},
      {{"--office2", "--maxsize", "1000", "--nodisarmreadreceipts"},
       [](const SyncOptions& a) {
         EXPECT_EQ(a.maxsize, 1000);
         EXPECT_EQ(a.disarmreadreceipts, false);
       },
       {}},
      {{"--office1"},
       [](const SyncOptions& a) {
         EXPECT_EQ(a.host1, "outlook.office365.com");
         EXPECT_EQ(a.ssl1, true);
         EXPECT_EQ(a.exclude, Names{"^Files$"});
         EXPECT_EQ(a.maxsize, std::nullopt);
       },
       {}},
      {{"--gmail1", "--office1"},
       [](const SyncOptions& a) {
         EXPECT_EQ(a.host1, "imap.gmail.com");
         EXPECT_EQ(a.exclude, (Names{kGmailExclude, "^Files$"}));
       },
       {}},
      {{"--oauthaccesstoken2", "token.txt"},
       [](const SyncOptions& a) {
         EXPECT_EQ(a.ssl2, true);
         EXPECT_EQ(a.ssl1, std::nullopt);
       },
       {"Host2: OAuth detected, defaulting to SSL (port 993)"}},
      {{"--authmech1", "xoauth2", "--oauthrefreshcmd2", "cmd"},
       [](const SyncOptions& a) {
         EXPECT_EQ(a.ssl1, true);
         EXPECT_EQ(a.ssl2, true);
       },
       {"Host1: OAuth detected, defaulting to SSL (port 993)", "Host2: OAuth detected, defaulting to SSL (port 993)"}},
      {{"--authmech1", "LOGIN"}, [](const SyncOptions& a) { EXPECT_EQ(a.ssl1, std::nullopt); }, {}},
      {{"--oauthdirect1", "tok", "--nossl1"}, [](const SyncOptions& a) { EXPECT_EQ(a.ssl1, false); }, {}},
      {{"--gmail1", "--oauthdirect1", "tok"}, [](const SyncOptions& a) { EXPECT_EQ(a.ssl1, true); }, {}},
  };
  // Debug output goes to a fresh logger for each row, so debug_lines must match exactly. Only
  // OAuth rows log, one line per side with OAuth options and no SSL choice already made.
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Names debug;
    logger().reset();
    logger().set_level(LogLevel::Debug);
    logger().add_output([&](std::string_view l) { debug.emplace_back(l); });
    Tidewell tw(parse_opts(c.args));
    tw._apply_easy_presets();
    c.check(tw.args);
    EXPECT_EQ(debug, c.debug_lines);
    logger().reset();
  }
}

// _safe_argv returns a copy with each password and OAuth token value replaced by MASKED, whether
// it is the next word or follows "=", even when empty or repeated. --showpasswords does not stop
// masking, and users, passfiles and refresh commands stay visible.
TEST(SafeArgv, MasksEverySecretValue) {
  struct Case {
    Names argv;
    Names expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{"tidewell", "--password1", "P", "--password2", "Q"}, {"tidewell", "--password1", "MASKED", "--password2", "MASKED"}},
      {{"tidewell", "--password1=P", "--password2=a=b"}, {"tidewell", "--password1=MASKED", "--password2=MASKED"}},
      {{"tidewell", "--password1", "P", "--password1", "R"}, {"tidewell", "--password1", "MASKED", "--password1", "MASKED"}},
      {{"tidewell", "--password1="}, {"tidewell", "--password1=MASKED"}},
      {{"tidewell", "--oauthaccesstoken1", "T", "--oauthdirect2=D", "--oauthdirect1", "X", "--oauthaccesstoken2=Y"},
       {"tidewell", "--oauthaccesstoken1", "MASKED", "--oauthdirect2=MASKED", "--oauthdirect1", "MASKED",
        "--oauthaccesstoken2=MASKED"}},
      {{"tidewell", "--showpasswords", "--password2", "Q", "--host2", "h"},
       {"tidewell", "--showpasswords", "--password2", "MASKED", "--host2", "h"}},
      {{"tidewell", "--user1", "u", "--passfile1", "f", "--oauthrefreshcmd1", "cmd", "--host1", "h", "--user2=P"},
       {"tidewell", "--user1", "u", "--passfile1", "f", "--oauthrefreshcmd1", "cmd", "--host1", "h", "--user2=P"}},
  };
  for (const auto& c : cases) {
    Tidewell tw(SyncOptions{}, c.argv);
    EXPECT_EQ(tw._safe_argv(), c.expected) << joined(c.argv);
    EXPECT_EQ(tw.argv, c.argv) << "the original stays unchanged";
  }
}

// Each run uses --justconnect against a port with nothing listening and ends by RunExit with 101.
// By then use_header holds upper-cased names: the default pair, the Gmail preset's, or the user's
// in place of the preset's.
TEST(Run, FingerprintHeadersAreTakenAfterThePresets) {
  struct Case {
    Names args;
    Names use_header;
  };
  const Case cases[] = {
      {{}, {"MESSAGE-ID", "RECEIVED"}},
      {{"--gmail1"}, {"X-GMAIL-RECEIVED", "MESSAGE-ID"}},
      {{"--gmail1", "--useheader", "Foo", "--useheader", "x-b"}, {"FOO", "X-B"}},
  };
  std::string dir = testing::make_temp_dir();
  const int port = closed_port();
  for (const auto& c : cases) {
    Names args = {"tidewell", "--justconnect", "--nolog", "--pidfile", dir + "/pid", "--host1", "127.0.0.1",
                  "--port1", std::to_string(port), "--password1", "p"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Options are parsed from the words after the program name, while the whole vector, program
    // name included, is passed as argv.
    Tidewell tw(parse_opts(Names(args.begin() + 1, args.end())), args);
    int status = -1;
    try {
      tw.run();
    } catch (const RunExit& e) {
      status = e.status;
    }
    logger().reset();
    EXPECT_EQ(status, 101) << joined(c.args);
    EXPECT_EQ(tw.use_header, c.use_header) << joined(c.args);
  }
}

}  // namespace
}  // namespace tidewell
