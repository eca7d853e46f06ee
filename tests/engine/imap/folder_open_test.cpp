// test-label: imap
// The opening of a folder as one pipeline against the scripted server: the
// subscription's outcome, a refused SELECT, the search and the facts read
// only when asked for (a failed search logs its line then, not before); and
// the single SUBSCRIBE and DELETE with their failure texts.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/imap/imap_connection.hpp"
#include "support/fake_imap_server.hpp"
#include "support/fake_session.hpp"
#include "support/log_capture.hpp"

namespace tidewell {
namespace {

using testing::LogCapture;
using testing::Script;

// Builds a server script that greets and accepts the login, which takes tag A0001, so every
// command the tests below expect starts at A0002.
Script logged_in() {
  Script s;
  s.greet().on("{tag} LOGIN alice \"pw\"", {"{tag} OK logged in"});
  return s;
}

TEST(FolderOpen, PipelinedOpeningAndItsAnswers) {
  const std::vector<std::string> names{"MESSAGE-ID"};
  // Set against sizes further down, which fetches only UID RFC822.SIZE, this set also brings the
  // header fields named in names plus FLAGS and INTERNALDATE, as the facts case's FETCH line
  // shows.
  const FactItems want{&names, true, true};
  struct Case {
    const char* name;
    bool subscribe;
    bool facts;
    std::vector<std::string> commands;  // expected lines, in order
    std::vector<std::string> replies;
    bool selected;
    bool subscribed;
    // Set only when SUBSCRIBE was answered BAD; a plain NO leaves subscribed false with no error
    // text, as the two refused-subscription cases show.
    std::optional<std::string> subscribe_error;
    // nullopt when the search gave no usable answer; an empty vector when it succeeded with no
    // UIDs, as the bare "* SEARCH" of the subscribed case gives.
    std::optional<std::vector<std::string>> uids;
    // In the refused-select case this stays empty even though the search got BAD, because uids()
    // is never called when nothing was selected.
    std::vector<std::string> log;  // lines once the UIDs were asked for
  };
  const Case cases[] = {
      {"select and search",
       false,
       false,
       {"A0002 SELECT \"Box\"", "A0003 UID SEARCH ALL"},
       {"A0002 OK [READ-WRITE] selected", "* SEARCH 4 7", "A0003 OK searched"},
       true,
       false,
       std::nullopt,
       std::vector<std::string>{"4", "7"},
       {}},
      {"refused select",
       false,
       false,
       {"A0002 SELECT \"Box\"", "A0003 UID SEARCH ALL"},
       {"A0002 NO no such folder", "A0003 BAD no folder selected"},
       false,
       false,
       std::nullopt,
       std::nullopt,
       {}},
      {"search refused with BAD",
       false,
       false,
       {"A0002 SELECT \"Box\"", "A0003 UID SEARCH ALL"},
       {"A0002 OK selected", "A0003 BAD bogus criteria"},
       true,
       false,
       std::nullopt,
       std::nullopt,
       {"Host2 search error: UID command error: BAD bogus criteria"}},
      {"subscribed first",
       true,
       false,
       {"A0002 SUBSCRIBE \"Box\"", "A0003 SELECT \"Box\"", "A0004 UID SEARCH ALL"},
       {"A0002 OK subscribed", "A0003 OK selected", "* SEARCH", "A0004 OK searched"},
       true,
       true,
       std::nullopt,
       std::vector<std::string>{},
       {}},
      {"subscription refused plainly",
       true,
       false,
       {"A0002 SUBSCRIBE \"Box\"", "A0003 SELECT \"Box\"", "A0004 UID SEARCH ALL"},
       {"A0002 NO not now", "A0003 OK selected", "* SEARCH 1", "A0004 OK searched"},
       true,
       false,
       std::nullopt,
       std::vector<std::string>{"1"},
       {}},
      {"subscription failed",
       true,
       false,
       {"A0002 SUBSCRIBE \"Box\"", "A0003 SELECT \"Box\"", "A0004 UID SEARCH ALL"},
       {"A0002 BAD what", "A0003 OK selected", "* SEARCH 1", "A0004 OK searched"},
       true,
       false,
       std::string("SUBSCRIBE command error: BAD what"),
       std::vector<std::string>{"1"},
       {}},
      {"facts of every message",
       false,
       true,
       {"A0002 SELECT \"Box\"", "A0003 UID SEARCH ALL",
        "A0004 UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)] FLAGS INTERNALDATE)"},
       {"A0002 OK selected", "* SEARCH 3", "A0003 OK searched",
        "* 1 FETCH (UID 3 RFC822.SIZE 12 FLAGS (\\Seen) INTERNALDATE \"01-Jan-2020 00:00:00 +0000\" "
        "BODY[HEADER.FIELDS (MESSAGE-ID)] {9}",
        "Id: <a>\r\n)", "A0004 OK fetched"},
       true,
       false,
       std::nullopt,
       std::vector<std::string>{"3"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s = logged_in();
    // Every command is expected before any reply goes out, so open_send must put the whole
    // pipeline on the wire without waiting for an answer in between.
    for (const std::string& line : c.commands) s.expect(line);
    for (const std::string& line : c.replies) s.reply(line);
    testing::FakeSession session({std::move(s)}, "Host2", false);
    ImapConnection& conn = *session.conn;
    // Only lines at Warning and above are captured, so the search error is the one line a case can
    // expect here.
    LogCapture log(LogLevel::Warning);
    OpenSent sent = conn.open_send("Box", "ALL", c.facts ? &want : nullptr, c.subscribe);
    // A tag means the pipeline went out; without a connection it stays empty, as the next test
    // shows.
    ASSERT_TRUE(sent.tag);
    std::optional<OpenedFolder> opened = conn.open_collect(sent);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->selected, c.selected);
    EXPECT_EQ(opened->subscribed, c.subscribed);
    EXPECT_EQ(opened->subscribe_error, c.subscribe_error);
    // Nothing is read from the answers before the copy asks.
    EXPECT_EQ(log.lines, std::vector<std::string>{});
    if (c.selected) {
      // uids() is where the search answer is read, so a BAD search logs its line here and not at
      // open_collect. That is why the log is checked both before and after this block.
      EXPECT_EQ(opened->uids(), c.uids);
      EXPECT_EQ(static_cast<bool>(opened->facts), c.facts);
    }
    EXPECT_EQ(log.lines, c.log);
    if (c.facts) {
      // The literal {9} counts exactly the nine bytes of "Id: <a>\r\n". The ")" on the same reply
      // line closes the FETCH and is not part of the header.
      std::optional<FactsByUid> facts = opened->facts({"3"}, want);
      ASSERT_TRUE(facts && facts->count("3"));
      EXPECT_EQ(facts->at("3").size, 12);
      EXPECT_EQ(facts->at("3").flags, "\\Seen");
      EXPECT_EQ(facts->at("3").header, "Id: <a>\r\n");
    }
    session.finish();
  }
}

TEST(FolderOpen, NothingGoesOutWithoutAConnection) {
  ImapConnection conn(ConnectionSettings{.side = "Host2"});
  OpenSent sent = conn.open_send("Box", "ALL", nullptr, true);
  // With no connection nothing is sent, so there is no tag to collect against and open_collect
  // gives nothing.
  EXPECT_FALSE(sent.tag);
  EXPECT_FALSE(conn.open_collect(sent));
  std::string why;
  EXPECT_FALSE(conn.subscribe("Box", &why));
  EXPECT_EQ(why, "no connection");
  // Cleared so that the DELETE check cannot pass on text left over from the SUBSCRIBE.
  why.clear();
  EXPECT_FALSE(conn.delete_mailbox("Box", &why));
  EXPECT_EQ(why, "no connection");
}

TEST(FolderOpen, DeleteAloneGivesTheServersText) {
  Script s = logged_in();
  s.on("{tag} DELETE \"Old\"", {"{tag} OK gone"})
      .on("{tag} DELETE \"Busy\"", {"{tag} NO [INUSE] folder in use"});
  testing::FakeSession session({std::move(s)}, "Host1", false);
  std::string why;
  EXPECT_TRUE(session.conn->delete_mailbox("Old", &why));
  // On success the reason is left empty. On NO it gets the server's text after the NO, with the
  // response code kept.
  EXPECT_EQ(why, "");
  EXPECT_FALSE(session.conn->delete_mailbox("Busy", &why));
  EXPECT_EQ(why, "[INUSE] folder in use");
  session.finish();
}

// With another folder's opening sent ahead, every command that acts on the
// selected folder first selects the folder in hand again; the opening's
// answers still go to the opening.
TEST(FolderOpen, CommandsOnTheFolderInHandSelectItAgainFirst) {
  // This asks for neither header names nor flags, so every facts command in the cases below is
  // expected as UID RFC822.SIZE alone.
  const FactItems sizes{nullptr, true, false};
  struct Case {
    const char* name;
    std::function<void(ImapConnection&)> run;
    std::string command;  // as sent after the SELECT of the folder in hand
    std::vector<std::string> replies;
  };
  const std::string fetched = "{tag} OK fetched";
  const Case cases[] = {
      {"header fields", [](ImapConnection& c) { c.fetch_headers("7", {"FROM"}); },
       "UID FETCH 7 (BODY.PEEK[HEADER.FIELDS (FROM)])", {fetched}},
      {"header block", [](ImapConnection& c) { c.fetch_header_block("7"); }, "UID FETCH 7 (BODY.PEEK[HEADER])",
       {fetched}},
      {"flags", [](ImapConnection& c) { c.fetch_flags("7"); }, "UID FETCH 7 (FLAGS)", {fetched}},
      {"flag store", [](ImapConnection& c) { c.store_flags("7", "\\Seen"); }, "UID STORE 7 FLAGS.SILENT (\\Seen)",
       {"{tag} OK stored"}},
      {"deletion", [](ImapConnection& c) { c.delete_message("7"); }, "UID STORE 7 +FLAGS.SILENT (\\Deleted)",
       {"{tag} OK stored"}},
      {"expunge", [](ImapConnection& c) { c.expunge(); }, "EXPUNGE", {"{tag} OK expunged"}},
      {"search", [](ImapConnection& c) { c.search_messages_checked("ALL"); }, "UID SEARCH ALL",
       {"* SEARCH 7", "{tag} OK searched"}},
      {"facts", [&sizes](ImapConnection& c) { c.facts_collect(c.facts_send({"7"}, sizes)); },
       "UID FETCH 7 (UID RFC822.SIZE)", {fetched}},
      {"facts of one", [&sizes](ImapConnection& c) { c.facts_one("7", sizes); }, "UID FETCH 7 (UID RFC822.SIZE)",
       {fetched}},
      {"bodies", [](ImapConnection& c) { c.bodies_collect(c.bodies_send({"7"})); }, "UID FETCH 7 (BODY.PEEK[])",
       {fetched}},
      {"one message", [](ImapConnection& c) { c.fetch_message("7"); }, "UID FETCH 7 (BODY.PEEK[])", {fetched}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s = logged_in();
    // Cur is selected alone as A0002. Then Next's SELECT and SEARCH go out as A0003 and A0004
    // before their answers, and only after those answers does the script take A0005, a fresh
    // SELECT of Cur, followed by the command under test as A0006.
    s.on("A0002 SELECT \"Cur\"", {"A0002 OK [READ-WRITE] selected"})
        .expect("A0003 SELECT \"Next\"")
        .expect("A0004 UID SEARCH ALL")
        .reply("A0003 OK [READ-WRITE] selected")
        .reply("* SEARCH 1 2")
        .reply("A0004 OK searched")
        .on("A0005 SELECT \"Cur\"", {"A0005 OK [READ-WRITE] selected"})
        .on("A0006 " + c.command, c.replies);
    testing::FakeSession session({std::move(s)}, "Host2", false);
    ImapConnection& conn = *session.conn;
    conn.work_in("Cur");
    ASSERT_TRUE(conn.select_folder("Cur"));
    OpenSent sent = conn.open_send("Next", "ALL", nullptr, false);
    // The server now has Next selected because of A0003, so run must select Cur again first.
    // Otherwise the command would act on the wrong folder. The opening's answers arrive before
    // that SELECT's answer, so the connection has to set them aside for the opening rather than
    // take them as its own.
    c.run(conn);
    std::optional<OpenedFolder> opened = conn.open_collect(sent);
    ASSERT_TRUE(opened && opened->selected);
    // The SEARCH answer read while the command ran still reaches the opening, giving UIDs 1 and 2.
    EXPECT_EQ(opened->uids(), (std::vector<std::string>{"1", "2"}));
    session.finish();
  }
}

}  // namespace
}  // namespace tidewell
