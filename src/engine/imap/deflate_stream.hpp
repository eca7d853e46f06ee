#pragma once
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/imap/stream.hpp"

namespace tidewell {

// Raw DEFLATE both ways over another stream (IMAP COMPRESS=DEFLATE): one
// continuous compressed stream per direction; every write ends with a sync
// flush so the peer can decode it at once.
class DeflateStream : public Stream {
 public:
  // `received` holds compressed bytes already taken from `inner` (a reader's
  // buffer at the moment of the switch); they are inflated first.
  explicit DeflateStream(std::unique_ptr<Stream> inner, std::string received = {});
  ~DeflateStream() override;
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  std::size_t read_some(char* buf, std::size_t n) override;
  void write_all(std::string_view data) override;
  void close() override;
  // Every write was flushed already: the inner stream's end of sending.
  void shutdown_write() override;

  Stream& inner() { return *inner_; }

 private:
  std::unique_ptr<Stream> inner_;
  z_stream out_{};
  z_stream in_{};
  std::vector<char> inbuf_;  // compressed bytes not yet inflated
  bool in_ended_ = false;
  bool closed_ = false;
};

}  // namespace tidewell
