// test-label: imap
// Folder measures, the paired folder-size table and the report message
// against the local Dovecot (and a scripted server for a refused APPEND).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/run/constants.hpp"
#include "engine/run/logging.hpp"
#include "engine/cli/option_parser.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/sync/tidewell.hpp"
#include "support/dovecot.hpp"
#include "support/fake_imap_server.hpp"
#include "support/parsed_options.hpp"

namespace tidewell {
namespace {

using testing::parse_opts;

using Lines = std::vector<std::string>;

// A message of exactly n bytes (CRLF line ends, as the server counts them).
std::string message_of_size(std::size_t n) {
  // The header is 18 bytes (CRLF counted as two each), so n must be at least 18;
  // message_of_size(100) is that header followed by 82 'a's.
  std::string head = "Subject: sized\r\n\r\n";
  return head + std::string(n - head.size(), 'a');
}

// Matches whole lines only; the tests use rfind(prefix, 0) == 0 where a line's start is enough.
bool has_line(const Lines& lines, const std::string& line) {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

// Each test gets two spare users on the same local server, the first as host 1 and the second as
// host 2, and every line the logger writes at Info level or above lands in `lines`.
class ReportImap : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::slash_server();
    // With no server the fixture stops here and the test fails, before `s` is dereferenced.
    ASSERT_TRUE(s);
    server = *s;
    lease1.emplace(testing::lease_spare_user(server));
    lease2.emplace(testing::lease_spare_user(server));
    // The logger is shared by the whole process; the output added below captures `this`, so
    // TearDown resets it again before the fixture goes away.
    logger().reset();
    logger().set_level(LogLevel::Info);
    logger().add_output([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override { logger().reset(); }

  // Both sides point at the same host and port; only host 2's password varies, so a test can make
  // host 2's login fail on purpose.
  std::unique_ptr<Tidewell> make_run(const std::string& password2) {
    const std::string port = std::to_string(server.port);
    auto tw = std::make_unique<Tidewell>(
        parse_opts({"--host1", server.host, "--port1", port, "--user1", lease1->user(), "--password1",
                    lease1->password(), "--host2", server.host, "--port2", port, "--user2", lease2->user(),
                    "--password2", password2}));
    // A prompt answers empty at once, so a rejected password never waits on a terminal.
    tw->ask_password = [](const std::string&) { return std::string(); };
    return tw;
  }

  // An ASSERT in a helper returns only from the helper, so a failed connect or login here marks
  // the test failed while the caller goes on.
  static void open(ImapConnection& conn) {
    ASSERT_TRUE(conn.connect());
    ASSERT_TRUE(conn.login());
  }

  testing::ImapServerInfo server;
  std::optional<testing::UserLease> lease1, lease2;
  Lines lines;
};

// Host 1 has INBOX (100 + 250), Only1 (60) and Work (400); host 2 has INBOX (100) and an empty
// Work, and no Only1.
TEST_F(ReportImap, FolderSizesPairedTable) {
  const std::string u1 = lease1->user(), u2 = lease2->user();
  testing::seed_message(server, u1, "INBOX", message_of_size(100));
  testing::seed_message(server, u1, "INBOX", message_of_size(250));
  testing::seed_message(server, u1, "Only1", message_of_size(60));
  testing::seed_message(server, u1, "Work", message_of_size(400));
  testing::seed_message(server, u2, "INBOX", message_of_size(100));
  testing::create_folder(server, u2, "Work");

  auto tw = make_run(lease2->password());
  tw->conn1 = tw->_make_conn(1);
  tw->conn2 = tw->_make_conn(2);
  open(*tw->conn1);
  open(*tw->conn2);

  // Bytes add up the message sizes (100 + 250 = 350), and biggest is the largest single one (250).
  FolderSize inbox = tw->folder_size(*tw->conn1, "INBOX");
  EXPECT_EQ(inbox.bytes, 350);
  EXPECT_EQ(inbox.messages, 2);
  EXPECT_EQ(inbox.biggest, 250);
  // A folder that cannot be selected measures as all zeros and leaves a log line naming the host.
  FolderSize missing = tw->folder_size(*tw->conn1, "Nope");
  EXPECT_EQ(missing.bytes + missing.messages + missing.biggest, 0);
  EXPECT_TRUE(has_line(lines, "folder_size: select failed for [Nope] on Host1"));

  // Clearing here keeps the select-failure line out, so the table's lines start at a known index.
  lines.clear();
  std::string text = tw->_print_folder_sizes({"INBOX", "Only1", "Work"}, "before");
  // Each folder pair is followed by host 2 minus host 1: INBOX gives 100 - 350 = -250, 1 - 2 = -1
  // and 100 - 250 = -150. Host 2's missing Only1 counts as zero in the differences, yet Only1 is
  // still counted among host 2's folders. Host 1's totals are 350 + 60 + 400 = 810 bytes, which is
  // 810 / 1024 = 0.791 KiB.
  const Lines expected = {
      "Host1 folder     1/3 [INBOX]                                  Size:         350 Messages:     2 Biggest:         250",
      "Host2 folder     1/3 [INBOX]                                  Size:         100 Messages:     1 Biggest:         100",
      "Host2-Host1                                                         -250              -1               -150",
      "Host1 folder     2/3 [Only1]                                  Size:          60 Messages:     1 Biggest:          60",
      "Host2 folder     2/3 [Only1]                                   does not exist yet",
      "Host2-Host1                                                          -60              -1                -60",
      "Host1 folder     3/3 [Work]                                   Size:         400 Messages:     1 Biggest:         400",
      "Host2 folder     3/3 [Work]                                   Size:           0 Messages:     0 Biggest:           0",
      "Host2-Host1                                                         -400              -1               -400",
      "Host1 Nb folders:                        3 folders",
      "Host2 Nb folders:                        3 folders",
      "Host1 Nb messages:                       4 messages",
      "Host2 Nb messages:                       1 messages",
      "Host1 Total size:                 810 bytes (0.791 KiB)",
      "Host2 Total size:                 100 bytes (0.098 KiB)",
      "Host1 Biggest message:            400 bytes (0.391 KiB)",
      "Host2 Biggest message:            100 bytes (0.098 KiB)",
  };
  // The "before" table opens with three lines of advice and ends with a timing line that varies,
  // so both are left out of the exact comparison.
  ASSERT_EQ(lines.size(), 3 + expected.size() + 1) << text;
  EXPECT_EQ(Lines(lines.begin() + 3, lines.end() - 1), expected);
  EXPECT_EQ(lines.back().rfind("Time spent on sizing: ", 0), 0u);
  std::string joined;
  // The returned text is the logged lines joined by "\n", with no final newline.
  for (const auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
  EXPECT_EQ(text, joined);
  // Measuring creates nothing on host 2.
  for (const auto& f : testing::list_folders(server, u2)) EXPECT_NE(f, "Only1");
}

// A host-2 connection whose opening again fails with an error that is not
// the network's (a token command, a bug).
struct ReopenThrows : ImapConnection {
  using ImapConnection::ImapConnection;
  // Runs in place of a real reconnection and throws an exception that is not a network failure,
  // without ever touching the network or counting a reconnection.
  ReconnectStatus reconnect() override { throw std::runtime_error("the token command failed"); }
};

// Host 2 (a scripted server) drops the connection while the closing sizes
// are measured. The table opens it again once and measures there; when that
// fails, in whatever way, host 2's sizes are said to be unread, never shown
// as missing or empty, and the run's errors and status are left alone: the
// failure is a warning, never worded as a counted error.
TEST_F(ReportImap, ClosingSizesOpenALostHost2AgainOnce) {
  // Host 1 is the real server holding one 100-byte message; host 2 is a scripted server set up per
  // case.
  testing::seed_message(server, lease1->user(), "INBOX", message_of_size(100));
  // The common start of the warning when the second connection itself fails; the "login cut" and
  // throwing cases are worded as a failed reconnect instead.
  const std::string again = "Host2: could not connect again for the closing folder sizes: ";
  struct Case {
    const char* what;
    std::function<void(testing::Script&)> second;  // host 2's second connection
    bool read;
    std::string warning;  // the beginning of the failure's warning
    bool tls = false;     // host 2 speaks TLS; its certificate is checked from the second connection on
    bool throws = false;  // the reopening throws what no network layer throws
  } cases[] = {
      {"opened again",
       [](testing::Script& s) {
         // The second connection finds INBOX with messages of 70 and 30 bytes, which gives Size
         // 100, Messages 2, Biggest 70 in the expected table.
         s.greet()
             .on("{tag} LOGIN {*}", {"{tag} OK logged in"})
             .on("{tag} SELECT \"INBOX\"", {"* 2 EXISTS", "{tag} OK [READ-WRITE] selected"})
             .on("{tag} UID FETCH 1:* (RFC822.SIZE)",
                 {"* 1 FETCH (UID 4 RFC822.SIZE 70)", "* 2 FETCH (UID 9 RFC822.SIZE 30)", "{tag} OK done"})
             .wait_close();
       },
       true, ""},
      {"login refused", [](testing::Script& s) { s.greet().on("{tag} LOGIN {*}", {"{tag} NO refused"}).wait_close(); },
       false, again + "Error login on [127.0.0.1] with user [u] auth [LOGIN]: "},
      {"login cut", [](testing::Script& s) { s.greet().expect("{tag} LOGIN {*}").drop(); }, false,
       "Host2: reconnect failed \u2014 connection lost during login: "},
      {"no greeting", [](testing::Script& s) { s.drop(); }, false,
       again + "can not open imap connection on host2 [127.0.0.1] port ["},
      {"certificate refused", [](testing::Script& s) { s.tls(); }, false, again + "TLS certificate of [127.0.0.1] not accepted: ",
       true},
      {"not a network error", [](testing::Script&) {}, false, "Host2: reconnect failed \u2014 the token command failed", false,
       true},
  };
  // Each case builds its own fake server and run, so nothing carries over from one case to the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::Script first, second;
    // In the certificate case both of host 2's connections speak TLS; the first is accepted
    // because of --nosslcheck2.
    if (c.tls) first.tls();
    // The first connection logs in, then the server drops it as soon as the closing sizes select
    // INBOX; this is the loss that forces the reopening.
    first.greet().on("{tag} LOGIN {*}", {"{tag} OK logged in"}).expect("{tag} SELECT \"INBOX\"").drop();
    c.second(second);
    std::vector<testing::Script> scripts{first};
    // The throwing reopening never connects, so the fake server is given only the first script.
    if (!c.throws) scripts.push_back(second);
    testing::FakeImapServer fake(scripts);
    std::vector<std::string> argv{"--host1", server.host, "--port1", std::to_string(server.port), "--user1",
                                  lease1->user(), "--password1", lease1->password(), "--host2", "127.0.0.1", "--port2",
                                  std::to_string(fake.port()), "--user2", "u", "--password2", "p"};
    if (c.tls) argv.insert(argv.end(), {"--ssl2", "--nosslcheck2"});
    auto tw = std::make_unique<Tidewell>(parse_opts(argv));
    tw->conn1 = tw->_make_conn(1);
    // The throwing connection is built from a plain side-2 connection's settings, so everything
    // except reconnect() behaves as usual.
    tw->conn2 = c.throws ? std::make_unique<ReopenThrows>(static_cast<const ConnectionSettings&>(*tw->_make_conn(2)))
                         : tw->_make_conn(2);
    open(*tw->conn1);
    open(*tw->conn2);
    // Certificate checking is switched on only after the first connection is open, so only the
    // reopening checks it and refuses it.
    tw->conn2->sslcheck = true;
    lines.clear();
    std::vector<Logger::Held> records;
    // Records are held rather than written so their levels can be inspected; the earlier holder is
    // put back, then the held records are replayed so they also reach `lines`.
    std::vector<Logger::Held>* before = Logger::hold_this_thread(&records);
    const std::string text = tw->_print_folder_sizes({"INBOX"}, "after");
    Logger::hold_this_thread(before);
    logger().replay(records);
    const std::string unread = "could not be read (connection lost)";
    // When host 2 cannot be read, every one of its rows says so, instead of "does not exist yet"
    // or zeros.
    const Lines expected = {
        "Host1 folder     1/1 [INBOX]                                  Size:         100 Messages:     1 Biggest:         100",
        c.read ? "Host2 folder     1/1 [INBOX]                                  Size:         100 Messages:     2 Biggest:          70"
               : "Host2 folder     1/1 [INBOX]                                   " + unread,
        "Host1 Nb folders:                        1 folders",
        "Host2 Nb folders:                        1 folders",
        "Host1 Nb messages:                       1 messages",
        c.read ? "Host2 Nb messages:                       2 messages" : "Host2 Nb messages: " + unread,
        "Host1 Total size:                 100 bytes (0.098 KiB)",
        c.read ? "Host2 Total size:                 100 bytes (0.098 KiB)" : "Host2 Total size: " + unread,
        "Host1 Biggest message:            100 bytes (0.098 KiB)",
        c.read ? "Host2 Biggest message:             70 bytes (0.068 KiB)" : "Host2 Biggest message: " + unread,
    };
    Lines table;  // the table's rows and totals, without the difference line
    // Keeps only rows starting "Host1 " or "Host2 " with a space, which drops the "Host2-Host1"
    // difference line and the advice lines.
    for (std::size_t at = 0, end = 0; at < text.size(); at = end + 1) {
      // std::min turns npos for the last line into the text's end.
      end = std::min(text.find('\n', at), text.size());
      const std::string line = text.substr(at, end - at);
      if (line.rfind("Host1 ", 0) == 0 || line.rfind("Host2 ", 0) == 0) table.push_back(line);
    }
    EXPECT_EQ(table, expected);
    // A real reconnection logs exactly one attempt; the throwing override logs none.
    EXPECT_EQ(has_line(lines, "Host2: reconnecting (attempt 1)"), !c.throws);
    EXPECT_FALSE(has_line(lines, "Host2: reconnecting (attempt 2)"));
    EXPECT_EQ(tw->counters.nb_errors, 0);
    // The throwing override does not count a reconnection, so the count stays 0 in that case.
    EXPECT_EQ(tw->conn2->reconnect_count, c.throws ? 0 : 1);
    Lines errors, warnings;
    for (const Logger::Held& r : records) {
      if (r.level == LogLevel::Error) errors.push_back(r.text);
      if (r.level == LogLevel::Warning && r.text.rfind(c.warning, 0) == 0) warnings.push_back(r.text);
    }
    EXPECT_EQ(errors, Lines{});
    // The "opened again" case has an empty prefix that every warning matches, so the count of
    // exactly one is checked only where host 2 was not read.
    if (!c.read) {
      EXPECT_EQ(warnings.size(), 1u) << ::testing::PrintToString(lines);
    }
    // "Host2 failure:" is the wording of a counted error, such as the one at the error limit.
    for (const std::string& line : lines) EXPECT_NE(line.rfind("Host2 failure:", 0), 0u) << line;
    // The run goes first so its connections to the fake end before wait() checks that each script
    // ran to its close.
    tw.reset();
    EXPECT_TRUE(fake.wait());
  }
}

// Host 2's connection is built but never opened, so the first APPEND always fails and the report
// reconnects and tries again. With the right password the retry lands; with a wrong one it fails
// too, and that failure is the last line logged.
TEST_F(ReportImap, ReportOnAConnectionNeverOpened) {
  struct Case {
    bool right_password;
    bool appended;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    // The first case appends a message, so host 2's account is emptied before each case.
    testing::reset_user(server, lease2->user());
    lines.clear();
    auto tw = make_run(c.right_password ? lease2->password() : "wrong");
    tw->conn2 = tw->_make_conn(2);
    // This text goes into the report body after the statistics.
    tw->_sizes_after_text = "Host1 Nb folders: 7";
    tw->_send_email_report(*tw->conn2, 2);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.size() > 1 && lines[0].rfind("Host2: email report append failed (", 0) == 0 &&
                lines[0].find(") \u2014 reconnecting and retrying") != std::string::npos)
        << lines[0];
    EXPECT_EQ(has_line(lines, "Host2: email report appended to INBOX"), c.appended);
    EXPECT_EQ(lines.back().rfind("Host2: could not append email report: ", 0) == 0, !c.appended) << lines.back();
    auto msgs = testing::list_messages(server, lease2->user(), "INBOX");
    ASSERT_EQ(msgs.size(), c.appended ? 1u : 0u);
    if (c.appended) {
      // In CRLF order: the last statistics line, a blank line, the sizes text, a blank line, then
      // "--".
      EXPECT_NE(msgs[0].body.find("\r\nDetected 0 errors\r\n\r\nHost1 Nb folders: 7\r\n\r\n--\r\n"), std::string::npos)
          << msgs[0].body;
      EXPECT_NE(msgs[0].body.find("\r\nTo: " + lease2->user() + "\r\n"), std::string::npos);
    }
  }
}

// A NO answer to APPEND must be reported as a failure carrying the server's text, never as an
// appended report.
TEST(ReportRefused, ANoAnswerIsNotAnAppendedReport) {
  testing::Script s;
  s.greet()
      .on("{tag} LOGIN {*}", {"{tag} OK logged in"})
      .on("{tag} SELECT {*}", {"* 0 EXISTS", "{tag} OK [READ-WRITE] selected"})
      .on("{tag} APPEND \"INBOX\" {*}", {"{tag} NO [OVERQUOTA] Quota exceeded"})
      .wait_close();
  testing::FakeImapServer fake(s);
  Lines lines;
  // There is no fixture here, so this test sets up the shared logger itself and resets it before
  // checking.
  logger().reset();
  logger().set_level(LogLevel::Info);
  logger().add_output([&](std::string_view l) { lines.emplace_back(l); });
  {
    // The run lives only in this block, so its connection ends before fake.wait() checks that the
    // script reached its close.
    Tidewell tw(parse_opts({"--host1", "127.0.0.1", "--port1", std::to_string(fake.port()), "--user1", "u",
                            "--password1", "p"}));
    tw.conn1 = tw._make_conn(1);
    ASSERT_TRUE(tw.conn1->connect());
    ASSERT_TRUE(tw.conn1->login());
    tw._send_email_report(*tw.conn1, 1);
  }
  logger().reset();
  EXPECT_TRUE(fake.wait());
  // The streamed message is only built when the expectation fails, that is, when failures() is not
  // empty, so front() always has an element.
  EXPECT_TRUE(fake.failures().empty()) << fake.failures().front();
  EXPECT_FALSE(has_line(lines, "Host1: email report appended to INBOX"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Host1: could not append email report: NO", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find("Quota exceeded"), std::string::npos);
}

}  // namespace
}  // namespace tidewell
