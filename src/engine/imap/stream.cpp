#include "engine/imap/stream.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/imap/imap_errors.hpp"

namespace tidewell {

namespace {
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<bool> g_network_stop{false};
}  // namespace

void request_network_stop() noexcept { g_network_stop.store(true); }
void clear_network_stop() noexcept { g_network_stop.store(false); }
bool network_stop_requested() noexcept { return g_network_stop.load(); }

Timeout effective_timeout(const Timeout& timeout) noexcept {
  if (!g_network_stop.load()) return timeout;
  if (!timeout || *timeout > kStopWaitLimit) return kStopWaitLimit;
  return timeout;
}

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
