#include "engine/imap/deflate_stream.hpp"

#include <gtest/gtest.h>

#include "engine/imap/imap_errors.hpp"

namespace tidewell {
namespace {

// Runs bytes through a compressing stream into memory.
std::string compress_writes(const std::vector<std::string>& writes, std::vector<std::size_t>* ends = nullptr) {
  auto sink = std::make_unique<MemoryStream>("");
  MemoryStream* mem = sink.get();
  DeflateStream d(std::move(sink));
  for (const std::string& w : writes) {
    d.write_all(w);
    if (ends) ends->push_back(mem->written().size());
  }
  return mem->written();
}

std::string read_all(Stream& s) {
  std::string out;
  char buf[4096];
  while (std::size_t k = s.read_some(buf, sizeof buf)) out.append(buf, k);
  return out;
}

TEST(DeflateStream, RoundTripWithHandOverAtAnySplit) {
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  const std::vector<std::string> writes = {"A0001 NOOP\r\n", "", big, "A0002 LOGOUT\r\n"};
  std::string plain;
  for (const auto& w : writes) plain += w;

  std::vector<std::size_t> ends;
  std::string wire = compress_writes(writes, &ends);
  // Each write ends in a sync flush: what was sent so far decodes on its own.
  EXPECT_EQ(wire.substr(ends[0] - 4, 4), std::string("\0\0\xff\xff", 4));
  DeflateStream first(std::make_unique<MemoryStream>(wire.substr(0, ends[0])));
  EXPECT_EQ(read_all(first), "A0001 NOOP\r\n");

  // A reader that buffered part of the compressed bytes hands them over.
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, ends[0], wire.size() / 2, wire.size()}) {
    SCOPED_TRACE(split);
    DeflateStream d(std::make_unique<MemoryStream>(wire.substr(split), 1000), wire.substr(0, split));
    EXPECT_TRUE(read_all(d) == plain);
  }
}

TEST(DeflateStream, DamagedInputIsAnError) {
  std::string wire = compress_writes({"hello world, hello world"});
  wire[0] = static_cast<char>(0xff);  // an invalid block type
  DeflateStream d(std::make_unique<MemoryStream>(wire));
  char buf[64];
  EXPECT_THROW(d.read_some(buf, sizeof buf), SocketError);
}

}  // namespace
}  // namespace tidewell
