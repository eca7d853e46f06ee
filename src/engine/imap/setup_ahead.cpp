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

}  // namespace tidewell
