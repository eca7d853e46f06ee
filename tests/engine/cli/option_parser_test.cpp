/*
 * Tests the command-line parser that build_parser makes from option_table, and the help text it
 * prints. Each parse test builds a fresh parser and checks the returned ParseResult: its kind (Ok,
 * Error or Help), the SyncOptions filled in, the per-argument resolved roles, the text and the
 * exit status. Error texts are cut down to the part after "tidewell: error: " by error_line, so
 * most cases compare one message. The help tests check group order, that each option name shows up
 * once, wrapping to a width, and how format_help() with no width picks one from COLUMNS.
 */
#include "engine/cli/option_parser.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tidewell {
namespace {

using Args = std::vector<std::string>;
using Kind = ParseResult::Kind;
using Role = ResolvedArg::Role;

// Builds a new parser on every call, so no case can leave state behind for the next.
ParseResult parse(const Args& args) { return build_parser().parse(args); }

// Brackets each argument so empty or padded ones show up in SCOPED_TRACE; for example {"--host1",
// ""} is shown as "[--host1] []".
std::string join(const Args& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + ("[" + a + "]");
  return s;
}

// Splits on '\n' with getline, so a final newline adds no empty last line: "a\nb\n" gives {"a",
// "b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The problem part of an error text.
std::string error_line(const ParseResult& r) {
  // Returns "" when the marker is missing, so an accepted result compares as empty. Otherwise it
  // keeps everything after the marker and drops one trailing newline.
  const std::string marker = "tidewell: error: ";
  auto pos = r.text.find(marker);
  if (pos == std::string::npos) return "";
  std::string rest = r.text.substr(pos + marker.size());
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  return rest;
}

using testing::ScopedEnv;

// A name or alias used twice makes insert return false on its second insertion and fails the
// check. The field count is lower than the row count because several rows write the same field.
TEST(OptionTable, HasEveryOptionInSixteenGroups) {
  const auto& rows = option_table();
  EXPECT_EQ(rows.size(), 176u);
  const std::vector<std::string_view> expected_groups = {
      "Credentials",  "Encryption",        "Authentication", "Folders",
      "Folder sizes", "Messages",          "Flags",          "Deletions",
      "Dates",        "Message selection", "Server presets", "Behaviour",
      "Debugging",    "Logging",           "Temp / PID",     "Miscellaneous"};
  EXPECT_EQ(option_groups(), expected_groups);

  std::set<std::string_view> names, fields;
  for (const auto& row : rows) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    if (!row.alias.empty()) {
      EXPECT_TRUE(names.insert(row.alias).second) << row.alias;
    }
    // Collected in a set, so rows that write one field count as one field.
    fields.insert(row.field_name);
  }
  // 145 fields of the original command line and the two certificate checks.
  EXPECT_EQ(fields.size(), 147u);
}

// Each row's secret flag must agree with is_secret_option. The last two checks show that neither a
// similar name nor a prefix of a secret option is treated as secret.
TEST(OptionTable, SecretOptionsAreExactlyTheCredentialValues) {
  std::set<std::string_view> secrets;
  for (const auto& row : option_table()) {
    if (row.secret) secrets.insert(row.name);
    EXPECT_EQ(is_secret_option(row.name), row.secret);
  }
  EXPECT_EQ(secrets, (std::set<std::string_view>{"--password1", "--password2", "--oauthaccesstoken1",
                                                 "--oauthaccesstoken2", "--oauthdirect1",
                                                 "--oauthdirect2"}));
  EXPECT_FALSE(is_secret_option("--passfile1"));
  EXPECT_FALSE(is_secret_option("--pass"));
}

