#pragma once
// Appends into one folder with several commands in flight: each message goes
// out as soon as it is added, or, when the server offers MULTIAPPEND, in
// batches of several messages per command. Results are taken in the order
// the messages were added, each with the outcome and the log line that
// append_message would have given it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/imap/imap_connection.hpp"

namespace tidewell {

struct AppendLimits {
  // Messages in one MULTIAPPEND command, and their bytes.
  std::size_t batch_messages = 64;
  int64_t batch_bytes = int64_t{16} << 20;
};

class AppendQueue : public MessageAppender {
 public:
  AppendQueue(ImapConnection& conn, std::string folder, AppendLimits limits = {});
  AppendQueue(const AppendQueue&) = delete;
  AppendQueue& operator=(const AppendQueue&) = delete;

  // Takes one message with its flags and internal date (as append_message
  // takes them); returns its ticket, counted from 0. May wait for the answer
  // to an earlier batch before it sends the next one.
  std::size_t add(std::string message, const std::string& flags, const std::string& idate) override;
  // The result of message `ticket`; tickets are taken in order, each once
  // (a held result leaves its ticket in place). Waits for the answer when
  // it has not come yet. A refused MULTIAPPEND is sent again one message
  // per command, so that each message gets its own outcome.
  AppendResult take(std::size_t ticket) override;
  void flush() override { send_open(); }
  // Messages added and not taken yet, and their bytes.
  std::size_t waiting() const override { return entries_.size(); }
  int64_t waiting_bytes() const override { return waiting_bytes_; }
  // True when messages go several per command.
  bool batched() const { return multi_; }

  std::vector<std::size_t> unsettled() const override;
  std::vector<std::size_t> refused() const override;
  std::optional<AppendResult> answer_of(std::size_t ticket) const override;
  std::vector<std::size_t> stored_unnamed() const override;
  void settle(std::size_t ticket, std::string uid) override;
  void resume() override;
  std::optional<AppendResult> held_by_refusal() override;


 private:
  struct Entry {
    std::string message;  // kept until its outcome is known
    std::string flags;
    std::string idate;
    int64_t bytes = 0;
    std::optional<AppendResult> result;
    bool tried = false;  // a send was tried: it may have gone out
    // Went out, and the connection closed after a refusal before its
    // answer came: the server may hold it. The look-up on the connection
    // opened again settles it when it does; it goes again otherwise.
    bool unsettled = false;
    // Known not stored, and held for the connection opened again after a
    // refusal: refused with NO while held, or to go again without
    // keywords. No look-up settles it.
    bool again = false;
    // Unsettled, and its command got the refusal after which the connection
    // was closed (a NO read while the connection stays open gives a result
    // instead, and never sets this).
    bool closing_refusal = false;
    // Keywords the server refused, left out when it goes again, and why.
    std::vector<std::string> left_out;
    std::string left_out_why;
  };
  struct Command {
    std::size_t first = 0;  // ticket of its first message
    std::size_t count = 0;
    std::string tag;
  };
  // How one command ended.
  struct Answer {
    std::optional<Reply> reply;
    std::optional<AppendResult> error;
    bool refused_unasked = false;  // the refusal that closed the connection
  };

  Entry& entry(std::size_t ticket) { return entries_[ticket - base_]; }
  // The tickets, in order, of the entries `keep` holds true for.
  std::vector<std::size_t> tickets_where(const std::function<bool(const Entry&)>& keep) const;
  // Sends the messages added since the last command as one command.
  void send_open();
  // The messages that go out alone, first: those up to a refusal one at a
  // time, waiting for "+", and the others sent before it without an outcome.
  void send_singles();
  // Sends `c` as one command, its answer awaited later.
  void send(Command c);
  // Waits for the answer of the oldest command and gives its messages their results.
  void settle_oldest();
  Answer wait_answer(const Command& c);
  // Gives the messages of `c` the outcome `a`.
  void give(const Command& c, const Answer& a);
  // After the connection broke while `c` waited (`a` its outcome): when a
  // refusal closed it, every message without an answer is held for
  // resume(); otherwise each command in flight gets its outcome.
  void settle_broken(const Command& c, Answer a);
  // Each message of a refused batch on its own, one after the other.
  void resend(const Command& c);
  // One message as its own command, its answer awaited; with `careful` its
  // literal waits for "+". nullopt as outcome() gives it.
  std::optional<AppendResult> send_one(Entry& e, bool careful);
  // The outcome of `e` answered `reply`: refused with NO while it carries
  // keywords (a server may refuse one it cannot keep), it goes once more
  // with its system flags alone (keyword_fallback.hpp). nullopt when that
  // must wait for the connection opened again after a refusal.
  std::optional<AppendResult> outcome(Entry& e, const Reply& reply);
  void set_result(std::size_t ticket, AppendResult r);

  ImapConnection& conn_;
  std::string folder_;
  AppendLimits limits_;
  bool multi_ = false;
  std::deque<Entry> entries_;
  std::size_t base_ = 0;        // ticket of entries_.front()
  std::size_t next_ = 0;        // next ticket
  std::size_t open_first_ = 0;  // first ticket not sent yet
  int64_t open_bytes_ = 0;
  int64_t waiting_bytes_ = 0;
  std::deque<Command> sent_;  // commands without their answer, oldest first
  // The result a held ticket gets.
  AppendResult held_result() const;
  // Closed after a refusal: nothing goes out until resume().
  bool held_ = false;
  std::string held_reason_;
  // The server had not ended the closed session: it may still store.
  bool held_open_ = false;
  // Tickets below this go one at a time, waiting for "+".
  std::size_t careful_end_ = 0;
};

}  // namespace tidewell
