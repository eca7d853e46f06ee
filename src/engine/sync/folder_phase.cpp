// The second half of a run: folder lists, separators and prefixes,
// subscriptions, folder sizes, the folder loop and the end of the run.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "engine/run/constants.hpp"
#include "engine/run/error_class.hpp"
#include "engine/run/logging.hpp"
#include "util/strfmt.hpp"
#include "engine/run/text.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/imap_errors.hpp"
#include "engine/imap/message_batches.hpp"
#include "engine/sync/folder_start.hpp"
#include "engine/sync/tidewell.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

// At most this many messages in a folder have their facts asked for with
// its SELECT, before its search has answered.
constexpr std::size_t FOLDER_FACTS_AT_ONCE = 500;


// A folder's SELECT and its search, for a pipeline.
std::vector<ImapClient::Queued> select_and_search(const std::string& folder, const std::string& criteria) {
  return {{"SELECT", {quote_mailbox(folder)}, ""}, {"UID", {Arg("SEARCH"), Arg(criteria)}, "SEARCH"}};
}

// Reads a side's subscriptions; false when every LSUB form failed. With
// `top_level`, "%" is the last form tried: it also lists unsubscribed
// parents of subscribed folders.
bool read_subscriptions(ImapConnection& conn, std::set<std::string>& out, bool top_level = true) {
  const char* patterns[] = {"*", "\"*\"", "%"};
  for (const char* pattern : patterns) {
    if (!top_level && std::string_view(pattern) == "%") break;
    try {
      if (!conn.imap) return false;
      Reply reply = conn.imap->lsub("\"\"", pattern);
      if (reply.status != "OK") continue;
      // An answer without LSUB lines is taken as a failed form, so an
      // account that keeps no subscriptions falls back to "all".
      bool usable = !reply.data.empty() && reply.data.front().has_value();
      // Decoded as the folder listing decodes its names, so the two compare.
      std::vector<std::string> names;
      for (const std::string& text : response_texts(reply.data))
        if (auto name = list_line_mailbox(text)) names.push_back(util::utf8_replace_invalid(*name));
      for (auto& n : names) out.insert(n);
      if (usable) return true;
    } catch (const std::exception&) {
      // next form
    }
  }
  return false;
}

// Below `prefix`, or the namespace root itself (the prefix without its
// trailing separator).
bool under(const std::string& folder, const std::string& prefix) {
  if (folder.rfind(prefix, 0) == 0) return true;
  return !prefix.empty() && folder == prefix.substr(0, prefix.size() - 1);
}

// True when a host-2 folder is one of the user's own: below a personal
// namespace and not below a longer prefix of other users' or shared
// folders. Without NAMESPACE the host-2 prefix stands for the personal one.
bool personal_folder(const std::string& folder, const std::optional<NamespacePrefixes>& ns,
                     const std::string& h2_prefix) {
  if (!ns) return folder.rfind(h2_prefix, 0) == 0;
  std::optional<std::size_t> personal;
  for (const std::string& p : ns->personal)
    if (under(folder, p) && (!personal || p.size() > *personal)) personal = p.size();
  if (!personal) return false;
  for (const std::string& o : ns->others)
    if (under(folder, o) && o.size() > *personal) return false;
  // The same prefix for the user's own and others' folders leaves no way to tell.
  for (const std::string& o : ns->others)
    if (under(folder, o) && o.size() == *personal && !o.empty()) return false;
  return true;
}

// Host 2's listing again and, with `subscriptions`, the LSUB forms its
// subscriptions are read with: sent together, read when first asked for.
void ask_relisting_ahead(ImapConnection& c2, bool subscriptions) {
  if (!c2.usable()) return;
  std::vector<ImapClient::Queued> ask{{"LIST", {"\"\"", "*"}, "LIST"}};
  if (subscriptions) {
    for (const char* form : {"*", "\"*\""}) ask.push_back({"LSUB", {"\"\"", form}, "LSUB"});
  }
  try {
    c2.imap->ask_ahead(std::move(ask));
  } catch (const std::exception&) {
    // Each is then asked in its turn, with its own error.
  }
}