// An empty command line gives Ok, the default values, no resolved entries, no text and status 0.
TEST(Parse, EmptyCommandLineGivesDefaults) {
  ParseResult r = parse({});
  ASSERT_EQ(r.kind, Kind::Ok);
  EXPECT_EQ(r.options.authmech1, "LOGIN");
  EXPECT_EQ(r.options.timeout, 120.0);
  EXPECT_EQ(r.options.errorsmax, 50);
  EXPECT_TRUE(r.options.subscribe);
  EXPECT_FALSE(r.options.ssl1.has_value());
  EXPECT_FALSE(r.options.folder.has_value());
  EXPECT_TRUE(r.resolved.empty());
  EXPECT_TRUE(r.text.empty());
  EXPECT_EQ(r.exit_status(), 0);
}

// check is only called for accepted cases, so refused cases carry nullptr there.
struct AbbrevCase {
  Args args;
  const char* expect_error;  // substring of the error line; nullptr when accepted
  std::function<bool(const SyncOptions&)> check;
};

TEST(Parse, NamesAndAbbreviations) {
  const std::vector<AbbrevCase> cases = {
      // An exact name wins over longer names it is a prefix of.
      {{"--log"}, nullptr, [](const SyncOptions& o) { return o.log == true && !o.logfile; }},
      {{"--debug"}, nullptr, [](const SyncOptions& o) { return o.debug && !o.debugfolders; }},
      {{"--force-folders"}, nullptr,
       [](const SyncOptions& o) { return o.force_folders && !o.force_folders2; }},
      {{"--noreleasecheck"}, nullptr, [](const SyncOptions& o) { return !o.releasecheck; }},
      // A unique prefix stands for its option.
      {{"--justlog"}, nullptr, [](const SyncOptions& o) { return o.justlogin; }},
      {{"--logf", "f.txt"}, nullptr, [](const SyncOptions& o) { return o.logfile == "f.txt"; }},
      {{"--tmp=/t"}, nullptr, [](const SyncOptions& o) { return o.tmpdir == "/t"; }},
      {{"--noreleasecheck_", "--releasecheck"}, nullptr,
       [](const SyncOptions& o) { return o.releasecheck; }},
      // Alternative spellings write the same field, and their prefixes count once.
      {{"--compression"}, nullptr, [](const SyncOptions& o) { return o.compress && !o.compress1; }},
      {{"--compression2"}, nullptr,
       [](const SyncOptions& o) { return o.compress2 && !o.compress; }},
      // The last password given counts, joined or not; no shorter spelling
      // names a password option (the front-end moves passwords by these rules).
      {{"--password1", "a", "--password1=b", "--password2=c", "--password2", "d"}, nullptr,
       [](const SyncOptions& o) { return o.password1 == "b" && o.password2 == "d"; }},
      {{"--passw", "x"}, "ambiguous option: --passw could match", nullptr},
      {{"--password=x"}, "ambiguous option: --password could match", nullptr},
      // Refused.
      {{"--gmail"}, "ambiguous option: --gmail could match --gmail1, --gmail2", nullptr},
      {{"--compre"}, "ambiguous option: --compre could match", nullptr},
      {{"--compressi"},
       "ambiguous option: --compressi could match --compression, --compression1, --compression2",
       nullptr},
      {{"--h"}, "ambiguous option: --h could match --help, --host1, --host2", nullptr},
      {{"--fixinboxinbox"}, "unrecognized arguments: --fixinboxinbox", nullptr},
      {{"--bogus"}, "unrecognized arguments: --bogus", nullptr},
      {{"--bogus=1"}, "unrecognized arguments: --bogus", nullptr},
      {{"-x"}, "unrecognized arguments: -x", nullptr},
      {{"-5"}, "unrecognized arguments: -5", nullptr},
      {{"host.example"}, "unrecognized arguments: host.example", nullptr},
      {{"--"}, "unrecognized arguments: --", nullptr},
      {{"--dry=1"}, "argument --dry: takes no value", nullptr},
      {{"--nossl1=yes"}, "argument --nossl1: takes no value", nullptr},
      {{"--help=1"}, "takes no value", nullptr},
  };
  // Errors are matched as substrings, so a case may give only the start of the candidate list, as
  // "--passw could match" does. Every refusal must exit with status 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    ParseResult r = parse(c.args);
    if (c.expect_error) {
      ASSERT_EQ(r.kind, Kind::Error);
      EXPECT_NE(error_line(r).find(c.expect_error), std::string::npos) << error_line(r);
      EXPECT_EQ(r.exit_status(), 2);
    } else {
      ASSERT_EQ(r.kind, Kind::Ok) << r.text;
      EXPECT_TRUE(c.check(r.options));
    }
  }
}

