#include "engine/imap/parse.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace tidewell {
namespace {

using S = ParseStatus;

// Renders a value back as text so one string states the whole expected tree.
std::string show(const Value& v) {
  switch (v.kind) {
    case Value::Kind::nil: return "NIL";
    case Value::Kind::atom: return v.text;
    case Value::Kind::quoted: return "q<" + v.text + ">";
    case Value::Kind::literal: return "l<" + v.text + ">";
    case Value::Kind::list: {
      // A FETCH answer's FLAGS list holds its flag words as one text.
      std::string out = v.text.empty() ? "(" : "(w<" + v.text + ">";
      for (std::size_t i = 0; i < v.items.size(); ++i) out += (i || !v.text.empty() ? " " : "") + show(v.items[i]);
      return out + ")";
    }
  }
  return "?";
}

struct ValueCase {
  std::string in;
  S status;
  std::string shown;     // when ok
  std::size_t end = 0;   // pos after an ok parse; 0 means the whole input
};

TEST(ParseValue, TableOfValues) {
  const ValueCase cases[] = {
      {"ATOM", S::ok, "ATOM"},
      {"\\Seen rest", S::ok, "\\Seen", 5},
      {"nil", S::ok, "NIL"},
      {"NILS", S::ok, "NILS"},
      {"123 ", S::ok, "123", 3},
      {"\"a b\"", S::ok, "q<a b>"},
      {"\"say \\\"hi\\\" \\\\o/\"", S::ok, "q<say \"hi\" \\o/>"},
      {"\"\"", S::ok, "q<>"},
      {"{0}\r\n", S::ok, "l<>"},
      {"{5}\r\nab\r\nc)", S::ok, "l<ab\r\nc>", 10},
      {"{3+}\r\nxyz", S::ok, "l<xyz>"},
      {std::string("~{2}\r\n\0\1", 8), S::ok, std::string("l<\0\1>", 5)},
      {"()", S::ok, "()"},
      {"(a (b (c NIL)) \"d\")", S::ok, "(a (b (c NIL)) q<d>)"},
      {"((\"t\" 1)(\"u\" 2) \"alt\")", S::ok, "((q<t> 1) (q<u> 2) q<alt>)"},
      {"(FLAGS (\\Seen \\*))", S::ok, "(FLAGS (\\Seen \\*))"},
      // A bare word runs to a blank or a parenthesis, whatever it holds:
      // flags that are no atoms (Cyrus lists a]b and x]) are read whole, to
      // be judged where they are used.
      {"(kw[1 \\Seen)", S::ok, "(kw[1 \\Seen)"},
      {"(\\Seen[ kw[1]x [a])", S::ok, "(\\Seen[ kw[1]x [a])"},
      {"kw[1", S::ok, "kw[1"},
      {"a]b", S::ok, "a]b"},
      {"x]) y", S::ok, "x]", 2},
      {"(a]b x] zz])", S::ok, "(a]b x] zz])"},
      {"(kw[1]]x)", S::ok, "(kw[1]]x)"},
      {"]", S::ok, "]"},
      {"(a\"b\")", S::ok, "(a\"b\")"},
      {std::string("(a\x01z \x7f q\0r)", 11), S::ok, std::string("(a\x01z \x7f q\0r)", 11)},
      {"caf\xc2\xa0\\Deleted x", S::ok, "caf\xc2\xa0\\Deleted", 13},
      // "~" starts a literal only before "{"; otherwise it is a word's.
      {"(~kw ~)", S::ok, "(~kw ~)"},
      {"(a {3}\r\nb c)", S::ok, "(a l<b c>)"},
      // A line that ends in a marker glued to a word: the literal is that
      // word's own, spelled as its marker, and the word ends after it.
      {"(kw{3}\r\na b \\Seen)", S::ok, "(kw{3} \\Seen)"},
      {"(\\Seen x~{2+}\r\n()))", S::ok, "(\\Seen x~{2+})", 18},
      {"kw{3}\r\nabcd", S::ok, "kw{3}", 10},
      {"kw{3}\r\nab", S::need_more, ""},
      {"(kw{3}\r\nabc\\Seen)", S::malformed, ""},
      {"kw\r\nx", S::malformed, ""},
      {"kw{3}\rabc", S::ok, "kw{3}\rabc"},
      // The text ends inside the construct: more bytes could complete it.
      {"", S::need_more, ""},
      {"\"abc", S::need_more, ""},
      {"\"abc\\", S::need_more, ""},
      {"{5}\r\nabc", S::need_more, ""},
      {"{5}", S::need_more, ""},
      {"{5}\r", S::need_more, ""},
      {"{12", S::need_more, ""},
      {"(a (b)", S::need_more, ""},
      {"(a ", S::need_more, ""},
      // Never valid, whatever follows.
      {")", S::malformed, ""},
      {"\"a\rb\"", S::malformed, ""},
      {"\"bad \\q escape\"", S::malformed, ""},
      {"{}\r\n", S::malformed, ""},
      {"{1a}\r\nx", S::malformed, ""},
      {"{2}xy", S::malformed, ""},
      {"{2}\rxy", S::malformed, ""},
      {"{99999999999999999999}\r\n", S::malformed, ""},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.in);
    std::size_t pos = 0;
    Value v;
    EXPECT_EQ(parse_value(c.in, pos, v), c.status);
    if (c.status == S::ok) {
      EXPECT_EQ(show(v), c.shown);
      EXPECT_EQ(pos, c.end ? c.end : c.in.size());
    } else {
      EXPECT_EQ(pos, 0u);  // a failed parse leaves the cursor alone
    }
  }
}

