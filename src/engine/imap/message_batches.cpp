#include "engine/imap/message_batches.hpp"

#include <algorithm>
#include <cstddef>
#include <set>

#include "engine/imap/append_args.hpp"
#include "engine/imap/fetch_items.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/imap_errors.hpp"
#include "engine/imap/parse.hpp"
#include "engine/run/logging.hpp"
#include "util/numbers.hpp"
#include "util/strfmt.hpp"

namespace tidewell {

std::optional<unsigned long long> uid_number(std::string_view s) {
  if (s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  s.remove_prefix(std::min(s.find_first_not_of('0'), s.size()));
  std::optional<unsigned long long> n = util::parse_decimal(s, MAX_UID);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

std::optional<std::string> canonical_uid(std::string_view uid) {
  std::optional<unsigned long long> n = uid_number(uid);
  if (!n) return std::nullopt;
  return std::to_string(*n);
}

std::optional<std::string> answered_uid(const FetchMessage& msg) {
  std::optional<std::string> uid;
  bool given = false;
  for (const auto& [name, value] : msg.items) {
    if (name != "UID") continue;
    std::optional<std::string> this_one = value.kind == Value::Kind::atom ? canonical_uid(value.text) : std::nullopt;
    // Two UIDs: the response names no message.
    if (given && this_one != uid) return std::nullopt;
    uid = std::move(this_one);
    given = true;
  }
  return uid;
}

bool AnsweredUids::same_message(const std::string& uid, std::uint32_t seq) {
  auto [at, first] = seq_of_.emplace(uid, seq);
  if (!first && at->second != seq) doubled_.insert(uid);
  return !doubled_.count(uid);
}

std::vector<std::pair<std::string, std::size_t>> listed_twice(const std::vector<std::string>& uids) {
  std::map<std::string, std::size_t> times;
  for (const std::string& uid : uids) ++times[uid];
  std::vector<std::pair<std::string, std::size_t>> out;
  for (const std::string& uid : uids) {
    std::size_t& n = times[uid];
    if (n < 2) continue;
    out.emplace_back(uid, n);
    n = 0;  // told once
  }
  return out;
}

namespace {

// A literal is no flag whatever it holds (another message's header, say):
// it is named as its marker, never by its bytes, also inside a list.
std::string odd_item(const Value& v) {
  if (v.kind == Value::Kind::literal) return "{" + std::to_string(v.text.size()) + "}";
  if (v.kind != Value::Kind::list) return v.text;
  std::string out = "(";
  for (std::size_t i = 0; i < v.items.size(); ++i) out += (i ? " " : "") + odd_item(v.items[i]);
  return out + ")";
}

}  // namespace

FlagWords flag_words(const Value& flags) {
  FlagWords out;
  if (flags.kind != Value::Kind::list) {
    out.odd.push_back(odd_item(flags));
    return out;
  }
  // The reader split the list already. The flags go through the user's
  // rules and are judged word by word when they are sent.
  out.flags = flags.text;
  for (const Value& item : flags.items) out.odd.push_back(odd_item(item));
  return out;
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

std::optional<std::map<std::string, MessageFacts>> fetch_facts(ImapConnection& conn,
                                                               const std::vector<std::string>& uids,
                                                               FactItems want) {
  return collect_facts(conn, send_facts_fetch(conn, uids, want));
}

namespace {

// The items a facts fetch asks for besides the UID, in the order asked.
std::vector<std::string> asked_facts(FactItems want) {
  std::vector<std::string> items;
  if (want.size) items.push_back("RFC822.SIZE");
  if (want.names) items.push_back(header_fields_item(*want.names));
  if (want.flags_date) items.insert(items.end(), {"FLAGS", "INTERNALDATE"});
  return items;
}

// One message's facts from what its answer gave for them.
MessageFacts facts_of(AskedItems& items, FactItems want) {
  MessageFacts f;
  if (const Value* size = items.value("RFC822.SIZE"); size && size->kind == Value::Kind::atom) {
    // Beyond 64 bits: malformed, the message has no size.
    if (auto n = util::parse_decimal(size->text, INT64_MAX)) f.size = static_cast<int64_t>(*n);
  }
  if (const Value* header = want.names ? items.value(header_fields_item(*want.names)) : nullptr) {
    if (header->is_string()) f.header = header->text;
    else if (header->kind == Value::Kind::nil) f.header = std::string();
  }
  if (const Value* flags = items.value("FLAGS")) {
    FlagWords words = flag_words(*flags);
    f.flags = std::move(words.flags);
    f.odd_flags = std::move(words.odd);
  }
  // Whatever it is, it is judged where it would be sent: what is no
  // date-time is named there and left out, and the message goes.
  if (const Value* date = items.value("INTERNALDATE")) f.idate = value_text(*date);
  return f;
}

}  // namespace

std::string fact_items(FactItems want) {
  std::string items = "(UID";
  for (const std::string& item : asked_facts(want)) items += " " + item;
  return items + ")";
}

FactsFetch send_facts_fetch(ImapConnection& conn, const std::vector<std::string>& uids, FactItems want) {
  FactsFetch fetch;
  fetch.want = want;
  fetch.asked = uids.size();
  // What is no UID never goes into a command.
  for (const auto& u : uids)
    if (std::optional<std::string> uid = canonical_uid(u)) fetch.uids.push_back(std::move(*uid));
  if (!conn.imap || fetch.uids.empty()) return fetch;
  try {
    fetch.tag = conn.imap->uid_send("FETCH", {uid_set(fetch.uids), fact_items(want)});
  } catch (const std::exception& e) {
    fetch.error = e.what();
  }
  return fetch;
}

std::optional<std::map<std::string, MessageFacts>> collect_facts(ImapConnection& conn, const FactsFetch& fetch) {
  if (fetch.uids.empty() || (!fetch.tag && fetch.error.empty())) return std::nullopt;
  try {
    if (!fetch.tag) throw ImapError(fetch.error);
    if (!conn.imap) throw ImapError("no connection");
    return facts_from_reply(conn, conn.imap->uid_wait(*fetch.tag), fetch.uids, fetch.want);
  } catch (const std::exception& e) {
    logger().debug(util::strfmt("%s fetch of %zu messages failed: %s", conn.side.c_str(), fetch.asked, e.what()));
    conn.last_error = e.what();
    return std::nullopt;
  }
}

std::optional<std::map<std::string, MessageFacts>> facts_from_reply(ImapConnection& conn, Reply reply,
                                                                    const std::vector<std::string>& uids,
                                                                    FactItems want) {
  if (reply.status != "OK") {
    conn.last_error = "FETCH answered " + reply.status;
    return std::nullopt;
  }
  std::set<std::string> wanted;
  for (const auto& u : uids)
    if (std::optional<std::string> key = canonical_uid(u)) wanted.insert(std::move(*key));
  const std::vector<std::string> asked = asked_facts(want);
  std::map<std::string, AskedItems> read;
  AnsweredUids answered;
  for (FetchMessage& msg : fetch_messages(std::move(reply.data))) {
    std::optional<std::string> uid = answered_uid(msg);
    // Unsolicited FETCH lines may carry part of the items: merge. Lines of
    // two messages (two sequence numbers) under one UID are not merged.
    if (!uid || !wanted.count(*uid) || !answered.same_message(*uid, msg.seq)) continue;
    read.try_emplace(*uid, asked).first->second.take(msg);
  }
  std::map<std::string, MessageFacts> out;
  for (auto& [uid, items] : read) {
    const char* unread = answered.doubled().count(uid) ? DOUBLED_UID : items.twice() ? ITEM_TWICE : nullptr;
    if (!unread) {
      out.emplace(uid, facts_of(items, want));
      continue;
    }
    conn.last_error = unread;
    logger().debug(conn.side + ": UID " + uid + ": " + unread);
  }
  return out;
}

std::optional<MessageFacts> fetch_facts_one(ImapConnection& conn, const std::string& uid, FactItems want) {
  const std::optional<std::string> key = canonical_uid(uid);
  conn.last_error = !key ? NO_UID : conn.imap ? "" : "no connection";
  if (!key) return std::nullopt;
  auto facts = fetch_facts(conn, {*key}, want);
  if (!facts) return std::nullopt;
  auto it = facts->find(*key);
  const MessageFacts* f = it == facts->end() ? nullptr : &it->second;
  if (!f || (want.size && !f->size) || (want.names && !f->header) || (want.flags_date && (!f->flags || !f->idate))) {
    if (conn.last_error != DOUBLED_UID && conn.last_error != ITEM_TWICE)
      conn.last_error = "the answer held no such message";
    return std::nullopt;
  }
  return *f;
}

FactsFetch ImapConnection::facts_send(const std::vector<std::string>& uids, FactItems want) {
  back_in_hand();
  return send_facts_fetch(*this, uids, want);
}

std::optional<FactsByUid> ImapConnection::facts_collect(const FactsFetch& fetch) { return collect_facts(*this, fetch); }

std::optional<MessageFacts> ImapConnection::facts_one(const std::string& uid, FactItems want) {
  back_in_hand();
  return fetch_facts_one(*this, uid, want);
}

BodyFetch ImapConnection::bodies_send(const std::vector<std::string>& uids) {
  back_in_hand();
  BodyFetch fetch;
  for (const auto& u : uids)
    if (std::optional<std::string> uid = canonical_uid(u)) fetch.uids.push_back(std::move(*uid));
  if (!imap || fetch.uids.empty()) return fetch;
  try {
    // A pipeline of its own: another fetch may follow it before its answer
    // is read.
    ImapClient::Pipelined sent = imap->pipeline_send(
        {{"UID", {Arg("FETCH"), Arg(uid_set(fetch.uids)), Arg(std::string("(") + BODY_ITEM + ")")}, "FETCH"}});
    const unsigned long seq = ++body_fetches_sent_;
    BodiesInFlight& in_flight = body_fetches_[seq];
    in_flight.sent = std::move(sent);
    in_flight.reconnects = reconnect_count;
    in_flight.wanted.insert(fetch.uids.begin(), fetch.uids.end());
    fetch.tag = std::to_string(seq);
  } catch (const std::exception& e) {
    logger().debug(util::strfmt("%s fetch of %zu message bodies failed: %s", side.c_str(), uids.size(), e.what()));
  }
  return fetch;
}

BodiesByUid ImapConnection::bodies_collect(const BodyFetch& fetch) {
  BodiesByUid bodies;
  if (!fetch.tag) return bodies;
  auto mine = body_fetches_.find(std::stoul(*fetch.tag));
  if (mine == body_fetches_.end()) return bodies;
  // Sent on a connection lost since: its answer never comes.
  if (!imap || mine->second.reconnects != reconnect_count) {
    std::erase_if(body_fetches_, [this](const auto& f) { return f.second.reconnects != reconnect_count; });
    return bodies;
  }
  // The answers of the fetches sent before it come first on the wire.
  for (auto it = body_fetches_.begin(); it != std::next(mine); ++it)
    if (it->second.sent) read_bodies(it->first);
  bodies = std::move(mine->second.got);
  body_fetches_.erase(mine);
  return bodies;
}

void ImapConnection::read_bodies(unsigned long seq) {
  BodiesInFlight& mine = body_fetches_.at(seq);
  ImapClient::Pipelined sent = std::move(*mine.sent);
  mine.sent.reset();
  // The fetch in flight that asked for a body: this one first.
  auto owner = [this, &mine](const std::string& uid) -> BodiesInFlight* {
    if (mine.wanted.count(uid)) return &mine;
    for (auto& [other_seq, other] : body_fetches_)
      if (other.sent && other.wanted.count(uid)) return &other;
    return nullptr;
  };
  try {
    Reply reply = std::move(imap->pipeline_wait(std::move(sent)).at(0));
    if (reply.status == "NO") return;
    if (reply.status != "OK") throw ImapError("UID command error: " + reply.status + " " + reply.text());
    // One response at a time, so that the answer is never held twice.
    AnsweredUids answered;  // bodies of two messages under one UID: neither is kept
    std::map<std::string, std::pair<BodiesInFlight*, AskedItems>> read;
    std::size_t i = 0;
    while (i < reply.data.size()) {
      std::vector<Item> one;
      do one.push_back(std::move(reply.data[i++]));
      while (i < reply.data.size() && reply.data[i] && reply.data[i]->continues);
      for (FetchMessage& msg : fetch_messages(std::move(one))) {
        std::optional<std::string> uid = answered_uid(msg);
        BodiesInFlight* to = uid ? owner(*uid) : nullptr;
        if (!to || !answered.same_message(*uid, msg.seq)) continue;
        read.try_emplace(*uid, to, AskedItems({BODY_ITEM})).first->second.second.take(msg);
      }
    }
    for (auto& [uid, got] : read) {
      auto& [to, items] = got;
      // Left out, the message is fetched alone and its failure told there.
      if (answered.doubled().count(uid) || items.twice()) {
        to->got.erase(uid);
        continue;
      }
      Value* body = items.value(BODY_ITEM);
      if (body && body->is_string()) to->got.try_emplace(uid, std::move(body->text));
    }
  } catch (const std::exception& e) {
    mine.got.clear();
    logger().debug(
        util::strfmt("%s fetch of %zu message bodies failed: %s", side.c_str(), mine.wanted.size(), e.what()));
  }
}

}  // namespace tidewell