// Comparing the whole text shows that an error prints the usage once, then exactly one error line,
// and no help.
TEST(Parse, ErrorTextIsUsageThenOneErrorLine) {
  ParseResult r = parse({"--bogus"});
  ASSERT_EQ(r.kind, Kind::Error);
  const std::string usage = build_parser().format_usage();
  EXPECT_EQ(r.text, usage + "tidewell: error: unrecognized arguments: --bogus\n");
  EXPECT_TRUE(usage.starts_with("usage: tidewell "));
}

// A nullopt host1 means the arguments must be refused.
struct ValueCase {
  Args args;
  std::optional<std::string> host1;  // nullopt: refused
};

TEST(Parse, NextArgumentValueRule) {
  // As these cases show, a separate next argument that begins with "-" is still taken as the value
  // when it is "-" alone, a plain negative decimal such as "-12" or "-.5", or holds a blank. It is
  // refused when it has an exponent ("-1e3") or when a known option name comes before an "=", as
  // in "--host2=a b". The joined form takes everything after the first "=", and when an option is
  // given twice the last value counts.
  const std::vector<ValueCase> cases = {
      {{"--host1", "plain"}, "plain"},
      {{"--host1", "-"}, "-"},
      {{"--host1", "-12"}, "-12"},
      {{"--host1", "-1.5"}, "-1.5"},
      {{"--host1", "-.5"}, "-.5"},
      {{"--host1", "-a b"}, "-a b"},
      {{"--host1", "--user1 x"}, "--user1 x"},
      {{"--host1", ""}, ""},
      {{"--host1", "  padded  "}, "  padded  "},
      {{"--host1=-x"}, "-x"},
      {{"--host1=--host2"}, "--host2"},
      {{"--host1="}, ""},
      {{"--host1=a=b"}, "a=b"},
      {{"--host1", "a", "--host1", "b"}, "b"},
      {{"--host1", "-x"}, std::nullopt},
      {{"--host1", "-1e3"}, std::nullopt},
      {{"--host1", "--"}, std::nullopt},
      {{"--host1", "--user1"}, std::nullopt},
      {{"--host1", "--us"}, std::nullopt},
      {{"--host1", "--host2=a b"}, std::nullopt},
      {{"--host1", "-h"}, std::nullopt},
      {{"--host1"}, std::nullopt},
  };
  // Every refusal here, whether the value is missing or looks like an option, gives the same
  // message.
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    ParseResult r = parse(c.args);
    if (c.host1) {
      ASSERT_EQ(r.kind, Kind::Ok) << r.text;
      EXPECT_EQ(r.options.host1, *c.host1);
    } else {
      ASSERT_EQ(r.kind, Kind::Error);
      EXPECT_EQ(error_line(r), "argument --host1: expected one argument");
    }
  }
}

