// Every deletion the run makes: host-2 folders without a host-1 counterpart,
// and the clean-ups after a complete folder pass. None of them acts on a read
// that failed: an empty answer must really mean "nothing there".
#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <set>

#include "engine/run/logging.hpp"
#include "util/regex.hpp"
#include "util/strfmt.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/sync/tidewell.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

// The option value without the slashes it may be written between.
std::string strip_slashes(const std::string& v) {
  std::size_t b = v.find_first_not_of('/');
  if (b == std::string::npos) return "";
  std::size_t e = v.find_last_not_of('/');
  return v.substr(b, e - b + 1);
}

// The names in list order, except that a folder comes after every
// folder below it: servers refuse to delete a parent that has children.
std::vector<std::string> children_first(const std::vector<std::string>& folders, const std::string& sep) {
  std::vector<std::string> out;
  std::vector<bool> done(folders.size(), false);
  std::function<void(std::size_t)> emit = [&](std::size_t i) {
    done[i] = true;
    const std::string below = folders[i] + sep;
    for (std::size_t j = 0; j < folders.size(); ++j)
      if (!done[j] && !sep.empty() && folders[j].rfind(below, 0) == 0) emit(j);
    out.push_back(folders[i]);
  };
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (!done[i]) emit(i);
  return out;
}

// Why flagged messages may still be there although the connection held.
constexpr const char* kRefused = "the server refused to flag or expunge them";

struct FolderFilter {
  const char* option;
  std::optional<util::Regex> re;  // unset: the option was not given
};

}  // namespace

void Tidewell::_delete_folders_in_2(const std::vector<std::string>& folders) {
  pr("Entering delete_folders_in_2_not_in_1()");

  FolderFilter only{"--delete2foldersonly", std::nullopt};
  FolderFilter butnot{"--delete2foldersbutnot", std::nullopt};
  const std::pair<FolderFilter*, const std::optional<std::string>*> filters[] = {
      {&only, &args.delete2foldersonly}, {&butnot, &args.delete2foldersbutnot}};
  for (auto [filter, value] : filters) {
    if (!*value || (*value)->empty()) continue;
    std::string why;
    filter->re = util::Regex::compile(strip_slashes(**value), 0, &why);
    if (!filter->re) {
      // Passing the filter over would delete the very folders it protects.
      errors_incr(util::strfmt("Not deleting any folder on host2: %s pattern [%s] is not a valid regular expression (%s)",
                         filter->option, value->value().c_str(), why.c_str()));
      return;
    }
  }

  for (const std::string& name : children_first(folders, h2_sep)) {
    if (util::ascii_upper(name) == "INBOX") {
      pr("Not deleting " + name + " (RFC mandatory)");
      continue;
    }
    // A match that could not be decided spares the folder either way.
    if (only.re && only.re->search(name).status != util::MatchStatus::Matched) {
      pr("Not deleting " + name + " (--delete2foldersonly)");
      continue;
    }
    if (butnot.re && butnot.re->search(name).status != util::MatchStatus::NoMatch) {
      pr("Not deleting " + name + " (--delete2foldersbutnot)");
      continue;
    }
    pr("Deleting folder [" + name + "] on host2");
    if (args.dry) continue;
    std::string why;
    if (conn2->delete_folder(name, &why)) ++counters.deleted_folders_h2;
    else errors_incr("Host2: could not delete folder [" + name + "]: " + why);
  }
}

void Tidewell::_end_folder_deletions(const std::string& h1_fold, const std::string& h2_fold,
                                     const FolderPass& pass) {
  if (args.delete2 && !_merged_h2_folders.count(h2_fold)) _delete2_messages(h1_fold, h2_fold, pass);
  if (args.delete1 && !pass.h1_msgs_to_delete.empty() && !args.dry) _delete1_messages(h1_fold, pass);
  if (args.delete1emptyfolders && !args.dry) _delete1_empty_folder(h1_fold);
}

void Tidewell::_delete2_messages(const std::string& h1_fold, const std::string& h2_fold, const FolderPass& pass) {
  MailStore& c1 = side(1);
  MailStore& c2 = side(2);
  // Identities of every host-1 message the search found (the pass's own,
  // or read afresh); one that cannot be read could be the counterpart of
  // any host-2 message.
  std::set<std::string> h1_fps;
  std::string unread;
  if (pass.h1_read_failed) unread = "a host1 message of the folder could not be read";
  if (unread.empty() && pass.h1_identities_known) h1_fps = pass.h1_identities;
  for (std::size_t i = 0; unread.empty() && !pass.h1_identities_known && i < pass.h1_uids.size(); ++i) {
    std::optional<std::string> id = _message_identity(c1, pass.h1_uids[i], pass.use_hdrs);
    if (id) h1_fps.insert(*id);
    else unread = "host1 msg " + h1_fold + "/" + pass.h1_uids[i] + " could not be read";
  }
  if (!unread.empty()) {
    logger().warning("Host2: not deleting any message of folder [" + h2_fold + "] (--delete2): " + unread);
    return;
  }
  DoomedMessages doomed;
  bool done = true;
  std::string failure;  // the first, before the connection says only that it is closed
  auto note = [&c2, &done, &failure](bool ok) {
    if (!ok && done) failure = c2.last_error;
    done = done && ok;
  };
  for (const std::string& fp : pass.h2_hash_order) {
    auto it = pass.h2_hash.find(fp);
    if (it == pass.h2_hash.end() || h1_fps.count(fp)) continue;
    // Every host-2 message of an identity host 1 lacks, not one per run.
    std::vector<std::string> uids;
    if (auto all = pass.h2_uids_of.find(fp); all != pass.h2_uids_of.end()) uids = all->second;
    if (std::find(uids.begin(), uids.end(), it->second) == uids.end()) uids.push_back(it->second);
    for (const std::string& uid : uids) {
      pr("Host2: msg " + h2_fold + "/" + uid + " marked \\Deleted");
      if (args.dry) continue;
      note(c2.delete_message(uid));
      doomed.emplace_back(uid, fp);
    }
  }
  if (args.dry || _h2_expunge_held(h2_fold)) return;
  note(c2.expunge());
  if (done) return;
  // Flagged but never expunged looks like a finished run until the next one.
  std::optional<std::string> why = c2.usable() ? std::optional<std::string>(kRefused)
                                               : _redo_deletions2(h2_fold, doomed, pass.use_hdrs, failure);
  if (why) errors_incr("Host2: deletions in folder [" + h2_fold + "] not finished (--delete2): " + *why);
}

