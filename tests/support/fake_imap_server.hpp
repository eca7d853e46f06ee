#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tidewell::testing {

// A one-way signal between the scripts of fake servers and the test: once
// opened it stays open. Copies share one state, so a script step and the
// test can hold the same gate.
class Gate {
 public:
  Gate();
  void open() const;
  bool is_open() const;
  // Waits until the gate is open; false after `limit`.
  bool wait(std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What one connection to the fake server does, step by step. In patterns
// and in lines sent, "{tag}" is the tag of the command last matched by
// expect(); in patterns "{*}" matches any text.
class Script {
 public:
  // The greeting line (CRLF added).
  Script& greet(std::string line = "* OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] fake server ready");
  // Reads one line and checks it against the pattern; a mismatch is recorded
  // as a failure and ends the connection.
  Script& expect(std::string pattern);
  // Sends one line (CRLF added).
  Script& reply(std::string line);
  // expect(pattern), then reply() each line.
  Script& on(std::string pattern, std::vector<std::string> lines);
  // Sends bytes exactly as given ("{tag}" still replaced).
  Script& send(std::string bytes);
  // Reads n bytes (a literal the client sends).
  Script& expect_literal(std::size_t n);
  // Closes the connection at once (FIN after what was sent).
  Script& drop();
  // Aborts the connection with a TCP reset.
  Script& reset();
  Script& pause(std::chrono::milliseconds ms);
  // Stays silent until the client closes (or the fake's own time limit).
  Script& wait_close();
  // Opens the gate: what the steps before did has happened.
  Script& open(Gate gate);
  // Waits until the gate is open; after the fake's own time limit this is a
  // failure and ends the connection.
  Script& await(Gate gate);
  // A failure, ending the connection, unless the gate is open already:
  // what the steps before it did must have happened first.
  Script& require(Gate gate, std::string what);
  // The next connection is accepted while this one still runs (by default
  // each waits for the one before it to end).
  Script& alongside();
  // TLS handshake as the server, with an in-process self-signed certificate
  // (first step for implicit TLS, or after the STARTTLS answer).
  Script& tls();
  // DEFLATE both ways from here on (after the COMPRESS answer).
  Script& compress();

 private:
  friend class FakeImapServer;
  enum class Kind { send, expect, expect_literal, drop, reset, pause, wait_close, tls, compress, open, await, require };
  struct Step {
    Kind kind;
    std::string text;
    std::size_t n = 0;
    std::optional<Gate> gate{};
  };
  std::vector<Step> steps_;
  bool alongside_ = false;
};

// A scripted IMAP server on 127.0.0.1 in its own thread: connection i runs
// scripts[i]; then the server stops accepting. It talks through a real
// socket, so everything above the byte stream runs as in production.
class FakeImapServer {
 public:
  // How long the server waits for the client at any step, by default.
  static constexpr std::chrono::milliseconds kPatience{10000};

  // `patience` bounds each wait for the client or a gate: only a hang should
  // reach it, so a client that works for long needs a longer one.
  explicit FakeImapServer(std::vector<Script> scripts, std::chrono::milliseconds patience = kPatience);
  explicit FakeImapServer(Script script, std::chrono::milliseconds patience = kPatience);
  ~FakeImapServer();
  FakeImapServer(const FakeImapServer&) = delete;
  FakeImapServer& operator=(const FakeImapServer&) = delete;

  int port() const { return port_; }
  // Waits until every script has run to its end; false after `limit`.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // What the client sent on connection i: each line without CRLF, each
  // literal as its bytes.
  std::vector<std::string> received(std::size_t conn = 0) const;
  // Steps that did not go as scripted; empty when all matched.
  std::vector<std::string> failures() const;

 private:
  void run();
  void serve(std::size_t index, int fd);
  void fail(std::size_t index, std::string what);

  std::vector<Script> scripts_;
  std::chrono::milliseconds patience_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t done_ = 0;
  bool stop_ = false;
  std::vector<std::vector<std::string>> received_;
  std::vector<std::string> failures_;
};

// The PEM certificate the fake presents (self-signed, for DNS:localhost).
const std::string& fake_server_cert_pem();

// True when `line` matches `pattern` ({tag} is one blank-free word, {*} any
// text); the matched tag goes to *tag.
bool match_line(std::string_view pattern, std::string_view line, std::string* tag);

}  // namespace tidewell::testing
