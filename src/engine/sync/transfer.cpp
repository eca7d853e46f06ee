// The copy of one folder pair, as the list of its steps (folder_copy.cpp),
// and the identity of one message.
#include <optional>
#include <string>
#include <vector>

#include "engine/imap/imap_connection.hpp"
#include "engine/run/digest.hpp"
#include "engine/sync/folder_copy.hpp"
#include "engine/sync/tidewell.hpp"
#include "util/text.hpp"

namespace tidewell {

MailStore& Tidewell::side(int which) {
  if (which == 1) return store1 ? *store1 : *conn1;
  return store2 ? *store2 : *conn2;
}

bool Tidewell::_without_identity(const HeaderFieldMap& hdrs, const std::vector<std::string>& use_hdrs) {
  for (const auto& name : use_hdrs) {
    auto it = hdrs.find(util::ascii_upper(name));
    if (it == hdrs.end()) continue;
    for (const auto& v : it->second)
      if (!util::trim_ascii(v).empty()) return false;
  }
  return true;
}

std::optional<std::string> Tidewell::_identity_from(MailStore& conn, const std::string& uid,
                                                    const std::vector<std::string>& use_hdrs,
                                                    const HeaderFieldMap& hdrs, int64_t size, bool* voided) const {
  // A message without identity fields would share one fingerprint with every
  // other such message; its whole header block tells them apart (and its
  // size, where sizes are part of every identity).
  if (voided) *voided = false;
  if (!_without_identity(hdrs, use_hdrs)) return message_fingerprint(hdrs, size);
  std::optional<std::string> block = conn.fetch_header_block(uid);
  if (!block) return std::nullopt;
  if (voided) *voided = true;
  std::string key = "void:" + md5_hex(_fold_8bit(*block));
  if (!args.skipsize) key += ":" + std::to_string(size);
  return key;
}

std::optional<std::string> Tidewell::_message_identity(MailStore& conn, const std::string& uid,
                                                       const std::vector<std::string>& use_hdrs, int64_t* size,
                                                       bool* voided) {
  // The connection's own fetches give 0 or nothing for a failure: both
  // facts come from one answer that holds them.
  std::optional<MessageFacts> f = conn.facts_one(uid, FactItems{&use_hdrs, true, false});
  if (!f) return std::nullopt;
  if (size) *size = *f->size;
  HeaderFieldMap hdrs = ImapConnection::_parse_headers(_fold_8bit(*f->header));
  return _identity_from(conn, uid, use_hdrs, hdrs, *f->size, voided);
}

void Tidewell::_sync_folder(const std::string& h1_fold, const std::string& h2_fold, FolderStart* start) {
  FolderCopy copy{*this, side(1), side(2), h1_fold, h2_fold, start};
  if (start && start->make_host2) {
    copy.send_first_bodies();
    if (!start->make_host2(*start)) return;
  }
  bool whole = copy.search_both();
  if (whole) {
    copy.send_first_facts();
    whole = copy.index_host2() && copy.copy_messages();
  }
  copy.check_kept_copies(whole);
  if (whole) copy.end_deletions();
}

}  // namespace tidewell
