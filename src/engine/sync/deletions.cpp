// Every deletion the run makes: host-2 folders without a host-1 counterpart,
// and the clean-ups after a complete folder pass. None of them acts on a read
// that failed: an empty answer must really mean "nothing there".
#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>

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
  MailStore& c1 = side(1);
  MailStore& c2 = side(2);

  if (args.delete2 && !_merged_h2_folders.count(h2_fold)) {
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
    } else {
      for (const std::string& fp : pass.h2_hash_order) {
        auto it = pass.h2_hash.find(fp);
        if (it == pass.h2_hash.end() || h1_fps.count(fp)) continue;
        // Every host-2 message of an identity host 1 lacks, not one per run.
        std::vector<std::string> uids;
        if (auto all = pass.h2_uids_of.find(fp); all != pass.h2_uids_of.end()) uids = all->second;
        if (std::find(uids.begin(), uids.end(), it->second) == uids.end()) uids.push_back(it->second);
        for (const std::string& uid : uids) {
          pr("Host2: msg " + h2_fold + "/" + uid + " marked \\Deleted");
          if (!args.dry) c2.delete_message(uid);
        }
      }
      if (!args.dry) c2.expunge();
    }
  }

  if (args.delete1 && !pass.h1_msgs_to_delete.empty() && !args.dry) {
    for (const std::string& uid : pass.h1_msgs_to_delete) c1.delete_message(uid);
    if (args.expunge1) c1.expunge();
  }

  if (args.delete1emptyfolders && !args.dry) {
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
}

}  // namespace tidewell
