/*
 * Checks the run's message fingerprint against an independent MD5 of the expected key, computed
 * through OpenSSL's EVP interface. Judging by the expected keys, each value of each chosen header
 * field becomes a line "NAME: VALUE". That line is upper-cased, its blanks are trimmed and
 * collapsed, and each 8-bit byte becomes one X. The lines are sorted and joined with no separator,
 * and a ":size" suffix is added only when skipsize is off. make_run supplies a run with MESSAGE-ID
 * and RECEIVED chosen, which a test may replace.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/cli/options.hpp"
#include "engine/sync/tidewell.hpp"

namespace tidewell {
namespace {

// Hex form of the MD5 of key: EVP_Digest writes the digest bytes and their count into n, and each
// byte is printed as two lowercase hex digits, with buf holding the two digits and the terminating
// NUL.
std::string md5_of(const std::string& key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> d{};
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), d.data(), &n, EVP_md5(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "%02x", d[i]);
    hex += buf;
  }
  return hex;
}

// skipsize defaults to true, so fingerprints carry no size suffix unless a test asks for one.
std::unique_ptr<Tidewell> make_run(bool skipsize = true) {
  SyncOptions o;
  o.skipsize = skipsize;
  auto run = std::make_unique<Tidewell>(o);
  run->use_header = {"MESSAGE-ID", "RECEIVED"};
  return run;
}

// The size 1234 passed below never shows in these keys because make_run leaves skipsize on. Equal
// lines are both kept, and sorting compares the folded lines. In the last row the value written
// first becomes XXXX and the second XXX, and the shorter line sorts first as a prefix.
TEST(MessageFingerprint, HashesSortedUpperCasedLinesOfChosenHeaders) {
  struct Case {
    const char* what;
    HeaderFieldMap headers;
    std::string key;  // what the digest is taken of
  } cases[] = {
      {"no chosen field", {{"SUBJECT", {"hello"}}}, ""},
      {"one field", {{"MESSAGE-ID", {"<a@b.example>"}}}, "MESSAGE-ID: <A@B.EXAMPLE>"},
      {"every value of every chosen field, sorted",
       {{"RECEIVED", {"from b", "from a"}}, {"MESSAGE-ID", {"<x>"}}, {"DATE", {"today"}}},
       "MESSAGE-ID: <X>RECEIVED: FROM ARECEIVED: FROM B"},
      {"equal lines kept", {{"RECEIVED", {"x", "x"}}}, "RECEIVED: XRECEIVED: X"},
      {"a prefix sorts first", {{"RECEIVED", {"ab", "a"}}}, "RECEIVED: ARECEIVED: AB"},
      {"white space trimmed and collapsed, TAB a blank",
       {{"MESSAGE-ID", {" \t a \t\t b\r\n c\x1c"
                        "d  "}}},
       "MESSAGE-ID: A B C D"},
      // Servers that store each 8-bit header byte as "X" must not make a
      // copy look like another message.
      {"every 8-bit byte is one X, also those of no-break space and NEL",
       {{"MESSAGE-ID", {"\xc3\xa9t\xc3\xa9\xc2\xa0\xc2\x85"}}},
       "MESSAGE-ID: XXTXXXXXX"},
      {"a Latin-1 byte is one X too", {{"MESSAGE-ID", {"caf\xe9"}}}, "MESSAGE-ID: CAFX"},
      {"upper-casing after the 8-bit bytes became X",
       {{"MESSAGE-ID", {"stra\xc3\x9f" "e \xef\xac\x80 \xc5\x89"}}},
       "MESSAGE-ID: STRAXXE XXX XX"},
      {"white space beyond ASCII is 8-bit bytes as well",
       {{"MESSAGE-ID", {"a\xe3\x80\x80" "b\xe2\x80\xa8" "c\xe2\x80\x8b" "d"}}},
       "MESSAGE-ID: AXXXBXXXCXXXD"},
      {"sorted after folding",
       {{"MESSAGE-ID", {"\xf0\x9f\x98\x80", "\xef\xbc\xa1"}}},
       "MESSAGE-ID: XXXMESSAGE-ID: XXXX"},
  };
  auto run = make_run();
  for (const Case& c : cases) {
    EXPECT_EQ(run->message_fingerprint(c.headers, 1234), md5_of(c.key)) << c.what;
  }
}

// The size suffix is a colon and the decimal size, added for 0 as well; 100 and 101 give different
// fingerprints for the same header.
TEST(MessageFingerprint, EmptyKeyAndSizeSuffix) {
  EXPECT_EQ(make_run(true)->message_fingerprint({}, 1234), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(make_run(false)->message_fingerprint({}, 1234), "d41d8cd98f00b204e9800998ecf8427e:1234");
  EXPECT_EQ(make_run(false)->message_fingerprint({}, 0), "d41d8cd98f00b204e9800998ecf8427e:0");

  auto run = make_run(false);
  const HeaderFieldMap h{{"MESSAGE-ID", {"<m@x>"}}};
  EXPECT_NE(run->message_fingerprint(h, 100), run->message_fingerprint(h, 101));
}

// Case, field order, surrounding and repeated blanks, and an unchosen field all leave the
// fingerprint unchanged.
TEST(MessageFingerprint, SameMessageSeenDifferentlyGetsOneFingerprint) {
  auto run = make_run();
  const HeaderFieldMap base{{"MESSAGE-ID", {"<m1@host.example>"}},
                            {"RECEIVED", {"from a by b; Mon, 1 Jan 2024", "from c by d"}}};
  const HeaderFieldMap same[] = {
      {{"MESSAGE-ID", {"<M1@HOST.EXAMPLE>"}}, {"RECEIVED", {"FROM A BY B; MON, 1 JAN 2024", "from c by d"}}},
      {{"RECEIVED", {"from c by d", "from a by b; Mon, 1 Jan 2024"}}, {"MESSAGE-ID", {"<m1@host.example>"}}},
      {{"MESSAGE-ID", {"  <m1@host.example>\t"}}, {"RECEIVED", {"from a\tby   b; Mon, 1 Jan 2024", "from c by d"}}},
      {{"MESSAGE-ID", {"<m1@host.example>"}},
       {"RECEIVED", {"from a by b; Mon, 1 Jan 2024", "from c by d"}},
       {"SUBJECT", {"ignored"}}},
  };
  for (const HeaderFieldMap& h : same) EXPECT_EQ(run->message_fingerprint(h, 1), run->message_fingerprint(base, 1));

  // Any two 8-bit bytes count alike, and as the "X" a server may store instead.
  EXPECT_EQ(run->message_fingerprint({{"MESSAGE-ID", {"<\xc3\xa9@x>"}}}, 1),
            run->message_fingerprint({{"MESSAGE-ID", {"<\xc3\xbf@x>"}}}, 1));
  EXPECT_EQ(run->message_fingerprint({{"MESSAGE-ID", {"<caf\xc3\xa9@x>"}}}, 1),
            run->message_fingerprint({{"MESSAGE-ID", {"<cafXX@x>"}}}, 1));
  EXPECT_EQ(run->message_fingerprint({{"RECEIVED", {"from h\xf4te"}}}, 1),
            run->message_fingerprint({{"RECEIVED", {"from hXte"}}}, 1));

  // A different id, a missing Received line, or a blank inside the id that collapsing keeps all
  // change the fingerprint.
  const HeaderFieldMap different[] = {
      {{"MESSAGE-ID", {"<m2@host.example>"}}, {"RECEIVED", {"from a by b; Mon, 1 Jan 2024", "from c by d"}}},
      {{"MESSAGE-ID", {"<m1@host.example>"}}, {"RECEIVED", {"from a by b; Mon, 1 Jan 2024"}}},
      {{"MESSAGE-ID", {"<m1 @host.example>"}}, {"RECEIVED", {"from a by b; Mon, 1 Jan 2024", "from c by d"}}},
  };
  for (const HeaderFieldMap& h : different) EXPECT_NE(run->message_fingerprint(h, 1), run->message_fingerprint(base, 1));
}

// Replacing use_header after construction takes effect: only SUBJECT counts, so MESSAGE-ID adds
// nothing to the key.
TEST(MessageFingerprint, OnlyTheRunsChosenHeadersCount) {
  auto run = make_run();
  run->use_header = {"SUBJECT"};
  EXPECT_EQ(run->message_fingerprint({{"SUBJECT", {"Hi"}}, {"MESSAGE-ID", {"<a>"}}}, 1), md5_of("SUBJECT: HI"));
}

}  // namespace
}  // namespace tidewell
