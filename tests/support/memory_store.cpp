/*
 * An in-memory mail store that answers the engine's store operations the way a server connection
 * would, so tests can run them without a network. Every command first passes begin(), which writes
 * it to the journal and may, at a point chosen by cut_at(), drop the connection. Once the
 * connection is dropped, each later command gets CLOSED until reconnect(). Commands split into a
 * send and a collect keep their results in maps keyed by a made-up tag, and lose() empties those
 * maps, so a collect after a loss finds nothing. The sets refused, refused_searches, uncreatable,
 * unreadable, breaking and broken_bodies let a test make single operations fail.
 */
#include "support/memory_store.hpp"

#include <strings.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <utility>

#include "engine/imap/folder_paths.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/message_batches.hpp"
#include "engine/run/logging.hpp"
#include "util/strfmt.hpp"
#include "util/text.hpp"

namespace tidewell::testing {

namespace {

// What a command gets once the connection went, and what the cut says.
constexpr const char* CLOSED = "socket error: connection closed after an earlier failure";
// The error a planned cut leaves behind, and also what breaks_off() leaves when a marked message
// is fetched.
constexpr const char* LOST = "socket error: connection reset by peer";

// Splits on ASCII blanks, so a flag string such as "\Seen  \Flagged" becomes two words and empty
// text gives none.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view w : util::split_ascii_space(text)) out.emplace_back(w);
  return out;
}

// The reverse of words(): the flags joined by single spaces, "" for none.
std::string joined(const std::vector<std::string>& flags) {
  std::string out;
  for (const auto& f : flags) out += (out.empty() ? "" : " ") + f;
  return out;
}

// The header block of `raw` with the blank line that ends it, as BODY[HEADER] gives it.
std::string header_block(const std::string& raw) {
  // CRLF line ends are tried first, then bare LF; a message without a blank line is returned
  // whole.
  std::size_t end = raw.find("\r\n\r\n");
  if (end != std::string::npos) return raw.substr(0, end + 4);
  end = raw.find("\n\n");
  return end == std::string::npos ? raw : raw.substr(0, end + 2);
}

// The fields of `raw` named in `names`, as BODY.PEEK[HEADER.FIELDS (...)]
// gives them: each with its continuation lines, in message order, lines
// ended by CR LF, then the blank line.
std::string header_fields(const std::string& raw, const std::vector<std::string>& names) {
  // Example: for names {"subject"}, "Subject: a\r\n b\r\nTo: x\r\n\r\nbody" gives "Subject: a\r\n
  // b\r\n\r\n". A continuation line keeps the decision made for the field line above it.
  std::string out;
  bool keep = false;
  std::size_t at = 0;
  while (at < raw.size()) {
    std::size_t nl = raw.find('\n', at);
    std::string line = raw.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? raw.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first empty line ends the header, so nothing in the body is ever matched.
    if (line.empty()) break;
    if (line[0] != ' ' && line[0] != '\t') {
      // The name is the text before the first colon, trimmed, and it is compared without regard to
      // case.
      const std::string name(util::trim_ascii(line.substr(0, line.find(':'))));
      keep = std::any_of(names.begin(), names.end(),
                         [&name](const std::string& n) { return strcasecmp(n.c_str(), name.c_str()) == 0; });
    }
    if (keep) out += line + "\r\n";
  }
  // The closing blank line is added even when no field matched, so a miss gives just "\r\n".
  return out + "\r\n";
}

// Compares ignoring ASCII case, so "seen" matches "SEEN" and "\seen" matches "\Seen".
bool same_word(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// True when `m` matches the search key at `keys[i]` (moving `i` past its argument).
std::optional<bool> matches(const MemoryMessage& m, const std::vector<std::string>& keys, std::size_t& i) {
  // An empty optional means a key this store does not know, or a size key without a number;
  // search() turns that into a BAD answer.
  const std::string& k = keys[i];
  const std::pair<const char*, const char*> flag_keys[] = {
      {"SEEN", "\\Seen"}, {"FLAGGED", "\\Flagged"}, {"DELETED", "\\Deleted"}, {"ANSWERED", "\\Answered"}};
  if (same_word(k, "ALL")) return true;
  for (auto [key, flag] : flag_keys) {
    if (same_word(k, key)) return m.has(flag);
    // Each flag key also has its negation with an "UN" prefix, so "UNSEEN" is true for a message
    // without \Seen.
    if (same_word(k, ("UN" + std::string(key)).c_str())) return !m.has(flag);
  }
  // A size key takes the next word as its argument: "LARGER 100" consumes two keys. If the key is
  // the last word, it falls through as unknown.
  if ((same_word(k, "LARGER") || same_word(k, "SMALLER")) && i + 1 < keys.size()) {
    const auto n = uid_number(keys[++i]);
    if (!n) return std::nullopt;
    // Sizes are the raw byte length, so declared_sizes, which facts_of() reports, plays no part in
    // matching.
    return same_word(k, "LARGER") ? m.raw.size() > *n : m.raw.size() < *n;
  }
  return std::nullopt;
}

// Appends into one folder: each message goes to the store when added, its
// answer is read when taken.
class MemoryAppender : public MessageAppender {
 public:
  // The appender only keeps a reference, so the store must outlive it.
  MemoryAppender(MemoryStore& store, std::string folder) : store_(store), folder_(std::move(folder)) {}

  // The message is stored at once through MemoryStore::append(), so a cut there is felt on add.
  // The ticket counts up from 0 and the bytes count as waiting until taken.
  std::size_t add(std::string message, const std::string& flags, const std::string& idate) override {
    const auto bytes = static_cast<int64_t>(message.size());
    waiting_.push_back({store_.append(folder_, std::move(message), flags, idate), bytes});
    bytes_ += bytes;
    return next_++;
  }
  AppendResult take(std::size_t ticket) override {
    // Tickets must be taken in the order they were given: after add() returned 0, 1 and 2, only
    // take(0) is accepted first, then take(1).
    if (ticket != base_ || waiting_.empty()) throw std::logic_error("append results are taken in order");
    auto [result, bytes] = std::move(waiting_.front());
    waiting_.pop_front();
    ++base_;
    bytes_ -= bytes;
    // The answer is read now; a connection gone meanwhile never gives it.
    if (store_.begin("append answer " + folder_) != MemoryStore::Turn::answered)
      result = AppendResult{std::nullopt, store_.last_error};
    if (!result.ok()) log_append_failure(folder_, result);
    return result;
  }
  std::size_t waiting() const override { return waiting_.size(); }
  // The sum of the sizes of messages added and not yet taken.
  int64_t waiting_bytes() const override { return bytes_; }

 private:
  MemoryStore& store_;
  const std::string folder_;
  // The entries are in ticket order; the front holds ticket base_.
  std::deque<std::pair<AppendResult, int64_t>> waiting_;
  std::size_t base_ = 0, next_ = 0;
  int64_t bytes_ = 0;
};

}  // namespace

// Flags are compared without regard to case, so "\seen" counts as "\Seen".
bool MemoryMessage::has(const std::string& flag) const {
  return std::any_of(flags.begin(), flags.end(), [&flag](const std::string& f) { return same_word(f, flag.c_str()); });
}

// INBOX is created on construction, so the store starts with one empty folder.
MemoryStore::MemoryStore(std::string label) : label_(std::move(label)) { folders_["INBOX"]; }

MemoryStore::~MemoryStore() = default;

// Creates an empty folder when the name is unknown, because it uses operator[].
MemoryFolder& MemoryStore::folder(const std::string& name) { return folders_[name]; }

// Stores a message directly: it writes no journal entry, checks neither cut nor refusal, and
// creates the folder if needed. UIDs come from the folder's uidnext, one per message.
unsigned long long MemoryStore::put(const std::string& folder_name, std::string raw, const std::string& flags,
                                    const std::string& idate) {
  MemoryFolder& f = folders_[folder_name];
  f.messages.push_back({f.uidnext++, std::move(raw), words(flags), idate});
  return f.messages.back().uid;
}

const MemoryMessage* MemoryStore::find(const std::string& folder_name, unsigned long long uid) const {
  auto f = folders_.find(folder_name);
  if (f == folders_.end()) return nullptr;
  for (const MemoryMessage& m : f->second.messages)
    if (m.uid == uid) return &m;
  return nullptr;
}

void MemoryStore::cut_at(std::size_t n, bool answer_lost) {
  // The cut counts from now: with 5 journal entries, cut_at(2) loses the connection on the 7th
  // entry, the second command after this call.
  cut_ = journal.size() + n;
  cut_answer_lost_ = answer_lost;
}

MemoryStore::Turn MemoryStore::begin(const std::string& what) {
  // A dropped connection never journals, so commands after a cut leave no trace until reconnect().
  if (!usable_) {
    last_error = CLOSED;
    return Turn::closed;
  }
  journal.push_back(what);
  // The command that hits the cut is still journaled. Whether it reports answer_lost (the server
  // acted but the reply never came) or lost depends on cut_at's flag.
  if (cut_ && journal.size() == *cut_) {
    cut_.reset();
    lose(LOST);
    return cut_answer_lost_ ? Turn::answer_lost : Turn::lost;
  }
  return Turn::answered;
}

void MemoryStore::lose(const std::string& why) {
  // Clearing every pending map makes each later collect of an earlier send find no entry and fail.
  // It also forgets the selected folder.
  usable_ = false;
  selected_.reset();
  selection_sent_.clear();
  searches_.clear();
  errors_.clear();
  facts_.clear();
  bodies_.clear();
  openings_.clear();
  listings_.clear();
  creations_.clear();
  last_error = why;
}

ReconnectStatus MemoryStore::reconnect() {
  ++reconnects;
  // A set reconnect_fails makes every reconnect fail with that status, and the connection stays as
  // it was. Each attempt still counts.
  if (reconnect_fails) return *reconnect_fails;
  // Reconnecting drops all pending state first through lose(""), then marks the connection usable
  // again with no folder selected.
  lose("");
  usable_ = true;
  return "ok";
}

void MemoryStore::back_in_hand() {
  live_for_command();
  // The folder in hand is selected again only when a selection was sent since the last loss and it
  // named another folder.
  if (in_hand_.empty() || !usable_ || selection_sent_.empty() || selection_sent_ == in_hand_) return;
  select_folder(in_hand_);
}

MemoryMessage* MemoryStore::readable(const std::string& uid) { return readable_in(selected_, uid); }

MemoryMessage* MemoryStore::readable_in(const std::optional<std::string>& folder, const std::string& uid) {
  auto n = uid_number(uid);
  // A UID that is not a number, one a test marked unreadable, or a folder that does not exist
  // gives nullptr. The lookup is a linear scan.
  if (!folder || !n || unreadable.count(uid) || !folders_.count(*folder)) return nullptr;
  for (MemoryMessage& m : folders_[*folder].messages)
    if (m.uid == *n) return &m;
  return nullptr;
}

// --- folders

bool MemoryStore::select_folder(const std::string& folder) {
  // selection_sent_ is only updated once the command got through, and stays set even when the
  // SELECT is refused.
  if (begin("select " + folder) != Turn::answered) return false;
  selection_sent_ = folder;
  if (refused.count(StoreOp::select) || !has_folder(folder)) {
    selected_.reset();
    last_error = "SELECT answered NO";
    return false;
  }
  selected_ = folder;
  return true;
}

// Works out the whole opening now and stores it under a tag for open_collect(). The search and
// facts results go inside closures that write last_error only when the caller runs them.
OpenSent MemoryStore::open_send(const std::string& folder, const std::string& criteria, const FactItems* facts,
                                bool subscribe_first) {
  OpenSent sent;
  if (begin("open " + folder) != Turn::answered) return sent;
  selection_sent_ = folder;
  OpenedFolder opened;
  if (subscribe_first) {
    // Subscribing is only attempted when asked for, and a refusal does not stop the selection.
    opened.subscribed = !refused.count(StoreOp::subscribe);
    if (opened.subscribed) subscribed.insert(folder);
  }
  opened.selected = !refused.count(StoreOp::select) && has_folder(folder);
  // Any earlier selection is dropped first, so a failed open leaves nothing selected.
  selected_.reset();
  if (opened.selected) {
    selected_ = folder;
    std::string error;
    std::optional<std::vector<std::string>> uids = search(criteria, error);
    opened.searched = uids.has_value();
    opened.uids = [this, uids, error] {
      if (!uids) last_error = error;
      return uids;
    };
    if (facts) {
      std::vector<std::string> all;
      // Facts are fetched for every message of the folder at open time; the closure later picks
      // out the asked UIDs and ignores its FactItems argument.
      for (const MemoryMessage& m : folders_[folder].messages) all.push_back(std::to_string(m.uid));
      std::string ferror;
      std::optional<FactsByUid> got = facts_of(all, *facts, ferror);
      opened.facts = [this, got, ferror](const std::vector<std::string>& asked, FactItems) -> std::optional<FactsByUid> {
        if (!got) {
          last_error = ferror;
          return std::nullopt;
        }
        FactsByUid out;
        for (const std::string& uid : asked)
          if (auto it = got->find(uid); it != got->end()) out.insert(*it);
        return out;
      };
    }
  }
  // A tag is given even when the selection failed, so open_collect() can still report what
  // happened.
  sent.tag = "open" + std::to_string(++tags_);
  openings_.emplace(*sent.tag, std::move(opened));
  return sent;
}

std::optional<OpenedFolder> MemoryStore::open_collect(OpenSent sent) {
  // A send that got no tag, or whose entry a loss cleared, gives nullopt without journaling
  // anything.
  if (!sent.tag || !openings_.count(*sent.tag)) return std::nullopt;
  if (begin("open answer") != Turn::answered) return std::nullopt;
  OpenedFolder opened = std::move(openings_.at(*sent.tag));
  openings_.erase(*sent.tag);
  return opened;
}

bool MemoryStore::create_folder_with_parents(const std::string& folder, const std::string& separator) {
  // As a server's connection does, a lost one is opened again for it.
  if (!usable_ && reconnect() != "ok") return false;
  if (begin("create " + folder) != Turn::answered) return false;
  for (const std::string& path : folder_paths(folder, separator)) {
    // Parents come first in folder_paths order. A refusal partway leaves the parents made so far
    // in place and returns false.
    if (refused.count(StoreOp::create) || uncreatable.count(path)) return false;
    // Creating a path makes it selectable, taking it out of noselect.
    folders_[path];
    noselect.erase(path);
  }
  return true;
}

PathListing MemoryStore::listing(const std::string& name) const {
  PathListing found{name};
  // A folder counts as listed unless the test hid it in unlisted. A name only in noselect is
  // listed too, but reported as only unselectable.
  const bool folder = has_folder(name) && !unlisted.count(name);
  found.listed = folder || noselect.count(name) > 0;
  found.only_unselectable = found.listed && !folder;
  return found;
}

bool MemoryStore::folder_exists(const std::string& folder) {
  // A refused LIST reads as "does not exist" rather than as an error.
  return begin("exists " + folder) == Turn::answered && !refused.count(StoreOp::list) && listing(folder).listed;
}

PathsSent MemoryStore::paths_send(const std::string& folder, const std::string& separator) {
  PathsSent sent{std::nullopt, folder, separator};
  const std::vector<std::string> paths = paths_to_list(folder, separator);
  // When there are no paths to list, nothing is sent and no tag is given; paths_collect()
  // recomputes this and answers an empty listing.
  if (paths.empty()) return sent;
  std::string names;
  for (const std::string& path : paths) names += (names.empty() ? "" : ", ") + path;
  if (begin("list " + names) != Turn::answered) return sent;
  PathsListed listed;
  for (const std::string& path : paths)
    listed.push_back(refused.count(StoreOp::list) ? PathListing{path} : listing(path));
  sent.tag = "l" + std::to_string(++tags_);
  listings_.emplace(*sent.tag, std::move(listed));
  return sent;
}

std::optional<PathsListed> MemoryStore::paths_collect(const PathsSent& sent) {
  if (paths_to_list(sent.folder, sent.separator).empty()) return PathsListed{};
  if (!sent.tag || !listings_.count(*sent.tag) || begin("list answer") != Turn::answered) return std::nullopt;
  PathsListed listed = std::move(listings_.at(*sent.tag));
  listings_.erase(*sent.tag);
  return listed;
}

CreateSent MemoryStore::create_send(const std::string& folder, const std::string& separator,
                                    const PathsListed& listed) {
  CreateSent sent{std::nullopt, folder, separator};
  std::vector<bool> answers;
  // Only paths the plan marks for creation are sent, one command each.
  for (const PlannedPath& p : creation_plan(folder, separator, listed)) {
    if (p.step != PathStep::create) continue;
    const Turn turn = begin("create " + p.path);
    // A cut before the server acts gives no tag, so create_collect() redoes the creation on its
    // own.
    if (turn == Turn::closed || turn == Turn::lost) return sent;
    // A path there already is answered "already exists": done all the same.
    const bool made = !refused.count(StoreOp::create) && !uncreatable.count(p.path);
    // The folder is made before the turn is checked, so with answer_lost the path exists while the
    // answers are lost.
    if (made) {
      folders_[p.path];
      noselect.erase(p.path);
    }
    if (turn == Turn::answer_lost) return sent;
    answers.push_back(made);
  }
  sent.tag = "c" + std::to_string(++tags_);
  creations_.emplace(*sent.tag, std::move(answers));
  return sent;
}

CreateOutcome MemoryStore::create_collect(const CreateSent& sent) {
  auto it = sent.tag ? creations_.find(*sent.tag) : creations_.end();
  if (it != creations_.end()) {
    const std::vector<bool> answers = std::move(it->second);
    creations_.erase(it);
    // An empty list of answers means nothing needed creating; this counts as success without any
    // command.
    if (answers.empty()) return {true, false};
    // Success needs every path made; the false second field says no redo was needed.
    if (begin("create answer") == Turn::answered)
      return {std::all_of(answers.begin(), answers.end(), [](bool made) { return made; }), false};
  }
  // Answers lost with the connection: done again alone on a new one.
  return {create_folder_with_parents(sent.folder, sent.separator), true};
}

// A refused SUBSCRIBE still reports success; only a lost connection makes it fail.
bool MemoryStore::subscribe(const std::string& folder, std::string* why) {
  if (begin("subscribe " + folder) != Turn::answered) {
    if (why) *why = last_error;
    return false;
  }
  if (!refused.count(StoreOp::subscribe)) subscribed.insert(folder);
  return true;
}

bool MemoryStore::unsubscribe(const std::string& folder, std::string* why) {
  if (begin("unsubscribe " + folder) != Turn::answered) {
    if (why) *why = last_error;
    return false;
  }
  // Unlike subscribe(), a refusal here is reported, with the reason the test sees.
  if (refused.count(StoreOp::unsubscribe)) {
    if (why) *why = "NO [NONEXISTENT] not subscribed";
    return false;
  }
  subscribed.erase(folder);
  return true;
}

bool MemoryStore::read_subscriptions(std::set<std::string>& out, bool) {
  if (begin("subscriptions") != Turn::answered || refused.count(StoreOp::subscriptions)) return false;
  out.insert(subscribed.begin(), subscribed.end());
  // Returns false when no folder is subscribed even though the read succeeded, so callers cannot
  // tell that apart from a failure.
  return !subscribed.empty();
}

bool MemoryStore::delete_mailbox(const std::string& folder, std::string* why) {
  if (begin("delete " + folder) != Turn::answered) {
    if (why) *why = last_error;
    return false;
  }
  std::string refusal;
  // INBOX can never be deleted, in any letter case.
  if (refused.count(StoreOp::delete_mailbox) || util::ascii_upper(folder) == "INBOX")
    refusal = "[CANNOT] Mailbox can not be deleted";
  else if (!has_folder(folder))
    refusal = "[NONEXISTENT] Mailbox doesn't exist: " + folder;
  if (!refusal.empty()) {
    if (why) *why = refusal;
    return false;
  }
  folders_.erase(folder);
  // Deleting the selected folder leaves nothing selected.
  if (selected_ == folder) selected_.reset();
  return true;
}

// --- searches

std::optional<std::vector<std::string>> MemoryStore::search(const std::string& criteria, std::string& error) {
  // Refusals are checked before the selection, so a refused search says NO even when nothing is
  // selected.
  if (refused.count(StoreOp::search) || refused_searches.count(criteria)) {
    error = "SEARCH answered NO";
    return std::nullopt;
  }
  if (!selected_) {
    error = "SEARCH answered BAD";
    return std::nullopt;
  }
  const std::vector<std::string> keys = words(criteria);
  std::vector<std::string> uids;
  // Every key must hold (they are ANDed). An unknown key is only found while testing a message, so
  // an empty folder answers an empty list even for bad criteria.
  for (const MemoryMessage& m : folders_[*selected_].messages) {
    bool all = true;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      std::optional<bool> hit = matches(m, keys, i);
      if (!hit) {
        error = "SEARCH answered BAD";
        return std::nullopt;
      }
      all = all && *hit;
    }
    if (all) uids.push_back(std::to_string(m.uid));
  }
  return uids;
}

