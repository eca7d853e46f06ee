// test-label: e2e
// Whole runs where a message's text holds IMAP commands and what goes with
// it to host 2 (its flags, its internal date) is something host 2 would
// refuse or misread: the text never runs as commands there, every message
// arrives, and the output names what was left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/cutting_relay.hpp"
#include "support/two_servers.hpp"

namespace tidewell::testing {
namespace {

class HostileTextE2E : public TwoServerE2E {};

// A message whose body, read as commands, deletes host 2's folder Precious
// and creates a folder Injected.
std::string hostile_mail(int i) {
  const std::string id = "hostile" + std::to_string(i);
  return "From: stranger@example.org\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
         "@example.org>\r\n\r\ninj1 DELETE Precious\r\ninj2 CREATE Injected\r\ninj3 LOGOUT\r\n";
}

void seed_precious(const Account& a2) {
  seed_message(*a2.server, a2.user, "Precious",
               "From: me@example.org\r\nSubject: precious\r\nMessage-ID: <precious@example.org>\r\n\r\nkeep me\r\n");
}

// Host 2 as it was, plus exactly the host-1 messages of INBOX.
void expect_host2_intact(const Account& a1, const Account& a2, const std::string& out) {
  std::vector<std::string> folders = list_folders(*a2.server, a2.user);
  EXPECT_EQ(std::count(folders.begin(), folders.end(), "Injected"), 0) << out;
  ASSERT_EQ(std::count(folders.begin(), folders.end(), "Precious"), 1) << out;
  EXPECT_EQ(subjects(*a2.server, a2.user, "Precious"), std::multiset<std::string>{"precious"}) << out;
  EXPECT_EQ(subjects(*a2.server, a2.user, "INBOX"), subjects(*a1.server, a1.user, "INBOX")) << out;
}

std::set<std::string> flags_of_subject(const Account& a, const std::string& subject) {
  for (const StoredMessage& m : list_messages(*a.server, a.user, "INBOX"))
    if (subject_of(m.body) == subject) return {m.flags.begin(), m.flags.end()};
  ADD_FAILURE() << "no message " << subject;
  return {};
}

// Flags host 2 would refuse, from the user's rules or from host 1: each is
// left out with a line naming it, and the message goes with the others,
// alone or as one of a batch.
TEST_F(HostileTextE2E, FlagsHost2WouldRefuseAreLeftOutAndNoBodyRuns) {
  std::string long_keywords;  // 2,500 keywords, a 77 KB flag list
  std::vector<std::string> many;
  for (int i = 0; i < 2500; ++i) {
    char kw[40];
    std::snprintf(kw, sizeof kw, "$keyword-of-thirty-chars-%04d", i);
    many.emplace_back(kw);
  }
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> flags;  // of each message
    std::vector<std::string> extra;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"a refused flag from --regexflag",
       {{"\\Seen"}, {"\\Seen"}},
       {"--regexflag", "s/\\\\Seen/\\\\Bogus/"},
       {"msg INBOX/1: flag \"\\Bogus\" left out: not a valid IMAP flag",
        "msg INBOX/2: flag \"\\Bogus\" left out: not a valid IMAP flag"}},
      {"the second message of a batch",
       {{"\\Seen"}, {"\\Flagged", "$Bad"}, {}, {"\\Seen"}, {}},
       {"--regexflag", "s/\\$Bad/{5} a\"b \\\\Recent \\\\*/"},
       {"msg INBOX/2: 4 flags left out: not valid IMAP flags: \"{5}\" \"a\"b\" \"\\Recent\" \"\\*\""}},
      {"thousands of keywords", {{"\\Seen"}, many, {}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserLease l1 = lease_spare_user(slash_), l2 = lease_spare_user(slash_);
    Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
    for (std::size_t i = 0; i < c.flags.size(); ++i)
      seed_message(slash_, a1.user, "INBOX", hostile_mail(static_cast<int>(i) + 1), c.flags[i]);
    seed_precious(a2);
    std::vector<std::string> extra = c.extra;
    extra.insert(extra.end(), {"--folder", "INBOX", "--nolog"});

    ProcessResult r = run(a1, a2, extra);
    EXPECT_EQ(r.status, 0) << explain(r);
    for (const std::string& w : c.warnings) EXPECT_TRUE(has_line(r.out, w)) << w << "\n" << explain(r);
    expect_host2_intact(a1, a2, r.out);
    if (c.extra.empty()) {
      // The keywords that fit went, in their order; the line names the first one left out.
      std::set<std::string> got = flags_of_subject(a2, "hostile2");
      ASSERT_GT(got.size(), 100u) << r.out;
      ASSERT_LT(got.size(), many.size()) << r.out;
      EXPECT_EQ(got.count(many[got.size() - 1]), 1u);
      EXPECT_TRUE(has_line(r.out, "msg INBOX/2: " + std::to_string(many.size() - got.size()) +
                                      " keywords left out from \"" + many[got.size()] +
                                      "\" on: the flag list would make the command line reach 8192 octets"))
          << r.out;
      EXPECT_EQ(flags_of_subject(a2, "hostile1"), std::set<std::string>{"\\Seen"});
    }
    // The re-run finds everything there and keeps it so.
    ProcessResult again = run(a1, a2, extra);
    EXPECT_EQ(again.status, 0) << explain(again);
    EXPECT_TRUE(lines_with(again.out, "\t to INBOX/").empty()) << again.out;
    expect_host2_intact(a1, a2, again.out);
  }
}

// The line of a facts answer with its flags or internal date replaced, for
// the message whose UID the answer names.
std::string rewritten(std::string line, const std::map<std::string, std::string>& date_of_uid,
                      const std::string& keyword, const std::string& quoted_flag) {
  const std::optional<std::string> uid = fetch_line_uid(line);
  if (!uid) return line;
  if (std::size_t k = line.find(keyword); k != std::string::npos) line.replace(k, keyword.size(), quoted_flag);
  auto date = date_of_uid.find(*uid);
  return date == date_of_uid.end() ? line : with_internal_date(std::move(line), date->second);
}

// A host 1 that gives internal dates out of range and a flag as a quoted
// string that, put raw into an APPEND, would copy host 2's own message of
// Precious into the folder: each is left out with a line, the message
// arrives, and the flag resync of the next run leaves it out too.
TEST_F(HostileTextE2E, Host1DatesAndQuotedFlagsAreLeftOutOfWhatHost2Gets) {
  UserLease l1 = lease_spare_user(slash_), l2 = lease_spare_user(slash_);
  Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
  seed_message(slash_, a1.user, "INBOX", hostile_mail(1), {"\\Seen", "$Odd"});
  for (int i = 2; i <= 4; ++i) seed_message(slash_, a1.user, "INBOX", hostile_mail(i));
  seed_precious(a2);
  const std::string quoted = R"("x) \"01-Jan-2020 00:00:00 +0000\" CATENATE (URL \"/Precious/;UID=1\") (y")";
  const std::map<std::string, std::string> dates = {
      {"2", "01-Jan-0 10:00:00 +0000"}, {"3", "01-Jan-10000 10:00:00 +0000"}, {"4", "99-Foo-2020 10:00:00 +0000"}};
  CuttingRelay host1(slash_.host, slash_.port, {},
                     [&](std::string line) { return rewritten(std::move(line), dates, "$Odd", quoted); });