// Listings, separators and prefixes of both sides, each from an answer that
// succeeded; the failure, side first, when one did not.
std::optional<std::string> prepare_layout(Tidewell& tw, std::vector<std::string>& h1_all,
                                          std::vector<std::string>& h2_all) {
  ImapConnection* conns[] = {tw.conn1.get(), tw.conn2.get()};
  std::vector<std::string>* all[] = {&h1_all, &h2_all};
  for (int i = 0; i < 2; ++i) {
    std::string why;
    std::optional<std::vector<std::string>> listed = conns[i]->list_folders_checked(&why);
    if (!listed) return conns[i]->side + ": could not list folders: " + why;
    *all[i] = std::move(*listed);
  }
  std::string sep[2];
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> found = tw._detect_separator_checked(*conns[i]);
    if (!found)
      return conns[i]->side + ": could not find the folder separator: " +
             (conns[i]->usable() ? "no folder listing could be read" : "connection lost");
    sep[i] = *found;
  }
  std::string prefix[2] = {Tidewell::_guess_prefix(h1_all), Tidewell::_guess_prefix(h2_all)};
  const std::optional<std::string>* prefix_opt[] = {&tw.args.prefix1, &tw.args.prefix2};
  for (int i = 0; i < 2; ++i) {
    // A fresh account holds no name to guess from; the server then says
    // itself where personal folders live (e.g. "INBOX.").
    if (prefix[i].empty() && !*prefix_opt[i]) prefix[i] = conns[i]->personal_prefix().value_or("");
    if (!conns[i]->usable()) return conns[i]->side + ": connection lost while its folders were read";
  }
  tw.h1_sep = sep[0];
  tw.h2_sep = sep[1];
  tw.h1_prefix = prefix[0];
  tw.h2_prefix = prefix[1];
  return std::nullopt;
}

}  // namespace

bool Tidewell::_reopen_lost(ImapConnection& conn, int side) {
  if (conn.usable()) return true;
  ReconnectStatus status;
  try {
    status = conn.reconnect();
  } catch (const SocketError& e) {
    _lost_during_login(side, e);
  }
  if (status == "auth_failed") {
    errors_incr(conn.side + ": re-authentication failed after the connection was lost");
    exit_clean(side == 2 ? EXIT_AUTHENTICATION_FAILURE_USER2 : EXIT_AUTHENTICATION_FAILURE_USER1);
  }
  return status == "ok";
}

void Tidewell::_stop_before_folders(const std::string& why) {
  logger().error("Stopping before any folder is copied or deleted: " + why);
  int status = exit_value_of_err_type(most_common_error(errors_log));
  exit_clean(status == EX_OK ? EXIT_WITH_ERRORS : status);
}

bool Tidewell::_create_host2_folder(const std::string& h2_fold) {
  bool created = false;
  try {
    created = conn2->create_folder_with_parents(h2_fold, h2_sep);
  } catch (const ImapAuthExpired& e) {
    logger().error(e.what());
    exit_clean(e.host == 2 ? EXIT_AUTHENTICATION_FAILURE_USER2 : EXIT_AUTHENTICATION_FAILURE_USER1);
  } catch (const SocketError& e) {
    _lost_during_login(2, e);
  }
  return created || conn2->folder_exists(h2_fold);
}

