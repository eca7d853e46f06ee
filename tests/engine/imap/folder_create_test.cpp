// test-label: imap
// A folder's creation in two pipelined halves against the scripted server:
// its LISTs go out together, then its CREATEs together, and it ends as the
// one-by-one walk of create_folder_with_parents ends on the same answers,
// with the same lines; a connection lost under the CREATEs is opened again
// and the paths from there on are listed again, never guessed.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/imap/folder_paths.hpp"
#include "engine/imap/imap_connection.hpp"
#include "support/fake_imap_server.hpp"
#include "support/fake_session.hpp"
#include "support/log_capture.hpp"

namespace tidewell {
namespace {

using testing::LogCapture;
using testing::Script;

TEST(FolderPaths, PlanFromTheListing) {
  struct Case {
    const char* folder;
    const char* separator;
    PathsListed listed;
    std::vector<std::string> to_list;
    std::vector<std::pair<std::string, PathStep>> plan;
  } cases[] = {
      {"a/b/c", "/", {{"a", true, false}}, {"a", "a/b", "a/b/c"},
       {{"a", PathStep::exists}, {"a/b", PathStep::create}, {"a/b/c", PathStep::create}}},
      // A parent listed only as \Noselect is there; the folder asked for is still made.
      {"a/b", "/", {{"a", true, true}, {"a/b", true, true}}, {"a", "a/b"},
       {{"a", PathStep::exists}, {"a/b", PathStep::create}}},
      {"inbox.x", ".", {}, {"inbox.x"}, {{"inbox", PathStep::inbox}, {"inbox.x", PathStep::create}}},
      {"/a//b", "/", {{"/a//b", true, false}}, {"/a", "/a/", "/a//b"},
       {{"", PathStep::skip}, {"/a", PathStep::create}, {"/a/", PathStep::create}, {"/a//b", PathStep::exists}}},
      {"a::b", "::", {}, {"a", "a::b"}, {{"a", PathStep::create}, {"a::b", PathStep::create}}},
      {"a/b", "", {}, {"a/b"}, {{"a/b", PathStep::create}}},
      {"INBOX", "/", {}, {}, {{"INBOX", PathStep::inbox}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(paths_to_list(c.folder, c.separator), c.to_list);
    std::vector<std::pair<std::string, PathStep>> plan;
    for (const PlannedPath& p : creation_plan(c.folder, c.separator, c.listed)) plan.emplace_back(p.path, p.step);
    EXPECT_EQ(plan, c.plan);
  }
}

// One path whose LIST goes out: its answer, and the answer to its CREATE.
struct PathAnswer {
  std::string path;
  std::vector<std::string> lines;        // untagged LIST lines
  std::string list_status = "OK listed";  // after the tag
  std::string create;                    // after the tag; "" when no CREATE is sent for it
};

struct CreateCase {
  const char* what;
  std::string folder;
  std::vector<PathAnswer> paths;  // every path listed, root first
  std::size_t alone_reached;      // paths the one-by-one walk reaches before it stops
  bool expected;
  std::vector<std::string> log;
};

std::string tag(int n) {
  char out[16];
  std::snprintf(out, sizeof out, "A%04d", n);
  return out;
}

// The server's side of one walk: one by one (LIST, CREATE, LIST...) or
// pipelined (every LIST, then every CREATE). Login is A0001.
Script walk_script(const CreateCase& c, bool pipelined) {
  Script s;
  s.greet().on("{tag} LOGIN alice \"pw\"", {"{tag} OK logged in"});
  int n = 2;
  auto list = [&s, &n](const PathAnswer& p) {
    s.expect(tag(n) + " LIST \"\" \"" + p.path + "\"");
    return n++;
  };
  auto list_answer = [&s](const PathAnswer& p, int t) {
    for (const std::string& line : p.lines) s.reply(line);
    s.reply(tag(t) + " " + p.list_status);
  };
  if (!pipelined) {
    for (std::size_t i = 0; i < c.alone_reached; ++i) {
      const PathAnswer& p = c.paths[i];
      list_answer(p, list(p));
      if (p.create.empty()) continue;
      s.expect(tag(n) + " CREATE \"" + p.path + "\"").reply(tag(n) + " " + p.create);
      ++n;
    }
    return s;
  }
  std::vector<int> tags;
  for (const PathAnswer& p : c.paths) tags.push_back(list(p));
  for (std::size_t i = 0; i < c.paths.size(); ++i) list_answer(c.paths[i], tags[i]);
  tags.clear();
  for (const PathAnswer& p : c.paths) {
    if (p.create.empty()) continue;
    s.expect(tag(n) + " CREATE \"" + p.path + "\"");
    tags.push_back(n++);
  }
  std::size_t k = 0;
  for (const PathAnswer& p : c.paths)
    if (!p.create.empty()) s.reply(tag(tags[k++]) + " " + p.create);
  return s;
}

TEST(FolderCreate, PipelinedHalvesDecideAndLogAsTheWalkOneByOne) {
  const std::string none = "";
  const std::vector<CreateCase> cases = {
      {"nested, nothing there",
       "a/b",
       {{"a", {}, "OK listed", "OK created"}, {"a/b", {}, "OK listed", "OK created"}},
       2,
       true,
       {"Host2: created folder [a]", "Host2: created folder [a/b]"}},
      {"the parent there",
       "a/b",
       {{"a", {"* LIST (\\HasNoChildren) \"/\" a"}, "OK listed", ""}, {"a/b", {}, "OK listed", "OK created"}},
       2,
       true,
       {"Host2: folder [a] already exists, skipping", "Host2: created folder [a/b]"}},
      {"parent and last path listed only as \\Noselect",
       "a/b",
       {{"a", {"* LIST (\\Noselect \\HasChildren) \"/\" a"}, "OK listed", ""},
        {"a/b", {"* LIST (\\Noselect) \"/\" a/b"}, "OK listed", "OK created"}},
       2,
       true,
       {"Host2: folder [a] already exists, skipping", "Host2: created folder [a/b]"}},
      {"below INBOX",
       "INBOX/x/y",
       {{"INBOX/x", {}, "OK listed", "OK created"}, {"INBOX/x/y", {}, "OK listed", "OK created"}},
       2,
       true,
       {"Host2: skipping CREATE for [INBOX] (RFC mandatory)", "Host2: created folder [INBOX/x]",
        "Host2: created folder [INBOX/x/y]"}},
      {"failed LISTs count as nothing listed",
       "a/b",
       {{"a", {"* LIST () \"/\" a"}, "NO not now", "NO [ALREADYEXISTS] Mailbox exists"},
        {"a/b", {}, "BAD what", "OK created"}},
       2,
       true,
       {"Host2: folder [a] already exists (server said so)", "Host2: created folder [a/b]"}},
      {"a refused parent stops the walk; the CREATEs behind it tell nothing",
       "a/b/c",
       {{"a", {}, "OK listed", "NO [NOPERM] not here"},
        {"a/b", {}, "OK listed", "OK created"},
        {"a/b/c", {}, "OK listed", "NO [NOPERM] not here"}},
       1,
       false,
       {"Host2: could not create folder [a]: [NOPERM] not here"}},
      {"BAD answers as the command alone raises them",
       "p/q",
       {{"p", {}, "OK listed", "BAD Mailbox already exists"}, {"p/q", {}, "OK listed", "BAD invalid name"}},
       2,
       false,
       {"Host2: folder [p] already exists (exception)",
        "Host2: error creating folder [p/q]: CREATE command error: BAD invalid name"}},
      {"everything there: no CREATE",
       "a/b",
       {{"a", {"* LIST () \"/\" a"}, "OK listed", ""}, {"a/b", {"* LIST () \"/\" a/b"}, "OK listed", ""}},
       2,
       true,
       {"Host2: folder [a] already exists, skipping", "Host2: folder [a/b] already exists, skipping"}},
  };
  for (const CreateCase& c : cases) {
    for (bool pipelined : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (pipelined ? " (pipelined)" : " (one by one)"));
      testing::FakeSession session({walk_script(c, pipelined)}, "Host2", false);
      ImapConnection& conn = *session.conn;
      LogCapture log;
      bool done = false;
      if (pipelined) {
        std::optional<PathsListed> listed = conn.paths_collect(conn.paths_send(c.folder, "/"));
        ASSERT_TRUE(listed);
        CreateOutcome outcome = conn.create_collect(conn.create_send(c.folder, "/", *listed));
        EXPECT_FALSE(outcome.redone);
        done = outcome.done;
      } else {
        done = conn.create_folder_with_parents(c.folder, "/");
      }
      EXPECT_EQ(done, c.expected);
      EXPECT_EQ(log.lines, c.log);
      session.finish();
    }
  }
}

// The connection goes while the CREATEs' answers are awaited. It is opened
// again, the CREATE in doubt sent again, and the next path listed again on
// the new connection before its CREATE; the caller learns that commands
// sent behind the CREATEs did not follow them.
TEST(FolderCreate, LostUnderTheCreatesIsDoneAgainOnANewConnection) {
  Script first;
  first.greet()
      .on("{tag} LOGIN alice \"pw\"", {"{tag} OK logged in"})
      .expect("A0002 LIST \"\" \"a\"")
      .expect("A0003 LIST \"\" \"a/b\"")
      .reply("A0002 OK listed")
      .reply("A0003 OK listed")
      .expect("A0004 CREATE \"a\"")
      .expect("A0005 CREATE \"a/b\"")
      .reply("A0004 OK created")
      .drop();
  Script second;
  second.greet()
      .on("{tag} LOGIN alice \"pw\"", {"{tag} OK logged in"})
      .on("{tag} CREATE \"a\"", {"{tag} NO [ALREADYEXISTS] Mailbox exists"})
      .on("{tag} LIST \"\" \"a/b\"", {"{tag} OK listed"})
      .on("{tag} CREATE \"a/b\"", {"{tag} OK created"});
  testing::FakeSession session({first, second}, "Host2", false);
  ImapConnection& conn = *session.conn;
  std::optional<PathsListed> listed = conn.paths_collect(conn.paths_send("a/b", "/"));
  ASSERT_TRUE(listed);
  const CreateSent made = conn.create_send("a/b", "/", *listed);
  const OpenSent opening = conn.open_send("a/b", "ALL", nullptr, true);
  LogCapture log;
  CreateOutcome outcome = conn.create_collect(made);
  EXPECT_TRUE(outcome.done);
  EXPECT_TRUE(outcome.redone);
  // The opening went with the old connection: nothing of it is taken.
  EXPECT_FALSE(conn.open_collect(opening));
  // The login's own lines left aside.
  std::vector<std::string> lines;
  for (const std::string& line : log.lines)
    if (line.find("connecting on") == std::string::npos && line.find("login") == std::string::npos)
      lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Host2: connection error creating [a]: socket error: connection closed after an earlier "
                       "failure — reconnecting and retrying",
                       "Host2: reconnecting (attempt 1)", "Host2: reconnected", "Host2: created folder [a/b]"}));
  session.finish();
}

