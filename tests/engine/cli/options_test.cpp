/*
 * Checks the option record used by the sync engine: the defaults a fresh SyncOptions holds, the
 * per-side views that alias the numbered fields, the given() test for an empty value, and what
 * post_process_args derives after parsing. Records come from build_parser().parse and, for derived
 * fields, then pass through post_process_args. The derived pieces checked are the folder map built
 * from --f1f2, the force-folders merge, and the two fixed regex rules placed ahead of the user's
 * own. The fixed rules are also compared byte for byte and applied to sample text through
 * util::apply_regex.
 */
#include "engine/cli/options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cli/option_parser.hpp"
#include "util/substitution.hpp"

namespace tidewell {
namespace {

using Args = std::vector<std::string>;
using List = std::vector<std::string>;

// Parses with a fresh parser. A result other than Ok is recorded as a test failure carrying the
// parser's text, but the options are still returned so the caller's own checks also run and
// report.
SyncOptions parsed(const Args& args) {
  ParseResult r = build_parser().parse(args);
  EXPECT_EQ(r.kind, ParseResult::Kind::Ok) << r.text;
  return r.options;
}

// Post-processing runs only after a full parse, because the derived fields are built from the
// parsed lists and switches.
SyncOptions processed(const Args& args) {
  SyncOptions o = parsed(args);
  post_process_args(o);
  return o;
}

TEST(SyncOptionsDefaults, HoldTheTableDefaults) {
  const SyncOptions o;
  EXPECT_EQ(o.authmech1, "LOGIN");
  EXPECT_EQ(o.authmech2, "LOGIN");
  EXPECT_EQ(o.timeout, 120.0);
  EXPECT_EQ(o.maxsleep, 2.0);
  EXPECT_EQ(o.errorsmax, 50);
  EXPECT_EQ(o.debugssl, 1);
  EXPECT_EQ(o.maxmessagespersecond, 0.0);
  EXPECT_EQ(o.maxbytespersecond, 0);
  EXPECT_EQ(o.maxbytesafter, 0);
  for (bool on : {o.subscribe, o.checkfoldersexist, o.foldersizes, o.foldersizesatend,
                  o.resyncflags, o.flagscase, o.filterflags, o.syncinternaldates, o.skipsize,
                  o.keepalive1, o.keepalive2, o.fixslash2, o.fixInboxINBOX, o.sslcheck1,
                  o.sslcheck2}) {
    EXPECT_TRUE(on);
  }
  for (bool off : {o.releasecheck, o.expunge1, o.expunge2, o.skipemptyfolders, o.addheader,
                   o.syncacls, o.dry, o.compress, o.force_folders, o.force_folders2}) {
    EXPECT_FALSE(off);
  }
  // These stay unset until a switch names them, so an explicit --no form (false) can be told apart
  // from no mention at all (none).
  for (const auto& tri : {o.ssl1, o.ssl2, o.tls1, o.tls2, o.automap, o.disarmreadreceipts,
                          o.idatefromheader, o.log}) {
    EXPECT_FALSE(tri.has_value());
  }
  EXPECT_FALSE(o.host1.has_value());
  EXPECT_FALSE(o.port1.has_value());
  EXPECT_FALSE(o.timeout1.has_value());
  EXPECT_FALSE(o.exitwhenover.has_value());
  EXPECT_TRUE(o.f1f2_map.empty());
  // Every list starts as none, not as an empty list.
  for (const auto& row : option_table()) {
    if (auto m = std::get_if<OptList SyncOptions::*>(&row.field)) {
      EXPECT_FALSE((o.**m).has_value()) << row.name;
    }
  }
}

TEST(SyncOptionsSides, EachSideViewsItsOwnFields) {
  // --nossl1 stores false rather than leaving ssl1 unset, while side-2 fields not named keep their
  // defaults, such as sslcheck on and authmech LOGIN.
  SyncOptions o = parsed({"--host1", "a", "--host2", "b", "--port2", "993", "--nossl1",
                          "--timeout2", "7.5", "--compress1", "--nosslcheck2",
                          "--oauthaccesstoken2", "t", "--password1", "p"});
  EXPECT_EQ(o.side(1).host, "a");
  EXPECT_EQ(o.side(2).host, "b");
  EXPECT_FALSE(o.side(1).port.has_value());
  EXPECT_EQ(o.side(2).port, 993);
  EXPECT_EQ(o.side(1).ssl, false);
  EXPECT_FALSE(o.side(2).ssl.has_value());
  EXPECT_FALSE(o.side(1).timeout.has_value());
  EXPECT_EQ(o.side(2).timeout, 7.5);
  EXPECT_TRUE(o.side(1).compress);
  EXPECT_FALSE(o.side(2).compress);
  EXPECT_TRUE(o.side(1).sslcheck);
  EXPECT_FALSE(o.side(2).sslcheck);
  EXPECT_EQ(o.side(2).oauthaccesstoken, "t");
  EXPECT_EQ(o.side(1).password, "p");
  EXPECT_EQ(o.side(2).authmech, "LOGIN");

  // Writes go to the side's own field.
  o.side(2).user = "u2";
  o.side(1).tls = true;
  o.side(2).debugimap = true;
  o.side(1).port = 143;
  EXPECT_EQ(o.user2, "u2");
  EXPECT_FALSE(o.user1.has_value());
  EXPECT_EQ(o.tls1, true);
  EXPECT_TRUE(o.debugimap2);
  EXPECT_FALSE(o.debugimap1);
  EXPECT_EQ(o.port1, 143);

  // Every field of a side view is that side's member, for both sides.
  const SyncOptions& c = o;
  // Comparing addresses proves each view field refers to that side's member. A view bound to the
  // wrong side would still pass a value check whenever both sides held equal values.
  for (int side : {1, 2}) {
    const auto v = c.side(side);
    const bool one = side == 1;
    EXPECT_EQ(&v.host, one ? &c.host1 : &c.host2);
    EXPECT_EQ(&v.port, one ? &c.port1 : &c.port2);
    EXPECT_EQ(&v.user, one ? &c.user1 : &c.user2);
    EXPECT_EQ(&v.password, one ? &c.password1 : &c.password2);
    EXPECT_EQ(&v.passfile, one ? &c.passfile1 : &c.passfile2);
    EXPECT_EQ(&v.ssl, one ? &c.ssl1 : &c.ssl2);
    EXPECT_EQ(&v.tls, one ? &c.tls1 : &c.tls2);
    EXPECT_EQ(&v.sslcheck, one ? &c.sslcheck1 : &c.sslcheck2);
    EXPECT_EQ(&v.authmech, one ? &c.authmech1 : &c.authmech2);
    EXPECT_EQ(&v.authuser, one ? &c.authuser1 : &c.authuser2);
    EXPECT_EQ(&v.proxyauth, one ? &c.proxyauth1 : &c.proxyauth2);
    EXPECT_EQ(&v.domain, one ? &c.domain1 : &c.domain2);
    EXPECT_EQ(&v.oauthdirect, one ? &c.oauthdirect1 : &c.oauthdirect2);
    EXPECT_EQ(&v.oauthaccesstoken, one ? &c.oauthaccesstoken1 : &c.oauthaccesstoken2);
    EXPECT_EQ(&v.oauthrefreshcmd, one ? &c.oauthrefreshcmd1 : &c.oauthrefreshcmd2);
    EXPECT_EQ(&v.timeout, one ? &c.timeout1 : &c.timeout2);
    EXPECT_EQ(&v.compress, one ? &c.compress1 : &c.compress2);
    EXPECT_EQ(&v.debugimap, one ? &c.debugimap1 : &c.debugimap2);
  }
}

// Only sides 1 and 2 exist, and both the const and the non-const overload throw invalid_argument
// for anything else.
TEST(SyncOptionsSides, RefusesOtherSides) {
  SyncOptions o;
  const SyncOptions& c = o;
  EXPECT_THROW(o.side(0), std::invalid_argument);
  EXPECT_THROW(o.side(3), std::invalid_argument);
  EXPECT_THROW(c.side(0), std::invalid_argument);
  EXPECT_THROW(c.side(3), std::invalid_argument);
}

// Only the emptiness of the whole value matters. A single space, a negative number and a list
// holding one empty string all count as given, while none, "", zero and an empty list do not.
TEST(SyncOptionsGiven, EmptyTextAndZeroCountAsNotGiven) {
  EXPECT_FALSE(given(OptText{}));
  EXPECT_FALSE(given(OptText{""}));
  EXPECT_TRUE(given(OptText{" "}));
  EXPECT_FALSE(given(OptInt{}));
  EXPECT_FALSE(given(OptInt{0}));
  EXPECT_TRUE(given(OptInt{-1}));
  EXPECT_FALSE(given(OptDecimal{0.0}));
  EXPECT_TRUE(given(OptDecimal{0.5}));
  EXPECT_FALSE(given(OptList{}));
  EXPECT_FALSE(given(OptList{std::vector<std::string>{}}));
  EXPECT_TRUE(given(OptList{std::vector<std::string>{""}}));
}

TEST(PostProcess, FolderMap) {
  // The value is split at the first '=', so "a=b=c" maps a to "b=c". Whitespace, including the
  // non-ASCII kinds here, is trimmed from both halves, but non-ASCII letters inside a key are
  // kept. A later entry for the same key replaces an earlier one, an entry without '=' is dropped,
  // and an empty key or value is kept.
  const std::vector<std::pair<Args, std::map<std::string, std::string>>> cases = {
      {{}, {}},
      {{"--f1f2", "a=b"}, {{"a", "b"}}},
      {{"--f1f2", "a=b", "--f1f2", "a=c"}, {{"a", "c"}}},
      {{"--f1f2", " a \t= b "}, {{"a", "b"}}},
      {{"--f1f2", "\xc2\xa0" "a\xe3\x80\x80=\xe2\x80\x83" "b\n"}, {{"a", "b"}}},
      {{"--f1f2", "a=b=c"}, {{"a", "b=c"}}},
      {{"--f1f2", "=x"}, {{"", "x"}}},
      {{"--f1f2", "x="}, {{"x", ""}}},
      {{"--f1f2", "nosign"}, {}},
      {{"--f1f2", "nosign", "--f1f2", "Sent = Sent Items"}, {{"Sent", "Sent Items"}}},
      {{"--f1f2", "caf\xc3\xa9=b"}, {{"caf\xc3\xa9", "b"}}},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(processed(args).f1f2_map, expected);
  }
}

// The map is rebuilt from the --f1f2 list rather than added to, so an entry left from before is
// gone even when no --f1f2 was given.
TEST(PostProcess, ClearsAStaleMap) {
  SyncOptions o;
  o.f1f2_map["old"] = "x";
  post_process_args(o);
  EXPECT_TRUE(o.f1f2_map.empty());
}

// The merge runs one way only: --force-folders also sets force_folders2, but --force-folders2
// leaves force_folders false.
TEST(PostProcess, ForceFoldersActsAsForceFolders2) {
  EXPECT_TRUE(processed({"--force-folders"}).force_folders2);
  EXPECT_TRUE(processed({"--force-folders2"}).force_folders2);
  EXPECT_FALSE(processed({"--force-folders2"}).force_folders);
  EXPECT_FALSE(processed({}).force_folders2);
}

// A fixed rule goes to the front whatever its switch's position. For example, "--regexflag R
// --filterbuggyflags --regexflag S" gives BUGGY_FLAGS_RULE, R, S. A list stays none when nothing
// adds to it, and a later --no form cancels its rule.
TEST(PostProcess, FixedRulesGoFirst) {
  struct Case {
    Args args;
    std::optional<List> regexflag;
    std::optional<List> regexmess;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt},
      {{"--filterbuggyflags"}, List{BUGGY_FLAGS_RULE}, std::nullopt},
      {{"--regexflag", "R", "--filterbuggyflags", "--regexflag", "S"},
       List{BUGGY_FLAGS_RULE, "R", "S"}, std::nullopt},
      {{"--regexflag", "R"}, List{"R"}, std::nullopt},
      {{"--disarmreadreceipts"}, std::nullopt, List{READ_RECEIPT_RULE}},
      {{"--disarmreadreceipts", "--regexmess", "M"}, std::nullopt, List{READ_RECEIPT_RULE, "M"}},
      {{"--nodisarmreadreceipts", "--regexmess", "M"}, std::nullopt, List{"M"}},
      {{"--disarmreadreceipts", "--nodisarmreadreceipts"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    SyncOptions o = processed(c.args);
    EXPECT_EQ(o.regexflag, c.regexflag);
    EXPECT_EQ(o.regexmess, c.regexmess);
  }
  // The negative switch leaves an explicit false, not none.
  EXPECT_EQ(processed({"--nodisarmreadreceipts"}).disarmreadreceipts, false);
}

// The function returns a reference to its own argument, so calls can be chained on the same
// record.
TEST(PostProcess, ReturnsTheSameRecord) {
  SyncOptions o;
  EXPECT_EQ(&post_process_args(o), &o);
}

TEST(FixedRules, BuggyFlagsRuleIsByteExact) {
  // Built independently: two backslashes before each name, three before $FORWARDED.
  std::string expected = "s/";
  const std::vector<std::string> names = {"RECEIPTCHECKED", "JUNK",        "Indexed",
                                          "X-EON-HAS-ATTACHMENT", "UNSEEN", "ATTACHED",
                                          "X-HAS-ATTACH",  "FORWARDED",   "FORWARD",
                                          "X-FORWARDED",   "$FORWARDED",  "PRIORITY",
                                          "READRCPT"};
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) expected += '|';
    expected += names[i] == "$FORWARDED" ? "\\\\\\" : "\\\\";
    expected += names[i];
  }
  expected += "//gi";
  const std::string rule = BUGGY_FLAGS_RULE;
  EXPECT_EQ(rule, expected);
  // Twelve names carry two backslashes and $FORWARDED carries three, giving 12 × 2 + 3 = 27.
  EXPECT_EQ(std::count(rule.begin(), rule.end(), '\\'), 27);
  EXPECT_NE(rule.find(R"(|\\\$FORWARDED|)"), std::string::npos);
}

TEST(FixedRules, BuggyFlagsRuleRemovesTheFlags) {
  // The i flag matches "\junk" against JUNK regardless of case, and g removes every match, leaving
  // the spaces between flags in place. "$Junk" has no leading backslash, so it is not matched and
  // stays.
  EXPECT_EQ(util::apply_regex(BUGGY_FLAGS_RULE, "\\Seen \\junk \\Flagged \\$Forwarded \\X-Forwarded"),
            "\\Seen  \\Flagged  ");
  EXPECT_EQ(util::apply_regex(BUGGY_FLAGS_RULE, "\\Seen $Junk"), "\\Seen $Junk");
}

TEST(FixedRules, ReadReceiptRuleDisarmsTheHeaderLine) {
  const std::string rule = READ_RECEIPT_RULE;
  // The rule is anchored at \A and consumes only whole CRLF-ended lines before the header, so it
  // cannot reach past the first empty line. The replacement puts the captured text back with X- in
  // front of the header name.
  EXPECT_TRUE(rule.starts_with(R"(s#\A((?:[^\n]+\r\n)+|)(^Disposition-Notification-To:)"));
  EXPECT_TRUE(rule.ends_with("#$1X-$2$3#ims"));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"From: a\r\nDisposition-Notification-To: a@b\r\nSubject: s\r\n\r\nbody\r\n",
       "From: a\r\nX-Disposition-Notification-To: a@b\r\nSubject: s\r\n\r\nbody\r\n"},
      {"disposition-notification-to: a@b\r\n\r\nbody\r\n",
       "X-disposition-notification-to: a@b\r\n\r\nbody\r\n"},
      // Only the header block counts.
      {"From: a\r\n\r\nDisposition-Notification-To: a@b\r\n\r\n",
       "From: a\r\n\r\nDisposition-Notification-To: a@b\r\n\r\n"},
      {"From: a\r\nSubject: s\r\n\r\nbody\r\n", "From: a\r\nSubject: s\r\n\r\nbody\r\n"},
  };
  for (const auto& [message, expected] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(util::apply_regex(rule, message), expected);
  }
}

}  // namespace
}  // namespace tidewell