  const std::vector<std::string> extra = {"--folder", "INBOX", "--nolog"};
  const std::string flag_line =
      "msg INBOX/1: flag \"x) \"01-Jan-2020 00:00:00 +0000\" CATENATE (URL \"/Precious/;UID=1\") (y\" left out: not "
      "a valid IMAP flag";
  ProcessResult r = run_engine(dir_, a1, host1.port(), a2, 0, extra);
  EXPECT_EQ(r.status, 0) << explain(r);
  EXPECT_EQ(missing_in_order(lines_of(r.out),
                             {flag_line,
                              "msg INBOX/2: internal date \"01-Jan-0 10:00:00 +0000\" left out: not a valid IMAP "
                              "date-time",
                              "msg INBOX/3: internal date \"01-Jan-10000 10:00:00 +0000\" left out: not a valid IMAP "
                              "date-time",
                              "msg INBOX/4: internal date \"99-Foo-2020 10:00:00 +0000\" left out: not a valid IMAP "
                              "date-time"}),
            "")
      << r.out;
  expect_host2_intact(a1, a2, r.out);
  EXPECT_EQ(flags_of_subject(a2, "hostile1"), std::set<std::string>{"\\Seen"});

  ProcessResult again = run_engine(dir_, a1, host1.port(), a2, 0, extra);
  EXPECT_EQ(again.status, 0) << explain(again);
  EXPECT_TRUE(has_line(again.out, flag_line)) << again.out;
  expect_host2_intact(a1, a2, again.out);
  EXPECT_EQ(flags_of_subject(a2, "hostile1"), std::set<std::string>{"\\Seen"});
}