// Only a FETCH item's name takes a "[section]" and a "<partial>".
TEST(ParseFetchName, SectionsAndPartials) {
  const ValueCase cases[] = {
      {"BODY[HEADER.FIELDS (FROM \"X Y\")]<0> x", S::ok, "BODY[HEADER.FIELDS (FROM \"X Y\")]<0>", 35},
      {"BODY[] {3}", S::ok, "BODY[]", 6},
      {"RFC822.SIZE 12", S::ok, "RFC822.SIZE", 11},
      {"BODY[TEXT", S::need_more, ""},
      {"BODY[]<12", S::need_more, ""},
      {"BODY[a[b]]", S::malformed, ""},
      {"BODY[]<>", S::malformed, ""},
      {"[TEXT]", S::malformed, ""},
      {"X{3}\r\nabc 5", S::malformed, ""},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.in);
    std::size_t pos = 0;
    std::string name;
    EXPECT_EQ(parse_fetch_name(c.in, pos, name), c.status);
    if (c.status == S::ok) {
      EXPECT_EQ(name, c.shown);
      EXPECT_EQ(pos, c.end ? c.end : c.in.size());
    } else {
      EXPECT_EQ(pos, 0u);
    }
  }
}

TEST(ParseValue, DeepNestingIsMalformedNotACrash) {
  std::string deep(100000, '(');
  std::size_t pos = 0;
  Value v;
  EXPECT_EQ(parse_value(deep, pos, v), S::malformed);
  std::string ok = std::string(60, '(') + std::string(60, ')');
  pos = 0;
  EXPECT_EQ(parse_value(ok, pos, v), S::ok);
}

// What names a value that cannot be used: a NIL as spelled (inside a flag
// list it is a keyword), a string's content, a list's members.
TEST(ParseValue, ValueTextWritesTheValueBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"nil", "nil"},
      {"(\\Recent NIL)", "(\\Recent NIL)"},
      {"\"01-Jan-2024\"", "01-Jan-2024"},
      {"(a \"b c\" {1}\r\nd (e ()))", "(a b c d (e ()))"},
  };
  for (const auto& [in, text] : cases) {
    SCOPED_TRACE(in);
    std::size_t pos = 0;
    Value v;
    ASSERT_EQ(parse_value(in, pos, v), S::ok);
    EXPECT_EQ(value_text(v), text);
  }
}

