#pragma once
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/imap/parse.hpp"
#include "engine/imap/reader.hpp"
#include "engine/imap/stream.hpp"
#include "engine/imap/tls_stream.hpp"

namespace tidewell {

enum class ImapState { nonauth, auth, selected, logout };

// The message with every bare CR or LF made CR LF, as APPEND sends it.
std::string crlf_normalise(std::string_view message);
std::string crlf_normalise(std::string&& message);

// "NONAUTH", "AUTH", "SELECTED" or "LOGOUT".
const char* state_name(ImapState state);

// One command argument: text that goes out unchanged, or bytes sent as a
// synchronizing literal (the client waits for the server's "+" before
// sending them and the rest of the command). Plain text must not hold CR,
// LF or NUL: the client refuses it rather than let it inject commands.
struct Arg {
  Arg(const char* s) : text(s) {}
  Arg(std::string s) : text(std::move(s)) {}
  Arg(std::string_view s) : text(s) {}

  static Arg literal(std::string bytes);
  // A literal of bytes that stay where they are until the command is sent.
  static Arg literal_view(std::string_view bytes);
  // Text shown as "****" in the trace.
  static Arg secret(std::string s);

  std::string text;
  bool is_literal = false;
  bool is_secret = false;
  bool non_sync = false;  // literal sent as {n+} without waiting for "+"
  std::optional<std::string_view> view;  // literal_view's bytes
};

// A mailbox name as one argument: "name" with \ and " escaped, or a literal
// when it holds CR, LF, NUL or 8-bit bytes.
Arg quote_mailbox(std::string_view name);

struct Reply {
  std::string status;  // "OK" or "NO"
  // What the command returns: the untagged responses of its kind (one
  // nullopt item when none came), or the tagged response's text (after the
  // status word, response code included); a NO always gives the tagged text.
  std::vector<Item> data;

  // The lines of the data items joined by blanks, literal bytes left out.
  std::string text() const;
};

// An IMAP4rev1 client over one connection: tags, states, commands, the
// trace. BAD answers, refused logins, commands the state forbids and broken
// connections raise ImapError and its kinds; time-outs and resets while an
// answer is awaited come out as ImapTimeout / ImapReset / SocketError. After
// any broken read or write the client is closed for good and every later
// command raises ImapAbort at once, so a late answer is never taken for the
// answer to the next command.
class ImapClient {
 public:
  using TraceSink = std::function<void(std::string_view line)>;
  // Gets a decoded challenge, returns the answer's bytes; nullopt cancels.
  using Answerer = std::function<std::optional<std::string>(const std::string& challenge)>;
  using UntaggedMap = std::map<std::string, std::vector<Item>, std::less<>>;

  // Opens a plain TCP connection and reads the greeting.
  static std::unique_ptr<ImapClient> connect(const std::string& host, int port, Timeout timeout,
                                             ReaderLimits limits = {});
  // Opens a TLS connection (implicit TLS) and reads the greeting.
  static std::unique_ptr<ImapClient> connect_tls(const std::string& host, int port, Timeout timeout,
                                                 const TlsOptions& tls, ReaderLimits limits = {});
  // Takes an open stream and reads the greeting; host is what STARTTLS verifies.
  explicit ImapClient(std::unique_ptr<Stream> stream, std::string host = {}, ReaderLimits limits = {});
  ~ImapClient();
  ImapClient(const ImapClient&) = delete;
  ImapClient& operator=(const ImapClient&) = delete;