// The cases show the accepted form: a 64-bit value with an optional sign, surrounding blanks and
// leading zeros. A decimal point, hex, an exponent, a doubled sign, empty text, or INT64_MAX + 1
// are refused, and the error quotes the text as given.
TEST(Parse, IntegerValues) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"3000000000", 3000000000LL},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-5", -5},
      {"+7", 7},
      {" 12 ", 12},
      {"007", 7},
      {"9223372036854775808", std::nullopt},
      {"1.5", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    ParseResult r = parse({"--maxbytesafter=" + text});
    if (expected) {
      ASSERT_EQ(r.kind, Kind::Ok) << r.text;
      EXPECT_EQ(r.options.maxbytesafter, *expected);
    } else {
      ASSERT_EQ(r.kind, Kind::Error);
      EXPECT_EQ(error_line(r), "argument --maxbytesafter: invalid int value: '" + text + "'");
    }
  }
  // The separate form takes a value above the 32-bit range, and parsing then goes on to the next
  // option.
  ParseResult next = parse({"--maxbytesafter", "3000000000", "--port1", "993"});
  ASSERT_EQ(next.kind, Kind::Ok);
  EXPECT_EQ(next.options.maxbytesafter, 3000000000LL);
  EXPECT_EQ(next.options.port1, 993);
}

// An exponent and a bare leading or trailing point are accepted. nan, inf, hex floats and trailing
// text are refused.
TEST(Parse, DecimalValues) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"1.5", 1.5},  {"2", 2.0},          {".5", 0.5},          {"5.", 5.0},
      {"1e3", 1e3},  {"-2.5", -2.5},      {"+0.25", 0.25},      {" 3 ", 3.0},
      {"abc", std::nullopt}, {"", std::nullopt}, {"1.5s", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {"0x1p3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    ParseResult r = parse({"--maxsleep=" + text});
    if (expected) {
      ASSERT_EQ(r.kind, Kind::Ok) << r.text;
      EXPECT_DOUBLE_EQ(*r.options.maxsleep, *expected);
    } else {
      ASSERT_EQ(r.kind, Kind::Error);
      EXPECT_EQ(error_line(r), "argument --maxsleep: invalid float value: '" + text + "'");
    }
  }
  // Ages are decimal although their help shows "int".
  ParseResult ages = parse({"--maxage", "1.5", "--minage", "-0.5"});
  ASSERT_EQ(ages.kind, Kind::Ok) << ages.text;
  EXPECT_DOUBLE_EQ(*ages.options.maxage, 1.5);
  EXPECT_DOUBLE_EQ(*ages.options.minage, -0.5);
}

// A time-out below 0 would end every wait at once: refused like any value
// that does not convert, with status 2; 0 and up are taken.
TEST(Parse, TimeoutsAreNotNegative) {
  // An empty error means the arguments must be accepted.
  struct Case {
    Args args;
    std::string error;  // empty: accepted
  };
  // "-abc" is not a number, so it is treated as an option and the value counts as missing. The
  // joined "-nan" does reach conversion and fails there as a float. "-0" is accepted because it is
  // not below 0.
  const std::vector<Case> cases = {
      {{"--timeout", "-1"}, "argument --timeout: invalid non-negative float value: '-1'"},
      {{"--timeout=-0.5"}, "argument --timeout: invalid non-negative float value: '-0.5'"},
      {{"--timeout1=-1e3"}, "argument --timeout1: invalid non-negative float value: '-1e3'"},
      {{"--timeout2", "-2"}, "argument --timeout2: invalid non-negative float value: '-2'"},
      {{"--timeout", "-abc"}, "argument --timeout: expected one argument"},
      {{"--timeout=-nan"}, "argument --timeout: invalid float value: '-nan'"},
      {{"--timeout", "0"}, ""},
      {{"--timeout=-0"}, ""},
      {{"--timeout1", "0.5", "--timeout2", "1e9"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    ParseResult r = parse(c.args);
    if (c.error.empty()) {
      EXPECT_EQ(r.kind, Kind::Ok) << r.text;
    } else {
      ASSERT_EQ(r.kind, Kind::Error);
      EXPECT_EQ(r.exit_status(), 2);
      EXPECT_EQ(error_line(r), c.error);
    }
  }
}

// Whichever partner comes later is refused and named first, with the earlier partner as the one it
// clashes with. Another option placed between them changes nothing.
TEST(Parse, ExclusivePairsRefuseBothPartners) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"--ssl1", "--nossl1"}, {"--ssl2", "--nossl2"}, {"--tls1", "--notls1"}, {"--tls2", "--notls2"}};
  for (const auto& [yes, no] : pairs) {
    // args.back() is the later partner of the pair, which the error names first.
    for (const Args& args : {Args{yes, no}, Args{no, yes}, Args{yes, "--dry", no}}) {
      SCOPED_TRACE(join(args));
      ParseResult r = parse(args);
      ASSERT_EQ(r.kind, Kind::Error);
      EXPECT_EQ(error_line(r),
                "argument " + args.back() + ": not allowed with argument " + args.front());
    }
  }
  // Repeating one option, or mixing options from different pairs or from opposite hosts, is
  // accepted.
  for (const Args& args : {Args{"--ssl1", "--tls1"}, Args{"--ssl1", "--ssl1"},
                           Args{"--ssl1", "--nossl2"}, Args{"--nossl1", "--notls1"}}) {
    SCOPED_TRACE(join(args));
    EXPECT_EQ(parse(args).kind, Kind::Ok);
  }
}