TEST(ParseStrings, AstringAndNstring) {
  struct Case {
    std::string in;
    S astring;
    S nstring;
    std::optional<std::string> value;  // nstring's result
  };
  const Case cases[] = {
      {"INBOX", S::ok, S::malformed, std::nullopt},
      {"NIL", S::ok, S::ok, std::nullopt},
      {"\"Sent Items\"", S::ok, S::ok, "Sent Items"},
      {"{4}\r\nab\"c", S::ok, S::ok, "ab\"c"},
      {"(x)", S::malformed, S::malformed, std::nullopt},
      {"~kw", S::ok, S::malformed, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::size_t pos = 0;
    std::string s;
    EXPECT_EQ(parse_astring(c.in, pos, s), c.astring);
    pos = 0;
    std::optional<std::string> ns = "unset";
    EXPECT_EQ(parse_nstring(c.in, pos, ns), c.nstring);
    if (c.nstring == S::ok) {
      EXPECT_EQ(ns, c.value);
    }
  }
}

TEST(ParseFetch, ItemsOfOneMessage) {
  FetchMessage m;
  std::string in = "12 (UID 5 FLAGS (\\Seen kw[1 \\Flagged) INTERNALDATE \" 1-Mar-2026 10:00:00 +0000\" "
                   "RFC822.SIZE 44 BODY[HEADER.FIELDS (FROM)] {7}\r\nFrom: x rfc822 NIL)";
  ASSERT_EQ(parse_fetch(in, m), S::ok);
  EXPECT_EQ(m.seq, 12u);
  ASSERT_EQ(m.items.size(), 6u);
  EXPECT_EQ(m.find("UID")->text, "5");
  EXPECT_EQ(show(*m.find("FLAGS")), "(w<\\Seen kw[1 \\Flagged>)");
  EXPECT_EQ(m.find("INTERNALDATE")->text, " 1-Mar-2026 10:00:00 +0000");
  EXPECT_EQ(m.find("BODY[HEADER.FIELDS (FROM)]")->text, "From: x");
  EXPECT_EQ(m.find("RFC822")->kind, Value::Kind::nil);  // names are upper-cased
  EXPECT_EQ(m.find("BODY[]"), nullptr);

  const std::pair<std::string, S> bad[] = {
      {"12 (UID 5", S::need_more},  {"12 (UID", S::need_more}, {"x (UID 5)", S::malformed},
      {"12 UID 5", S::malformed},   {"12 (UID 5) junk", S::malformed},
      {"99999999999 (UID 1)", S::malformed}, {"12 (UID 5 FLAGS ", S::need_more},
  };
  for (const auto& [text, status] : bad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_fetch(text, m), status);
  }
}

TEST(ParseFetch, MessagesFromDataItems) {
  // Two FETCH responses as the client hands them over: the first carries two
  // literals, so its text continues in further items.
  std::vector<Item> items = {
      DataItem{"1 (UID 7 BODY[HEADER] {6}", "H: v\r\n", false},
      DataItem{" BODY[TEXT] {4}", "body", true},
      DataItem{")", std::nullopt, true},
      std::nullopt,
      DataItem{"2 (UID 8 FLAGS ())", std::nullopt, false},
      DataItem{"garbage", std::nullopt, false},
  };
  std::vector<std::string> texts = response_texts(items);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "1 (UID 7 BODY[HEADER] {6}\r\nH: v\r\n BODY[TEXT] {4}\r\nbody)");
  std::vector<FetchMessage> msgs = fetch_messages(items);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].find("BODY[TEXT]")->text, "body");
  EXPECT_EQ(msgs[0].find("BODY[HEADER]")->text, "H: v\r\n");
  EXPECT_EQ(msgs[1].find("UID")->text, "8");
}

// Holding the literals apart, as they are taken out of the items, gives the
// same messages as parsing the answer's text with the literals in place,
// literals nested in lists and literal8 included.
TEST(ParseFetch, MovedLiteralsGiveTheSameMessages) {
  auto describe = [](const Value& v, auto&& self) -> std::string {
    std::string out = std::to_string(static_cast<int>(v.kind)) + ":" + v.text;
    for (const Value& i : v.items) out += "[" + self(i, self) + "]";
    return out;
  };
  const std::vector<std::vector<Item>> answers = {
      {DataItem{"1 (UID 7 BODY[HEADER] {6}", "H: v\r\n", false}, DataItem{" BODY[TEXT] {4+}", "b{2}", true},
       DataItem{")", std::nullopt, true}, std::nullopt, DataItem{"2 (UID 8 FLAGS ())", std::nullopt, false},
       DataItem{"garbage {3}", "abc", false}, DataItem{"", std::nullopt, true}},
      {DataItem{"3 (UID 9 ENVELOPE (NIL {5}", "x\r\ny)", false}, DataItem{" NIL) BINARY[] ~{3}", "a\tz", true},
       DataItem{" RFC822.SIZE 10)", std::nullopt, true}},
      {DataItem{"4 (UID 1 BODY[] {0}", "", false}, DataItem{")", std::nullopt, true}},
  };
  for (const auto& answer : answers) {
    std::vector<FetchMessage> copied;
    for (const std::string& text : response_texts(answer)) {
      FetchMessage m;
      if (parse_fetch(text, m) == S::ok) copied.push_back(std::move(m));
    }
    std::vector<Item> items = answer;
    std::vector<FetchMessage> moved = fetch_messages(std::move(items));
    ASSERT_EQ(moved.size(), copied.size());
    for (std::size_t m = 0; m < moved.size(); ++m) {
      EXPECT_EQ(moved[m].seq, copied[m].seq);
      ASSERT_EQ(moved[m].items.size(), copied[m].items.size());
      for (std::size_t i = 0; i < moved[m].items.size(); ++i) {
        EXPECT_EQ(moved[m].items[i].first, copied[m].items[i].first);
        EXPECT_EQ(describe(moved[m].items[i].second, describe), describe(copied[m].items[i].second, describe));
      }
    }
  }
}

