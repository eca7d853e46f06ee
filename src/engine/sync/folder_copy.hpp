#pragma once
// The copy of one folder pair, in the steps Tidewell::_sync_folder lists:
// both searches, host 2's index, the message loop (decision, fetch,
// transformation, append, flag resync), and the hand-over to the closing
// deletions. Both sides are reached only through MailStore.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/imap/mail_store.hpp"
#include "engine/sync/folder_start.hpp"
#include "engine/sync/held_expunge.hpp"
#include "engine/sync/live_folder.hpp"
#include "engine/sync/read_ahead.hpp"
#include "engine/sync/report_queue.hpp"
#include "engine/sync/skip_rules.hpp"
#include "engine/sync/tidewell.hpp"

namespace tidewell {

// Why the last read of `conn` failed, for the error line.
std::string fetch_failure(const MailStore& conn);
// The search a side's pass runs: its own option, else --search, else ALL.
std::string search_of(const SyncOptions& args, const std::optional<std::string>& own);

class FolderCopy {
 public:
  // `start`: what the folder loop asked each side with its SELECT; null
  // when the sides are selected and nothing was asked yet.
  FolderCopy(Tidewell& tw, MailStore& h1, MailStore& h2, const std::string& h1_fold, const std::string& h2_fold,
             Tidewell::FolderStart* start);
  FolderCopy(const FolderCopy&) = delete;
  FolderCopy& operator=(const FolderCopy&) = delete;

  // The steps, in order; each false one ends the pass (its line printed).
  // Before host 2's new folder is made: nothing there to match, so the
  // first bodies host 1 would send are asked for at once. Prints nothing.
  void send_first_bodies();
  // Both searches with their "considering" lines; the empty-folder skip.
  bool search_both();
  // The first batch of host-1 facts asked for while host 2 is indexed.
  void send_first_facts();
  // Host 2's identities, its duplicates deleted (--delete2duplicates).
  bool index_host2();
  // Every host-1 message: decided, copied or its flags brought across.
  bool copy_messages();
  // Under --delete1, before any expunge of host 2's folder (`whole`: the
  // pass went through every message): holds back that folder's expunges
  // for the rest of the run, and says why, while a message there carries a
  // \Deleted this run did not put there and is, or may be, the copy of a
  // message host 1 still holds.
  void check_kept_copies(bool whole);
  // delete2, delete1 and delete1emptyfolders after a complete pass.
  void end_deletions();

 private:
  // Messages whose facts one fetch asks for; keeps each answer small and
  // the host-1 flags close to the moment the message is copied.
  static constexpr std::size_t INDEX_BATCH = 500;
  // The UIDs of `uids` from `from` on, at most `count` of them.
  static std::vector<std::string> slice(const std::vector<std::string>& uids, std::size_t from, std::size_t count);
  // The facts of `uid` in a batch answer when they give its identity; null
  // when it must be read alone.
  static const MessageFacts* identity_facts(const std::optional<FactsByUid>& facts, const std::string& uid);

  // What the message loop needs of one host-1 message.
  struct H1Message {
    std::optional<std::string> fp;  // nullopt: a read failed
    bool voided = false;
    int64_t size = 0;
    std::string flags;
    std::vector<std::string> odd_flags;  // left out of `flags` when read
    std::string idate;
  };
  enum class Step { next, done, end };  // go on with the message, on to the next, end the pass

