#include "engine/imap/stream.hpp"

#include <algorithm>
#include <cstring>

#include "engine/imap/imap_errors.hpp"

namespace tidewell {

std::size_t MemoryStream::read_some(char* buf, std::size_t n) {
  if (closed_) throw SocketError("stream is closed");
  std::size_t k = std::min({n, chunk_, input_.size() - pos_});
  std::memcpy(buf, input_.data() + pos_, k);
  pos_ += k;
  return k;
}

void MemoryStream::write_all(std::string_view data) {
  if (closed_) throw SocketError("stream is closed");
  written_.append(data);
}

}  // namespace tidewell
