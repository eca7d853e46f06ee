#pragma once
// An account held in memory behind MailStore, so that the copy of a folder
// runs without a server. It injects the failures a server and its network
// give: messages that cannot be read, commands refused, the connection lost
// at the N-th operation (until reconnect()), appends refused over quota, and
// a write whose answer is lost after the server did it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/imap/mail_store.hpp"

namespace tidewell::testing {

// One message of a folder.
struct MemoryMessage {
  unsigned long long uid = 0;
  std::string raw;
  std::vector<std::string> flags;  // in the order they were set
  std::string idate;
  bool has(const std::string& flag) const;
};

// One folder: its messages in UID order, and the UID the next one gets
// (never given twice, as UIDVALIDITY promises).
struct MemoryFolder {
  unsigned long long uidnext = 1;
  std::vector<MemoryMessage> messages;
};

// The kinds of operation, for commands a test has the server refuse.
enum class StoreOp {
  select, search, facts, bodies, message, header_block, headers, flags, store, append, expunge, create, subscribe,
  subscriptions, delete_mailbox, list, unsubscribe
};

// The internal date a message gets when none is given.
inline constexpr const char* DEFAULT_IDATE = "01-Jan-2024 10:00:00 +0000";

// The reason a server gives when an append does not fit the quota.
inline constexpr const char* OVERQUOTA_REASON = "[OVERQUOTA] Quota exceeded (mailbox for user is full)";

class MemoryStore : public MailStore {
 public:
  // `label`: "Host1" or "Host2". INBOX exists from the start.
  explicit MemoryStore(std::string label);
  ~MemoryStore() override;

  // --- the account, set up and looked at without any operation counted
  // The folder `name`, made empty when missing.
  MemoryFolder& folder(const std::string& name);
  bool has_folder(const std::string& name) const { return folders_.count(name) > 0; }
  // Puts a message into `folder_name`; its UID.
  unsigned long long put(const std::string& folder_name, std::string raw, const std::string& flags = "",
                         const std::string& idate = DEFAULT_IDATE);
  // The message `uid` of `folder_name`; null when there is none.
  const MemoryMessage* find(const std::string& folder_name, unsigned long long uid) const;
  std::set<std::string> subscribed;
  // Names LIST shows only as parents that cannot be selected (\Noselect):
  // no folders, until created.
  std::set<std::string> noselect;
  // Folders LIST does not show, as a server may leave out a namespace root.
  std::set<std::string> unlisted;
  // Messages expunged so far, by folder, with their UIDs.
  std::vector<std::pair<std::string, MemoryMessage>> expunged;

  // --- failures
  // UIDs whose every read fails: left out of batch answers, refused alone.
  std::set<std::string> unreadable;
  // UIDs whose flags the server breaks off in the middle: any answer that
  // holds them, a batch or one message, loses the connection.
  std::set<std::string> breaking;
  // How the server breaks off the body of a message it cannot send whole
  // (a damaged one, whose stored file is shorter than the size announced).
  enum class BodyBreak { close, stall, malformed };
  // UIDs whose body every answer breaks off, a batch or one message: closed
  // or stalled inside the literal, the connection is lost and the whole
  // answer with it; with a malformed line there, that message's response
  // cannot be read and is left out, and the connection stays.
  std::map<std::string, BodyBreak> broken_bodies;
  // Sizes the server states for these UIDs instead of the real ones, as a
  // broken or hostile server may.
  std::map<std::string, int64_t> declared_sizes;
  // Kinds of operation the server answers NO.
  std::set<StoreOp> refused;
  // Search criteria the server answers NO, where other searches go.
  std::set<std::string> refused_searches;
  // Folder names whose CREATE the server answers NO.
  std::set<std::string> uncreatable;
  // The n-th operation from now (n from 1) loses the connection. With
  // `answer_lost` a write is done first and only its answer is lost.
  void cut_at(std::size_t n, bool answer_lost = false);
  // Appends refused over quota once the account holds this many messages.
  std::optional<std::size_t> quota_messages;
  // reconnect() fails with this status ("connect_failed", "auth_failed").
  std::optional<std::string> reconnect_fails;

  // --- the folder in hand
  // As ImapConnection::work_in: once another folder was selected (an
  // opening sent ahead), every command on the selected folder first selects
  // `folder` again. "" for none.
  void work_in(const std::string& folder) { in_hand_ = folder; }

  // --- what happened
  // Operations that reached the server, counted from the store's start.
  std::size_t operations() const { return journal.size(); }
  // One line per operation, e.g. "store 3 +\\Deleted" or "append INBOX".
  std::vector<std::string> journal;
  int reconnects = 0;
  // Bodies bigger than `large_body` bytes: the most of them that were ever
  // in body fetches sent and not collected at once.
  int64_t large_body = INT64_MAX;
  std::size_t most_large_in_flight = 0;

