// The copy of one folder pair: the host-2 index, the filters, the flag
// resync, the append with its copy line, and the hand-over to the closing
// deletions.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <strings.h>

#include "engine/run/constants.hpp"
#include "engine/run/logging.hpp"
#include "util/strfmt.hpp"
#include "engine/run/text.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/parse.hpp"
#include "engine/sync/tidewell.hpp"
#include "engine/run/digest.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

// Messages whose facts one UID FETCH asks for; keeps each answer small and
// the host-1 flags close to the moment the message is copied.
constexpr std::size_t INDEX_BATCH = 500;
constexpr std::size_t COPY_BATCH = 100;

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::set<std::string> flag_words(const std::string& flags) {
  std::set<std::string> out;
  for (std::string_view word : util::split_ascii_space(flags)) out.emplace(word);
  return out;
}

// A decimal option as written back to the user: the shortest text that reads
// back as the same number, with ".0" after a whole number.
std::string decimal_text(double v) {
  if (!std::isfinite(v)) return util::strfmt("%g", v);
  char buf[64];
  int digits = 1;
  for (; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  const char* e = std::strchr(buf, 'e');
  int exp = e ? std::atoi(e + 1) : 0;
  if (exp < -4 || exp >= 16) return buf;
  std::snprintf(buf, sizeof buf, "%.*f", std::max(0, digits - 1 - exp), v);
  std::string s = buf;
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// What one UID FETCH told about one message; an item the answer lacked stays empty.
struct Facts {
  std::optional<int64_t> size;
  std::optional<std::string> header;  // the requested header fields, raw
  std::optional<std::string> flags;
  std::optional<std::string> idate;
};

// A UID set for the command line: runs of consecutive numbers as ranges.
// Only numbers of `uids` are covered, so the answer holds no other message.
std::optional<unsigned long long> uid_number(const std::string& s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoull(s);
}

std::string uid_set(const std::vector<std::string>& uids) {
  std::string out;
  std::size_t i = 0;
  while (i < uids.size()) {
    std::size_t j = i;
    auto first = uid_number(uids[i]);
    while (first && j + 1 < uids.size()) {
      auto next = uid_number(uids[j + 1]);
      if (!next || *next != *first + (j + 1 - i)) break;
      ++j;
    }
    if (!out.empty()) out += ',';
    out += uids[i];
    if (j > i) out += ":" + uids[j];
    i = j + 1;
  }
  return out;
}

// What one UID FETCH asks for.
struct FactItems {
  const std::vector<std::string>* names = nullptr;  // these header fields
  bool size = false;
  bool flags_date = false;
};

// One UID FETCH for `uids`. nullopt when the command failed; otherwise the
// facts of the UIDs the server answered for.
std::optional<std::map<std::string, Facts>> fetch_facts(ImapConnection& conn, const std::vector<std::string>& uids,
                                                        FactItems want) {
  // A UID that is not a plain number never goes into a command.
  std::vector<std::string> numeric;
  for (const auto& u : uids)
    if (uid_number(u)) numeric.push_back(u);
  if (!conn.imap || numeric.empty()) return std::nullopt;
  std::string items = "(UID";
  if (want.size) items += " RFC822.SIZE";
  if (want.names) {
    items += " BODY.PEEK[HEADER.FIELDS (";
    for (std::size_t i = 0; i < want.names->size(); ++i) items += (i ? " " : "") + (*want.names)[i];
    items += ")]";
  }
  if (want.flags_date) items += " FLAGS INTERNALDATE";
  items += ")";
  std::set<std::string> wanted(numeric.begin(), numeric.end());
  try {
    Reply reply = conn.imap->uid("FETCH", {uid_set(numeric), items});
    if (reply.status != "OK") return std::nullopt;
    std::map<std::string, Facts> out;
    for (const FetchMessage& msg : fetch_messages(reply.data)) {
      const Value* uid = msg.find("UID");
      if (!uid || uid->kind != Value::Kind::atom || !wanted.count(uid->text)) continue;
      // Unsolicited FETCH lines may carry part of the items: merge.
      Facts& f = out[uid->text];
      for (const auto& [name, value] : msg.items) {
        if (name == "RFC822.SIZE" && value.kind == Value::Kind::atom) {
          char* end = nullptr;
          long long n = std::strtoll(value.text.c_str(), &end, 10);
          if (!value.text.empty() && end && *end == '\0' && n >= 0) f.size = n;
        } else if (want.names && name.rfind("BODY[HEADER.FIELDS", 0) == 0) {
          if (value.is_string()) f.header = value.text;
          else if (value.kind == Value::Kind::nil) f.header = std::string();
        } else if (name == "FLAGS" && value.kind == Value::Kind::list) {
          std::string flags;
          for (const Value& v : value.items) flags += (flags.empty() ? "" : " ") + v.text;
          f.flags = flags;
        } else if (name == "INTERNALDATE" && value.is_string()) {
          f.idate = value.text;
        }
      }
    }
    return out;
  } catch (const std::exception& e) {
    logger().debug(util::strfmt("%s fetch of %zu messages failed: %s", conn.side.c_str(), uids.size(), e.what()));
    return std::nullopt;
  }
}

// The facts of one message when the server gave every one asked for.
std::optional<Facts> fetch_one(ImapConnection& conn, const std::string& uid, FactItems want) {
  auto facts = fetch_facts(conn, {uid}, want);
  if (!facts) return std::nullopt;
  auto it = facts->find(uid);
  if (it == facts->end()) return std::nullopt;
  const Facts& f = it->second;
  if ((want.size && !f.size) || (want.names && !f.header) || (want.flags_date && (!f.flags || !f.idate)))
    return std::nullopt;
  return f;
}

// True when no identity field has a value that says anything.
bool without_identity(const HeaderFieldMap& hdrs, const std::vector<std::string>& use_hdrs) {
  for (const auto& name : use_hdrs) {
    auto it = hdrs.find(util::ascii_upper(name));
    if (it == hdrs.end()) continue;
    for (const auto& v : it->second)
      if (!trim(v).empty()) return false;
  }
  return true;
}

// Bodies of host-1 messages fetched ahead with one UID FETCH, so that a run
// of small messages to copy costs one round trip instead of one each. Keyed
// by loop index and checked against the UID when taken; lives for one folder
// pass only.
constexpr std::size_t PREFETCH_MAX_MSGS = 64;
constexpr int64_t PREFETCH_MAX_BYTES = int64_t{8} << 20;
constexpr int64_t PREFETCH_MAX_ONE = int64_t{1} << 20;

struct BodyPrefetch {
  std::map<std::size_t, std::pair<std::string, std::string>> bodies;  // index -> UID, body
  std::set<std::size_t> asked;                                         // indexes of the last batch

  // Bodies the loop has gone past are of no more use.
  void drop_before(std::size_t idx) { bodies.erase(bodies.begin(), bodies.lower_bound(idx)); }

  // The body fetched ahead for message `idx`, handed out once.
  std::optional<std::string> take(std::size_t idx, const std::string& uid) {
    auto it = bodies.find(idx);
    if (it == bodies.end()) return std::nullopt;
    std::optional<std::string> body;
    if (it->second.first == uid) body = std::move(it->second.second);
    bodies.erase(it);
    return body;
  }

  // One UID FETCH for the bodies of `plan` (loop index, UID; plain-number
  // UIDs only). A body is kept only from a response that names its UID and
  // carries BODY[]; what the answer lacks is left to the single fetch.
  void fill(ImapConnection& conn, const std::vector<std::pair<std::size_t, std::string>>& plan) {
    bodies.clear();
    asked.clear();
    std::map<unsigned long long, const std::pair<std::size_t, std::string>*> planned;
    std::vector<std::string> uids;
    for (const auto& p : plan) {
      asked.insert(p.first);
      uids.push_back(p.second);
      planned.emplace(*uid_number(p.second), &p);
    }
    if (!conn.imap || uids.empty()) return;
    try {
      Reply reply = conn.imap->uid("FETCH", {uid_set(uids), "(BODY.PEEK[])"});
      if (reply.status != "OK") return;
      // One response at a time, so that the answer is never held twice.
      std::size_t i = 0;
      while (i < reply.data.size()) {
        std::vector<Item> one;
        do one.push_back(std::move(reply.data[i++]));
        while (i < reply.data.size() && reply.data[i] && reply.data[i]->continues);
        for (FetchMessage& msg : fetch_messages(one)) {
          const Value* uid = msg.find("UID");
          if (!uid || uid->kind != Value::Kind::atom) continue;
          auto number = uid_number(uid->text);
          auto at = number ? planned.find(*number) : planned.end();
          if (at == planned.end() || bodies.count(at->second->first)) continue;
          for (auto& [name, value] : msg.items) {
            if (name != "BODY[]") continue;
            if (value.is_string())
              bodies.emplace(at->second->first, std::make_pair(at->second->second, std::move(value.text)));
            break;
          }
        }
      }
    } catch (const std::exception& e) {
      bodies.clear();
      logger().debug(util::strfmt("%s fetch of %zu message bodies failed: %s", conn.side.c_str(), uids.size(), e.what()));
    }
  }
};

// What the message loop needs of one host-1 message.
struct H1Message {
  std::optional<std::string> fp;  // nullopt: a read failed
  bool voided = false;
  int64_t size = 0;
  std::string flags;
  std::string idate;
};

}  // namespace

// A message without identity fields would share one fingerprint with every
// other such message; its whole header block and size tell them apart.
static std::optional<std::string> identity_from(const Tidewell& tw, ImapConnection& conn, const std::string& uid,
                                                const std::vector<std::string>& use_hdrs, const HeaderFieldMap& hdrs,
                                                int64_t size, bool* voided) {
  if (voided) *voided = false;
  if (!without_identity(hdrs, use_hdrs)) return tw.message_fingerprint(hdrs, size);
  std::optional<std::string> block = conn.fetch_header_block(uid);
  if (!block) return std::nullopt;
  if (voided) *voided = true;
  return "void:" + md5_hex(*block) + ":" + std::to_string(size);
}

std::optional<std::string> Tidewell::_message_identity(ImapConnection& conn, const std::string& uid,
                                                       const std::vector<std::string>& use_hdrs, int64_t* size,
                                                       bool* voided) {
  std::optional<HeaderFieldMap> hdrs = conn.fetch_headers_checked(uid, use_hdrs);
  if (!hdrs) return std::nullopt;
  // The connection's own size fetch gives 0 for a failure: no size at all.
  std::optional<Facts> f = fetch_one(conn, uid, FactItems{nullptr, true, false});
  if (!f) return std::nullopt;
  if (size) *size = *f->size;
  return identity_from(*this, conn, uid, use_hdrs, *hdrs, *f->size, voided);
}

void Tidewell::_sync_folder(const std::string& h1_fold, const std::string& h2_fold) {
  ImapConnection& c1 = *conn1;
  ImapConnection& c2 = *conn2;

  const std::string search1 = given(args.search1) ? *args.search1 : given(args.search) ? *args.search : "ALL";
  const std::string search2 = given(args.search2) ? *args.search2 : given(args.search) ? *args.search : "ALL";

  FolderPass pass;
  pass.use_hdrs = use_header.empty() ? std::vector<std::string>{"MESSAGE-ID", "RECEIVED"} : use_header;
  const std::vector<std::string>& use_hdrs = pass.use_hdrs;

  std::optional<std::vector<std::string>> h1_found = c1.search_messages_checked(search1);
  if (!h1_found) {
    // An empty answer here would look like an empty folder to the deletions.
    errors_incr("Host1: messages of folder [" + h1_fold + "] could not be fetched (search failed)");
    return;
  }
  pass.h1_uids = std::move(*h1_found);
  const std::vector<std::string>& h1_uids = pass.h1_uids;

  std::optional<std::vector<std::string>> h2_found = c2.search_messages_checked(search2);
  pr("Host1: folder [" + h1_fold + "] considering " + std::to_string(h1_uids.size()) + " messages");
  if (!h2_found) {
    // Without the host-2 index every message would be appended again.
    errors_incr("Host2: messages of folder [" + h2_fold +
                "] could not be fetched (search failed); folder not copied in this run");
    return;
  }
  const std::vector<std::string>& h2_uids = *h2_found;
  pr("Host2: folder [" + h2_fold + "] considering " + std::to_string(h2_uids.size()) + " messages");
  if (args.debugfolders)
    logger().debug(util::strfmt("Host1 folder [%s] -> Host2 folder [%s]", h1_fold.c_str(), h2_fold.c_str()));

  if (args.skipemptyfolders && h1_uids.empty()) {
    pr("Host1: skipping empty folder [" + h1_fold + "]");
    return;
  }

  auto& h2_hash = pass.h2_hash;
  auto remember = [&pass](const std::string& fp, const std::string& uid) {
    auto [it, inserted] = pass.h2_hash.insert_or_assign(fp, uid);
    (void)it;
    if (inserted) pass.h2_hash_order.push_back(fp);
  };
  // Host-2 flags seen while indexing, so that a flag resync needs no fetch.
  std::map<std::string, std::string> h2_flags_known;

  // Host-2 index.
  for (std::size_t start = 0; start < h2_uids.size(); start += INDEX_BATCH) {
    std::vector<std::string> chunk(h2_uids.begin() + static_cast<std::ptrdiff_t>(start),
                                   h2_uids.begin() + static_cast<std::ptrdiff_t>(std::min(start + INDEX_BATCH, h2_uids.size())));
    auto facts = fetch_facts(c2, chunk, FactItems{&use_hdrs, true, true});
    for (const std::string& uid : chunk) {
      std::optional<std::string> fp;
      bool voided = false;
      const Facts* f = nullptr;
      if (facts) {
        auto it = facts->find(uid);
        if (it != facts->end() && it->second.size && it->second.header) f = &it->second;
      }
      if (f) {
        HeaderFieldMap hdrs = ImapConnection::_parse_headers(util::utf8_replace_invalid(*f->header));
        fp = identity_from(*this, c2, uid, use_hdrs, hdrs, *f->size, &voided);
        if (fp && f->flags) h2_flags_known[uid] = *f->flags;
      } else {
        fp = _message_identity(c2, uid, use_hdrs, nullptr, &voided);
      }
      if (!fp) {
        // Unknown identity: never a duplicate to delete, never a match.
        logger().warning("Host2: msg " + h2_fold + "/" + uid + " could not be read; left out of the index");
        continue;
      }
      if (voided) ++counters.h2_nb_msg_noheader;
      if (h2_hash.count(*fp) && args.delete2duplicates && !args.dry && !voided) {
        pr("Host2: deleting duplicate msg " + h2_fold + "/" + uid);
        c2.delete_message(uid);
        continue;
      }
      remember(*fp, uid);
    }
  }

  // Message loop.
  std::map<std::string, Facts> batch;
  std::size_t batch_end = 0;
  BodyPrefetch prefetch;
  // Likely out of the copy by age; only a guess for what to fetch ahead.
  auto out_by_age = [this](const std::string& idate) {
    if (!given(args.maxage) && !given(args.minage)) return false;
    std::optional<std::time_t> when = idate.empty() ? std::optional<std::time_t>(0) : parse_internal_date(idate);
    if (!when) return false;
    double age_days = (clock.now() - static_cast<double>(*when)) / static_cast<double>(NB_SECONDS_IN_A_DAY);
    return (given(args.maxage) && age_days > *args.maxage) || (given(args.minage) && age_days < *args.minage);
  };
  // Message `idx`, about to be copied, and the following ones of the current
  // facts batch that look bound for copying too, within the prefetch limits.
  auto plan_prefetch = [&](std::size_t idx, int64_t first_size, const std::string& first_fp) {
    std::vector<std::pair<std::size_t, std::string>> plan;
    auto first = uid_number(h1_uids[idx]);
    if (first_size > PREFETCH_MAX_ONE || !first) return plan;
    std::set<unsigned long long> numbers{*first};
    std::set<std::string> fps{first_fp};
    plan.emplace_back(idx, h1_uids[idx]);
    int64_t bytes = first_size;
    for (std::size_t j = idx + 1; j < batch_end && plan.size() < PREFETCH_MAX_MSGS; ++j) {
      if (given(args.exitwhenover) && counters.total_bytes_transferred + bytes >= *args.exitwhenover) break;
      auto it = batch.find(h1_uids[j]);
      if (it == batch.end()) continue;
      const Facts& f = it->second;
      if (!f.size || !f.header || !f.flags || !f.idate) continue;
      const int64_t size = *f.size;
      auto number = uid_number(h1_uids[j]);
      if (!number || numbers.count(*number) || size > PREFETCH_MAX_ONE || bytes + size > PREFETCH_MAX_BYTES) continue;
      if ((given(args.maxsize) && size >= *args.maxsize) || (given(args.minsize) && size <= *args.minsize)) continue;
      if (out_by_age(*f.idate)) continue;
      HeaderFieldMap hdrs = ImapConnection::_parse_headers(util::utf8_replace_invalid(*f.header));
      // A message without identity fields needs a fetch to be told apart: taken as to be copied.
      if (!without_identity(hdrs, use_hdrs)) {
        std::string fp = message_fingerprint(hdrs, size);
        if (args.skipcrossduplicates && h2_folders_of_md5.count(fp)) continue;
        if (!args.syncduplicates && (h2_hash.count(fp) || fps.count(fp))) continue;
        fps.insert(std::move(fp));
      }
      numbers.insert(*number);
      plan.emplace_back(j, h1_uids[j]);
      bytes += size;
    }
    return plan;
  };
  for (std::size_t idx = 0; idx < h1_uids.size(); ++idx) {
    const std::string& uid = h1_uids[idx];
    prefetch.drop_before(idx);
    if (_abort_requested) return;
    ++counters._global_msg_idx;

    if (idx >= batch_end) {
      batch_end = std::min(idx + COPY_BATCH, h1_uids.size());
      std::vector<std::string> chunk(h1_uids.begin() + static_cast<std::ptrdiff_t>(idx),
                                     h1_uids.begin() + static_cast<std::ptrdiff_t>(batch_end));
      auto facts = fetch_facts(c1, chunk, FactItems{&use_hdrs, true, true});
      batch = facts ? std::move(*facts) : std::map<std::string, Facts>();
    }

    H1Message m;
    auto it = batch.find(uid);
    if (it != batch.end() && it->second.size && it->second.header && it->second.flags && it->second.idate) {
      const Facts& f = it->second;
      HeaderFieldMap hdrs = ImapConnection::_parse_headers(util::utf8_replace_invalid(*f.header));
      m.size = *f.size;
      m.fp = identity_from(*this, c1, uid, use_hdrs, hdrs, m.size, &m.voided);
      m.flags = *f.flags;
      m.idate = *f.idate;
    } else {
      m.fp = _message_identity(c1, uid, use_hdrs, &m.size, &m.voided);
      if (m.fp) {
        // Flags that could not be read must not clear the host-2 flags or go missing on the copy.
        if (std::optional<Facts> f = fetch_one(c1, uid, FactItems{nullptr, false, true})) {
          m.flags = *f->flags;
          m.idate = *f->idate;
        } else {
          m.fp.reset();
        }
      }
    }
    if (!m.fp) {
      pass.h1_read_failed = true;
      errors_incr("- msg " + h1_fold + "/" + uid + " could not be fetched");
      continue;
    }
    const std::string& fp = *m.fp;
    pass.h1_identities.insert(fp);
    const int64_t size = m.size;
    if (m.voided) ++counters.h1_nb_msg_noheader;
    if (args.debugflags) logger().debug(util::strfmt("Host1 uid=%s flags=%s", uid.c_str(), m.flags.c_str()));

    const std::string msg_id = "msg " + h1_fold + "/" + uid;
    if (given(args.maxsize) && size >= *args.maxsize) {
      pr(msg_id + " skipped (size " + std::to_string(size) + " >= maxsize " + std::to_string(*args.maxsize) + ")");
      ++counters.nb_msg_skipped;
      counters.total_bytes_skipped += size;
      continue;
    }
    if (given(args.minsize) && size <= *args.minsize) {
      pr(msg_id + " skipped (size " + std::to_string(size) + " <= minsize " + std::to_string(*args.minsize) + ")");
      ++counters.nb_msg_skipped;
      counters.total_bytes_skipped += size;
      continue;
    }
    if (given(args.maxage) || given(args.minage)) {
      std::optional<std::time_t> when = m.idate.empty() ? std::optional<std::time_t>(0) : parse_internal_date(m.idate);
      if (when) {
        double age_days = (clock.now() - static_cast<double>(*when)) / static_cast<double>(NB_SECONDS_IN_A_DAY);
        if (given(args.maxage) && age_days > *args.maxage) {
          pr(msg_id + " skipped (age " + util::strfmt("%.1f", age_days) + "d > maxage " + decimal_text(*args.maxage) + "d)");
          ++counters.nb_msg_skipped;
          continue;
        }
        if (given(args.minage) && age_days < *args.minage) {
          pr(msg_id + " skipped (age " + util::strfmt("%.1f", age_days) + "d < minage " + decimal_text(*args.minage) + "d)");
          ++counters.nb_msg_skipped;
          continue;
        }
      }
    }
    if (args.skipcrossduplicates && h2_folders_of_md5.count(fp)) {
      pr(msg_id + " skipped (cross-duplicate)");
      ++counters.nb_msg_skipped;
      counters.total_bytes_skipped += size;
      continue;
    }

    if (h2_hash.count(fp) && !args.syncduplicates) {
      const std::string h2_uid = h2_hash.at(fp);
      if (args.resyncflags && !args.dry) {
        std::string target_flags = flags_for_host2(m.flags);
        auto known = h2_flags_known.find(h2_uid);
        std::string h2_flags = known != h2_flags_known.end() ? known->second : c2.fetch_flags(h2_uid);
        // \Recent belongs to the server's sessions; no store can set or clear it.
        std::set<std::string> h2_words = flag_words(h2_flags);
        std::erase_if(h2_words, [](const std::string& w) { return strcasecmp(w.c_str(), "\\Recent") == 0; });
        if (flag_words(target_flags) != h2_words) {
          c2.store_flags(h2_uid, target_flags);
          h2_flags_known[h2_uid] = target_flags;
        }
      }
      ++counters.nb_msg_skipped;
      counters.total_bytes_skipped += size;
      h2_folders_of_md5[fp][h2_fold] = 1;
      continue;
    }

    if (args.dry) {
      pr(msg_id + " copying to " + h2_fold + " (not really \xe2\x80\x93 dry mode)");
      continue;
    }

    const double msg_start = clock.now();
    std::optional<std::string> raw = prefetch.take(idx, uid);
    if (!raw && !prefetch.asked.count(idx)) {
      auto plan = plan_prefetch(idx, size, fp);
      if (plan.size() > 1) {
        prefetch.fill(c1, plan);
        raw = prefetch.take(idx, uid);
      }
    }
    // Left out of the batch answer, or too big for it: fetched on its own.
    if (!raw) raw = c1.fetch_message(uid);
    if (args.debugcontent && raw && !raw->empty())
      logger().debug(util::strfmt("Host1 uid=%s content preview: %s", uid.c_str(),
                            util::utf8_replace_invalid(std::string_view(*raw).substr(0, 200)).c_str()));
    if (!raw) {
      errors_incr("- msg " + h1_fold + "/" + uid + " could not be fetched");
      continue;
    }
    std::optional<std::string> message = _transform_message(*raw, uid, h1_fold);
    raw.reset();
    if (!message) continue;
    if (args.truncmess && *args.truncmess > 0 && message->size() > static_cast<std::size_t>(*args.truncmess))
      message->resize(static_cast<std::size_t>(*args.truncmess));
    const std::string target_flags = flags_for_host2(m.flags);
    const std::string target_idate = args.syncinternaldates ? m.idate : std::string();

    AppendResult appended = c2.append_message(h2_fold, *message, target_flags, target_idate);
    const int64_t real_size = static_cast<int64_t>(message->size());
    message.reset();

    if (!appended.ok()) {
      HeaderFieldMap meta = c1.fetch_headers(uid, {"From", "Subject", "Date"});
      auto first = [&meta](const char* key) {
        auto f = meta.find(key);
        return f == meta.end() || f->second.empty() ? std::string() : trim(f->second.front());
      };
      // This block bypasses the logger: its texts of the servers and of the
      // message are escaped here, as the logger escapes every record.
      FAILEDMESSAGES() += escape_controls(msg_id + " {" + std::to_string(real_size) + "} to " + h2_fold +
                                          " (From: " + first("FROM") + "; Subject: " + first("SUBJECT") +
                                          "; Date: " + first("DATE") + ")") +
                          "\r\n" + escape_controls(appended.reason) + "\r\n";
      errors_incr("could not append " + msg_id + " (" + bytes_display_dec(static_cast<double>(real_size)) + ") to " +
                  h2_fold + ": " + appended.reason);
      continue;
    }

    const std::string& new_uid = *appended.uid;
    counters.total_bytes_transferred += real_size;
    ++counters.nb_msg_transferred;
    remember(fp, new_uid);
    if (new_uid != "OK") h2_flags_known[new_uid] = target_flags;
    h2_folders_of_md5[fp][h2_fold] = 1;

    const double now = clock.now();
    const double elapsed = std::max(now - begin_transfer_time, 1e-9);
    const double msg_duration = now - msg_start;
    const double kib = static_cast<double>(counters.total_bytes_transferred) / 1024.0;
    pr(msg_id + " {" + std::to_string(real_size) + "}\t to " + h2_fold + "/" + new_uid + "\t " +
       util::strfmt("%.2f", static_cast<double>(counters.nb_msg_transferred) / elapsed) + " msgs/s  " +
       util::strfmt("%.3f", kib / elapsed) + " KiB/s  " + util::strfmt("%.3f", kib) + " KiB copied  " + eta(msg_duration));
    _sleep_if_needed();
    if (args.delete1) pass.h1_msgs_to_delete.push_back(uid);
    if (given(args.exitwhenover) && counters.total_bytes_transferred >= *args.exitwhenover) {
      errors_incr("Maximum bytes transferred reached, " + std::to_string(counters.total_bytes_transferred) +
                  " >= " + std::to_string(*args.exitwhenover) + ", ending sync");
      _abort_requested = true;
      return;
    }
  }

  pass.h1_identities_known = !pass.h1_read_failed;
  _end_folder_deletions(h1_fold, h2_fold, pass);
}

}  // namespace tidewell