struct PartnerCase {
  Args args;
  std::function<bool(const SyncOptions&)> check;
};

// These partners do not clash: the one given last decides the field. --nossl1 sets ssl1 to false
// rather than leaving it unset, and ssl2 stays unset.
TEST(Parse, LaterPartnerWins) {
  const std::vector<PartnerCase> cases = {
      {{"--subscribe", "--nosubscribe"}, [](const SyncOptions& o) { return !o.subscribe; }},
      {{"--nosubscribe", "--subscribe"}, [](const SyncOptions& o) { return o.subscribe; }},
      {{"--releasecheck", "--noreleasecheck"}, [](const SyncOptions& o) { return !o.releasecheck; }},
      {{"--noreleasecheck", "--releasecheck"}, [](const SyncOptions& o) { return o.releasecheck; }},
      {{"--releasecheck", "--noreleasecheck_already_set"},
       [](const SyncOptions& o) { return !o.releasecheck; }},
      {{"--noreleasecheck_already_set"}, [](const SyncOptions& o) { return !o.releasecheck; }},
      {{"--log", "--nolog"}, [](const SyncOptions& o) { return o.log == false; }},
      {{"--nolog", "--log"}, [](const SyncOptions& o) { return o.log == true; }},
      {{"--nossl1"}, [](const SyncOptions& o) { return o.ssl1 == false && !o.ssl2; }},
      {{"--disarmreadreceipts", "--nodisarmreadreceipts"},
       [](const SyncOptions& o) { return o.disarmreadreceipts == false; }},
      {{"--idatefromheader"}, [](const SyncOptions& o) { return o.idatefromheader == true; }},
      {{"--nosslcheck2"}, [](const SyncOptions& o) { return o.sslcheck1 && !o.sslcheck2; }},
      {{"--nosslcheck1", "--sslcheck1"}, [](const SyncOptions& o) { return o.sslcheck1; }},
      {{"--expunge1", "--noexpunge1"}, [](const SyncOptions& o) { return !o.expunge1; }},
      {{"--nofixInboxINBOX"}, [](const SyncOptions& o) { return !o.fixInboxINBOX; }},
      {{"--noskipsize", "--skipsize"}, [](const SyncOptions& o) { return o.skipsize; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    ParseResult r = parse(c.args);
    ASSERT_EQ(r.kind, Kind::Ok) << r.text;
    EXPECT_TRUE(c.check(r.options));
  }
}

// List options append in command-line order and keep an empty value. A list option that is never
// given stays nullopt rather than empty.
TEST(Parse, ListsAppendInOrder) {
  ParseResult r = parse({"--folder", "b", "--exclude", "x", "--folder=a", "--folder", "",
                         "--f1f2", "a=b", "--regexflag", "s/a/b/"});
  ASSERT_EQ(r.kind, Kind::Ok) << r.text;
  EXPECT_EQ(r.options.folder, (std::vector<std::string>{"b", "a", ""}));
  EXPECT_EQ(r.options.exclude, (std::vector<std::string>{"x"}));
  EXPECT_EQ(r.options.f1f2, (std::vector<std::string>{"a=b"}));
  EXPECT_EQ(r.options.regexflag, (std::vector<std::string>{"s/a/b/"}));
  EXPECT_FALSE(r.options.include.has_value());
}

// Help wins once -h is reached, even with a bad or clashing argument after it, and returns the
// default-width help with status 0. An error found before -h, such as a non-integer port, wins
// instead.
TEST(Parse, HelpAsSoonAsReached) {
  const std::string help = build_parser().format_help();
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"--he"}, Args{"--host1", "h", "-h", "--bogus"},
                           Args{"--ssl1", "-h", "--nossl1"}}) {
    SCOPED_TRACE(join(args));
    ParseResult r = parse(args);
    ASSERT_EQ(r.kind, Kind::Help);
    EXPECT_EQ(r.text, help);
    EXPECT_EQ(r.exit_status(), 0);
  }
  for (const Args& args : {Args{"--bogus", "-h"}, Args{"--port1", "x", "--help"}}) {
    SCOPED_TRACE(join(args));
    EXPECT_EQ(parse(args).kind, Kind::Error);
  }
}