  // data: the CAPABILITY lines.
  Reply capability();
  // The password goes out quoted (or as a literal); the user as an atom when
  // it is one. A NO raises ImapError with the server's text.
  Reply login(const std::string& user, const std::string& password);
  // SASL exchange without initial response; a NO raises ImapError with the server's text.
  Reply authenticate(const std::string& mechanism, const Answerer& answer);
  // Upgrades this connection to TLS. A refusal raises ImapError; handshake
  // failures raise TlsError / ImapTlsVerifyError and close the client.
  Reply starttls(const TlsOptions& tls = {});
  Reply proxyauth(const std::string& user);
  // data: the LIST / LSUB lines.
  Reply list(Arg reference = "\"\"", Arg pattern = "*");
  Reply lsub(Arg reference = "\"\"", Arg pattern = "*");
  // data: the EXISTS counts. Raises ImapReadOnly when a read-write SELECT
  // got a read-only mailbox.
  Reply select(Arg mailbox, bool readonly = false);
  // data: the tagged response text.
  Reply create(Arg mailbox);
  Reply delete_mailbox(Arg mailbox);
  Reply subscribe(Arg mailbox);
  Reply unsubscribe(Arg mailbox);
  // data: the EXPUNGE lines.
  Reply expunge();
  Reply noop();
  // Never raises: ends the session and closes the connection. Status "BYE"
  // when the server said goodbye before its tagged answer.
  Reply logout();
  // UID SEARCH / FETCH / STORE / ...: data the SEARCH lines for SEARCH, the
  // EXPUNGE lines for EXPUNGE, the FETCH lines (bodies as pairs) otherwise.
  Reply uid(const std::string& command, std::vector<Arg> args);
  // flags: empty for none, parenthesised when bare. date_time: empty for
  // none, otherwise the date-time without quotes (it goes out quoted).
  // Bare CR or LF in the message become CR LF. data: the tagged response
  // text (with any [APPENDUID v u]).
  Reply append(Arg mailbox, std::string_view flags, std::string_view date_time, std::string_view message);
  // One message of a pipelined APPEND; flags and date as for append(); the
  // message as crlf_normalise() leaves it (sent as it is).
  struct AppendPart {
    std::string_view flags;
    std::string_view date_time;
    std::string_view message;
  };
  // Sends APPEND of one message, or of several as one MULTIAPPEND command,
  // and returns its tag without waiting for the answer; append_wait() takes
  // it. Literals go non-synchronising where LITERAL+ (or LITERAL- for up to
  // 4096 bytes) allows, otherwise each waits for the server's "+"; with
  // `wait_for_server` every literal waits, so a refusal of the line comes
  // before the message leaves.
  std::string append_send(Arg mailbox, const std::vector<AppendPart>& parts, bool wait_for_server = false);
  // The answer to a command of append_send(), as append() gives it; answers
  // to other commands read meanwhile are kept for their own wait.
  Reply append_wait(const std::string& tag);
  // Sends a UID command (as uid() would) without waiting for its answer and
  // returns its tag; uid_wait() takes the answer. Another command sent
  // meanwhile first reads this one's answer and keeps it for its wait, so
  // the data of the two never mix.
  std::string uid_send(const std::string& command, std::vector<Arg> args);
  // The answer to a command of uid_send(), as uid() gives it.
  Reply uid_wait(const std::string& tag);
  // A command for pipeline(); collect as for command().
  struct Queued {
    std::string name;
    std::vector<Arg> args;
    std::string collect;
  };
  // Sends all the commands before reading any answer, then reads the answers
  // in order: one round trip for the lot. Each reply is what command() would
  // give, except that a BAD comes back as a reply instead of raising and a
  // SELECT answered READ-ONLY comes back as NO. A command that fails leaves
  // the later ones to the server (a refused SELECT deselects, so a UID
  // command after it is refused too). Commands holding a literal run one by one.
  std::vector<Reply> pipeline(std::vector<Queued> commands);
  // pipeline() in two halves, so that another connection's commands, or
  // this one's next pipelines, can be on their way meanwhile. Pipelines are
  // waited for in any order; any other command first reads the answers of
  // the pipelines in flight and keeps them for their wait, so the data of
  // two commands never mix.
  struct Pipelined {
    std::vector<Queued> commands;   // names and collects only
    std::vector<std::string> tags;  // what is in flight
    std::vector<Reply> replies;     // answers read already (commands with literals)
  };
  Pipelined pipeline_send(std::vector<Queued> commands);
  std::vector<Reply> pipeline_wait(Pipelined sent);
  // Sends commands whose answers are wanted soon, without waiting, behind
  // whatever is in flight; the first of them run (same name and arguments)
  // reads all their answers, in order, and each is then handed out once, as
  // if run at that moment. Any other command first reads and forgets the
  // answers not handed out, and so does a pipeline that could change them
  // (one of SELECTs, searches and fetches cannot), so nothing read early
  // outlives a command that could change it; a connection lost meanwhile
  // fails the command that wanted the answer. Asking again forgets the
  // earlier answers. Only plain commands (no literal, no exchange, no state
  // change).
  void ask_ahead(std::vector<Queued> commands);
  // Sends commands whose answers nobody waits for (a keep-alive NOOP):
  // they are read, and dropped, on the way to the answers of later commands.
  // Only plain commands.
  void send_unwanted(std::vector<Queued> commands);
  // Sends LOGOUT without waiting for the goodbye; logout() then reads it,
  // so that several connections end in one round trip.
  void logout_send();
  // Commands of ask_ahead() not handed out yet.
  std::size_t asked_ahead() const;
  // Commands sent and not answered yet.
  std::size_t in_flight() const { return in_flight_.size(); }
  // The last SELECT or EXAMINE sent, as selection_text() writes it; empty before the first.
  const std::string& selection_sent() const { return selection_sent_; }
  // "SELECT" or "EXAMINE" with its mailbox argument, for selection_sent().
  static std::string selection_text(const std::string& name, const Arg& mailbox);
  // True when the server's latest capability list names `name` (upper
  // case) and it was not refused below.
  bool offers(std::string_view name) const;
  // A capability the client never uses even when offered; tests take the
  // plain paths with it.
  void refuse_capability(std::string name) { refused_caps_.insert(std::move(name)); }

