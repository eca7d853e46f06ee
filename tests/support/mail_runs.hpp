#pragma once
// Helpers of the whole-run tests: the command-line words of one account and
// what a folder holds, read through the fixture (never through the engine).
#include <set>
#include <string>
#include <vector>

#include "support/dovecot.hpp"
#include "support/process.hpp"

namespace tidewell::testing {

struct Account {
  const ImapServerInfo* server;
  std::string user;
};

// --hostN/--portN/--userN/--passwordN of the account, over plain IMAP,
// reached through `port` (a relay's) or, without one, the server's own.
inline std::vector<std::string> side_args(int n, const Account& a, int port = 0) {
  const std::string s = std::to_string(n);
  return {"--host" + s, a.server->host, "--port" + s, std::to_string(port ? port : a.server->port), "--user" + s,
          a.user, "--password" + s, password_of(a.user), "--nossl" + s, "--notls" + s};
}

// A whole run: the engine with both accounts' words (each through its port)
// and `extra`, in `dir`, its home (pid file, logs); no password comes from
// the environment.
inline ProcessResult run_engine(const std::string& dir, const Account& a1, int port1, const Account& a2, int port2,
                                const std::vector<std::string>& extra = {}) {
  std::vector<std::string> v{tidewell_bin()};
  for (const std::string& w : side_args(1, a1, port1)) v.push_back(w);
  for (const std::string& w : side_args(2, a2, port2)) v.push_back(w);
  for (const std::string& w : extra) v.push_back(w);
  ProcessOptions o;
  o.cwd = dir;
  o.set_env["HOME"] = dir;
  o.unset_env = {"TIDEWELL_PASSWORD1", "TIDEWELL_PASSWORD2"};
  o.timeout_seconds = 180;
  return run_process(v, o);
}

// The Subject of a message, "" without one.
inline std::string subject_of(const std::string& message) {
  auto p = message.find("Subject: ");
  if (p == std::string::npos) return "";
  auto e = message.find_first_of("\r\n", p);
  return message.substr(p + 9, e - p - 9);
}

// The subjects of every message of a folder.
inline std::multiset<std::string> subjects(const ImapServerInfo& s, const std::string& user,
                                           const std::string& folder) {
  std::multiset<std::string> out;
  for (const auto& m : list_messages(s, user, folder)) out.insert(subject_of(m.body));
  return out;
}

}  // namespace tidewell::testing