std::optional<std::string> Tidewell::_redo_deletions2(const std::string& h2_fold, const DoomedMessages& doomed,
                                                      const std::vector<std::string>& use_hdrs,
                                                      const std::string& failure) {
  MailStore& c2 = side(2);
  const std::string lost = "connection lost (" + (failure.empty() ? "connection closed" : failure) + ")";
  logger().warning("Host2: " + lost + " during the deletions in folder [" + h2_fold +
                   "]; finishing them on a new connection");
  if (!_reopen_folder(c2, h2_fold)) return lost + " and the folder not selected again";
  std::optional<std::vector<std::string>> found = c2.search_messages_checked("ALL");
  if (!found) return lost + " and the folder not searched again";
  const std::set<std::string> present(found->begin(), found->end());
  std::optional<std::string> why;
  bool done = true;
  for (const auto& [uid, fp] : doomed) {
    if (!present.count(uid)) continue;  // expunged before the connection went
    // The UID must still name the message judged here: a folder made anew
    // gives its UIDs to other messages.
    if (_message_identity(c2, uid, use_hdrs) != fp) {
      why = "msg " + h2_fold + "/" + uid + " could not be read again as the message to delete";
      continue;
    }
    done = c2.delete_message(uid) && done;
  }
  done = c2.expunge() && done;
  if (!done) return c2.usable() ? std::string(kRefused) : "connection lost again (" + c2.last_error + ")";
  if (why) return why;
  pr("Host2: deletions in folder [" + h2_fold + "] finished on a new connection");
  return std::nullopt;
}

void Tidewell::_delete1_messages(const std::string& h1_fold, const FolderPass& pass) {
  MailStore& c1 = side(1);
  const std::string not_finished = "Host1: deletions in folder [" + h1_fold + "] not finished (--delete1): ";
  // Lost by the pass's last read (a broken answer): the UIDs were read on
  // the old connection, so each must read again as the message copied.
  const bool again = !c1.usable();
  if (again) {
    logger().warning("Host1: connection lost before the deletions in folder [" + h1_fold +
                     "]; making them on a new connection");
    if (!_reopen_folder(c1, h1_fold)) {
      errors_incr(not_finished + "connection lost and the folder not selected again");
      return;
    }
  }
  std::optional<std::string> failure;  // the first, before the connection says only that it is closed
  std::string unread;
  auto note = [&c1, &failure](bool ok) {
    if (!ok && !failure) failure = c1.last_error;
  };
  for (const auto& [uid, fp] : pass.h1_msgs_to_delete) {
    if (!again || _message_identity(c1, uid, pass.use_hdrs) == fp) note(c1.delete_message(uid));
    else if (unread.empty()) unread = "msg " + h1_fold + "/" + uid + " could not be read again as the message copied";
  }
  if (args.expunge1) note(c1.expunge());
  // Host 1 keeps what it could not delete, so nothing is lost; but the run
  // did not do all it was asked.
  if (failure)
    errors_incr(not_finished + (c1.usable() ? std::string(kRefused) : "connection lost (" + *failure + ")"));
  else if (!unread.empty())
    errors_incr(not_finished + unread);
}

void Tidewell::_delete1_empty_folder(const std::string& h1_fold) {
  MailStore& c1 = side(1);
  std::optional<std::vector<std::string>> remaining = c1.search_messages_checked("ALL");
  if (!remaining) {
    // DELETE would take along whatever the failed search did not show.
    logger().warning("Host1: not deleting folder [" + h1_fold +
                     "] (--delete1emptyfolders): its messages could not be searched");
  } else if (remaining->empty()) {
    std::string failure;
    if (c1.delete_mailbox(h1_fold, &failure)) pr("Host1: deleted empty folder [" + h1_fold + "]");
    else logger().warning(util::strfmt("Host1: could not delete folder [%s]: %s", h1_fold.c_str(), failure.c_str()));
  }
}

}  // namespace tidewell