  // data: the QUOTAROOT lines, then the QUOTA lines.
  Reply getquotaroot(Arg mailbox);
  // COMPRESS DEFLATE; on OK every later byte both ways is compressed.
  Reply compress_deflate();
  // Any other command; data: the untagged responses named `collect`, or the
  // tagged text when `collect` is empty. Commands that switch the stream or
  // need an exchange (STARTTLS, COMPRESS, AUTHENTICATE, IDLE) are refused.
  Reply command(const std::string& name, std::vector<Arg> args = {}, std::string_view collect = {});

  ImapState state() const { return state_; }
  // The greeting line without "* ".
  const std::string& greeting() const { return greeting_; }
  // Untagged responses and response codes (e.g. CAPABILITY, APPENDUID,
  // READ-ONLY) received since the last command began, by upper-case name;
  // the greeting's until the first command.
  const UntaggedMap& untagged() const { return untagged_; }
  bool broken() const { return broken_; }
  // After a refusal closed the connection: true when the server ended its
  // session within the time-out, so nothing it had read before the refusal
  // can still be acted on.
  bool session_ended() const { return session_ended_; }
  bool compressed() const { return compressed_; }
  const std::string& host() const { return host_; }

  // Level 4 and above traces each line sent and received, secrets masked.
  void set_debug(int level) { debug_ = level; }
  int debug() const { return debug_; }
  // Where trace lines go; standard error by default.
  void set_trace_sink(TraceSink sink) { trace_ = std::move(sink); }

  // Closes the connection without LOGOUT; the client refuses every command after it.
  void close();

 private:
  struct Completion {
    std::string status;
    std::string text;
    bool closed = false;  // a refusal that closed the connection
  };

  void read_greeting();
  std::string next_tag();
  void check_state(std::string_view name) const;
  // Runs one command to its tagged completion; BAD raises.
  Completion execute(const std::string& name, std::vector<Arg> args);
  // Sends the command; false when the server completed it while a literal waited.
  bool send_command(const std::string& tag, const std::string& name, std::vector<Arg>& args,
                    Completion& done);
  // Reads to the tagged completion of `tag`; with `cont`, also stops at a
  // continuation request (returns false, its text in *cont).
  bool read_until(const std::string& tag, Completion& done, std::string* cont);
  void store_untagged(Response&& r);
  void store(const std::string& kind, DataItem item);
  void after_completion(const std::string& name, const Completion& c);
  Reply tagged_reply(const Completion& c) const;
  // A pipelined command's reply: BAD as a reply, READ-ONLY SELECT as NO.
  Reply pipelined_reply(const std::string& name, const Completion& c, const std::string& collect);
  Reply collected(const Completion& c, std::string_view kind);
  std::vector<Item> take(std::string_view kind);