  // --- MailStore
  const std::string& label() const override { return label_; }
  int side_number() const override { return label_ == "Host1" ? 1 : 2; }
  bool usable() const override { return usable_; }
  ReconnectStatus reconnect() override;
  bool select_folder(const std::string& folder) override;
  OpenSent open_send(const std::string& folder, const std::string& criteria, const FactItems* facts,
                     bool subscribe_first) override;
  std::optional<OpenedFolder> open_collect(OpenSent sent) override;
  bool create_folder_with_parents(const std::string& folder, const std::string& separator) override;
  bool folder_exists(const std::string& folder) override;
  PathsSent paths_send(const std::string& folder, const std::string& separator) override;
  std::optional<PathsListed> paths_collect(const PathsSent& sent) override;
  CreateSent create_send(const std::string& folder, const std::string& separator, const PathsListed& listed) override;
  CreateOutcome create_collect(const CreateSent& sent) override;
  bool unsubscribe(const std::string& folder, std::string* why) override;
  bool subscribe(const std::string& folder, std::string* why) override;
  bool read_subscriptions(std::set<std::string>& out, bool with_parents) override;
  bool delete_mailbox(const std::string& folder, std::string* why) override;
  SentSearch search_send(const std::string& criteria) override;
  std::optional<std::vector<std::string>> search_collect(const SentSearch& sent) override;
  void search_drop(const SentSearch& sent) override;
  std::optional<std::vector<std::string>> search_messages_checked(const std::string& criteria) override;
  FactsFetch facts_send(const std::vector<std::string>& uids, FactItems want) override;
  std::optional<FactsByUid> facts_collect(const FactsFetch& fetch) override;
  std::optional<MessageFacts> facts_one(const std::string& uid, FactItems want) override;
  BodyFetch bodies_send(const std::vector<std::string>& uids) override;
  BodiesByUid bodies_collect(const BodyFetch& fetch) override;
  std::optional<std::string> fetch_message(const std::string& uid) override;
  std::optional<std::string> fetch_header_block(const std::string& uid) override;
  HeaderFieldMap fetch_headers(const std::string& uid, const std::vector<std::string>& names) override;
  std::string fetch_flags(const std::string& uid) override;
  bool store_flags(const std::string& uid, const std::string& flags) override;
  bool delete_message(const std::string& uid) override;
  bool expunge() override;
  std::unique_ptr<MessageAppender> appender(const std::string& folder) override;

  // How an operation went through the session.
  enum class Turn { answered, lost, answer_lost, closed };
  // Counts and journals one operation; on a cut the connection goes.
  Turn begin(const std::string& what);
  // An append into `folder_name`: the new UID, or the server's refusal.
  AppendResult append(const std::string& folder_name, std::string raw, const std::string& flags,
                      const std::string& idate);

 private:
  // The message `uid` of the selected folder that can be read; null otherwise.
  MemoryMessage* readable(const std::string& uid);
  MemoryMessage* readable_in(const std::optional<std::string>& folder, const std::string& uid);
  std::optional<std::vector<std::string>> search(const std::string& criteria, std::string& error);
  std::optional<FactsByUid> facts_of(const std::vector<std::string>& uids, FactItems want, std::string& error);
  void lose(const std::string& why);
  // True, with the connection lost, when an answer of `want` about `uids`
  // holds a message the server breaks off.
  bool breaks_off(const std::vector<std::string>& uids, FactItems want);
  // The same for an answer with the bodies of `uids`; the messages whose
  // response cannot be read are taken out of `bodies`.
  bool body_breaks_off(const std::vector<std::string>& uids, BodiesByUid& bodies);
  // Before a command on the selected folder: a lost connection opened
  // again by reopen_when_lost, then the folder in hand selected again when
  // another one was selected since.
  void back_in_hand();

  std::string label_;
  std::map<std::string, MemoryFolder> folders_;
  std::optional<std::string> selected_;
  // The folder of the last selection sent ("" before any), and the folder in hand.
  std::string selection_sent_, in_hand_;
  bool usable_ = true;
  std::optional<std::size_t> cut_;  // journal size at which the connection goes
  bool cut_answer_lost_ = false;
  // Answers computed when their command went out, by tag.
  unsigned long tags_ = 0;
  std::map<std::string, std::optional<std::vector<std::string>>> searches_;
  std::map<std::string, std::string> errors_;  // why a search or facts answer failed
  std::map<std::string, std::optional<FactsByUid>> facts_;
  std::map<std::string, BodiesByUid> bodies_;
  std::map<std::string, OpenedFolder> openings_;
  std::map<std::string, PathsListed> listings_;
  // Per creation sent: each CREATE's answer in path order, true when it
  // created the path or found it there.
  std::map<std::string, std::vector<bool>> creations_;
  // What LIST shows of `name`.
  PathListing listing(const std::string& name) const;
};

}  // namespace tidewell::testing