// LISTs sent before a reconnection are asked again by the caller, and
// CREATEs sent before one are walked again one by one.
TEST(FolderCreate, NothingSentBeforeAReconnectionIsTaken) {
  Script first;
  first.greet()
      .on("{tag} LOGIN alice \"pw\"", {"{tag} OK logged in"})
      .expect("A0002 LIST \"\" \"x\"")
      .expect("A0003 CREATE \"x\"")
      .reply("A0002 OK listed")
      .reply("A0003 OK created")
      .on("A0004 LOGOUT", {"* BYE bye", "A0004 OK done"});
  Script second;
  second.greet()
      .on("{tag} LOGIN alice \"pw\"", {"{tag} OK logged in"})
      .on("{tag} LIST \"\" \"x\"", {"* LIST () \"/\" x", "{tag} OK listed"});
  testing::FakeSession session({first, second}, "Host2", false);
  ImapConnection& conn = *session.conn;
  const PathsSent lists = conn.paths_send("x", "/");
  const CreateSent made = conn.create_send("x", "/", {});
  ASSERT_EQ(conn.reconnect(), "ok");
  EXPECT_FALSE(conn.paths_collect(lists));
  LogCapture log;
  CreateOutcome outcome = conn.create_collect(made);
  EXPECT_TRUE(outcome.done);
  EXPECT_TRUE(outcome.redone);
  EXPECT_EQ(log.lines, std::vector<std::string>{"Host2: folder [x] already exists, skipping"});
  session.finish();
}

