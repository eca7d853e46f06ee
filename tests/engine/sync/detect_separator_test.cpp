// test-label: imap
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/logging.hpp"
#include "engine/cli/options.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/sync/tidewell.hpp"
#include "support/dovecot.hpp"
#include "support/fake_imap_server.hpp"
#include "support/log_capture.hpp"
#include "support/dovecot_session.hpp"

namespace tidewell {
namespace {

using namespace std::chrono_literals;
using testing::FakeImapServer;
using testing::Script;

using testing::LogCapture;

// Every scripted server here starts authenticated through a PREAUTH greeting, so no LOGIN exchange
// precedes the LIST commands.
Script authenticated() { return std::move(Script().greet("* PREAUTH fake server ready")); }

// The rows trace the order of attempts: LIST with pattern %, then INBOX, then *, and if none gives
// a usable delimiter, a second * listing whose names feed the guess. The first usable delimiter in
// an answer wins, so "." for INBOX beats "/" for Other. Blank, quote and NIL delimiters are
// skipped, an unquoted one is accepted and noted in the log, and an answer carrying a literal ends
// that pattern.
TEST(DetectSeparator, ReadsListAnswersThenFallsBackToNames) {
  struct Case {
    const char* what;
    Script script;
    std::string sep;
    std::string logged;
  };
  Case cases[] = {
      {"first acceptable line of the % answer wins",
       authenticated().on("{tag} LIST \"\" %", {"* LIST (\\HasNoChildren) \".\" INBOX",
                                                "* LIST (\\HasNoChildren) \"/\" Other", "{tag} OK done"}),
       ".", "Host1: detected separator [.] from LIST (%)"},
      {"refused pattern: the next one",
       authenticated()
           .on("{tag} LIST \"\" %", {"{tag} NO not now"})
           .on("{tag} LIST \"\" INBOX", {"* LIST () \"/\" INBOX", "{tag} OK done"}),
       "/", "Host1: detected separator [/] from LIST (INBOX)"},
      {"unquoted delimiter", authenticated().on("{tag} LIST \"\" %", {"* LIST () / INBOX", "{tag} OK done"}), "/",
       "Host1: detected separator [/] (unquoted) from LIST (%)"},
      {"blank, quote and NIL delimiters are passed over",
       authenticated().on("{tag} LIST \"\" %", {"* LIST () \" \" INBOX", "* LIST () \"\"\" Foo",
                                                "* LIST (\\Noselect) nil \"\"", "* LIST () \"|\" Sent",
                                                "{tag} OK done"}),
       "|", "Host1: detected separator [|] from LIST (%)"},
      {"an answer holding a literal ends that pattern",
       authenticated()
           .on("{tag} LIST \"\" %", {"* LIST () \"/\" {3}"})
           .send("abc\r\n")
           .reply("{tag} OK done")
           .on("{tag} LIST \"\" INBOX", {"* LIST () \".\" INBOX", "{tag} OK done"}),
       ".", "Host1: detected separator [.] from LIST (INBOX)"},
      {"only NIL delimiters: guess from the names",
       authenticated()
           .on("{tag} LIST \"\" %", {"* LIST () NIL INBOX", "{tag} OK done"})
           .on("{tag} LIST \"\" INBOX", {"* LIST () NIL INBOX", "{tag} OK done"})
           .on("{tag} LIST \"\" *", {"* LIST () NIL INBOX", "* LIST () NIL Archive", "{tag} OK done"})
           .on("{tag} LIST \"\" *",
               {"* LIST () NIL INBOX", "* LIST () NIL \"Work/2024\"", "* LIST () NIL a/b/c", "{tag} OK done"}),
       "/", "Host1: guessed separator [/] from folder names"},
      {"BAD for every pattern: guess",
       authenticated()
           .on("{tag} LIST \"\" %", {"{tag} BAD no"})
           .on("{tag} LIST \"\" INBOX", {"{tag} BAD no"})
           .on("{tag} LIST \"\" *", {"{tag} BAD no"})
           .on("{tag} LIST \"\" *", {"* LIST () NIL \"x/y\"", "{tag} OK done"}),
       "/", "Host1: guessed separator [/] from folder names"},
      {"lost connection: the guess from nothing",
       authenticated().expect("{tag} LIST \"\" %").drop(), ".",
       "Host1: guessed separator [.] from folder names"},
  };
  // Each row gets its own fake server and connection; the log capture starts after connecting, so
  // it holds only the detection's lines.
  for (Case& c : cases) {
    FakeImapServer server(c.script);
    ImapConnection conn({.host = "127.0.0.1", .port = server.port(), .user = "u", .password = "p"});
    conn.side = "Host1";
    conn.imap = ImapClient::connect("127.0.0.1", server.port(), Timeout(5s));
    Tidewell run{SyncOptions{}};
    LogCapture log;
    // This form returns a string even when the connection is lost: with no names read, the guess
    // is ".".
    EXPECT_EQ(run._detect_separator(conn), c.sep) << c.what;
    EXPECT_TRUE(log.has(c.logged)) << c.what << "\n" << ::testing::PrintToString(log.lines);
    // wait() and an empty failures() must hold even in the row that drops the connection.
    EXPECT_TRUE(server.wait()) << c.what;
    EXPECT_EQ(server.failures(), std::vector<std::string>{}) << c.what;
  }
}

// The folder phase's form: a lost connection or a listing that failed gives
// no separator at all, never a guess from nothing.
TEST(DetectSeparator, CheckedFormGuessesOnlyFromAListingThatSucceeded) {
  // Same kinds of answers as above, but the checked form gives no value when the connection was
  // lost or the final listing failed, and guesses only from names a listing actually returned.
  struct Case {
    const char* what;
    Script script;
    std::optional<std::string> sep;
  };
  // The last two rows differ only in the final * listing: refused, it gives no value; answered
  // with "x/y", it gives "/".
  Case cases[] = {
      {"stated separator", authenticated().on("{tag} LIST \"\" %", {"* LIST () \"/\" INBOX", "{tag} OK done"}), "/"},
      {"connection lost during the first pattern", authenticated().expect("{tag} LIST \"\" %").drop(), std::nullopt},
      {"connection lost in the middle of an answer",
       authenticated().expect("{tag} LIST \"\" %").send("* LIST () \"/\" IN").drop(), std::nullopt},
      {"every pattern refused and the listing refused too",
       authenticated()
           .on("{tag} LIST \"\" %", {"{tag} BAD no"})
           .on("{tag} LIST \"\" INBOX", {"{tag} BAD no"})
           .on("{tag} LIST \"\" *", {"{tag} BAD no"})
           .on("{tag} LIST \"\" *", {"{tag} NO not now"}),
       std::nullopt},
      {"every pattern refused, the listing read: a guess from real names",
       authenticated()
           .on("{tag} LIST \"\" %", {"{tag} BAD no"})
           .on("{tag} LIST \"\" INBOX", {"{tag} BAD no"})
           .on("{tag} LIST \"\" *", {"{tag} BAD no"})
           .on("{tag} LIST \"\" *", {"* LIST () NIL \"x/y\"", "{tag} OK done"}),
       "/"},
  };
  for (Case& c : cases) {
    FakeImapServer server(c.script);
    ImapConnection conn({.host = "127.0.0.1", .port = server.port(), .user = "u", .password = "p"});
    conn.side = "Host1";
    conn.imap = ImapClient::connect("127.0.0.1", server.port(), Timeout(5s));
    Tidewell run{SyncOptions{}};
    LogCapture log;
    EXPECT_EQ(run._detect_separator_checked(conn), c.sep) << c.what;
    EXPECT_TRUE(server.wait()) << c.what;
    EXPECT_EQ(server.failures(), std::vector<std::string>{}) << c.what;
  }
}

// Runs against two local servers, one per separator layout, and requires both to be available. A
// leased user gets a folder Work<sep>2024 under the server's prefix, and the separator must then
// come from the % listing, as the log shows.
TEST(DetectSeparator, LocalServersOfBothLayouts) {
  for (auto server : {testing::slash_server(), testing::dot_server()}) {
    ASSERT_TRUE(server.has_value());
    testing::UserLease lease = testing::lease_spare_user(*server);
    testing::create_folder(*server, lease.user(), server->prefix + "Work" + server->separator + "2024");
    auto conn = testing::logged_in_conn(*server, lease, "Host2");
    Tidewell run{SyncOptions{}};
    LogCapture log;
    EXPECT_EQ(run._detect_separator(*conn), server->separator) << server->layout;
    EXPECT_TRUE(log.has("Host2: detected separator [" + server->separator + "] from LIST (%)")) << server->layout;
    // Logging out ends the session before the lease is released at the end of the iteration.
    conn->imap->logout();
  }
}

}  // namespace
}  // namespace tidewell
