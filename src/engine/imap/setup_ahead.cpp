// The first questions of a run, asked together once a side is logged in.
#include <exception>

#include "engine/imap/imap_connection.hpp"

namespace tidewell {

bool ImapConnection::ask_setup_ahead(bool subscriptions, bool quota) {
  if (!usable()) return false;
  // Exactly the commands the run then asks one by one: the full listing,
  // the top level (the separator), NAMESPACE (a prefix), the LSUB forms.
  std::vector<ImapClient::Queued> setup = {
      {"LIST", {"\"\"", "*"}, "LIST"},
      {"LIST", {"\"\"", "%"}, "LIST"},
      {"NAMESPACE", {}, "NAMESPACE"},
  };
  if (subscriptions) {
    for (const char* form : {"*", "\"*\"", "%"}) setup.push_back({"LSUB", {"\"\"", form}, "LSUB"});
  }
  if (quota) setup.push_back({"GETQUOTAROOT", {quote_mailbox("INBOX")}, "QUOTA"});
  try {
    imap->ask_ahead(std::move(setup));
  } catch (const std::exception&) {
    // Each command is then asked in its turn, with its own error.
    return false;
  }
  return true;
}

bool ImapConnection::ask_relisting_ahead(bool subscriptions) {
  if (!usable()) return false;
  std::vector<ImapClient::Queued> ask{{"LIST", {"\"\"", "*"}, "LIST"}};
  if (subscriptions) {
    for (const char* form : {"*", "\"*\""}) ask.push_back({"LSUB", {"\"\"", form}, "LSUB"});
  }
  try {
    imap->ask_ahead(std::move(ask));
  } catch (const std::exception&) {
    // Each is then asked in its turn, with its own error.
    return false;
  }
  return true;
}

}  // namespace tidewell
