#pragma once
// Helpers of the whole-run tests: the command-line words of one account and
// what a folder holds, read through the fixture (never through the engine).
#include <set>
#include <string>
#include <vector>

#include "support/dovecot.hpp"

namespace tidewell::testing {

struct Account {
  const ImapServerInfo* server;
  std::string user;
};

// --hostN/--portN/--userN/--passwordN of the account, over plain IMAP.
inline std::vector<std::string> side_args(int n, const Account& a) {
  const std::string s = std::to_string(n);
  return {"--host" + s, a.server->host, "--port" + s, std::to_string(a.server->port), "--user" + s, a.user,
          "--password" + s, password_of(a.user), "--nossl" + s, "--notls" + s};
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