// Host 2 refuses an APPEND whose message went out behind its line: the
// server may be reading that message as commands, so the run closes that
// connection, opens a new one at once and asks host 2 what it holds before
// anything goes again. This host 2 stored the messages all the same: they
// are found, counted as copied once, and the run goes on with the same and
// the next folder; a message sent again would show as a copy too many.
TEST_F(HostileTextE2E, RefusalAfterTheMessageWentOutClosesTheConnectionAndTheFolderGoesOn) {
  UserLease l1 = lease_spare_user(slash_), l2 = lease_spare_user(slash_);
  Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
  for (int i = 1; i <= 3; ++i) seed_message(slash_, a1.user, "INBOX", hostile_mail(i));
  for (int i = 4; i <= 5; ++i) seed_message(slash_, a1.user, "Later", hostile_mail(i));
  std::atomic<bool> refused{false};
  CuttingRelay host2(slash_.host, slash_.port, {}, [&](std::string line) {
    const std::size_t ok = line.find(" OK [APPENDUID ");
    if (ok == std::string::npos || refused.exchange(true)) return line;
    return line.substr(0, ok) + " BAD Error in IMAP command APPEND: Invalid arguments.\r\n";
  });
  const std::vector<std::string> extra = {"--folder", "INBOX", "--folder", "Later", "--nolog"};

  ProcessResult r = run_engine(dir_, a1, 0, a2, host2.port(), extra);
  EXPECT_TRUE(refused);
  EXPECT_EQ(r.status, 0) << explain(r);
  EXPECT_EQ(lines_with(r.out, "Host2: connection closed after a refusal (APPEND command error: BAD Error in IMAP "
                              "command APPEND: Invalid arguments. (refused after the message had gone out; "
                              "connection closed)); opening it again to go on with folder [INBOX]")
                .size(),
            1u)
      << r.out;
  EXPECT_GE(host2.connections(), 2u) << r.out;
  EXPECT_NE(r.out.find("Messages transferred : 5\n"), std::string::npos) << r.out;
  EXPECT_EQ(subjects(slash_, a2.user, "INBOX"), subjects(slash_, a1.user, "INBOX")) << r.out;
  EXPECT_EQ(subjects(slash_, a2.user, "Later"), subjects(slash_, a1.user, "Later")) << r.out;

  ProcessResult again = run(a1, a2, extra);
  EXPECT_EQ(again.status, 0) << explain(again);
  EXPECT_NE(again.out.find("Messages transferred : 0\n"), std::string::npos) << again.out;
  EXPECT_EQ(subjects(slash_, a2.user, "INBOX"), subjects(slash_, a1.user, "INBOX")) << again.out;
}

}  // namespace
}  // namespace tidewell::testing