  Response read();
  void write(std::string_view bytes);
  // Closes the connection and refuses every later command.
  void fail();
  // fail() after a refusal of a command whose literal went out unasked:
  // nothing more is sent, and the server is read until it ends the session,
  // since it may still act on what it had read.
  void end_after_refusal();
  void trace(std::string_view prefix, std::string_view text);

  // Reads the answer of the command of uid_send() still in flight, if any,
  // and keeps it for its wait.
  void settle_sent();
  // Forgets the data of the previous command: what follows belongs to the next.
  void reset_command_data();
  // The same, but the data of the kinds in `kept` stays.
  void reset_command_data(const std::set<std::string, std::less<>>& kept);
  // Commands sent together and not all answered yet: a pipeline, or
  // commands asked ahead. Flights are read strictly in the order sent.
  struct Ahead {
    std::vector<std::string> tags;
    std::vector<Queued> commands;
    bool read = false;
    std::vector<Reply> replies;  // a pipeline's, once read
    bool unwanted = false;       // dropped once read
    // Asked ahead: each answer handed out once, as the command that asks
    // for it would have read it. Stale ones are read and dropped.
    std::vector<std::string> keys;
    struct Answer {
      Completion done;
      UntaggedMap data;
      bool handed = false;
    };
    std::vector<Answer> answers;
    bool stale = false;
  };
  // Reads the answers of one flight, in order.
  void read_flight(Ahead& flight);
  // Reads the flights up to `at` (included) that are not read yet.
  void read_flights_to(std::size_t at);
  // The untagged data that commands still to come collect, from the i-th
  // of `sent` on: the rest of its flight, then the flights sent after it;
  // a SELECT ends the search, as nothing runs alongside one. A server may
  // answer commands side by side.
  std::set<std::string, std::less<>> kinds_to_come(const Ahead& sent, std::size_t i) const;
  // Reads the answers of every flight and keeps them for their wait.
  void settle_pipelines();
  // Forgets the flights read that nobody waits for any more.
  void drop_unwanted();
  // Marks what was asked ahead as stale when `commands` could change it.
  void outdate_asked(const std::vector<Queued>& commands);
  // settle_pipelines(), forgets what was asked ahead, settle_sent() and
  // reset_command_data(), then the new command's tag.
  std::string begin_command();
  // The answer of a command asked ahead, when this command is one.
  std::optional<Completion> take_ahead(const std::string& name, const std::vector<Arg>& args);
  // Sends `commands` and keeps them in flight as `flight` (its kind) says.
  void send_flight(std::vector<Queued>& commands, Ahead flight);
  // Whether a literal of n bytes may go as {n+}.
  bool non_sync_allowed(std::size_t n) const;

  std::unique_ptr<Stream> stream_;
  Reader reader_;
  std::string host_;
  ImapState state_ = ImapState::nonauth;
  std::string greeting_;
  UntaggedMap untagged_;
  std::size_t stored_bytes_ = 0;
  std::string bye_;
  unsigned tag_counter_ = 0;
  bool broken_ = false;
  bool session_ended_ = false;
  std::set<std::string, std::less<>> caps_;
  std::set<std::string, std::less<>> refused_caps_;
  std::set<std::string> in_flight_;                 // tags sent, not answered
  std::set<std::string> unframed_;                  // of those, commands with a literal sent unasked
  std::map<std::string, Completion> finished_;      // answers read for a later wait
  std::string sent_tag_, sent_kind_;                // the command of uid_send() in flight
  std::map<std::string, std::pair<Completion, std::vector<Item>>> settled_;  // its answer, read early
  std::deque<Ahead> ahead_;  // flights not done with yet, oldest first
  std::string selection_sent_;
  std::optional<Pipelined> logout_sent_;  // LOGOUT sent by logout_send()
  bool compressed_ = false;
  int debug_ = 0;
  TraceSink trace_;
};

}  // namespace tidewell
