#pragma once
// What the copy of a folder needs of one side: the operations on its
// folders and messages, with the send/collect halves the pipelining uses.
// ImapConnection implements it against a server; tests put an in-memory
// store in its place. Failures come back as neutral values (false, empty,
// nullopt, a failed AppendResult) with `last_error` saying why, never as
// exceptions, except where an operation says otherwise.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/imap/header_fields.hpp"

namespace tidewell {

// Result of an append: the new UID ("OK" when the server gave none), or no
// UID and the reason of the failure.
struct AppendResult {
  std::optional<std::string> uid;
  std::string reason;
  // No outcome yet: the connection was closed after the server refused a
  // message that had gone out unasked (`reason` says so). The ticket stays
  // to be taken again after MessageAppender::resume().
  bool held = false;
  // Held, and the server had not ended that session within the time-out:
  // what had gone out may still be stored there later.
  bool may_still_store = false;
  // Refused (`reason`) with these keywords, then stored without them.
  std::vector<std::string> keywords_left_out{};
  bool ok() const { return uid.has_value(); }
};

// "ok", "connect_failed" or "auth_failed".
using ReconnectStatus = std::string;

// What one facts fetch told about one message; an item the answer lacked stays empty.
struct MessageFacts {
  std::optional<int64_t> size;
  std::optional<std::string> header;  // the requested header fields, raw
  std::optional<std::string> flags;   // blank-separated
  // Flag items of the answer that would not stay one word of `flags` (white
  // space inside, or empty): kept out of it whole, to be named.
  std::vector<std::string> odd_flags;
  std::optional<std::string> idate;
};
using FactsByUid = std::map<std::string, MessageFacts>;
// Whole messages by UID.
using BodiesByUid = std::map<std::string, std::string>;

// What a facts fetch asks for.
struct FactItems {
  const std::vector<std::string>* names = nullptr;  // these header fields
  bool size = false;
  bool flags_date = false;
};

// A search sent ahead (search_send); `tag` names it for the store, none
// when nothing went out (`error` then says why).
struct SentSearch {
  std::optional<std::string> tag;
  std::string error;
};

// A facts fetch sent ahead (facts_send). What is no UID is never asked for.
struct FactsFetch {
  std::optional<std::string> tag;  // none: nothing was sent
  std::vector<std::string> uids;   // the UIDs asked for, in canonical form
  FactItems want;
  std::size_t asked = 0;  // UIDs given, for the debug line
  std::string error;      // why the command could not be sent
};

// A fetch of whole bodies sent ahead (bodies_send).
struct BodyFetch {
  std::optional<std::string> tag;  // none: nothing was sent
  std::vector<std::string> uids;
};

// A folder's opening sent ahead (open_send); none when nothing went out.
struct OpenSent {
  std::optional<std::string> tag;
};

// The LISTs of a folder's paths sent ahead (paths_send); no tag when
// nothing went out.
struct PathsSent {
  std::optional<std::string> tag;
  std::string folder, separator;
};

// What the LIST of one path of a folder found.
struct PathListing {
  std::string path;
  bool listed = false;             // a non-empty line came (a LIST that failed: none)
  bool only_unselectable = false;  // and every one said \Noselect or \NonExistent
  bool operator==(const PathListing&) const = default;
};
// The paths of one folder, root first.
using PathsListed = std::vector<PathListing>;

// The CREATEs of a folder's missing paths sent ahead (create_send).
struct CreateSent {
  std::optional<std::string> tag;  // none: the store had nothing to keep
  std::string folder, separator;
};

// How a creation went (create_collect).
struct CreateOutcome {
  bool done = false;  // the folder and its parents exist, created or found
  // Some CREATE was sent again on its own (a lost connection, a pipeline
  // that could not go out): what was sent behind the CREATEs went before it.
  bool redone = false;
};

// What a side answered to the opening of a folder. The search and facts
// answers are read only when the copy asks for them, so that a failure's
// line comes where the copy reaches it.
struct OpenedFolder {
  bool selected = false;  // false: the folder could not be selected
  // The UIDs the search found; nullopt (logged, `last_error` set) when it failed.
  std::function<std::optional<std::vector<std::string>>()> uids;
  bool searched = false;  // the search answered OK: uids() logs nothing
  // The facts of `uids` when they were asked for with the opening (unset
  // otherwise); nullopt (`last_error` set) when that fetch failed. Read once.
  std::function<std::optional<FactsByUid>(const std::vector<std::string>& uids, FactItems want)> facts;
  // With a subscription asked first: true when it was done; otherwise a
  // warning text when it failed in a way worth telling (a plain refusal
  // leaves it unset).
  bool subscribed = false;
  std::optional<std::string> subscribe_error;
};

// Appends into one folder with several messages in flight; results are
// taken in the order the messages were added.
class MessageAppender {
 public:
  virtual ~MessageAppender() = default;
  // Takes one message with its flags and internal date ("" for none);
  // returns its ticket, counted from 0. May wait for earlier answers.
  virtual std::size_t add(std::string message, const std::string& flags, const std::string& idate) = 0;
  // The result of message `ticket`, waiting for it when needed; tickets are
  // taken in order, each once. A failure is a result, never an exception.
  virtual AppendResult take(std::size_t ticket) = 0;
  // Messages added and not taken yet, and their bytes.
  virtual std::size_t waiting() const = 0;
  virtual int64_t waiting_bytes() const = 0;
  // Sends what was added and is still held for a batch.
  virtual void flush() {}