std::optional<Reply> Tidewell::_subscribe_and_select2(const std::string& h2_fold, bool is_new, bool subscribe_now,
                                                      const std::string& search2) {
  ImapConnection& c2 = *conn2;
  std::optional<Reply> found;
  bool subscribed = false;
  if (c2.imap) {
    // The subscription, the SELECT and the search go out together: one round trip.
    std::vector<Reply> replies;
    std::vector<ImapClient::Queued> queue;
    if (subscribe_now) queue.push_back({"SUBSCRIBE", {quote_mailbox(h2_fold)}, ""});
    for (auto& q : select_and_search(h2_fold, search2)) queue.push_back(std::move(q));
    bool piped = false;
    try {
      replies = c2.imap->pipeline(std::move(queue));
      piped = true;
    } catch (const std::exception&) {
      // Done again below one by one, with the usual messages.
    }
    if (piped && !subscribe_now) replies.insert(replies.begin(), Reply{});
    if (piped && replies[1].status == "OK") found = std::move(replies[2]);
    subscribed = piped && subscribe_now;
    if (subscribed) {
      const Reply& sub = replies[0];
      if (sub.status != "OK" && sub.status != "NO") {
        logger().warning(util::strfmt("Could not subscribe to [%s]: SUBSCRIBE command error: %s %s", h2_fold.c_str(),
                                      sub.status.c_str(), sub.text().c_str()));
      } else if (is_new) {
        pr("Subscribed to folder [" + h2_fold + "] on host2");
      }
      if (sub.status == "OK") h2_subscribed.insert(h2_fold);
    }
  }
  if (subscribe_now && !subscribed) {
    if (!c2.usable()) _reopen_lost(c2, 2);
    try {
      if (!c2.imap) throw ImapError("no connection");
      c2.imap->subscribe(quote_mailbox(h2_fold));
      h2_subscribed.insert(h2_fold);
      if (is_new) pr("Subscribed to folder [" + h2_fold + "] on host2");
    } catch (const std::exception& e) {
      logger().warning(util::strfmt("Could not subscribe to [%s]: %s", h2_fold.c_str(), e.what()));
    }
  }
  return found;
}

