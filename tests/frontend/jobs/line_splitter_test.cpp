// test-label: unit
#include "frontend/jobs/line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

using Lines = std::vector<std::string>;

const std::size_t N = LINE_PIECE_BYTES;
const std::string FFFD = "\xEF\xBF\xBD";
const std::string NUL(1, '\0');

std::string xs(std::size_t n) { return std::string(n, 'x'); }
std::string tabs(std::size_t n) { return std::string(n, '\t'); }
// text n times over.
std::string times(std::size_t n, const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

// Everything the splitter hands on for `bytes` fed in chunks of `chunk`
// bytes, the rest at the end included.
Lines split(const std::string& bytes, std::size_t chunk) {
  LineSplitter s;
  Lines out;
  for (std::size_t at = 0; at < bytes.size(); at += chunk)
    for (auto& l : s.feed(std::string_view(bytes).substr(at, chunk))) out.push_back(l);
  for (auto& l : s.finish()) out.push_back(l);
  return out;
}

// However the bytes arrive, the same lines and pieces come out: whole lines
// up to the piece size, an endless line cut into pieces of that size, never
// inside a character, each piece ended as a line of its own.
TEST(LineSplitter, LongLinesComeInPiecesCutBetweenCharacters) {
  struct Case {
    std::string name;
    std::string bytes;
    Lines want;
  };
  const Case cases[] = {
      {"line ends", "a\r\nb\rc\n\nd", {"a\n", "b\n", "c\n", "\n", "d"}},
      {"a line of the piece size stays whole", xs(N) + "\n" + "b\n", {xs(N) + "\n", "b\n"}},
      {"crlf right after a full piece", xs(N) + "\r\nb\n", {xs(N) + "\n", "b\n"}},
      {"one byte more", xs(N + 1) + "\n", {xs(N) + "\n", "x\n"}},
      {"endless line", xs(3 * N + 5), {xs(N) + "\n", xs(N) + "\n", xs(N) + "\n", xs(5)}},
      // An unfinished rest of a whole piece is one: nothing is appended to it.
      {"rest of a whole piece", xs(2 * N), {xs(N) + "\n", xs(N) + "\n"}},
      {"rest one byte short", xs(2 * N - 1), {xs(N) + "\n", xs(N - 1)}},
      {"two-byte character across the cut", xs(N - 1) + "\xC3\xA9" + "y\n", {xs(N - 1) + "\n", "\xC3\xA9y\n"}},
      {"three-byte character across the cut", xs(N - 2) + "\xE2\x82\xAC" + "y", {xs(N - 2) + "\n", "\xE2\x82\xACy"}},
      {"four-byte character across the cut", xs(N - 3) + "\xF0\x9F\x98\x80" + "y", {xs(N - 3) + "\n", "\xF0\x9F\x98\x80y"}},
      {"four-byte character that just fits", xs(N - 4) + "\xF0\x9F\x98\x80" + "y", {xs(N - 4) + "\xF0\x9F\x98\x80\n", "y"}},
      // Bytes that start no character are no reason to hold anything back.
      {"invalid byte at the cut", xs(N - 1) + "\xFF" + "y", {xs(N - 1) + FFFD + "\n", "y"}},
      {"broken sequence at the cut", xs(N - 2) + "\xE2" + "z" + "y", {xs(N - 2) + FFFD + "z\n", "y"}},
      // GTK drops a whole text that holds a NUL: each shows as U+FFFD, its
      // line kept. It takes every other control character and shows it.
      {"NUL inside a line",
       "line-a\nline-b" + NUL + "zz\nline-c\n",
       {"line-a\n", "line-b" + FFFD + "zz\n", "line-c\n"}},
      {"NULs alone and unfinished", NUL + NUL + "\r\n" + NUL, {FFFD + FFFD + "\n", FFFD}},
      {"NUL at the cut", xs(N - 1) + NUL + "y\n", {xs(N - 1) + FFFD + "\n", "y\n"}},
      {"endless NULs", times(2 * N + 3, NUL), {times(N, FFFD) + "\n", times(N, FFFD) + "\n", times(3, FFFD)}},
      {"other control characters stay", "\x01\x1b\x7f\xC2\x85\n", {"\x01\x1b\x7f\xC2\x85\n"}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {c.bytes.size(), std::size_t{1}, std::size_t{7}, std::size_t{8192}})
      EXPECT_EQ(split(c.bytes, chunk), c.want) << c.name << ", chunks of " << chunk;
  }
}

// A line of many tabs comes in pieces of LINE_PIECE_TABS tabs at most, each
// cut right before the tab past them; every byte stays, in order, and a line
// of no more tabs stays whole.
TEST(LineSplitter, ManyTabsComeInPiecesCutBeforeTheTabPastTheBound) {
  const std::size_t T = LINE_PIECE_TABS;
  const std::string MIXED = "\t\xE2\x82\xAC b\xC3\xA9";
  struct Case {
    std::string name;
    std::string bytes;
    Lines want;
  };
  const Case cases[] = {
      {"as many tabs as a piece holds", tabs(T) + "\n" + tabs(T), {tabs(T) + "\n", tabs(T)}},
      {"tabs around text", "a" + tabs(T) + "b\n", {"a" + tabs(T) + "b\n"}},
      {"one tab more", tabs(T + 1) + "\n", {tabs(T) + "\n", "\t\n"}},
      {"a line end resets the count",
       tabs(T - 1) + "\r\n" + tabs(T - 1) + "\r" + tabs(T),
       {tabs(T - 1) + "\n", tabs(T - 1) + "\n", tabs(T)}},
      {"endless tabs", tabs(3 * T + 2), {tabs(T) + "\n", tabs(T) + "\n", tabs(T) + "\n", tabs(2)}},
      {"tab and letter", times(2 * T + 1, "\tx") + "\n", {times(T, "\tx") + "\n", times(T, "\tx") + "\n", "\tx\n"}},
      {"letter and tab", times(T + 1, "x\t"), {times(T, "x\t") + "x\n", "\t"}},
      {"mixed text", times(T + 1, MIXED), {times(T, MIXED) + "\n", MIXED}},
      // The byte bound still holds; a piece it cuts starts a new count.
      {"few tabs in a long line", xs(N - 2) + tabs(4), {xs(N - 2) + tabs(2) + "\n", tabs(2)}},
      {"tabs after a full piece", xs(N) + tabs(T + 1), {xs(N) + "\n", tabs(T) + "\n", "\t"}},
      {"tab past the bound at the byte bound", tabs(T) + xs(N - T) + "\t", {tabs(T) + xs(N - T) + "\n", "\t"}},
      {"character cut short by the tab", tabs(T) + "\xC3\t", {tabs(T) + "\n", FFFD + "\t"}},
      {"NUL among tabs", tabs(T) + NUL + "\t" + NUL, {tabs(T) + FFFD + "\n", "\t" + FFFD}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {c.bytes.size(), std::size_t{1}, std::size_t{7}, std::size_t{8192}})
      EXPECT_EQ(split(c.bytes, chunk), c.want) << c.name << ", chunks of " << chunk;
  }
}

}  // namespace
}  // namespace corvane