TEST(FolderCreate, NothingGoesOutWithoutAConnection) {
  ImapConnection conn(ConnectionSettings{.side = "Host2"});
  EXPECT_FALSE(conn.paths_collect(conn.paths_send("a/b", "/")));
  // Nothing to list: nothing to wait for either.
  EXPECT_EQ(conn.paths_collect(conn.paths_send("INBOX", "/")), PathsListed{});
  std::string why;
  EXPECT_FALSE(conn.unsubscribe("a", &why));
  EXPECT_EQ(why, "no connection");
}

TEST(FolderCreate, UnsubscribeGivesTheServersText) {
  Script s;
  s.greet()
      .on("{tag} LOGIN alice \"pw\"", {"{tag} OK logged in"})
      .on("{tag} UNSUBSCRIBE \"a\"", {"{tag} OK done"})
      .on("{tag} UNSUBSCRIBE \"b\"", {"{tag} NO [NONEXISTENT] not subscribed"});
  testing::FakeSession session({std::move(s)}, "Host2", false);
  std::string why;
  EXPECT_TRUE(session.conn->unsubscribe("a", &why));
  EXPECT_FALSE(session.conn->unsubscribe("b", &why));
  EXPECT_EQ(why, "NO [NONEXISTENT] not subscribed");
  session.finish();
}

}  // namespace
}  // namespace tidewell