int Tidewell::_run_folder_phase() {
  ImapConnection& c1 = *conn1;
  ImapConnection& c2 = *conn2;

  // Folder preparation. Everything below rests on it, so a listing that
  // failed is never read as "no folders" nor guessed from: the lost side is
  // opened again and everything derived once more, or the run stops here.
  std::vector<std::string> h1_all;
  std::vector<std::string> h2_all;
  // A listing or a connection failed in this run: no host-2 folder is deleted.
  bool listing_failed = false;
  for (int attempt = 1;; ++attempt) {
    std::optional<std::string> failure = prepare_layout(*this, h1_all, h2_all);
    if (!failure) break;
    listing_failed = true;
    errors_incr(*failure);
    if (attempt == 2 || !_reopen_lost(c1, 1) || !_reopen_lost(c2, 2)) _stop_before_folders(*failure);
  }
  if (given(args.sep1)) h1_sep = *args.sep1;
  if (given(args.sep2)) h2_sep = *args.sep2;
  if (args.prefix1) h1_prefix = *args.prefix1;
  if (args.prefix2) h2_prefix = *args.prefix2;
  pr("Host1: separator [" + h1_sep + "] prefix [" + h1_prefix + "]");
  pr("Host2: separator [" + h2_sep + "] prefix [" + h2_prefix + "]");

  if (given(args.subfolder2) && !args.dry) {
    std::string root = *args.subfolder2;
    while (!root.empty() && !h2_sep.empty() && h2_sep.find(root.back()) != std::string::npos) root.pop_back();
    if ((args.force_folders || args.force_folders2) && util::ascii_upper(root).rfind("INBOX", 0) != 0)
      root = "INBOX" + h2_sep + root;
    // The folder names go below the host-2 prefix (INBOX.Backup.Sent), so
    // their root does too; outside it such a server refuses the name.
    if (!h2_prefix.empty() && root.rfind(h2_prefix, 0) != 0 && util::ascii_upper(root) != "INBOX") root = h2_prefix + root;
    pr("Host2: ensuring folder [" + root + "] is selectable");
    try {
      c2.ensure_selectable(root, h2_sep);
    } catch (const ImapAuthExpired& e) {
      logger().error(e.what());
      exit_clean(e.host == 2 ? EXIT_AUTHENTICATION_FAILURE_USER2 : EXIT_AUTHENTICATION_FAILURE_USER1);
    } catch (const SocketError& e) {
      _lost_during_login(2, e);
    }
  }

  if (auto quota = c2.get_quota()) {
    double pct = 100.0 * static_cast<double>(quota->current_bytes) /
                 static_cast<double>(std::max<int64_t>(quota->limit_bytes, 1));
    pr(util::strfmt("Host2: Quota %lld / %lld bytes (%.1f%%)", static_cast<long long>(quota->current_bytes),
              static_cast<long long>(quota->limit_bytes), pct));
    if (pct > 90) errors_incr(util::strfmt("Host2: %.1f%% full: it is time to find a bigger place!", pct));
  }

  if (!read_subscriptions(c1, h1_subscribed)) {
    logger().warning("Host1: LSUB failed for all patterns; treating all LIST folders as subscribed.");
    h1_subscribed = std::set<std::string>(h1_all.begin(), h1_all.end());
  }
  if (args.subscribed) {
    std::vector<std::string> kept;
    for (const auto& n : h1_all)
      if (h1_subscribed.count(n)) kept.push_back(n);
    h1_all = std::move(kept);
  }

  pr("++++ Listing folders");
  pr("Host1: found " + std::to_string(h1_all.size()) + " folders.");
  pr("Host2: found " + std::to_string(h2_all.size()) + " folders.");
  for (const auto& n : h1_all) pr("  " + jux_utf8(n));

  // Parents the server only lists (\Noselect) hold no mail of their own;
  // their children are copied, and the parents made on host 2 on the way.
  std::vector<std::string> selectable;
  for (const auto& n : h1_all)
    if (!c1.unselectable.count(n)) selectable.push_back(n);
  std::vector<std::string> wanted = _build_wanted_list(selectable);

  if (args.foldersizes || args.justfoldersizes) _print_folder_sizes(wanted, "before");
  // Listed again after a failure: the answer is whole, the failure still counts.
  const int early_status = listing_failed ? EXIT_WITH_ERRORS : EX_OK;
  if (args.justfoldersizes) exit_clean(early_status);
  if (args.justfolders) {
    pr("++++ End (--justfolders)");
    do_and_print_stats();
    exit_clean(early_status);
  }

  ask_relisting_ahead(c2, !wanted.empty() && (args.subscribe || args.subscribeall) && !args.dry);
  {
    std::string why;
    std::optional<std::vector<std::string>> relisted = c2.list_folders_checked(&why);
    if (!relisted) {
      // Often a session the server closed while the sizes were measured.
      listing_failed = true;
      errors_incr("Host2: could not list folders: " + why);
      ReconnectStatus status;
      try {
        status = c2.reconnect();
      } catch (const SocketError& e) {
        _lost_during_login(2, e);
      }
      if (status == "auth_failed") {
        errors_incr("Host2: re-authentication failed after idle timeout");
        exit_clean(EXIT_AUTHENTICATION_FAILURE_USER2);
      }
      if (status == "ok") relisted = c2.list_folders_checked(&why);
      if (!relisted) _stop_before_folders("Host2: could not list folders: " + why);
    }
    h2_all = std::move(*relisted);
  }
  h2_subscribed.clear();
  if (!wanted.empty() && (args.subscribe || args.subscribeall) && !args.dry && !read_subscriptions(c2, h2_subscribed, false))
    h2_subscribed.clear();

  // A host-2 name listed only as a parent is no folder yet: it is created.
  std::set<std::string> h2_set;
  for (const auto& f : h2_all)
    if (!c2.unselectable.count(f)) h2_set.insert(f);

  pr("++++ Looping on each one of " + std::to_string(wanted.size()) + " folders to sync");

  // A pass sees only its own host-1 folder: where several fill one host-2
  // folder, each pass's deletions would remove what the others copied.
  _merged_h2_folders.clear();
  if (args.delete2 || args.delete2duplicates) {
    std::map<std::string, std::vector<std::string>> sources;
    std::vector<std::string> order;
    for (const auto& f : wanted) {
      std::vector<std::string>& list = sources[imap2_folder_name(f)];
      if (list.empty()) order.push_back(imap2_folder_name(f));
      list.push_back(f);
    }
    for (const std::string& h2 : order) {
      const std::vector<std::string>& list = sources[h2];
      if (list.size() < 2) continue;
      _merged_h2_folders.insert(h2);
      std::string names;
      for (const auto& f : list) names += (names.empty() ? "" : " ") + ("[" + f + "]");
      errors_incr("Host2: folder [" + h2 + "] receives host1 folders " + names + ": not deleting any message there (" +
                  (args.delete2 ? "--delete2" : "--delete2duplicates") +
                  (args.delete2 && args.delete2duplicates ? ", --delete2duplicates" : "") + ")");
    }
  }

  std::string search1_count = given(args.search1) ? *args.search1 : given(args.search) ? *args.search : "ALL";
  const std::string search2_all = given(args.search2) ? *args.search2 : given(args.search) ? *args.search : "ALL";
  counters._total_h1_msgs = 0;
  pr("Counting messages in all folders ...");
  const std::vector<std::size_t> h1_counts = c1.count_in_folders(wanted, search1_count);
  for (std::size_t count : h1_counts) counters._total_h1_msgs += static_cast<int64_t>(count);
  pr("Total messages to consider: " + std::to_string(counters._total_h1_msgs));

  counters._global_msg_idx = 0;
  begin_transfer_time = clock.now();

  const std::size_t n = wanted.size();
  std::set<std::string> h2_seen;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& h1_fold = wanted[i];
    if (_abort_requested) break;
    if (args.exitwhenover && *args.exitwhenover != 0 && counters.total_bytes_transferred >= *args.exitwhenover) break;

    // A side lost for good fails every folder left: one line instead.
    if (!_reopen_lost(c1, 1) || !_reopen_lost(c2, 2)) {
      listing_failed = true;
      errors_incr("Connection lost and not opened again: " + std::to_string(n - i) + " folders not copied");
      break;
    }

    std::string h2_fold = imap2_folder_name(h1_fold);
    pr("Folder " + std::to_string(i + 1) + "/" + std::to_string(n) + "  " + util::pad_right(jux_utf8(h1_fold), 35) +
       " -> " + jux_utf8(h2_fold));

    bool h2_folder_is_new = h2_set.count(h2_fold) == 0;
    bool should_subscribe = args.subscribeall || (args.subscribe && h1_subscribed.count(h1_fold));
    // A folder host 2 lists as subscribed already needs no SUBSCRIBE; a new
    // one always gets it (host 2 may keep a subscription without its folder).
    const bool subscribe_now = should_subscribe && !args.dry && (h2_folder_is_new || !h2_subscribed.count(h2_fold));
    // A folder known to hold few messages, all of them wanted, has their
    // facts asked for at once too: the folder then costs one round trip.
    const std::vector<std::string> fact_names = identity_fields();
    auto with_facts = [&](std::vector<ImapClient::Queued> queue, const std::string& criteria, int64_t known) {
      if (criteria == "ALL" && known > 0 && known <= static_cast<int64_t>(FOLDER_FACTS_AT_ONCE))
        queue.push_back({"UID", {Arg("FETCH"), Arg("1:*"), Arg(fact_items(FactItems{&fact_names, true, true}))}, "FETCH"});
      return queue;
    };
    // A host-2 folder met before in this loop may have grown since it was measured.
    auto measured2 = h2_messages_measured.find(h2_fold);
    const int64_t known2 =
        measured2 == h2_messages_measured.end() || !h2_seen.insert(h2_fold).second ? 0 : measured2->second;

    // Each side's SELECT goes out with its search, read in _sync_folder.
    // Where host 2 has nothing to create or subscribe first, both sides'
    // commands are on their way together: one round trip for the two.
    std::optional<ImapClient::Pipelined> sent1, sent2;
    try {
      if (c1.imap)
        sent1 = c1.imap->pipeline_send(
            with_facts(select_and_search(h1_fold, search1_count), search1_count, static_cast<int64_t>(h1_counts[i])));
    } catch (const std::exception&) {
      // Done again below one by one, with the usual messages.
    }
    try {
      if (sent1 && !h2_folder_is_new && !subscribe_now && c2.imap)
        sent2 = c2.imap->pipeline_send(with_facts(select_and_search(h2_fold, search2_all), search2_all, known2));
    } catch (const std::exception&) {
      // Done again below, as for a folder that waited.
    }
    std::optional<Reply> pre1, pre2, facts1, facts2;
    if (sent1) {
      try {
        std::vector<Reply> r = c1.imap->pipeline_wait(std::move(*sent1));
        if (r[0].status == "OK") pre1 = std::move(r[1]);
        if (r[0].status == "OK" && r.size() > 2) facts1 = std::move(r[2]);
      } catch (const std::exception&) {
        // Done again below one by one, with the usual messages.
      }
    }
    std::optional<std::vector<Reply>> early2;
    if (sent2) {
      try {
        early2 = c2.imap->pipeline_wait(std::move(*sent2));
      } catch (const std::exception&) {
        // Done again below, as for a folder that waited.
      }
    }
    // A SELECT refused in the pipeline is asked again alone, for its own
    // error text; on a connection opened again when it was lost meanwhile.
    if (!pre1 && !c1.usable()) _reopen_lost(c1, 1);
    if (!pre1 && !c1.select_folder(h1_fold)) {
      errors_incr("Could not select: Host1 [" + h1_fold + "]: " + c1.last_error);
      continue;
    }

    bool selected2 = false;
    if (early2) {
      selected2 = (*early2)[0].status == "OK";
      if (selected2) pre2 = std::move((*early2)[1]);
      if (selected2 && early2->size() > 2) facts2 = std::move((*early2)[2]);
    } else {
      if (h2_folder_is_new) {
        if (!_create_host2_folder(h2_fold)) {
          errors_incr("Could not create folder [" + h2_fold + "]");
          continue;
        }
        h2_set.insert(h2_fold);
        pr("Created folder [" + h2_fold + "] on host2");
      }
      pre2 = _subscribe_and_select2(h2_fold, h2_folder_is_new, subscribe_now, search2_all);
      selected2 = pre2.has_value();
    }

    if (!selected2 && !c2.usable()) _reopen_lost(c2, 2);
    if (!selected2 && !c2.select_folder(h2_fold)) {
      errors_incr("Could not select: Host2 [" + h2_fold + "]: " + c2.last_error);
      continue;
    }
    permanentflags2.clear();
    if (pre1 && pre2) {
      FolderStart start{std::move(*pre1), std::move(*pre2), std::move(facts1), std::move(facts2)};
      _sync_folder(h1_fold, h2_fold, &start);
    } else {
      _sync_folder(h1_fold, h2_fold);
    }

    if (args.expunge1 && !args.dry) c1.expunge();
    if (args.expunge2 && !args.dry) c2.expunge();
  }

  if (args.delete2folders && listing_failed) {
    logger().warning(
        "Not deleting any folder on host2 (--delete2folders): a folder listing or a connection failed in this run");
  } else if (args.delete2folders) {
    std::set<std::string> mapped;
    for (const auto& f : h1_all) mapped.insert(imap2_folder_name(f));
    // Other users' and shared folders may be listed, even deletable: they
    // are never this account's to remove.
    std::optional<NamespacePrefixes> ns = c2.namespaces();
    std::vector<std::string> h2_not_in_h1;
    for (const auto& f : h2_all)
      if (!mapped.count(f) && personal_folder(f, ns, h2_prefix)) h2_not_in_h1.push_back(f);
    _delete_folders_in_2(h2_not_in_h1);
  }

  pr("++++ End looping on each folder");
  if (args.foldersizesatend) _sizes_after_text = _print_folder_sizes(wanted, "after");
  else _sizes_after_text.clear();
  do_and_print_stats();

  if (counters.nb_errors == 0) exit_clean(EX_OK);
  exit_clean(exit_value_of_err_type(most_common_error(errors_log)));
}

}  // namespace tidewell
