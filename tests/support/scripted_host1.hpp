#pragma once
// Whole runs whose host 1 is the scripted fake server: the messages and
// answers of its script, and the run into a Dovecot account.
#include <cstddef>
#include <string>
#include <vector>

#include "support/fake_imap_server.hpp"
#include "support/mail_runs.hpp"
#include "support/process.hpp"

namespace tidewell::testing {

// A message whose Subject is `id`, followed by `body`.
std::string scripted_mail(const std::string& id, const std::string& body = "");

// `bytes` as an IMAP literal.
std::string literal(const std::string& bytes);

// One message of a scripted folder: its number in the folder, its UID, the
// size the server states for it, and its text (a scripted_mail).
struct Scripted {
  int seq;
  int uid;
  std::string raw;
  std::string stated_size = "";  // the real size when empty
  std::string uid_text = "";     // the UID as the server writes it; plain when empty

  std::string uid_written() const { return uid_text.empty() ? std::to_string(uid) : uid_text; }
};

// The answer to the facts a pass asks for when it opens a small folder.
std::string facts_answer(const std::vector<Scripted>& msgs);
// The answer to a fetch of the messages' bodies.
std::string bodies_answer(const std::vector<Scripted>& msgs);

// Login and listings of a scripted account holding `folders` (each written
// as given, so a quoted name stays quoted); host 1's subscriptions are
// asked for at once, host 2's after its quota.
Script listed(const std::vector<std::string>& folders, int side = 1);

// SELECT and UID SEARCH of a folder, as the message count and the copy ask.
Script& opened(Script& s, const std::string& folder, std::size_t exists, const std::string& uids);

// The run ended through its orderly end, with nothing on standard error (a
// sanitizer build's reports among it), and said goodbye to `server`.
void expect_ended_in_order(FakeImapServer& server, const ProcessResult& r);

// The lines `server` received that hold `needle`.
std::vector<std::string> received_with(const FakeImapServer& server, const std::string& needle);

// Run options with a fresh home directory (named after `tag`) and no
// password variables inherited.
ProcessOptions private_home(const std::string& tag);

// A run from the scripted host 1 at `port1` into a Dovecot account, without
// folder sizes, then `extra`.
ProcessResult run_into(int port1, const Account& to, const std::vector<std::string>& extra);

}  // namespace tidewell::testing