  // --- search_both
  std::optional<std::vector<std::string>> search1_result(const SentSearch& sent);
  std::optional<std::vector<std::string>> search2_result(const SentSearch& sent);
  // UIDs listed for several messages: counted, and host 1's left out of the
  // pass; false when host 2's index cannot be trusted.
  bool drop_doubled_uids();
  // --- index_host2
  std::optional<FactsByUid> given_facts(OpenedFolder& side, const std::vector<std::string>& chunk);
  void index_chunk(std::size_t from, std::size_t& unread);
  void index_one(const std::string& uid, const MessageFacts* facts, std::size_t& unread);
  // The identity of host-2 message `uid` from its facts (read alone when
  // null); nullopt when it cannot be read.
  std::optional<std::string> host2_identity(const std::string& uid, const MessageFacts* facts, bool& voided);
  void remember(const std::string& fp, const std::string& uid);
  // Under --delete1: notes host-2 message `uid` when it carries \Deleted or
  // its flags were not read.
  void note_mark(const std::string& uid, const MessageFacts* facts);
  // Host-2 message `uid` is the copy of a message the pass leaves on host 1
  // with `h1_flags`; `filter`: the option that left that message out, if any.
  void note_kept(const std::string& uid, const std::string& h1_flags, const std::string& filter = {});
  // The flag update of host-2 message `uid` did not reach host 2 (`why`).
  void note_not_updated(const std::string& uid, KeptMark::Kind why);
  // --- check_kept_copies
  // Host 1's folder holds nothing a host-2 copy could stand for.
  bool keeps_nothing() const;
  // The pass knows which host-2 messages copy the ones host 1 keeps.
  bool kept_copies_known(bool whole) const;
  // Of host 2's messages now marked (`marked`), those that hold its expunge back.
  HeldMarks marks_holding(const std::vector<std::string>& marked, bool whole) const;
  // Why the pass cannot tell which marked messages are such copies;
  // `outside`: some are not in its index, `late`: some were marked since.
  std::vector<UnknownCopies> why_unknown(bool outside, bool late) const;
  // --- copy_messages
  bool message_loop();
  bool copy_one(std::size_t idx);
  bool sides_usable(std::size_t idx);
  // One line ends the folder: `conn` was lost (`why`) and not opened again,
  // with `left` messages not copied.
  void tell_folder_ended(const MailStore& conn, const std::string& why, std::size_t left);
  std::string folder_ended(const MailStore& conn, const std::string& why, std::size_t left) const;
  bool load_batch(std::size_t idx);
  H1Message read_message(const std::string& uid);
  Step report_read(std::size_t idx, const H1Message& m);
  Step decide(const H1Message& m, const std::string& msg_id);
  // False when the pass ends here (its line counted).
  bool resync_flags(const std::string& msg_id, const std::string& h2_uid, const H1Message& m);
  // Replaces the flags of host-2 message `h2_uid` with `flags`, and keeps
  // in h2_flags_known_ what host 2 then holds; false when the pass ends here.
  bool store_on_host2(const std::string& msg_id, const std::string& h2_uid, const std::string& flags);
  Step fetch_body(std::size_t idx, const H1Message& m, std::optional<std::string>& raw);
  Step append(const std::string& uid, const H1Message& m, const std::string& msg_id, std::string raw,
              double msg_start);
  // What the copy line of a message in flight needs.
  struct InFlight {
    std::string msg_id, uid, fp;
    std::string target_flags;
    std::vector<std::string> warnings;  // what was left out, told with its copy line
    int64_t real_size = 0;
    double msg_start = 0;
  };
  // The report of the append `ticket`: its copy line, or its failure.
  bool copied(std::size_t ticket);
  // Counts and tells the copy `sent` stored as `appended` says; false when
  // the run ends here (--exitwhenover).
  bool tell_copied(std::size_t ticket, const InFlight& sent, const AppendResult& appended);
  void tell_failed_append(const std::string& msg_id, const std::string& uid, int64_t real_size,
                          const AppendResult& appended);
  // After host 2 closed its connection on a refusal (`held` the result that
  // says so): opened again, the messages it was found to hold settled, the
  // others sent again. False when the pass ends here (its line counted).
  bool recover_appends(const AppendResult& held);
  // The folder ends after a refusal: the copies answered already are told
  // and counted, with `name_refused` the messages the refusal answered are
  // each a failed append, and `ended(left)` gives the line that ends the
  // folder with `left` messages not copied. The copies confirmed get
  // their --delete1 marks.
  void end_after_refusal(const AppendResult& held, bool name_refused,
                         const std::function<std::string(std::size_t)>& ended);
  // Settles the appends in doubt that host 2 now holds, each by a message
  // no other message of this pass accounts for; false when its new
  // messages cannot be read.
  bool find_unsettled();
  // Host 2's messages above every UID this pass knew of there, by identity.
  std::optional<std::vector<std::pair<std::string, std::string>>> host2_newcomers();
  void see_h2_uid(const std::string& uid);
  bool keep_window();
  // The next folder's opening, sent before this folder's appends are
  // answered when nothing left of this folder needs its selection.
  void open_next_folder();
  // --- body prefetch
  void plan_more(std::size_t from, BodyPrefetch::Plan& plan, std::set<std::string>& fps, int64_t bytes);
  BodyPrefetch::Plan plan_prefetch(std::size_t idx, int64_t first_size, const std::string& first_fp);
  // True when the message of these batch facts looks bound for copying;
  // `fp` gets its identity when its fields give one.
  bool looks_copied(const MessageFacts& f, const std::set<std::string>& fps, std::optional<std::string>& fp);
  // The first message from `from` on too big for a batch that looks bound
  // for copying, when none is fetched ahead already.
  BodyPrefetch::Big next_big(std::size_t from);
  // With the loop at `idx`: the batch after index `after`, and the next big message.
  void send_next(std::size_t idx, std::size_t after);