// accepted gives the kind expected: Ok when true, Error when false.
struct SecretCase {
  Args args;
  bool accepted;
};

// Whether the arguments are accepted or refused, the secret text must never appear in the result
// text. The cases cover option-like values, ambiguous or misspelled password options with joined
// values, and extra arguments after a secret.
TEST(Parse, SecretsAreNeverEchoed) {
  const std::string secret = "SeCrEt";
  const std::vector<SecretCase> cases = {
      {{"--password1", "-" + secret}, false},
      {{"--password2", "-" + secret}, false},
      {{"--oauthaccesstoken1", "-" + secret}, false},
      {{"--oauthaccesstoken2", "--" + secret}, false},
      {{"--oauthdirect1", "-" + secret + "=x"}, false},
      {{"--oauthdirect2", "-" + secret}, false},
      {{"--pass=" + secret}, false},
      {{"--passw", secret}, false},
      {{"--pasword1=" + secret}, false},
      {{"--password1=x", "-" + secret}, false},
      {{"--password1=x", secret}, false},
      {{"--password1", "x", secret}, false},
      {{"--password1=" + secret, "--port1", "x"}, false},
      {{"--password1=-" + secret}, true},
      {{"--password2", secret + " with blank"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    ParseResult r = parse(c.args);
    ASSERT_EQ(r.kind, c.accepted ? Kind::Ok : Kind::Error) << r.text;
    EXPECT_EQ(r.text.find(secret), std::string::npos) << r.text;
  }
  // In the joined form a leading "-" is part of the value, so the password keeps it.
  EXPECT_EQ(parse({"--password1=-" + secret}).options.password1, "-" + secret);
}

// A mistyped option after a secret is named in the error; only the secret
// value (and a joined value) stays hidden.
TEST(Parse, MistypedOptionAfterASecretIsNamed) {
  const std::string secret = "s3cret";
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"--password1", secret, "--pasword2", "x"}, "unrecognized arguments: --pasword2\n"},
      {{"--password1=" + secret, "--pasword2=" + secret}, "unrecognized arguments: --pasword2\n"},
      {{"--oauthaccesstoken2", secret, "--nosuch"}, "unrecognized arguments: --nosuch\n"},
      {{"--password2", secret, "--pass", "x"}, "ambiguous option: --pass could match "},
      // Not an option: it may be the rest of a secret the shell split.
      {{"--password1", secret, "half"}, "unrecognized arguments: (the argument after --password1, not shown)\n"},
  };
  // want may be only the start of the message, for example "could match ", so it is matched as a
  // substring.
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(join(args));
    ParseResult r = parse(args);
    ASSERT_EQ(r.kind, Kind::Error);
    EXPECT_NE(r.text.find(want), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find(secret), std::string::npos) << r.text;
  }
}