  // After a held result: the tickets, in order, of the messages that had
  // gone out when the connection was closed; whether the server stored
  // them is unknown. Those known not stored are not among them.
  virtual std::vector<std::size_t> unsettled() const { return {}; }
  // After a held result: the tickets, in order, of the unsettled messages
  // whose command got the refusal that closed the connection.
  virtual std::vector<std::size_t> refused() const { return {}; }
  // The outcome message `ticket` has and that was not taken yet; nullopt
  // when it has none.
  virtual std::optional<AppendResult> answer_of(std::size_t /*ticket*/) const { return std::nullopt; }
  // The tickets not taken yet of messages stored without the server naming
  // their UID.
  virtual std::vector<std::size_t> stored_unnamed() const { return {}; }
  // The server was found to hold message `ticket` under `uid`.
  virtual void settle(std::size_t /*ticket*/, std::string /*uid*/) {}
  // The connection is open again: the messages without an outcome go out
  // again. Up to the refused one each goes alone and waits for the
  // server's "+", so that a refusal comes before the message leaves.
  virtual void resume() {}
  // Reads what the connection still holds for the appends in flight; when a
  // refusal closed it, the held result take() would give (every result
  // without an outcome is then held until resume()).
  virtual std::optional<AppendResult> held_by_refusal() { return std::nullopt; }
};

class MailStore {
 public:
  virtual ~MailStore() = default;

  // --- the side
  // "Host1" or "Host2", the label of its lines.
  virtual const std::string& label() const = 0;
  // 1 or 2.
  virtual int side_number() const = 0;
  // True while the side can still carry commands.
  virtual bool usable() const = 0;
  // Opens the side again after a loss (no folder selected afterwards):
  // "ok", "connect_failed" or "auth_failed". A time-out or reset during the
  // new login comes back as SocketError.
  virtual ReconnectStatus reconnect() = 0;

  // --- folders
  // Selects `folder`; false (why in last_error) when refused or failed.
  virtual bool select_folder(const std::string& folder) = 0;
  // Sends, without waiting, an optional SUBSCRIBE of `folder`, its
  // selection, the search of `criteria` and, with `facts`, the facts of
  // every message; nothing sent when the side cannot carry it.
  virtual OpenSent open_send(const std::string& folder, const std::string& criteria, const FactItems* facts,
                             bool subscribe_first) = 0;
  // The answers of open_send; nullopt when nothing was sent or they could
  // not be read (then done again one by one by the caller).
  virtual std::optional<OpenedFolder> open_collect(OpenSent sent) = 0;
  // Creates `folder` and its missing parents; true when done or already
  // there. ImapAuthExpired when the session ended for its login,
  // SocketError when a re-login was cut.
  virtual bool create_folder_with_parents(const std::string& folder, const std::string& separator) = 0;
  // True when the side lists `folder` (maybe only as a parent that cannot be selected).
  virtual bool folder_exists(const std::string& folder) = 0;
  // The LIST of every path of `folder` a creation looks at (root first,
  // INBOX and empty paths left out), sent without waiting.
  virtual PathsSent paths_send(const std::string& folder, const std::string& separator) = 0;
  // What those LISTs found, by path; empty when there was nothing to list.
  // nullopt when they did not go out or their answers could not be read:
  // they are asked again then, never guessed.
  virtual std::optional<PathsListed> paths_collect(const PathsSent& sent) = 0;
  // create_folder_with_parents in two halves, the existence of each path
  // taken from `listed` (collected on this connection as it is now):
  // create_send sends every CREATE needed at once; create_collect reads
  // their answers with the lines and decisions of create_folder_with_parents.
  // From a CREATE that could not go out or whose answer was lost on, the
  // paths are done one by one as create_folder_with_parents does them,
  // with its exceptions.
  virtual CreateSent create_send(const std::string& folder, const std::string& separator,
                                 const PathsListed& listed) = 0;
  virtual CreateOutcome create_collect(const CreateSent& sent) = 0;
  // SUBSCRIBE alone; true once answered (even refused), false with the
  // failure in *why when it could not be sent or read.
  virtual bool subscribe(const std::string& folder, std::string* why) = 0;
  // UNSUBSCRIBE alone; false with the failure in *why when it could not be
  // sent or read, or was refused.
  virtual bool unsubscribe(const std::string& folder, std::string* why) = 0;
  // Adds the subscribed folder names to `out`, trying each listing form in
  // turn (with `with_parents` the last one also lists unsubscribed parents);
  // false when no form gave a usable answer.
  virtual bool read_subscriptions(std::set<std::string>& out, bool with_parents) = 0;
  // DELETE of `folder` alone (its subscription untouched); false with the
  // server's text or the failure in *why.
  virtual bool delete_mailbox(const std::string& folder, std::string* why) = 0;

