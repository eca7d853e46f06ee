#pragma once
// A TCP relay on 127.0.0.1 in front of a real server that cuts chosen
// connections at a chosen point, for tests of what a run does when its
// connection goes away in the middle of a command.
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tidewell::testing {

// Where one connection is cut. The cut is armed once the client has sent
// `client_text` for the `occurrence`-th time (at once when the text is
// empty); from then on `server_bytes` more bytes of the server reach the
// client, and then both sides are closed. What the client sent is always
// passed on whole, so the server may still carry out the command whose
// answer is cut. With `hold_from`, the server's bytes are held back from
// the first time the client sends that text until the cut is armed, as from
// a server slow to answer: the answers to what the client sent from there
// on are still owed when the cut comes, however fast the server is.
//
// With `server_text` instead of a client text, the cut comes once the
// server (its lines rewritten) has sent that text: the client gets it, and
// nothing after it. With `stall`, the connection is not closed at the cut:
// the server's bytes stop until the client gives up and closes.
struct Cut {
  std::string client_text;
  int occurrence = 1;
  std::size_t server_bytes = 0;
  std::string hold_from{};
  std::string server_text{};
  bool stall = false;
};

class CuttingRelay {
 public:
  // What the server says, one line at a time (CR LF included), as the
  // client is to see it: a server that answers otherwise than the real one.
  using LineRewrite = std::function<std::string(std::string line)>;
  // Connection i (counted from 0) is cut as cuts[i] says; connections
  // beyond the list are relayed untouched, but for `rewrite` when given,
  // which every connection's server lines go through.
  CuttingRelay(std::string target_host, int target_port, std::vector<Cut> cuts, LineRewrite rewrite = {});
  ~CuttingRelay();
  CuttingRelay(const CuttingRelay&) = delete;
  CuttingRelay& operator=(const CuttingRelay&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  std::size_t connections() const;
  // Connections that were cut so far.
  std::size_t cuts_made() const;

 private:
  void accept_loop();
  void relay(std::size_t index, int client_fd);

  std::string target_host_;
  int target_port_;
  std::vector<Cut> cuts_;
  LineRewrite rewrite_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::size_t accepted_ = 0;
  std::size_t cut_ = 0;
};

// For LineRewrite functions that change a server's FETCH answers: the UID
// a FETCH line names (nullopt for any other line).
std::optional<std::string> fetch_line_uid(const std::string& line);
// The line with its INTERNALDATE value replaced by `date`, when it has one.
std::string with_internal_date(std::string line, const std::string& date);

}  // namespace tidewell::testing
