// test-label: e2e
// Whole runs where host 1 gives a message's flags and internal date in a
// form a client must read with care: each flag host 1 sends as one item
// reaches host 2 as that one flag or is named and left out whole, a date is
// judged as it would be sent, no item costs its message, a keyword host 2
// refuses costs that keyword alone, and a re-run stores nothing new.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/cutting_relay.hpp"
#include "support/two_servers.hpp"

namespace tidewell::testing {
namespace {

class Host1FlagsE2E : public TwoServerE2E {};

std::string mail(int i) {
  const std::string id = "m" + std::to_string(i);
  return "From: a@example.org\r\nSubject: " + id + "\r\nMessage-ID: <" + id + "@example.org>\r\n\r\nbody " + id +
         "\r\n";
}

// The message of INBOX with this subject; a failure when there is none.
std::optional<StoredMessage> message_of(const Account& a, const std::string& subject) {
  for (const StoredMessage& m : list_messages(*a.server, a.user, "INBOX"))
    if (subject_of(m.body) == subject) return m;
  ADD_FAILURE() << "no message " << subject;
  return std::nullopt;
}

std::set<std::string> flags_of(const Account& a, const std::string& subject) {
  std::optional<StoredMessage> m = message_of(a, subject);
  return m ? std::set<std::string>(m->flags.begin(), m->flags.end()) : std::set<std::string>{};
}

// The commands a run sent to host 2 that change flags (--debugimap2 lines).
std::vector<std::string> flag_stores(const ProcessResult& r) {
  std::vector<std::string> out;
  for (const std::string& l : lines_of(r.out + r.err))
    if (l.rfind("> ", 0) == 0 && l.find(" UID STORE ") != std::string::npos) out.push_back(l);
  return out;
}

// Host 1's facts answers with the keyword `marker` of each message given
// as the flag text of that message's entry, and internal dates replaced
// by UID.
CuttingRelay::LineRewrite host1_gives(std::map<std::string, std::string> flags_of_uid,
                                      std::map<std::string, std::string> date_of_uid, std::string marker) {
  return [=](std::string line) {
    const std::optional<std::string> uid = fetch_line_uid(line);
    if (!uid) return line;
    auto flags = flags_of_uid.find(*uid);
    if (std::size_t k = line.find(marker); flags != flags_of_uid.end() && k != std::string::npos)
      line.replace(k, marker.size(), flags->second);
    auto date = date_of_uid.find(*uid);
    return date == date_of_uid.end() ? line : with_internal_date(std::move(line), date->second);
  };
}

// The value of the item `name` in a FETCH line (a parenthesised list or a
// quoted string) replaced by `text`; the line as it was without that item.
std::string with_item(std::string line, const std::string& name, const std::string& text) {
  const std::size_t at = line.find(" " + name + " ");
  if (at == std::string::npos) return line;
  const std::size_t from = at + name.size() + 2;
  const std::size_t to = line.find(line[from] == '(' ? ')' : '"', from + 1);
  if (to == std::string::npos) return line;
  line.replace(from, to + 1 - from, text);
  return line;
}

// Host 1's facts answers with items of some messages as a server may give
// them: FLAGS and INTERNALDATE values by UID.
CuttingRelay::LineRewrite host1_items(std::map<std::string, std::string> flags_of_uid,
                                      std::map<std::string, std::string> date_of_uid) {
  return [=](std::string line) {
    const std::optional<std::string> uid = fetch_line_uid(line);
    if (!uid) return line;
    if (auto f = flags_of_uid.find(*uid); f != flags_of_uid.end()) line = with_item(std::move(line), "FLAGS", f->second);
    if (auto d = date_of_uid.find(*uid); d != date_of_uid.end()) line = with_item(std::move(line), "INTERNALDATE", d->second);
    return line;
  };
}

// Flag items and dates that servers list but that are no valid IMAP (Cyrus'
// keywords a]b and x], control bytes, FLAGS NIL, a date NIL or unquoted)
// cost only themselves: each is named and left out, every message is copied
// with its other flags, and the run ends well. Cutting \Recent never makes
// one flag of two, nor another flag of a word that is none, and a keyword
// NIL is a keyword, on the copy and on the flag update of a re-run.
TEST_F(Host1FlagsE2E, FlagItemsThatAreNoAtomsCostOnlyThemselves) {
  UserLease l1 = lease_spare_user(slash_), l2 = lease_spare_user(slash_);
  Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
  for (int i = 1; i <= 7; ++i) seed_message(slash_, a1.user, "INBOX", mail(i), {"\\Answered"});
  seed_message(slash_, a1.user, "INBOX", mail(8), {"\\Seen", "NIL"});
  CuttingRelay host1(slash_.host, slash_.port, {},
                     host1_items({{"1", "(\\Seen a]b x] zz] $Kept)"},
                                  {"2", "(\\Flagged a\x01z c\x7f)"},
                                  {"3", "NIL"},
                                  {"4", "(\\Seen)"},
                                  {"5", "(\\Seen)"},
                                  {"6", "(\\Seen x\\Recent \\RecentWork Important)"},
                                  {"7", "(\\Del\\Recenteted \\Flagged\\Recent \\Seen)"}},
                                 {{"4", "NIL"}, {"5", "01-Jan-2024"}}));
  const std::vector<std::string> extra = {"--folder", "INBOX", "--nolog"};

  ProcessResult r = run_engine(dir_, a1, host1.port(), a2, 0, extra);
  EXPECT_EQ(r.status, 0) << explain(r);
  EXPECT_TRUE(lines_with(r.out, "could not be fetched").empty()) << r.out;
  EXPECT_EQ(missing_in_order(lines_of(r.out),
                             {"msg INBOX/1: 3 flags left out: not valid IMAP flags: \"a]b\" \"x]\" \"zz]\"",
                              "msg INBOX/2: 2 flags left out: not valid IMAP flags: \"a\\x01z\" \"c\\x7f\"",
                              "msg INBOX/3: flag \"NIL\" left out: not a valid IMAP flag",
                              "msg INBOX/4: internal date \"NIL\" left out: not a valid IMAP date-time",
                              "msg INBOX/5: internal date \"01-Jan-2024\" left out: not a valid IMAP date-time",
                              "msg INBOX/6: flag \"x\\Recent\" left out: not a valid IMAP flag",
                              "msg INBOX/7: 2 flags left out: not valid IMAP flags: \"\\Del\\Recenteted\" "
                              "\"\\Flagged\\Recent\""}),
            "")
      << r.out;
  EXPECT_EQ(lines_with(r.out, "left out").size(), 7u) << r.out;
  EXPECT_EQ(flags_of(a2, "m1"), (std::set<std::string>{"\\Seen", "$Kept"}));
  EXPECT_EQ(flags_of(a2, "m2"), std::set<std::string>{"\\Flagged"});
  EXPECT_EQ(flags_of(a2, "m3"), std::set<std::string>{});
  EXPECT_EQ(flags_of(a2, "m4"), std::set<std::string>{"\\Seen"});
  EXPECT_EQ(flags_of(a2, "m5"), std::set<std::string>{"\\Seen"});
  EXPECT_EQ(flags_of(a2, "m6"), (std::set<std::string>{"\\Seen", "Work", "Important"}));
  EXPECT_EQ(flags_of(a2, "m7"), std::set<std::string>{"\\Seen"});
  EXPECT_EQ(flags_of(a2, "m8"), (std::set<std::string>{"\\Seen", "NIL"}));

  std::optional<StoredMessage> copy = message_of(a2, "m8");
  ASSERT_TRUE(copy);
  replace_flags(slash_, a2.user, "INBOX", copy->uid, {});
  ProcessResult again = run_engine(dir_, a1, host1.port(), a2, 0, extra);
  EXPECT_EQ(again.status, 0) << explain(again);
  EXPECT_TRUE(lines_with(again.out, "\t to INBOX/").empty()) << again.out;
  EXPECT_EQ(flags_of(a2, "m8"), (std::set<std::string>{"\\Seen", "NIL"}));
  EXPECT_EQ(subjects(slash_, a2.user, "INBOX"),
            (std::multiset<std::string>{"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8"}));
}

// A literal inside host 1's FLAGS list is that flag item's own: left out
// by its marker, never taken for the message's header. Message 2's list
// holds message 1's header; it is copied as itself all the same, once, and
// a re-run copies nothing. An answer that cannot be read item by item costs
// its own message alone, as a counted error that names it.
TEST_F(Host1FlagsE2E, ALiteralInAFlagListStaysWithItsItem) {
  UserLease l1 = lease_spare_user(slash_), l2 = lease_spare_user(slash_);
  Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
  for (int i = 1; i <= 5; ++i) seed_message(slash_, a1.user, "INBOX", mail(i), {"\\Answered"});
  const std::string other = "Message-ID: <m1@example.org>\r\n\r\n";
  const std::string size = std::to_string(other.size());
  CuttingRelay host1(slash_.host, slash_.port, {},
                     host1_items({{"2", "(\\Seen kw{" + size + "}\r\n" + other + " \\Answered)"},
                                  {"3", "(\\Seen {3}\r\nabc \\Answered)"},
                                  {"4", "({" + size + "}\r\n" + other + " \\Flagged)"},
                                  {"5", "(\\Seen {3}\r\nabc\\Answered)"}},
                                 {}));
  const std::vector<std::string> extra = {"--folder", "INBOX", "--nolog"};

  ProcessResult r = run_engine(dir_, a1, host1.port(), a2, 0, extra);
  EXPECT_NE(r.status, 0) << explain(r);
  EXPECT_EQ(missing_in_order(lines_of(r.out),
                             {"msg INBOX/2: flag \"kw{" + size + "}\" left out: not a valid IMAP flag",
                              "msg INBOX/3: flag \"{3}\" left out: not a valid IMAP flag",
                              "msg INBOX/4: flag \"{" + size + "}\" left out: not a valid IMAP flag",
                              "- msg INBOX/5 could not be fetched: the answer held no such message",
                              "Detected 1 errors"}),
            "")
      << r.out;
  EXPECT_EQ(subjects(slash_, a2.user, "INBOX"), (std::multiset<std::string>{"m1", "m2", "m3", "m4"}));
  EXPECT_EQ(flags_of(a2, "m2"), (std::set<std::string>{"\\Seen", "\\Answered"}));
  EXPECT_EQ(flags_of(a2, "m3"), (std::set<std::string>{"\\Seen", "\\Answered"}));
  EXPECT_EQ(flags_of(a2, "m4"), std::set<std::string>{"\\Flagged"});

  ProcessResult again = run_engine(dir_, a1, host1.port(), a2, 0, extra);
  EXPECT_TRUE(lines_with(again.out, "\t to INBOX/").empty()) << again.out;
  EXPECT_EQ(missing_in_order(lines_of(again.out), {"- msg INBOX/5 could not be fetched: the answer held no such message",
                                                   "Detected 1 errors"}),
            "")
      << again.out;
  EXPECT_EQ(subjects(slash_, a2.user, "INBOX"), (std::multiset<std::string>{"m1", "m2", "m3", "m4"}));
}

// A keyword with "[" is a valid atom that servers store: the message is
// copied with it, and a re-run that finds it lost on host 2 stores it again.
TEST_F(Host1FlagsE2E, KeywordWithABracketGoesAcross) {
  UserLease l1 = lease_spare_user(slash_), l2 = lease_spare_user(slash_);
  Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
  seed_message(slash_, a1.user, "INBOX", mail(1), {"\\Seen", "kw[1"});
  seed_message(slash_, a1.user, "INBOX", mail(2), {"kw[1"});
  const std::vector<std::string> extra = {"--folder", "INBOX", "--nolog"};

  ProcessResult r = run(a1, a2, extra);
  EXPECT_EQ(r.status, 0) << explain(r);
  EXPECT_TRUE(lines_with(r.out, "could not be fetched").empty()) << r.out;
  EXPECT_EQ(flags_of(a2, "m1"), (std::set<std::string>{"\\Seen", "kw[1"}));
  EXPECT_EQ(flags_of(a2, "m2"), std::set<std::string>{"kw[1"});

  std::optional<StoredMessage> copy = message_of(a2, "m1");
  ASSERT_TRUE(copy);
  replace_flags(slash_, a2.user, "INBOX", copy->uid, {});
  ProcessResult again = run(a1, a2, extra);
  EXPECT_EQ(again.status, 0) << explain(again);
  EXPECT_TRUE(lines_with(again.out, "\t to INBOX/").empty()) << again.out;
  EXPECT_EQ(flags_of(a2, "m1"), (std::set<std::string>{"\\Seen", "kw[1"}));
  EXPECT_EQ(subjects(slash_, a2.user, "INBOX"), (std::multiset<std::string>{"m1", "m2"}));
}

// Flag items no server takes as one flag, and an internal date that reads
// as one only with quotes of its own: each is named and left out whole,
// never split into flags that are, and every message is copied. The flag
// update of a re-run gives host 2 the same and no more.
TEST_F(Host1FlagsE2E, FlagItemsAndDatesThatCannotGoAreLeftOutWhole) {
  UserLease l1 = lease_spare_user(slash_), l2 = lease_spare_user(slash_);
  Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
  seed_message(slash_, a1.user, "INBOX", mail(1), {"\\Seen", "$Odd"});
  seed_message(slash_, a1.user, "INBOX", mail(2), {"\\Flagged"});
  const std::string nbsp = "caf\xc2\xa0\\Deleted";
  CuttingRelay host1(slash_.host, slash_.port, {},
                     host1_gives({{"1", nbsp + " kw[2]x \\Seen[ $Kept"}}, {{"2", "\\\"01-Jan-2024 10:00:00 +0000\\\""}},
                                 "$Odd"));
  const std::vector<std::string> extra = {"--folder", "INBOX", "--nolog"};
  const std::string flag_line =
      "msg INBOX/1: 3 flags left out: not valid IMAP flags: \"" + nbsp + "\" \"kw[2]x\" \"\\Seen[\"";

  ProcessResult r = run_engine(dir_, a1, host1.port(), a2, 0, extra);
  EXPECT_EQ(r.status, 0) << explain(r);
  EXPECT_EQ(missing_in_order(lines_of(r.out),
                             {flag_line, "msg INBOX/2: internal date \"\"01-Jan-2024 10:00:00 +0000\"\" left out: not a "
                                         "valid IMAP date-time"}),
            "")
      << r.out;
  EXPECT_EQ(subjects(slash_, a2.user, "INBOX"), (std::multiset<std::string>{"m1", "m2"}));
  EXPECT_EQ(flags_of(a2, "m1"), (std::set<std::string>{"\\Seen", "$Kept"}));
  EXPECT_EQ(flags_of(a2, "m2"), std::set<std::string>{"\\Flagged"});

  std::optional<StoredMessage> copy = message_of(a2, "m1");
  ASSERT_TRUE(copy);
  replace_flags(slash_, a2.user, "INBOX", copy->uid, {});
  ProcessResult again = run_engine(dir_, a1, host1.port(), a2, 0, extra);
  EXPECT_EQ(again.status, 0) << explain(again);
  EXPECT_TRUE(has_line(again.out, flag_line)) << again.out;
  EXPECT_TRUE(lines_with(again.out, "\t to INBOX/").empty()) << again.out;
  EXPECT_EQ(flags_of(a2, "m1"), (std::set<std::string>{"\\Seen", "$Kept"}));
}

// A flag given many times, in any letter case, goes once: 1,700 \Seen leave
// room for the \Deleted after them, and a re-run stores nothing.
TEST_F(Host1FlagsE2E, RepeatedFlagsGoOnceAndARerunStoresNothing) {
  UserLease l1 = lease_spare_user(slash_), l2 = lease_spare_user(slash_);
  Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
  seed_message(slash_, a1.user, "INBOX", mail(1), {"$Odd"});
  std::string repeated;
  for (int i = 0; i < 1700; ++i) repeated += (i % 2 ? "\\SEEN " : "\\Seen ");
  repeated += "$Foo $foo \\Deleted";
  CuttingRelay host1(slash_.host, slash_.port, {}, host1_gives({{"1", repeated}}, {}, "$Odd"));
  const std::vector<std::string> extra = {"--folder", "INBOX", "--nolog"};

  ProcessResult r = run_engine(dir_, a1, host1.port(), a2, 0, extra);
  EXPECT_EQ(r.status, 0) << explain(r);
  EXPECT_TRUE(lines_with(r.out, "left out").empty()) << r.out;
  EXPECT_EQ(flags_of(a2, "m1"), (std::set<std::string>{"\\Seen", "\\Deleted", "$Foo"}));

  std::vector<std::string> debug = extra;
  debug.push_back("--debugimap2");
  ProcessResult again = run_engine(dir_, a1, host1.port(), a2, 0, debug);
  EXPECT_EQ(again.status, 0) << explain(again);
  EXPECT_EQ(flag_stores(again), std::vector<std::string>{}) << again.out;
  EXPECT_EQ(flags_of(a2, "m1"), (std::set<std::string>{"\\Seen", "\\Deleted", "$Foo"}));
}

// A keyword host 2 refuses (a server may keep shorter keywords than
// another) costs that keyword alone, with the append and with the flag
// update, on every run.
TEST_F(Host1FlagsE2E, KeywordHost2RefusesCostsThatKeywordAlone) {
  UserLease l1 = lease_spare_user(slash_), l2 = lease_spare_user(slash_);
  Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
  seed_message(slash_, a1.user, "INBOX", mail(1), {"\\Seen", "$Odd"});
  seed_message(slash_, a1.user, "INBOX", mail(2), {"\\Flagged", "$Short"});
  // Longer than Dovecot keeps: it answers the APPEND, and a STORE, with NO.
  const std::string long_keyword(60, 'k');
  CuttingRelay host1(slash_.host, slash_.port, {}, [&long_keyword](std::string line) {
    if (std::size_t k = line.find("$Odd"); k != std::string::npos) line.replace(k, 4, long_keyword);
    return line;
  });
  const std::vector<std::string> extra = {"--folder", "INBOX", "--nolog"};
  const std::string warning =
      "msg INBOX/1: keyword \"" + long_keyword + "\" left out because host 2 refused the flag list (";

  ProcessResult r = run_engine(dir_, a1, host1.port(), a2, 0, extra);
  EXPECT_EQ(r.status, 0) << explain(r);
  EXPECT_EQ(lines_with(r.out, warning).size(), 1u) << r.out;
  EXPECT_EQ(subjects(slash_, a2.user, "INBOX"), (std::multiset<std::string>{"m1", "m2"}));
  EXPECT_EQ(flags_of(a2, "m1"), std::set<std::string>{"\\Seen"});
  EXPECT_EQ(flags_of(a2, "m2"), (std::set<std::string>{"\\Flagged", "$Short"}));

  // The flag update meets the same refusal: \Seen comes back all the same.
  std::optional<StoredMessage> copy = message_of(a2, "m1");
  ASSERT_TRUE(copy);
  replace_flags(slash_, a2.user, "INBOX", copy->uid, {});
  ProcessResult again = run_engine(dir_, a1, host1.port(), a2, 0, extra);
  EXPECT_EQ(again.status, 0) << explain(again);
  EXPECT_EQ(lines_with(again.out, warning).size(), 1u) << again.out;
  EXPECT_TRUE(lines_with(again.out, "\t to INBOX/").empty()) << again.out;
  EXPECT_EQ(flags_of(a2, "m1"), std::set<std::string>{"\\Seen"});
  EXPECT_EQ(subjects(slash_, a2.user, "INBOX"), (std::multiset<std::string>{"m1", "m2"}));
}

}  // namespace
}  // namespace tidewell::testing