  // --- messages of the selected folder
  // A search in two halves, so both sides search at once: search_collect
  // gives the UIDs or nullopt (logged, last_error set); search_drop reads
  // and forgets the answer.
  virtual SentSearch search_send(const std::string& criteria) = 0;
  virtual std::optional<std::vector<std::string>> search_collect(const SentSearch& sent) = 0;
  virtual void search_drop(const SentSearch& sent) = 0;
  // search_send then search_collect.
  virtual std::optional<std::vector<std::string>> search_messages_checked(const std::string& criteria) = 0;
  // The UIDs above `uid`, in canonical form: UIDs only grow, so these are
  // the messages stored since `uid` was the highest. nullopt when the
  // search failed.
  std::optional<std::vector<std::string>> uids_above(unsigned long long uid);
  // The facts of `uids` in two halves; no other command of the side may come
  // between. facts_collect gives the facts by UID of the messages answered
  // for, nullopt when the fetch failed (last_error set).
  virtual FactsFetch facts_send(const std::vector<std::string>& uids, FactItems want) = 0;
  virtual std::optional<FactsByUid> facts_collect(const FactsFetch& fetch) = 0;
  // The facts of one message when every item asked for came; nullopt
  // (last_error set) otherwise.
  virtual std::optional<MessageFacts> facts_one(const std::string& uid, FactItems want) = 0;
  // Whole bodies of `uids` (UIDs only) in two halves, \Seen left alone:
  // those the answer held; empty when it failed. The side's next command
  // reads an answer not collected yet.
  virtual BodyFetch bodies_send(const std::vector<std::string>& uids) = 0;
  virtual BodiesByUid bodies_collect(const BodyFetch& fetch) = 0;
  // One whole message, \Seen left alone; nullopt (last_error set) on failure.
  virtual std::optional<std::string> fetch_message(const std::string& uid) = 0;
  // The whole header block, unchanged; nullopt when the fetch failed.
  virtual std::optional<std::string> fetch_header_block(const std::string& uid) = 0;
  // The named header fields (upper-case names); empty when the fetch failed.
  virtual HeaderFieldMap fetch_headers(const std::string& uid, const std::vector<std::string>& names) = 0;
  // The flags, blank-separated, without the items that would not stay one
  // word (as MessageFacts::odd_flags); "" when the fetch failed.
  virtual std::string fetch_flags(const std::string& uid) = 0;
  // Replaces the flags of `uid`; false when refused or failed.
  virtual bool store_flags(const std::string& uid, const std::string& flags) = 0;
  // Marks `uid` \Deleted; false when refused or failed.
  virtual bool delete_message(const std::string& uid) = 0;
  // Removes the messages marked \Deleted; false when refused or failed.
  virtual bool expunge() = 0;
  // An appender into `folder` of this side.
  virtual std::unique_ptr<MessageAppender> appender(const std::string& folder) = 0;

  // Why the last search, selection, message fetch, flag store or expunge
  // failed, for the error line that tells of it; callers clear it before a read they report on.
  std::string last_error;

  // --- a lost connection under the folder worked in
  // Set by whoever works in a folder of this side: opens the side again
  // with that folder selected, false when it could not. While it is set, a
  // command on the selected folder that finds the connection lost goes out
  // on a new one: whatever broke the old one costs nothing more.
  std::function<bool()> reopen_when_lost;

 protected:
  // Before every command on the selected folder: reopen_when_lost, when
  // the connection was lost (not from inside reopen_when_lost itself).
  void live_for_command();

 private:
  bool reopening_ = false;
};

}  // namespace tidewell
