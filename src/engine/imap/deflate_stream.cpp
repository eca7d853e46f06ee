/*
 * Compresses writes and inflates reads with zlib in raw DEFLATE over an inner Stream. The
 * constructor sets up both z_streams and queues compressed bytes that were already received.
 * read_some refills inbuf_ from the inner stream only once in_ has used all its input. write_all
 * deflates a whole buffer, ends it with one sync flush and hands the bytes to the inner stream.
 * The destructor frees both zlib states.
 */
#include "engine/imap/deflate_stream.hpp"

#include <algorithm>
#include <cstring>

#include "engine/imap/imap_errors.hpp"

namespace tidewell {

namespace {

// 64 KiB: the size of each refill read and the least size of inbuf_.
constexpr std::size_t kChunk = 1 << 16;

std::string zlib_text(const z_stream& z, int code) {
  // zlib's own message is preferred; otherwise the generic text for the return code is used.
  return std::string("DEFLATE: ") + (z.msg ? z.msg : zError(code));
}

}  // namespace

DeflateStream::DeflateStream(std::unique_ptr<Stream> inner, std::string received)
    : inner_(std::move(inner)) {
  // Window bits -15: raw DEFLATE, no header or checksum, 32 KiB window.
  if (deflateInit2(&out_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw SocketError("DEFLATE: cannot initialise the compressor");
  }
  if (inflateInit2(&in_, -15) != Z_OK) {
    // The compressor is freed here because the destructor does not run when the constructor
    // throws.
    deflateEnd(&out_);
    throw SocketError("DEFLATE: cannot initialise the decompressor");
  }
  // The buffer holds all early bytes, so 100 KiB received gives a 100 KiB buffer, inflated before
  // the first inner read.
  inbuf_.resize(std::max(kChunk, received.size()));
  std::memcpy(inbuf_.data(), received.data(), received.size());
  in_.next_in = reinterpret_cast<Bytef*>(inbuf_.data());
  in_.avail_in = static_cast<uInt>(received.size());
}

DeflateStream::~DeflateStream() {
  deflateEnd(&out_);
  inflateEnd(&in_);
}

std::size_t DeflateStream::read_some(char* buf, std::size_t n) {
  if (closed_) throw SocketError("DEFLATE: stream is closed");
  // Capped at 1 MiB (65536 × 16) so that n fits avail_out.
  if (n > kChunk * 16) n = kChunk * 16;  // avail_out is 32-bit
  for (;;) {
    if (in_ended_) return 0;
    if (in_.avail_in == 0) {
      // Resized only when avail_in is 0, since next_in still points into inbuf_.
      inbuf_.resize(kChunk);
      std::size_t k = inner_->read_some(inbuf_.data(), inbuf_.size());
      if (k == 0) return 0;
      in_.next_in = reinterpret_cast<Bytef*>(inbuf_.data());
      in_.avail_in = static_cast<uInt>(k);
    }
    in_.next_out = reinterpret_cast<Bytef*>(buf);
    in_.avail_out = static_cast<uInt>(n);
    int r = inflate(&in_, Z_SYNC_FLUSH);
    std::size_t produced = n - in_.avail_out;
    if (r == Z_STREAM_END) {
      in_ended_ = true;
      return produced;
    }
    // Z_BUF_ERROR only means no progress was possible: more input is needed.
    if (r != Z_OK && r != Z_BUF_ERROR) throw SocketError(zlib_text(in_, r));
    // No output yet, for instance when only a block header was consumed: the loop reads more
    // input.
    if (produced > 0) return produced;
  }
}

void DeflateStream::write_all(std::string_view data) {
  if (closed_) throw SocketError("DEFLATE: stream is closed");
  std::string out;
  // Starts at zlib's bound plus 64, at most 1 MiB.
  out.resize(std::min<std::size_t>(deflateBound(&out_, data.size()) + 64, 1 << 20));
  std::size_t used = 0;
  bool flushed = false;
  while (!flushed) {
    // Feed at most 1 MiB per call: avail_in is 32-bit.
    std::size_t take = std::min<std::size_t>(data.size(), 1 << 20);
    out_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    out_.avail_in = static_cast<uInt>(take);
    bool last = take == data.size();
    // Only the last piece is sync-flushed, so each write ends where the peer can decode all of it.
    int flush = last ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    do {
      // At least 64 free bytes are kept before each deflate call. When fewer remain, 1 MiB or more
      // of output is sent on and the buffer reused from its start; otherwise the buffer doubles.
      if (out.size() - used < 64) {
        if (used >= (1u << 20)) {  // pass big outputs on instead of holding them
          inner_->write_all(std::string_view(out.data(), used));
          used = 0;
        } else {
          out.resize(out.size() * 2);
        }
      }
      out_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      out_.avail_out = static_cast<uInt>(out.size() - used);
      int r = deflate(&out_, flush);
      if (r != Z_OK && r != Z_BUF_ERROR) throw SocketError(zlib_text(out_, r));
      used = out.size() - out_.avail_out;
    } while (out_.avail_out == 0 || out_.avail_in > 0);
    data.remove_prefix(take);
    flushed = last;
  }
  inner_->write_all(std::string_view(out.data(), used));
}

void DeflateStream::shutdown_write() {
  if (!closed_) inner_->shutdown_write();
}

void DeflateStream::close() {
  // A second close does nothing. Afterwards, reads and writes throw and shutdown_write is ignored.
  if (closed_) return;
  closed_ = true;
  inner_->close();
}

}  // namespace tidewell
