// The operations of MailStore made of its other operations.
#include "engine/imap/mail_store.hpp"

#include <vector>

#include "engine/imap/message_batches.hpp"

namespace tidewell {

std::optional<std::vector<std::string>> MailStore::uids_above(unsigned long long uid) {
  std::optional<std::vector<std::string>> found = search_messages_checked("UID " + std::to_string(uid + 1) + ":*");
  if (!found) return std::nullopt;
  // "N:*" also names the last message when none is above N.
  std::erase_if(*found, [uid](const std::string& u) {
    auto number = uid_number(u);
    return !number || *number <= uid;
  });
  return found;
}

void MailStore::live_for_command() {
  if (usable() || !reopen_when_lost || reopening_) return;
  // Its own commands (the new selection) must not call it again.
  reopening_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{reopening_};
  reopen_when_lost();
}

}  // namespace tidewell