// A FLAGS list of many flags is read as one text, not a value a flag, so
// it takes a few times its line however many flags it holds; what is no
// flag word stays an item of its own.
TEST(ParseFetch, AFlagListOfManyFlagsIsOneText) {
  std::string words;
  for (int i = 0; i < 200000; ++i) words += (i ? " kw" : "kw") + std::to_string(i);
  FetchMessage m;
  ASSERT_EQ(parse_fetch("1 (UID 7 FLAGS (" + words + " \"a b\" (x)) RFC822.SIZE 3)", m), S::ok);
  const Value* flags = m.find("FLAGS");
  ASSERT_NE(flags, nullptr);
  EXPECT_EQ(flags->kind, Value::Kind::list);
  EXPECT_EQ(flags->text, words);
  EXPECT_EQ(show(*flags), "(w<" + words + "> q<a b> (x))");
  EXPECT_EQ(m.find("RFC822.SIZE")->text, "3");
}

// Each literal goes to the value read where it stands on the wire, never to
// a later one; a response that cannot be read item by item is left out
// alone, and the responses after it are read.
TEST(ParseFetch, EachLiteralGoesToTheItemWhereItStands) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::vector<std::string> messages;  // UID, then each item as shown
  };
  const Case cases[] = {
      {"a literal glued to a flag, then the header",
       {DataItem{"1 (UID 7 FLAGS (\\Seen kw{5}", "other", false},
        DataItem{" \\Answered) BODY[HEADER] {3}", "own", true}, DataItem{")", std::nullopt, true}},
       {"7 (w<\\Seen kw{5} \\Answered>) l<own>"}},
      {"a literal in the flags, then the header",
       {DataItem{"1 (UID 7 FLAGS ({5}", "other", false}, DataItem{" \\Seen) BODY[HEADER] {3}", "own", true},
        DataItem{")", std::nullopt, true}},
       {"7 (w<\\Seen> l<other>) l<own>"}},
      {"a broken answer, then another message",
       {DataItem{"1 (UID 7 FLAGS (kw{5}", "other", false}, DataItem{"\\Seen) BODY[HEADER] {3}", "own", true},
        DataItem{")", std::nullopt, true}, DataItem{"2 (UID 8 BODY[HEADER] {5}", "eight", false},
        DataItem{")", std::nullopt, true}},
       {"8 l<eight>"}},
      {"a marker glued to an item's name",
       {DataItem{"1 (UID 7 X{3}", "abc", false}, DataItem{" 5 BODY[HEADER] {3}", "own", true},
        DataItem{")", std::nullopt, true}},
       {}},
      {"a literal no item takes",
       {DataItem{"1 (UID 7 BODY[HEADER] {3}", "own", false}, DataItem{") {5}", "other", true},
        DataItem{"", std::nullopt, true}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Item> items = c.items;
    std::vector<std::string> got;
    for (const FetchMessage& m : fetch_messages(std::move(items))) {
      std::string line = m.find("UID") ? m.find("UID")->text : "?";
      for (const auto& [name, value] : m.items)
        if (name != "UID") line += " " + show(value);
      got.push_back(line);
    }
    EXPECT_EQ(got, c.messages);
  }
}

TEST(ResponseCode, NameAndArguments) {
  EXPECT_EQ(response_code("[APPENDUID 7 42] Append completed."),
            std::make_pair(std::string("APPENDUID"), std::string("7 42")));
  EXPECT_EQ(response_code("[read-only] ok")->first, "READ-ONLY");
  EXPECT_EQ(response_code("[ALERT] x")->second, "");
  EXPECT_FALSE(response_code("no code"));
  EXPECT_FALSE(response_code("[unterminated"));
}

TEST(WireFormats, QuoteAndBase64) {
  EXPECT_EQ(quote_string(R"(a"b\c)"), R"("a\"b\\c")");
  const std::pair<std::string, std::string> b64[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {std::string("\0\xff\x10user", 7), "AP8QdXNlcg=="},
  };
  for (const auto& [plain, enc] : b64) {
    EXPECT_EQ(base64_encode(plain), enc);
    EXPECT_EQ(base64_decode(enc), plain);
  }
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm 9"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(InternalDate, ParseTable) {
  const std::pair<std::string, std::optional<std::time_t>> cases[] = {
      {"01-Jan-1970 00:00:00 +0000", 0},
      // Quotes belong to the command line, not to the date.
      {"\"01-Jan-1970 00:00:00 +0000\"", std::nullopt},
      {"14-Mar-2026 09:05:07 +0100", 1773475507},
      {" 4-mar-2026 09:05:07 -0230", 1772624107},
      {"4-Mar-2026 09:05:07 +0000", 1772615107},
      {"29-Feb-2024 00:00:00 +0000", 1709164800},
      {"29-Feb-2025 00:00:00 +0000", std::nullopt},
      {"14-Mrz-2026 09:05:07 +0100", std::nullopt},
      {"14-Mar-2026 09:05:07", std::nullopt},
      {"14-Mar-2026 24:00:00 +0000", std::nullopt},
      {"14-Mar-26 09:05:07 +0100", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, secs] : cases) {
    EXPECT_EQ(parse_internal_date(text), secs) << text;
  }
}

// Makes a German locale active for LC_ALL: the installed one, or one
// compiled into a temporary directory (LOCPATH) from the system's locale
// sources. False when neither is possible.
bool use_german_locale(std::filesystem::path& compiled) {
  if (std::setlocale(LC_ALL, "de_DE.UTF-8")) return true;
  compiled = std::filesystem::temp_directory_path() / ("tw-locale-" + std::to_string(::getpid()));
  std::filesystem::create_directories(compiled);
  std::string cmd = "localedef -i de_DE -f UTF-8 '" + (compiled / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  setenv("LOCPATH", compiled.c_str(), 1);
  return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

// The formatter writes local time with its offset, so a round trip through
// the parser must land on the same instant in any zone.
TEST(InternalDate, FormatIsLocalTimeAndRoundTrips) {
  const char* old_tz = std::getenv("TZ");
  std::string saved_tz = old_tz ? old_tz : "";
  for (const char* tz : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "NST+3:30NDT,M3.2.0,M11.1.0"}) {
    setenv("TZ", tz, 1);
    tzset();
    for (std::time_t t : {std::time_t{0}, std::time_t{1773475507}, std::time_t{1783475507}}) {
      std::string s = format_internal_date(t);
      SCOPED_TRACE(std::string(tz) + " " + s);
      ASSERT_EQ(s.size(), 26u);
      EXPECT_EQ(parse_internal_date(s), t);
    }
  }
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(format_internal_date(1773475507), "14-Mar-2026 08:05:07 +0000");
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(format_internal_date(1773475507), "14-Mar-2026 09:05:07 +0100");
  EXPECT_EQ(format_internal_date(1783475507), "08-Jul-2026 03:51:47 +0200");
  if (old_tz) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(InternalDate, MonthNamesStayEnglishInAnyLocale) {
  std::filesystem::path compiled;
  bool german = use_german_locale(compiled);
  setenv("TZ", "UTC0", 1);
  tzset();
  if (german) {
    // The locale really is in force: strftime would write the German name.
    std::tm tm{};
    std::time_t t = 1773475507;
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%b", &tm);
    EXPECT_STREQ(buf, "M\xc3\xa4r");
  } else {
    std::setlocale(LC_ALL, "C.UTF-8");
  }
  EXPECT_EQ(format_internal_date(1773475507), "14-Mar-2026 08:05:07 +0000");
  std::setlocale(LC_ALL, "C");
  unsetenv("TZ");
  tzset();
  if (!compiled.empty()) std::filesystem::remove_all(compiled);
  EXPECT_TRUE(german) << "no German locale could be made; only C.UTF-8 was tried";
}

}  // namespace
}  // namespace tidewell