  Tidewell& tw_;
  const SyncOptions& args_;
  MailStore& c1_;
  MailStore& c2_;
  const std::string h1_fold_, h2_fold_;
  Tidewell::FolderStart* start_;
  // Host 1's folder: a read after a failure goes out on a live connection.
  LiveFolder h1_live_;

  FolderPass pass_;
  std::vector<std::string> h2_uids_;
  // Host-2 flags seen while indexing, so that a flag resync needs no fetch:
  // by UID, as flag_key() gives them.
  std::map<std::string, std::set<std::string>> h2_flags_known_;
  FactItems fact_want_;
  FactsAhead h1_first_;
  // Host-1 messages met so far per fingerprint (--syncduplicates).
  std::map<std::string, std::size_t> h1_seen_;
  FactsByUid batch_;
  std::size_t batch_end_ = 0;
  // The first batch's facts were taken by send_first_bodies.
  bool first_batch_taken_ = false;
  BodyPrefetch prefetch_;
  SkipRules rules_;
  // Throttling paces each copy against the run's rates: one at a time.
  bool one_at_a_time_ = false;
  // These transformations print and count what they drop, in message order.
  bool transform_reports_ = false;
  std::unique_ptr<MessageAppender> appends_;
  // The messages in flight, by ticket, until their reports.
  std::map<std::size_t, InFlight> in_flight_;
  // The highest UID of host 2's folder this pass has met: indexed, given
  // by an APPENDUID, or found by a look-up after a refusal. A message above
  // it was stored since: the look-up after a refusal reads only those.
  unsigned long long h2_highest_seen_ = 0;
  // Copies of this pass by identity whose UID host 2 did not tell, not
  // found among its messages yet.
  std::map<std::string, std::size_t> unnamed_copies_;
  // Tickets counted there before their results were taken.
  std::set<std::size_t> unnamed_counted_;
  // Host-1 messages taken up by the loop so far.
  std::size_t taken_up_ = 0;
  ReportQueue reports_;
  // Flag resyncs queued and not run yet: each may act on host 2's folder.
  std::size_t queued_resyncs_ = 0;
  // Under --delete1: host-2 UIDs the index found carrying \Deleted, or
  // without their flags; the run's own marks are not among them.
  std::set<std::string> h2_marked_;
  // A marked host-2 copy of a host-1 message the pass met and leaves on
  // host 1 (found present, or left out by a filter).
  struct KeptCopy {
    KeptMark why;                   // what may leave its \Deleted on
    bool original_marked = false;   // the original carries \Deleted on host 1
  };
  std::map<std::string, KeptCopy> kept_copies_;
  // Host-2 UIDs this pass marked \Deleted itself (--delete2duplicates).
  std::set<std::string> own_marks_;
  // Host 1's search answered, and host 2's index was read whole.
  bool h1_searched_ = false;
  bool h2_indexed_ = false;
  // The pass left an empty host-1 folder (--skipemptyfolders).
  bool skipped_empty_ = false;
};

}  // namespace tidewell
