/*
 * Each test feeds a Reader from a MemoryStream and checks what read_response returns, or the
 * ImapAbort it throws, against compact expected text. A response is a sequence of parts: a text
 * line, plus the literal that followed its marker, if any. The tests cover chunked delivery, a
 * large literal, end of stream, ReaderLimits, handing leftover bytes to a new stream with
 * take_buffered and set_stream, and literal_marker_size on its own.
 */
#include "engine/imap/reader.hpp"

#include <gtest/gtest.h>

#include "engine/imap/imap_errors.hpp"

namespace tidewell {
namespace {

// A response as "text|literal|text..." for compact expectations.
std::string show(const Response& r) {
  // A part shows its text in brackets and then its literal as size and first 12 bytes; the FETCH
  // body literal shows as <5:ab\r\nc>.
  std::string out;
  for (const ResponsePart& p : r) {
    out += "[" + p.text + "]";
    if (p.literal) out += "<" + std::to_string(p.literal->size()) + ":" + p.literal->substr(0, 12) + ">";
  }
  return out;
}

TEST(Reader, ResponsesAtEveryChunkSize) {
  const std::string wire =
      "* OK ready\r\n"
      "* 1 FETCH (BODY[] {5}\r\nab\r\nc BODY[TEXT] {0}\r\n)\r\n"
      "bare lf line\n"
      "* LIST () \"/\" {3+}\r\nx}y\r\n"
      "A1 OK {brace} not a marker{x}\r\n";
  // A literal's marker stays in its part's text, and the text after the literal opens a new part,
  // which is empty when the line ends right after the literal, as for the LIST response.
  const std::vector<std::string> expected = {
      "[* OK ready]",
      "[* 1 FETCH (BODY[] {5}]<5:ab\r\nc>[ BODY[TEXT] {0}]<0:>[)]",
      "[bare lf line]",
      "[* LIST () \"/\" {3+}]<3:x}y>[]",
      "[A1 OK {brace} not a marker{x}]",
  };
  // Every chunk size moves the buffer boundaries through every construct.
  for (std::size_t chunk : {1, 2, 3, 7, 64, 65536}) {
    SCOPED_TRACE(chunk);
    MemoryStream s(wire, chunk);
    Reader reader(&s);
    for (const std::string& e : expected) EXPECT_EQ(show(reader.read_response()), e);
    // The wire is used up after the last expected response, so one more read must abort instead of
    // returning an empty response.
    EXPECT_THROW(reader.read_response(), ImapAbort);
  }
}

TEST(Reader, BigLiteralArrivesWhole) {
  // The body holds zero bytes and varies along its length, and at 6 MiB it spans many 40000-byte
  // chunks, so the literal must be gathered across reads.
  std::string body(6 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + (i >> 9));
  MemoryStream s("* 3 FETCH (RFC822 {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\nA1 OK\r\n", 40000);
  Reader reader(&s);
  Response r = reader.read_response();
  ASSERT_EQ(r.size(), 2u);
  ASSERT_TRUE(r[0].literal);
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing both 6 MiB strings.
  EXPECT_TRUE(*r[0].literal == body);
  EXPECT_EQ(r[1].text, ")");
  EXPECT_EQ(reader.read_response()[0].text, "A1 OK");
}

// With 2-byte chunks the stream ends inside each construct; only the unfinished literal reports
// its progress, 3 of 10 bytes.
TEST(Reader, EndOfStreamIsAnAbortNeverShortData) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "socket error: EOF"},
      {"* OK no line end", "socket error: EOF"},
      {"* 1 FETCH (RFC822 {10}\r\nabc", "socket error: EOF in a literal (3 of 10 bytes)"},
      {"* 1 FETCH (RFC822 {3}\r\nabc", "socket error: EOF"},  // the line after the literal is missing
  };
  for (const auto& [wire, text] : cases) {
    SCOPED_TRACE(wire);
    MemoryStream s(wire, 2);
    Reader reader(&s);
    try {
      reader.read_response();
      ADD_FAILURE() << "no error";
    } catch (const ImapAbort& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

// Only a line of 100 bytes and a response with one 800-byte literal stay within these limits; for
// every other case only "protocol error" in the message is checked.
TEST(Reader, LimitsStopHostileResponses) {
  ReaderLimits limits;
  limits.max_line_bytes = 100;
  limits.max_response_bytes = 1000;
  const std::pair<std::string, bool> cases[] = {
      {std::string(100, 'a') + "\r\n", true},
      {std::string(101, 'a') + "\r\n", false},
      {std::string(5000, 'a'), false},                                // no line end in sight
      {"* X {800}\r\n" + std::string(800, 'z') + "\r\n", true},
      {"* X {1000}\r\n" + std::string(1000, 'z') + "\r\n", false},   // refused before reading it
      {"* X {99999999999}\r\n", false},
      {"* X {400}\r\n" + std::string(400, 'z') + "{400}\r\n" + std::string(400, 'z') + "\r\n", false},
      {[] {  // many empty literals cost their bookkeeping too
         std::string s;
         for (int i = 0; i < 40; ++i) s += "{0}\r\n";
         return s + "\r\n";
       }(),
       false},
  };
  for (const auto& [wire, fits] : cases) {
    SCOPED_TRACE(wire.substr(0, 40));
    MemoryStream s(wire);
    Reader reader(&s, limits);
    if (fits) {
      EXPECT_NO_THROW(reader.read_response());
    } else {
      try {
        reader.read_response();
        ADD_FAILURE() << "no error";
      } catch (const ImapAbort& e) {
        EXPECT_NE(std::string(e.what()).find("protocol error"), std::string::npos) << e.what();
      }
    }
  }
}

// take_buffered hands back the bytes already read past the response and empties the buffer, so the
// reader starts clean on the stream set next.
TEST(Reader, HandsOverBufferedBytes) {
  MemoryStream first("A1 OK go\r\nrest-of-stream");
  Reader reader(&first);
  EXPECT_EQ(reader.read_response()[0].text, "A1 OK go");
  EXPECT_EQ(reader.take_buffered(), "rest-of-stream");
  EXPECT_EQ(reader.buffered(), 0u);
  MemoryStream second("* next\r\n");
  reader.set_stream(&second);
  EXPECT_EQ(reader.read_response()[0].text, "* next");
}

// Only a count in braces, with an optional "+" and an optional leading "~", at the very end of the
// line gives a size; a trailing blank, an empty or non-digit count, or a 19-digit count gives
// none.
TEST(Reader, LiteralMarkers) {
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"x {0}", 0},   {"x {12}", 12},   {"x {12+}", 12}, {"x ~{7}", 7},  {"{3}", 3},
      {"x {}", {}},   {"x {+}", {}},    {"x {1 }", {}},  {"x 12}", {}},  {"x {12} ", {}},
      {"x {1234567890123456789}", {}},
  };
  for (const auto& [line, n] : cases) EXPECT_EQ(literal_marker_size(line), n) << line;
}

}  // namespace
}  // namespace tidewell