SentSearch MemoryStore::search_send(const std::string& criteria) {
  // back_in_hand() may send a SELECT of its own before the search, and that SELECT can itself hit
  // a cut.
  back_in_hand();
  SentSearch sent;
  if (begin("search " + criteria) != Turn::answered) {
    sent.error = last_error;
    return sent;
  }
  sent.tag = "s" + std::to_string(++tags_);
  std::string error;
  // The result is stored with its error text so that collect can report a NO or BAD search as it
  // happened.
  searches_[*sent.tag] = search(criteria, error);
  errors_[*sent.tag] = error;
  return sent;
}

std::optional<std::vector<std::string>> MemoryStore::search_collect(const SentSearch& sent) {
  if (!sent.tag) last_error = sent.error;
  else if (!searches_.count(*sent.tag)) last_error = CLOSED;  // lost with its connection
  // Every failure is logged at error level with the store's label.
  if (!sent.tag || !searches_.count(*sent.tag) || begin("search answer") != Turn::answered) {
    logger().error(util::strfmt("%s search error: %s", label_.c_str(), last_error.c_str()));
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> uids = std::move(searches_.at(*sent.tag));
  if (!uids) last_error = errors_.at(*sent.tag);
  searches_.erase(*sent.tag);
  errors_.erase(*sent.tag);
  return uids;
}

void MemoryStore::search_drop(const SentSearch& sent) {
  if (!sent.tag || !searches_.count(*sent.tag)) return;
  // The dropped answer is still journaled, so a cut can land on it. It is skipped when the entry
  // is already gone.
  begin("search answer dropped");
  searches_.erase(*sent.tag);
  errors_.erase(*sent.tag);
}

std::optional<std::vector<std::string>> MemoryStore::search_messages_checked(const std::string& criteria) {
  return search_collect(search_send(criteria));
}

// --- facts and bodies

std::optional<FactsByUid> MemoryStore::facts_of(const std::vector<std::string>& uids, FactItems want,
                                                std::string& error) {
  // Messages that are not readable are left out of the answer rather than failing it.
  if (refused.count(StoreOp::facts) || !selected_) {
    error = "FETCH answered NO";
    return std::nullopt;
  }
  FactsByUid out;
  for (const std::string& uid : uids) {
    const MemoryMessage* m = readable(uid);
    if (!m) continue;
    MessageFacts& f = out[uid];
    if (want.size) {
      auto declared = declared_sizes.find(uid);
      // A size the test declared for a UID overrides the real byte length.
      f.size = declared != declared_sizes.end() ? declared->second : static_cast<int64_t>(m->raw.size());
    }
    if (want.names) f.header = header_fields(m->raw, *want.names);
    if (want.flags_date) {
      f.flags = joined(m->flags);
      f.idate = m->idate;
    }
  }
  return out;
}

bool MemoryStore::breaks_off(const std::vector<std::string>& uids, FactItems want) {
  // Breaking only happens when flags and date were asked for and at least one asked UID is in
  // breaking.
  if (!want.flags_date || std::none_of(uids.begin(), uids.end(), [this](const auto& u) { return breaking.count(u); }))
    return false;
  lose(LOST);
  return true;
}

bool MemoryStore::body_breaks_off(const std::vector<std::string>& uids, BodiesByUid& bodies) {
  for (const std::string& uid : uids) {
    auto broken = broken_bodies.find(uid);
    if (broken == broken_bodies.end()) continue;
    // The client's words for each, as its reader gives them.
    switch (broken->second) {
      case BodyBreak::close:
        lose("socket error: EOF in a literal");
        return true;
      case BodyBreak::stall:
        lose("timed out: a literal came too slowly");
        return true;
      case BodyBreak::malformed:
        bodies.erase(uid);
        break;
    }
  }
  return false;
}

FactsFetch MemoryStore::facts_send(const std::vector<std::string>& uids, FactItems want) {
  FactsFetch fetch;
  fetch.want = want;
  fetch.asked = uids.size();
  // UIDs that are not numbers are left out, though asked still counts them for the log message.
  for (const auto& u : uids)
    if (uid_number(u)) fetch.uids.push_back(u);
  // With no numeric UID, nothing is sent, and facts_collect() returns nullopt without logging.
  if (fetch.uids.empty()) return fetch;
  back_in_hand();
  if (begin("facts " + std::to_string(fetch.uids.size())) != Turn::answered) {
    fetch.error = last_error;
    return fetch;
  }
  fetch.tag = "f" + std::to_string(++tags_);
  std::string error;
  facts_[*fetch.tag] = facts_of(fetch.uids, want, error);
  errors_[*fetch.tag] = error;
  return fetch;
}

std::optional<FactsByUid> MemoryStore::facts_collect(const FactsFetch& fetch) {
  // No tag and no error cannot be told apart from a send that never happened, so it returns
  // nullopt without logging.
  if (fetch.uids.empty() || (!fetch.tag && fetch.error.empty())) return std::nullopt;
  if (!fetch.tag) last_error = fetch.error;
  else if (!facts_.count(*fetch.tag)) last_error = CLOSED;  // lost with its connection
  if (!fetch.tag || !facts_.count(*fetch.tag) || begin("facts answer") != Turn::answered) {
    logger().debug(util::strfmt("%s fetch of %zu messages failed: %s", label_.c_str(), fetch.asked,
                                last_error.c_str()));
    return std::nullopt;
  }
  std::optional<FactsByUid> facts = std::move(facts_.at(*fetch.tag));
  if (!facts) last_error = errors_.at(*fetch.tag);
  facts_.erase(*fetch.tag);
  errors_.erase(*fetch.tag);
  // The answer is checked for breaking only after it was taken, so a breaking message loses the
  // connection and discards the facts already collected.
  if (breaks_off(fetch.uids, fetch.want)) return std::nullopt;
  return facts;
}

std::optional<MessageFacts> MemoryStore::facts_one(const std::string& uid, FactItems want) {
  back_in_hand();
  // Breaking is checked before the facts are looked at, so a breaking message gives nullopt with
  // LOST as last_error.
  if (begin("facts of " + uid) != Turn::answered || breaks_off({uid}, want)) return std::nullopt;
  std::string error;
  std::optional<FactsByUid> facts = facts_of({uid}, want, error);
  if (!facts) {
    last_error = error;
    return std::nullopt;
  }
  // A UID the store cannot read yields a facts map without it, and this becomes its own error.
  if (!facts->count(uid)) {
    last_error = "the answer held no such message";
    return std::nullopt;
  }
  return facts->at(uid);
}

BodyFetch MemoryStore::bodies_send(const std::vector<std::string>& uids) {
  BodyFetch fetch;
  for (const auto& u : uids)
    if (uid_number(u)) fetch.uids.push_back(u);
  if (!fetch.uids.empty()) back_in_hand();
  if (fetch.uids.empty() || begin("bodies " + std::to_string(fetch.uids.size())) != Turn::answered) return fetch;
  fetch.tag = "b" + std::to_string(++tags_);
  BodiesByUid& bodies = bodies_[*fetch.tag];
  // A refused fetch still gets a tag with an empty set of bodies, so collect returns an empty map
  // rather than failing.
  if (refused.count(StoreOp::bodies)) return fetch;
  for (const std::string& uid : fetch.uids)
    if (const MemoryMessage* m = readable(uid)) bodies.emplace(std::to_string(m->uid), m->raw);
  // Counts bodies larger than large_body across every fetch still pending, not just this one, and
  // keeps the highest count seen in most_large_in_flight.
  std::size_t large = 0;
  for (const auto& [tag, held] : bodies_)
    for (const auto& [uid, raw] : held) large += static_cast<int64_t>(raw.size()) > large_body;
  most_large_in_flight = std::max(most_large_in_flight, large);
  return fetch;
}

BodiesByUid MemoryStore::bodies_collect(const BodyFetch& fetch) {
  // Any failure gives an empty map, the same as a fetch that matched nothing.
  if (!fetch.tag || !bodies_.count(*fetch.tag) || begin("bodies answer") != Turn::answered) return {};
  BodiesByUid bodies = std::move(bodies_.at(*fetch.tag));
  bodies_.erase(*fetch.tag);
  if (body_breaks_off(fetch.uids, bodies)) return {};
  return bodies;
}

std::optional<std::string> MemoryStore::fetch_message(const std::string& uid) {
  back_in_hand();
  if (begin("message " + uid) != Turn::answered) return std::nullopt;
  BodiesByUid one;
  if (const MemoryMessage* m = readable(uid)) one.emplace(uid, m->raw);
  // A malformed body erases the entry from one, so the check below reports it as missing.
  if (body_breaks_off({uid}, one)) return std::nullopt;
  const MemoryMessage* m = refused.count(StoreOp::message) || !one.count(uid) ? nullptr : readable(uid);
  if (!m) {
    last_error = "the answer held no message";
    return std::nullopt;
  }
  return m->raw;
}

std::optional<std::string> MemoryStore::fetch_header_block(const std::string& uid) {
  back_in_hand();
  if (begin("header " + uid) != Turn::answered) return std::nullopt;
  // A refused or unreadable message gives nullopt without setting last_error.
  const MemoryMessage* m = refused.count(StoreOp::header_block) ? nullptr : readable(uid);
  if (!m) return std::nullopt;
  return header_block(m->raw);
}

HeaderFieldMap MemoryStore::fetch_headers(const std::string& uid, const std::vector<std::string>& names) {
  back_in_hand();
  if (begin("headers " + uid) != Turn::answered) return {};
  const MemoryMessage* m = refused.count(StoreOp::headers) ? nullptr : readable(uid);
  if (!m) return {};
  // Parsing goes through the connection's own header parser, so the map has the shape the engine
  // expects.
  return ImapConnection::_parse_headers(header_fields(m->raw, names));
}

std::string MemoryStore::fetch_flags(const std::string& uid) {
  back_in_hand();
  if (begin("flags " + uid) != Turn::answered) return "";
  const MemoryMessage* m = refused.count(StoreOp::flags) ? nullptr : readable(uid);
  // A refused or unreadable message gives "", the same as a message with no flags.
  return m ? joined(m->flags) : std::string();
}

// --- writes

bool MemoryStore::store_flags(const std::string& uid, const std::string& flags) {
  back_in_hand();
  // The folder is taken before begin(), because a cut clears selected_ while the server has
  // already acted.
  const std::optional<std::string> folder = selected_;  // a lost answer still finds it done
  const Turn turn = begin("store " + uid + " " + flags);
  // A refused STORE or a non-numeric UID fails only after the command was journaled.
  if (turn == Turn::closed || turn == Turn::lost || refused.count(StoreOp::store) || !uid_number(uid)) return false;
  // The server sets the flags even when the answer never comes back.
  if (MemoryMessage* m = readable_in(folder, uid)) m->flags = words(flags);
  // With answer_lost, the flags are set yet the call reports failure.
  return turn == Turn::answered;
}

bool MemoryStore::delete_message(const std::string& uid) {
  back_in_hand();
  const std::optional<std::string> folder = selected_;
  const Turn turn = begin("store " + uid + " +\\Deleted");
  if (turn == Turn::closed || turn == Turn::lost || refused.count(StoreOp::store) || !uid_number(uid)) return false;
  MemoryMessage* m = readable_in(folder, uid);
  // Marking is idempotent: a message already marked \Deleted keeps one copy of the flag.
  if (m && !m->has("\\Deleted")) m->flags.push_back("\\Deleted");
  return turn == Turn::answered;
}

bool MemoryStore::expunge() {
  back_in_hand();
  const std::optional<std::string> folder = selected_;
  const Turn turn = begin("expunge");
  // Without a folder selected before the command, EXPUNGE fails.
  if (turn == Turn::closed || turn == Turn::lost || refused.count(StoreOp::expunge) || !folder) return false;
  std::vector<MemoryMessage>& messages = folders_[*folder].messages;
  // Removed messages are first copied to expunged with their folder, so tests can see what went.
  for (const MemoryMessage& m : messages)
    if (m.has("\\Deleted")) expunged.emplace_back(*folder, m);
  std::erase_if(messages, [](const MemoryMessage& m) { return m.has("\\Deleted"); });
  return turn == Turn::answered;
}

AppendResult MemoryStore::append(const std::string& folder_name, std::string raw, const std::string& flags,
                                 const std::string& idate) {
  const Turn turn = begin("append " + folder_name);
  if (turn == Turn::closed || turn == Turn::lost) return AppendResult{std::nullopt, last_error};
  std::string refusal;
  std::size_t held = 0;
  // The quota counts messages across every folder, not only the target one: with quota_messages 3
  // and three messages in INBOX, an append to any folder is refused.
  for (const auto& [name, f] : folders_) held += f.messages.size();
  if (refused.count(StoreOp::append)) refusal = "[UNAVAILABLE] Internal error occurred";
  else if (!has_folder(folder_name)) refusal = "[TRYCREATE] Mailbox doesn't exist: " + folder_name;
  else if (quota_messages && held >= *quota_messages) refusal = OVERQUOTA_REASON;
  if (!refusal.empty()) return AppendResult{std::nullopt, refusal};
  // An empty internal date is replaced by DEFAULT_IDATE.
  const unsigned long long uid = put(folder_name, std::move(raw), flags, idate.empty() ? DEFAULT_IDATE : idate);
  // With answer_lost the message is stored, but the caller gets no UID and the loss error, as with
  // a real lost reply.
  if (turn == Turn::answer_lost) return AppendResult{std::nullopt, last_error};
  return AppendResult{std::to_string(uid), ""};
}

// Each call returns a new appender with its own ticket count.
std::unique_ptr<MessageAppender> MemoryStore::appender(const std::string& folder) {
  return std::make_unique<MemoryAppender>(*this, folder);
}

}  // namespace tidewell::testing