// Each argument gets one resolved entry: Name for the option word, Value for a separate value,
// Joined for name=value, and None for a refused prefix. option holds the full name even for a
// prefix or another spelling; for example "--logf" gives "--logfile" and "--compression" gives
// "--compress". holds_secret is true only for the value of a secret option, never for its name.
TEST(Parse, ResolvedArguments) {
  struct Case {
    Args args;
    std::vector<ResolvedArg> expected;
    std::vector<bool> secret;
  };
  const std::vector<Case> cases = {
      {{"--password1", "x"},
       {{Role::Name, "--password1"}, {Role::Value, "--password1"}},
       {false, true}},
      {{"--password2=x"}, {{Role::Joined, "--password2"}}, {true}},
      {{"--oauthdirect2", "tok", "--user1", "u"},
       {{Role::Name, "--oauthdirect2"}, {Role::Value, "--oauthdirect2"},
        {Role::Name, "--user1"}, {Role::Value, "--user1"}},
       {false, true, false, false}},
      {{"--logf", "x", "--dry", "--tmp=/t", "--compression"},
       {{Role::Name, "--logfile"}, {Role::Value, "--logfile"}, {Role::Name, "--dry"},
        {Role::Joined, "--tmpdir"}, {Role::Name, "--compress"}},
       {false, false, false, false, false}},
      // Ambiguous prefixes of the password options are refused and resolve to nothing.
      {{"--pass=x"}, {{Role::None, ""}}, {false}},
      {{"--passw", "x"}, {{Role::None, ""}, {Role::None, ""}}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    ParseResult r = parse(c.args);
    // Asserting the size first makes the indexing below stay in range.
    ASSERT_EQ(r.resolved.size(), c.args.size());
    for (size_t i = 0; i < c.args.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(r.resolved[i].role, c.expected[i].role);
      EXPECT_EQ(r.resolved[i].option, c.expected[i].option);
      EXPECT_EQ(r.resolved[i].holds_secret(), c.secret[i]);
    }
  }
  EXPECT_EQ(parse({"--pass=x"}).kind, Kind::Error);
  // The refused prefix lists both password options as candidates.
  EXPECT_EQ(error_line(parse({"--passw", "x"})),
            "ambiguous option: --passw could match --password1, --password2");
}

// The option names listed in the invocation column of the help.
std::vector<std::string> listed_names(const std::string& help) {
  // Keeps lines that start with two blanks and a dash. The invocation column runs from position 2
  // to the next double blank, or to the end of the line. It is split at commas and only the first
  // word of each part is kept, which drops the value label: "  -h, --help    show..." gives "-h"
  // and "--help".
  std::vector<std::string> names;
  for (const std::string& line : lines_of(help)) {
    if (!line.starts_with("  -")) continue;
    std::string inv = line.substr(2, line.find("  ", 2) == std::string::npos
                                         ? std::string::npos
                                         : line.find("  ", 2) - 2);
    std::istringstream parts(inv);
    for (std::string part; std::getline(parts, part, ',');) {
      std::istringstream words(part);
      std::string name;
      words >> name;
      names.push_back(name);
    }
  }
  return names;
}

// Turns newlines into blanks, collapses runs of blanks and drops leading ones, so help text
// wrapped over several lines can be searched for a one-line help string; "a\n   b" becomes "a b".
std::string squeeze_spaces(const std::string& s) {
  std::string out;
  for (char c : s) {
    bool space = c == ' ' || c == '\n';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

TEST(Help, ListsGroupsInOrderAndEveryOptionOnce) {
  // Checks the help at a width of 80: the description, the -h line, group order, that every option
  // name appears exactly once, the value labels, the help texts and the closing line.
  const std::string help = build_parser().format_help(80);
  EXPECT_TRUE(help.starts_with("usage: tidewell "));
  EXPECT_NE(help.find("\nEmail tool for syncing two IMAP accounts, one way, without duplicates.\n"),
            std::string::npos);
  EXPECT_NE(help.find("options:\n  -h, --help            show this help message and exit\n"),
            std::string::npos);

  size_t pos = help.find("options:\n");
  for (std::string_view group : option_groups()) {
    // Searching from the previous heading makes a group printed out of order fail to be found.
    size_t at = help.find("\n" + std::string(group) + ":\n", pos);
    ASSERT_NE(at, std::string::npos) << group;
    EXPECT_GT(at, pos) << group;
    pos = at;
  }

  std::map<std::string, int> count;
  for (const auto& name : listed_names(help)) ++count[name];
  // -h and --help are not in option_table, so they are added to the expected names by hand.
  std::map<std::string, int> expected = {{"-h", 1}, {"--help", 1}};
  for (const auto& row : option_table()) {
    expected[std::string(row.name)] = 1;
    if (!row.alias.empty()) expected[std::string(row.alias)] = 1;
  }
  EXPECT_EQ(count, expected);

  // Value labels are three letters, and --maxage shows "int" although it takes decimals. A line
  // that ends right after the label puts that option's help on the following line.
  EXPECT_NE(help.find("  --host1 str\n"), std::string::npos);
  EXPECT_NE(help.find("  --port1 int\n"), std::string::npos);
  EXPECT_NE(help.find("  --timeout flo\n"), std::string::npos);
  EXPECT_NE(help.find("  --maxage int\n"), std::string::npos);
  EXPECT_NE(help.find("  --exclude reg\n"), std::string::npos);
  EXPECT_NE(help.find("  --pipemess cmd\n"), std::string::npos);
  EXPECT_NE(help.find("  --f1f2 s1=s2"), std::string::npos);
  EXPECT_NE(help.find("  --compress, --compression"), std::string::npos);
  // Each partner of an exclusive pair gets its own line.
  EXPECT_NE(help.find("  --ssl1\n  --nossl1\n"), std::string::npos);

  const std::string flat = squeeze_spaces(help);
  for (const auto& row : option_table()) {
    if (!row.help.empty()) {
      // A row's help text must appear with single blanks once the wrapped help is squeezed.
      EXPECT_NE(flat.find(row.help), std::string::npos) << row.name;
    }
  }

  std::vector<std::string> lines = lines_of(help);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "tidewell 1.0 - https://tidewell.example.org");
}

// At each width every line fits except the description, which is printed as written. The count of
// listed names stays the same, so wrapping neither drops nor splits an option name.
TEST(Help, WrapsToTheColumns) {
  const std::string description =
      "Email tool for syncing two IMAP accounts, one way, without duplicates.";
  for (int columns : {50, 80, 120}) {
    SCOPED_TRACE(columns);
    const std::string help = build_parser().format_help(columns);
    for (const std::string& line : lines_of(help)) {
      if (line == description) continue;  // printed as written
      EXPECT_LE(line.size(), static_cast<size_t>(columns)) << line;
    }
    EXPECT_EQ(listed_names(help).size(), listed_names(build_parser().format_help(80)).size());
  }
  {
    // With COLUMNS set to 50, format_help() with no width matches width 50; a value that is not a
    // number, or an unset COLUMNS, gives width 80.
    ScopedEnv env("COLUMNS", "50");
    EXPECT_EQ(build_parser().format_help(), build_parser().format_help(50));
  }
  {
    ScopedEnv env("COLUMNS", "junk");
    EXPECT_EQ(build_parser().format_help(), build_parser().format_help(80));
  }
  {
    ScopedEnv env("COLUMNS", nullptr);
    EXPECT_EQ(build_parser().format_help(), build_parser().format_help(80));
  }
}

}  // namespace
}  // namespace tidewell
