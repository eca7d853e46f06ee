/*
 * Speaks IMAP over a Stream. It reads the greeting, sends tagged commands with their literals, and
 * reads up to each tagged completion, filing untagged lines by kind in untagged_, from which each
 * command method takes its answer. state_ follows the IMAP states so that commands are refused
 * before sending, and broken_ stops all traffic after a read, write or protocol failure. Beyond
 * one command at a time, pipeline_send/pipeline_wait send flights tracked in ahead_, ask_ahead
 * sends commands whose answers execute later hands out, and append_send/uid_send let one answer be
 * read later. begin_command settles all of these before a new tag goes out.
 */
#include "engine/imap/imap_client.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "engine/imap/append_args.hpp"
#include "engine/imap/deflate_stream.hpp"
#include "engine/imap/imap_errors.hpp"
#include "engine/imap/parse.hpp"
#include "engine/imap/tcp_stream.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

// State bits for kCommands; kAny allows a command before login, after login and while a folder is
// selected.
constexpr unsigned kNonAuth = 1, kAuth = 2, kSelected = 4;
// Continuation requests ignored during one wait for an answer, and challenges
// answered in one AUTHENTICATE: a hostile server cannot keep the client busy.
constexpr int kMaxUnaskedContinuations = 16;
constexpr int kMaxChallenges = 32;
constexpr unsigned kAny = kNonAuth | kAuth | kSelected;

struct CommandRule {
  std::string_view name;
  unsigned states;
};

// Where each command may be sent. allowed_states gives kAny for a name not in the table, so such a
// command is refused only after LOGOUT; for example, FETCH from AUTH is refused because only its
// SELECTED bit is set.
constexpr CommandRule kCommands[] = {
    {"APPEND", kAuth | kSelected},     {"AUTHENTICATE", kNonAuth},     {"CAPABILITY", kAny},
    {"CHECK", kSelected},              {"CLOSE", kSelected},           {"COMPRESS", kAuth | kSelected},
    {"CREATE", kAuth | kSelected},     {"DELETE", kAuth | kSelected},  {"ENABLE", kAuth},
    {"EXAMINE", kAuth | kSelected},    {"EXPUNGE", kSelected},         {"FETCH", kSelected},
    {"GETQUOTA", kAuth | kSelected},   {"GETQUOTAROOT", kAuth | kSelected},
    {"ID", kAny},                      {"IDLE", kAuth | kSelected},    {"LIST", kAuth | kSelected},
    {"LOGIN", kNonAuth},               {"LOGOUT", kAny},               {"LSUB", kAuth | kSelected},
    {"NAMESPACE", kAuth | kSelected},  {"NOOP", kAny},                 {"PROXYAUTH", kAuth},
    {"RENAME", kAuth | kSelected},     {"SEARCH", kSelected},          {"SELECT", kAuth | kSelected},
    {"STARTTLS", kNonAuth},            {"STATUS", kAuth | kSelected},  {"STORE", kSelected},
    {"SUBSCRIBE", kAuth | kSelected},  {"UID", kSelected},             {"UNSELECT", kSelected},
    {"UNSUBSCRIBE", kAuth | kSelected},
};

unsigned allowed_states(std::string_view name) {
  for (const CommandRule& rule : kCommands) {
    if (rule.name == name) return rule.states;
  }
  return kAny;
}

// LOGOUT maps to no bit, so check_state refuses every command after it.
unsigned state_bit(ImapState s) {
  switch (s) {
    case ImapState::nonauth: return kNonAuth;
    case ImapState::auth: return kAuth;
    case ImapState::selected: return kSelected;
    case ImapState::logout: return 0;
  }
  return 0;
}

bool has_line_breaker(std::string_view s) {
  // The length of 3 keeps the NUL in the set; a plain string literal would end the set at it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Quoted strings carry only 7-bit text without line breaks, so anything else must go as a literal;
// for example, quote_mailbox sends a folder name containing "é" as a literal.
bool needs_literal(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0' || c >= 0x80) return true;
  }
  return false;
}

// An excerpt of a response for error texts: short, without control bytes.
std::string excerpt(std::string_view s) {
  std::string out;
  // Bytes below 0x20 become ?, and text past 120 bytes is cut with "..." added, so a 130-byte line
  // shows 120 bytes followed by the mark.
  for (char c : s.substr(0, 120)) out += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
  if (s.size() > 120) out += "...";
  return out;
}

}  // namespace

namespace {

// Offset of the next CR or LF at or after `from`, or the size.
std::size_t next_break(std::string_view in, std::size_t from) {
  const char* base = in.data();
  std::size_t n = in.size() - from;
  const void* cr = std::memchr(base + from, '\r', n);
  const void* lf = std::memchr(base + from, '\n', n);
  // Takes the earlier of the two hits, or whichever one exists; when neither exists, the size is
  // returned.
  const char* hit = !cr ? static_cast<const char*>(lf)
                  : !lf ? static_cast<const char*>(cr)
                        : std::min(static_cast<const char*>(cr), static_cast<const char*>(lf));
  return hit ? static_cast<std::size_t>(hit - base) : in.size();
}

}  // namespace

namespace {

// Counts line breaks that are not part of a CR LF pair: "a\nb\r\nc\r" has two, the LF and the
// final CR.
std::size_t bare_breaks(std::string_view in) {
  std::size_t bare = 0;
  for (std::size_t i = next_break(in, 0); i < in.size(); i = next_break(in, i)) {
    bool pair = in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n';
    if (!pair) ++bare;
    i += pair ? 2 : 1;
  }
  return bare;
}

// Rewrites each break as CR LF and keeps an existing CR LF pair as one break; for example,
// "a\nb\r\nc" becomes "a\r\nb\r\nc". bare is the exact growth, one byte per lone CR or LF.
std::string with_crlf(std::string_view in, std::size_t bare) {
  std::string out;
  out.reserve(in.size() + bare);
  std::size_t start = 0;
  for (std::size_t i = next_break(in, 0); i < in.size(); i = next_break(in, start)) {
    out.append(in.data() + start, i - start);
    out += "\r\n";
    start = (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') ? i + 2 : i + 1;
  }
  out.append(in.data() + start, in.size() - start);
  return out;
}

}  // namespace

// Returns in with every line break as CR LF, using with_crlf only when bare_breaks finds something
// to change.
std::string crlf_normalise(std::string_view in) {
  std::size_t bare = bare_breaks(in);
  return bare == 0 ? std::string(in) : with_crlf(in, bare);
}

std::string crlf_normalise(std::string&& in) {
  // A message that is CR LF throughout is kept as it is, without a copy.
  std::size_t bare = bare_breaks(in);
  return bare == 0 ? std::move(in) : with_crlf(in, bare);
}

const char* state_name(ImapState state) {
  switch (state) {
    case ImapState::nonauth: return "NONAUTH";
    case ImapState::auth: return "AUTH";
    case ImapState::selected: return "SELECTED";
    case ImapState::logout: return "LOGOUT";
  }
  return "?";
}

Arg Arg::literal(std::string bytes) {
  Arg a(std::move(bytes));
  a.is_literal = true;
  return a;
}

// The literal points to bytes it does not own, so they must stay alive and unchanged until
// send_command has written them through view.
Arg Arg::literal_view(std::string_view bytes) {
  Arg a{std::string()};
  a.is_literal = true;
  a.view = bytes;
  return a;
}

// Marks the argument so that send_command traces it as ****.
Arg Arg::secret(std::string s) {
  Arg a(std::move(s));
  a.is_secret = true;
  return a;
}

// Quoted unless needs_literal says the name cannot be quoted.
Arg quote_mailbox(std::string_view name) {
  if (needs_literal(name)) return Arg::literal(std::string(name));
  return Arg(quote_string(name));
}

// Joins the lines of every present item with single spaces; null items, such as collected() adds
// for an empty answer, add nothing.
std::string Reply::text() const {
  std::string out;
  for (const Item& item : data) {
    if (!item) continue;
    if (!out.empty()) out += ' ';
    out += item->line;
  }
  return out;
}

// ---- Opening.

std::unique_ptr<ImapClient> ImapClient::connect(const std::string& host, int port, Timeout timeout,
                                                ReaderLimits limits) {
  // A reader timeout left unset takes the connect timeout.
  if (!limits.timeout) limits.timeout = timeout;
  return std::make_unique<ImapClient>(TcpStream::connect(host, port, timeout), host, limits);
}

std::unique_ptr<ImapClient> ImapClient::connect_tls(const std::string& host, int port, Timeout timeout,
                                                    const TlsOptions& tls, ReaderLimits limits) {
  if (!limits.timeout) limits.timeout = timeout;
  auto tcp = TcpStream::connect(host, port, timeout);
  return std::make_unique<ImapClient>(TlsStream::connect(std::move(tcp), host, tls), host, limits);
}

// Reads the greeting at once, so a client that constructs is already in NONAUTH or AUTH; a bad
// greeting marks the client broken and throws from the constructor.
ImapClient::ImapClient(std::unique_ptr<Stream> stream, std::string host, ReaderLimits limits)
    : stream_(std::move(stream)), reader_(stream_.get(), limits), host_(std::move(host)) {
  read_greeting();
}

ImapClient::~ImapClient() {
  if (stream_) stream_->close();
}

void ImapClient::read_greeting() {
  // The greeting is filed with store_untagged before its word is judged, so a BYE greeting has
  // already set bye_ for the message below and any response code in it is kept.
  Response r = read();
  const std::string& line = r.front().text;
  std::string_view text(line);
  if (text.substr(0, 2) != "* ") {
    fail();
    throw ImapAbort("protocol error: unexpected greeting: " + excerpt(text));
  }
  greeting_ = line.substr(2);
  std::string_view rest(greeting_);
  std::string word = util::ascii_upper(rest.substr(0, rest.find(' ')));
  store_untagged(std::move(r));
  if (word == "OK") {
    state_ = ImapState::nonauth;
  } else if (word == "PREAUTH") {
    state_ = ImapState::auth;
  } else {
    fail();
    if (word == "BYE") throw ImapAbort("socket error: EOF (server said BYE: " + excerpt(bye_) + ")");
    throw ImapAbort("protocol error: unexpected greeting: " + excerpt(text));
  }
}

// ---- Commands.

Reply ImapClient::capability() {
  Completion c = execute("CAPABILITY", {});
  return collected(c, "CAPABILITY");
}

Reply ImapClient::login(const std::string& user, const std::string& password) {
  // The user goes bare when it is an atom. The password goes as a literal when it cannot be quoted
  // and is marked secret either way, so traces show ****. A NO throws with the server's text
  // instead of being returned.
  Arg user_arg = is_atom(user) ? Arg(user) : quote_mailbox(user);
  Arg pass_arg = needs_literal(password) ? Arg::literal(password) : Arg::secret(quote_string(password));
  pass_arg.is_secret = true;
  Completion c = execute("LOGIN", {std::move(user_arg), std::move(pass_arg)});
  if (c.status != "OK") throw ImapError(c.text);
  return tagged_reply(c);
}

// Runs a SASL exchange. Each "+" continuation that read_until returns is base64-decoded and passed
// to answer, whose result is sent base64-encoded. An undecodable challenge, or an answer of
// nullopt, sends "*" to cancel, after which only the tagged answer may come. An exception from
// answer marks the client broken, since the server is left mid-exchange.
Reply ImapClient::authenticate(const std::string& mechanism, const Answerer& answer) {
  check_state("AUTHENTICATE");
  if (broken_) throw ImapAbort("socket error: connection closed after an earlier failure");
  if (!is_atom(mechanism)) throw ImapError("AUTHENTICATE: invalid mechanism name");
  std::string tag = begin_command();
  std::string line = tag + " AUTHENTICATE " + mechanism;
  trace("> ", line);
  write(line + "\r\n");
  Completion done;
  std::string challenge_b64;
  bool cancelled = false;
  int rounds = 0;
  while (!read_until(tag, done, &challenge_b64)) {
    // After "*" the server owes its tagged answer; more challenges would never end.
    if (cancelled || ++rounds > kMaxChallenges) {
      fail();
      throw ImapAbort("protocol error: challenges after the exchange was cancelled or past its bound");
    }
    std::optional<std::string> challenge = base64_decode(challenge_b64);
    std::optional<std::string> response;
    if (challenge) {
      try {
        response = answer(*challenge);
      } catch (...) {
        fail();  // the server still waits for an answer line
        throw;
      }
    }
    cancelled = !response;
    std::string out = response ? base64_encode(*response) : "*";
    trace("> ", response ? "****" : "*");
    write(out + "\r\n");
  }
  if (done.status == "BAD") throw ImapError("AUTHENTICATE command error: BAD " + done.text);
  if (done.status != "OK") throw ImapError(done.text);
  after_completion("AUTHENTICATE", done);
  return tagged_reply(done);
}

// After the tagged OK, the stream is wrapped in TLS and the reader is pointed at the new stream;
// bytes already buffered or a failed handshake end the client.
Reply ImapClient::starttls(const TlsOptions& tls) {
  Completion c = execute("STARTTLS", {});
  if (c.status != "OK") throw ImapError("STARTTLS refused: " + c.text);
  if (reader_.buffered() > 0) {
    // Plain-text bytes after the answer would pass as protected ones.
    fail();
    throw ImapAbort("protocol error: data after the STARTTLS answer");
  }
  // What the server said it could do before the handshake is not to be trusted.
  caps_.clear();
  try {
    stream_ = TlsStream::connect(std::move(stream_), host_, tls);
  } catch (...) {
    fail();
    throw;
  }
  reader_.set_stream(stream_.get());
  return tagged_reply(c);
}

Reply ImapClient::proxyauth(const std::string& user) {
  Arg user_arg = is_atom(user) ? Arg(user) : quote_mailbox(user);
  return tagged_reply(execute("PROXYAUTH", {std::move(user_arg)}));
}

Reply ImapClient::list(Arg reference, Arg pattern) {
  return collected(execute("LIST", {std::move(reference), std::move(pattern)}), "LIST");
}

Reply ImapClient::lsub(Arg reference, Arg pattern) {
  return collected(execute("LSUB", {std::move(reference), std::move(pattern)}), "LSUB");
}

Reply ImapClient::select(Arg mailbox, bool readonly) {
  // shown keeps the name as text for the error message even when the argument is a literal. A
  // writable SELECT that the server opens read-only throws ImapReadOnly, found through the
  // READ-ONLY code filed under that kind; EXAMINE never throws this.
  std::string shown = mailbox.is_literal ? quote_string(mailbox.text) : mailbox.text;
  Completion c = execute(readonly ? "EXAMINE" : "SELECT", {std::move(mailbox)});
  if (c.status == "OK" && !readonly && untagged_.count("READ-ONLY")) {
    throw ImapReadOnly(shown + " is not writable");
  }
  return collected(c, "EXISTS");
}

Reply ImapClient::create(Arg mailbox) { return tagged_reply(execute("CREATE", {std::move(mailbox)})); }

Reply ImapClient::delete_mailbox(Arg mailbox) {
  return tagged_reply(execute("DELETE", {std::move(mailbox)}));
}

Reply ImapClient::subscribe(Arg mailbox) {
  return tagged_reply(execute("SUBSCRIBE", {std::move(mailbox)}));
}

Reply ImapClient::unsubscribe(Arg mailbox) {
  return tagged_reply(execute("UNSUBSCRIBE", {std::move(mailbox)}));
}

Reply ImapClient::expunge() { return collected(execute("EXPUNGE", {}), "EXPUNGE"); }

Reply ImapClient::noop() { return tagged_reply(execute("NOOP", {})); }

// Queues LOGOUT without waiting, and logout() later reads its answer through logout_sent_; does
// nothing once the client is logged out or broken, or the command is already sent.
void ImapClient::logout_send() {
  if (state_ == ImapState::logout || broken_ || logout_sent_) return;
  try {
    // Behind whatever is in flight: nothing waits for those answers first.
    logout_sent_ = pipeline_send({{"LOGOUT", {}, ""}});
  } catch (const std::exception&) {
    // logout() ends the session as it can.
  }
}

// Ends the session and closes the stream whatever the server says. A closed or broken client sends
// nothing and gets a BYE reply with a null item. A failure while waiting is not thrown: it is
// reported as BYE with the server's BYE text when one came, and otherwise as NO with the exception
// text.
Reply ImapClient::logout() {
  if (state_ == ImapState::logout || broken_) {
    state_ = ImapState::logout;
    close();
    return Reply{"BYE", {std::nullopt}};
  }
  Reply reply;
  try {
    if (!logout_sent_) {
      reply = tagged_reply(execute("LOGOUT", {}));
    } else {
      std::vector<Reply> replies = pipeline_wait(*std::exchange(logout_sent_, std::nullopt));
      reply = std::move(replies.at(0));
      if (reply.status != "OK" && reply.status != "NO")
        throw ImapError("LOGOUT command error: " + reply.status + " " + reply.text());
    }
  } catch (const std::exception& e) {
    // The connection ends either way; a server that closes right after BYE is normal.
    if (!bye_.empty()) {
      reply = Reply{"BYE", {DataItem{bye_, std::nullopt, false}}};
    } else {
      reply = Reply{"NO", {DataItem{e.what(), std::nullopt, false}}};
    }
  }
  state_ = ImapState::logout;
  close();
  return reply;
}

// The first argument is the UID subcommand, and the answer is collected under the kind that
// subcommand produces; for example, UID STORE collects FETCH lines and UID SEARCH collects SEARCH
// lines.
Reply ImapClient::uid(const std::string& command, std::vector<Arg> args) {
  std::string cmd = util::ascii_upper(command);
  std::string kind = (cmd == "SEARCH" || cmd == "SORT" || cmd == "THREAD" || cmd == "EXPUNGE") ? cmd : "FETCH";
  args.insert(args.begin(), Arg(cmd));
  return collected(execute("UID", std::move(args)), kind);
}

namespace {

// The arguments of an APPEND: the mailbox, then each message's flag list,
// internal date and literal. A flag or date that the server could read as
// more than one argument is refused before anything is sent.
std::vector<Arg> append_args(Arg mailbox, const std::vector<ImapClient::AppendPart>& parts, bool owned) {
  std::vector<Arg> args;
  args.push_back(std::move(mailbox));
  for (const ImapClient::AppendPart& part : parts) {
    std::string_view flags = part.flags;
    // One pair of outer parentheses is removed, so "(\\Deleted)" and "\\Deleted" are treated the
    // same. An empty list adds no flag argument, and sendable_flag_list gives the form actually
    // sent.
    if (flags.size() >= 2 && flags.front() == '(' && flags.back() == ')') flags = flags.substr(1, flags.size() - 2);
    if (!flags.empty()) {
      std::optional<std::string> list = sendable_flag_list(flags);
      if (!list) throw ImapError("command APPEND: flag list refused: " + std::string(flags.substr(0, 200)));
      args.emplace_back(std::move(*list));
    }
    if (!part.date_time.empty()) {
      const std::string_view date = part.date_time;
      if (!sendable_date_time(date))
        throw ImapError("command APPEND: internal date refused: " + std::string(part.date_time.substr(0, 200)));
      args.emplace_back(quote_string(date));
    }
    // An owned literal is copied with its line breaks made CR LF; the view form sends the caller's
    // bytes as they are, without a copy.
    args.push_back(owned ? Arg::literal(crlf_normalise(part.message)) : Arg::literal_view(part.message));
  }
  return args;
}

}  // namespace

Reply ImapClient::append(Arg mailbox, std::string_view flags, std::string_view date_time,
                         std::string_view message) {
  return tagged_reply(execute("APPEND", append_args(std::move(mailbox), {{flags, date_time, message}}, true)));
}

// Sends one APPEND and returns its tag without reading the answer, which append_wait reads.
// Message literals may go unsynchronised when wait_for_server is false and the server offers
// LITERAL+ or LITERAL-. When the server refuses before a literal, the completion is already read
// and is parked in finished_.
std::string ImapClient::append_send(Arg mailbox, const std::vector<AppendPart>& parts, bool wait_for_server) {
  check_state("APPEND");
  if (broken_) throw ImapAbort("socket error: connection closed after an earlier failure");
  std::vector<Arg> args = append_args(std::move(mailbox), parts, false);
  for (Arg& a : args) {
    if (a.is_literal && a.view) a.non_sync = !wait_for_server && non_sync_allowed(a.view->size());
    if (!a.is_literal && has_line_breaker(a.text)) {
      throw ImapError("command APPEND: argument with CR, LF or NUL refused");
    }
  }
  std::string tag = begin_command();
  in_flight_.insert(tag);
  Completion done;
  // Refused before a literal: the answer is already here.
  if (!send_command(tag, "APPEND", args, done)) finished_[tag] = std::move(done);
  return tag;
}

// Works like uid() split in two. The command goes out and its tag becomes sent_tag_, the one UID
// answer still on the wire. settle_sent reads it before any later command and files the completion
// with its collected data in settled_ for uid_wait.
std::string ImapClient::uid_send(const std::string& command, std::vector<Arg> args) {
  std::string cmd = util::ascii_upper(command);
  check_state("UID");
  if (broken_) throw ImapAbort("socket error: connection closed after an earlier failure");
  args.insert(args.begin(), Arg(cmd));
  for (const Arg& a : args) {
    if (!a.is_literal && has_line_breaker(a.text)) throw ImapError("command UID: argument with CR, LF or NUL refused");
  }
  std::string tag = begin_command();
  in_flight_.insert(tag);
  // The collected kind is fixed now, since the answer may be read later by settle_sent.
  sent_kind_ = (cmd == "SEARCH" || cmd == "SORT" || cmd == "THREAD" || cmd == "EXPUNGE") ? cmd : "FETCH";
  Completion done;
  if (!send_command(tag, "UID", args, done)) {
    settled_[tag] = {std::move(done), take(sent_kind_)};
    return tag;
  }
  sent_tag_ = tag;
  return tag;
}

void ImapClient::settle_sent() {
  if (sent_tag_.empty()) return;
  // The tag is moved out first, so a throw in read_until does not leave it waiting to be read
  // again.
  std::string tag = std::move(sent_tag_);
  sent_tag_.clear();
  Completion done;
  read_until(tag, done, nullptr);
  settled_[tag] = {std::move(done), take(sent_kind_)};
}

// Waiting for the outstanding tag reads it now; any earlier tag was settled already. A tag that is
// neither settled nor pending throws, BAD and any status other than OK or NO throw, and NO returns
// only the tagged text.
Reply ImapClient::uid_wait(const std::string& tag) {
  if (tag == sent_tag_) settle_sent();
  auto it = settled_.find(tag);
  if (it == settled_.end()) {
    in_flight_.erase(tag);
    if (broken_) throw ImapAbort("socket error: connection closed after an earlier failure");
    throw ImapError("UID: no command " + tag + " awaits an answer");
  }
  Completion done = std::move(it->second.first);
  std::vector<Item> data = std::move(it->second.second);
  settled_.erase(it);
  if (done.status == "BAD") throw ImapError("UID command error: BAD " + done.text);
  if (done.status != "OK" && done.status != "NO") throw ImapError("UID command error: " + done.status + " " + done.text);
  if (done.status != "OK") return tagged_reply(done);
  if (data.empty()) data.push_back(std::nullopt);
  return Reply{done.status, std::move(data)};
}

// Takes a completion parked by append_send, or by read_until while it read another tag; otherwise
// it reads up to this tag. A BAD marked closed, which follows an unsynchronised literal, throws
// ImapRefusedUnasked, because the connection has already been ended.
Reply ImapClient::append_wait(const std::string& tag) {
  Completion done;
  auto it = finished_.find(tag);
  if (it != finished_.end()) {
    done = std::move(it->second);
    finished_.erase(it);
  } else {
    if (!in_flight_.count(tag)) throw ImapError("APPEND: no command " + tag + " awaits an answer");
    if (broken_) {
      in_flight_.erase(tag);
      throw ImapAbort("socket error: connection closed after an earlier failure");
    }
    read_until(tag, done, nullptr);
  }
  if (done.status == "BAD" && done.closed) {
    throw ImapRefusedUnasked("APPEND command error: BAD " + done.text +
                    " (refused after the message had gone out; connection closed)");
  }
  if (done.status == "BAD") throw ImapError("APPEND command error: BAD " + done.text);
  if (done.status != "OK" && done.status != "NO") {
    throw ImapError("APPEND command error: " + done.status + " " + done.text);
  }
  return tagged_reply(done);
}

// A capability counts when the server listed it and it is not in refused_caps_.
bool ImapClient::offers(std::string_view name) const {
  return caps_.count(name) && !refused_caps_.count(name);
}

// LITERAL+ allows any size and LITERAL- allows only up to 4096 bytes; for example, a 5000-byte
// message with only LITERAL- offered is sent synchronised.
bool ImapClient::non_sync_allowed(std::size_t n) const {
  return offers("LITERAL+") || (n <= 4096 && offers("LITERAL-"));
}

// QUOTAROOT lines come first and QUOTA lines after them, in one data vector.
Reply ImapClient::getquotaroot(Arg mailbox) {
  Completion c = execute("GETQUOTAROOT", {std::move(mailbox)});
  if (c.status != "OK") return tagged_reply(c);
  std::vector<Item> data = take("QUOTAROOT");
  for (Item& item : take("QUOTA")) data.push_back(std::move(item));
  if (data.empty()) data.push_back(std::nullopt);
  return Reply{c.status, std::move(data)};
}

Reply ImapClient::compress_deflate() {
  Completion c = execute("COMPRESS", {"DEFLATE"});
  // After an OK, later bytes go through the DeflateStream, so the reader is pointed at it; a
  // refusal leaves the stream unchanged.
  if (c.status == "OK") {
    // Bytes already read past the answer belong to the compressed stream.
    stream_ = std::make_unique<DeflateStream>(std::move(stream_), reader_.take_buffered());
    reader_.set_stream(stream_.get());
    compressed_ = true;
  }
  return tagged_reply(c);
}

// Runs any command that needs no special handling; the four that change the stream or wait for
// continuations are refused. An empty collect returns only the tagged text, and otherwise the
// named untagged kind is returned.
Reply ImapClient::command(const std::string& name, std::vector<Arg> args, std::string_view collect) {
  std::string cmd = util::ascii_upper(name);
  if (cmd == "STARTTLS" || cmd == "COMPRESS" || cmd == "AUTHENTICATE" || cmd == "IDLE") {
    throw ImapError("command " + cmd + " needs its own method");
  }
  Completion c = execute(cmd, std::move(args));
  if (collect.empty()) return tagged_reply(c);
  return collected(c, util::ascii_upper(collect));
}

Reply ImapClient::pipelined_reply(const std::string& name, const Completion& c, const std::string& collect) {
  // A pipelined SELECT that meets a read-only folder is reported as NO with a [READ-ONLY] prefix
  // rather than thrown, so the rest of the flight's answers are still returned.
  if (c.status == "OK" && name == "SELECT" && untagged_.count("READ-ONLY"))
    return Reply{"NO", {DataItem{"[READ-ONLY] " + c.text, std::nullopt, false}}};
  if (c.status != "OK" || collect.empty()) return tagged_reply(c);
  return collected(c, util::ascii_upper(collect));
}

namespace {

bool selects(const std::string& name) { return name == "SELECT" || name == "EXAMINE"; }

// The untagged kinds a command's answer is made of.
std::set<std::string, std::less<>> kinds_of(const ImapClient::Queued& q) {
  std::set<std::string, std::less<>> kinds;
  if (!q.collect.empty()) kinds.insert(util::ascii_upper(q.collect));
  if (util::ascii_upper(q.name) == "GETQUOTAROOT") kinds.insert({"QUOTAROOT", "QUOTA"});
  return kinds;
}

// Asked-ahead commands are matched by name plus argument texts: STATUS with argument texts A and B
// gives the key "STATUS A B".
std::string asked_key(const std::string& name, const std::vector<Arg>& args) {
  std::string key = name;
  for (const Arg& a : args) key += " " + a.text;
  return key;
}

}  // namespace

std::vector<Reply> ImapClient::pipeline(std::vector<Queued> commands) {
  return pipeline_wait(pipeline_send(std::move(commands)));
}

// Sends the commands without waiting and returns what pipeline_wait needs. If any argument is a
// literal, the commands run one at a time here and their replies travel inside the result. In that
// case an ImapError other than ImapReadOnly becomes a BAD reply unless the client broke.
ImapClient::Pipelined ImapClient::pipeline_send(std::vector<Queued> commands) {
  Pipelined sent;
  bool literal = false;
  for (auto& q : commands) {
    q.name = util::ascii_upper(q.name);
    for (const Arg& a : q.args) literal = literal || a.is_literal;
  }
  if (literal) {
    for (auto& q : commands) {
      Completion c;
      try {
        c = execute(q.name, std::move(q.args));
      } catch (const ImapReadOnly&) {
        throw;
      } catch (const ImapError& e) {
        if (broken_) throw;
        c.status = "BAD";
        c.text = e.what();
      }
      sent.replies.push_back(pipelined_reply(q.name, c, q.collect));
    }
    return sent;
  }
  if (broken_) throw ImapAbort("socket error: connection closed after an earlier failure");
  // The state each command meets if those before it succeed.
  ImapState expected = state_;
  // For example, from AUTH the sequence SELECT then FETCH passes because FETCH meets SELECTED,
  // while FETCH alone is refused before anything is sent.
  for (const auto& q : commands) {
    if (!(allowed_states(q.name) & state_bit(expected))) {
      throw ImapError("command " + q.name + " illegal in state " + state_name(expected));
    }
    for (const Arg& a : q.args) {
      if (has_line_breaker(a.text)) throw ImapError("command " + q.name + ": argument with CR, LF or NUL refused");
    }
    if (q.name == "SELECT" || q.name == "EXAMINE") expected = ImapState::selected;
  }
  // Answers asked ahead may become stale here, and an outstanding UID answer must be read before
  // these tags go out.
  outdate_asked(commands);
  settle_sent();
  if (commands.empty()) return sent;
  send_flight(commands, Ahead{});
  sent.tags = ahead_.back().tags;
  sent.commands = ahead_.back().commands;
  return sent;
}

// Tags and sends each command and records it in the flight, keeping only its name and collect
// kind; the flight joins the end of ahead_, the same order in which the answers arrive.
void ImapClient::send_flight(std::vector<Queued>& commands, Ahead flight) {
  for (auto& q : commands) {
    std::string tag = next_tag();
    Completion done;
    in_flight_.insert(tag);
    // Without literals the command goes out whole; no early completion.
    send_command(tag, q.name, q.args, done);
    flight.tags.push_back(tag);
    flight.commands.push_back({q.name, {}, q.collect});
  }
  ahead_.push_back(std::move(flight));
}

// Finds the flight by its first tag among flights not asked ahead, reads it and every earlier
// flight, and returns its replies after any already made in pipeline_send. An unknown tag, such as
// one waited for twice, throws.
std::vector<Reply> ImapClient::pipeline_wait(Pipelined sent) {
  std::vector<Reply> replies = std::move(sent.replies);
  if (sent.tags.empty()) return replies;
  auto mine = std::find_if(ahead_.begin(), ahead_.end(), [&sent](const Ahead& a) {
    return a.keys.empty() && a.tags.front() == sent.tags.front();
  });
  if (mine == ahead_.end()) throw ImapError("pipeline: no command " + sent.tags.front() + " awaits an answer");
  const std::size_t at = static_cast<std::size_t>(mine - ahead_.begin());
  read_flights_to(at);
  for (Reply& r : ahead_[at].replies) replies.push_back(std::move(r));
  ahead_.erase(ahead_.begin() + static_cast<std::ptrdiff_t>(at));
  drop_unwanted();
  return replies;
}

void ImapClient::read_flights_to(std::size_t at) {
  // The answers of flights sent before this one come first on the wire.
  for (std::size_t k = 0; k <= at && k < ahead_.size(); ++k)
    if (!ahead_[k].read) read_flight(ahead_[k]);
}

// Reads each command's completion in order. For an asked-ahead flight, each completion and its
// untagged data are stored in answers and the state is left alone; for any other flight, the state
// is updated and a reply is built at once.
void ImapClient::read_flight(Ahead& flight) {
  if (broken_) throw ImapAbort("socket error: connection closed after an earlier failure");
  const bool asked = !flight.keys.empty();
  for (std::size_t i = 0; i < flight.tags.size(); ++i) {
    // A server may answer commands side by side (a FETCH's lines before the
    // SEARCH before it has completed): what a command still to come
    // collects is kept for it. Nothing runs alongside a SELECT, so from one
    // on, nothing earlier belongs to what follows.
    const std::set<std::string, std::less<>> kept = kinds_to_come(flight, i);
    if (kept.empty()) reset_command_data();
    else reset_command_data(kept);
    Completion done;
    auto early = finished_.find(flight.tags[i]);
    if (early != finished_.end()) {
      done = std::move(early->second);
      finished_.erase(early);
    } else {
      in_flight_.erase(flight.tags[i]);
      read_until(flight.tags[i], done, nullptr);
    }
    const Queued& q = flight.commands[i];
    if (asked) {
      // Kept as it came, for the command that asks for it; what a later
      // one collects stays for that one.
      const std::set<std::string, std::less<>> later = kinds_to_come(flight, i + 1);
      const std::set<std::string, std::less<>> own = kinds_of(q);
      Ahead::Answer answer{std::move(done), {}, false};
      for (auto it = untagged_.begin(); it != untagged_.end();) {
        if (later.count(it->first) && !own.count(it->first)) ++it;
        else answer.data.insert(untagged_.extract(it++));
      }
      flight.answers.push_back(std::move(answer));
      continue;
    }
    after_completion(q.name, done);
    flight.replies.push_back(pipelined_reply(q.name, done, q.collect));
    // What a failed command got before it failed is no later command's.
    if (done.status != "OK" && !q.collect.empty()) take(util::ascii_upper(q.collect));
  }
  flight.read = true;
}

// The kinds that commands will collect, from index i of this flight and then from later unread
// flights, stopping at the first SELECT or EXAMINE.
std::set<std::string, std::less<>> ImapClient::kinds_to_come(const Ahead& sent, std::size_t i) const {
  std::set<std::string, std::less<>> kept;
  auto add = [&kept](const Queued& q) {
    if (selects(q.name)) return false;
    kept.merge(kinds_of(q));
    return true;
  };
  for (std::size_t j = i; j < sent.commands.size(); ++j)
    if (!add(sent.commands[j])) return kept;
  auto at = std::find_if(ahead_.begin(), ahead_.end(), [&sent](const Ahead& a) { return &a == &sent; });
  for (auto it = at == ahead_.end() ? at : std::next(at); it != ahead_.end(); ++it) {
    if (it->read) continue;
    for (const Queued& q : it->commands)
      if (!add(q)) return kept;
  }
  return kept;
}

// Sends commands now so that execute can later take their answers instead of sending them again.
// State is checked against the current state alone, so commands that change the state, or that
// need a literal or a UID answer, are refused. Earlier asked flights become stale.
void ImapClient::ask_ahead(std::vector<Queued> commands) {
  for (auto& q : commands) {
    q.name = util::ascii_upper(q.name);
    check_state(q.name);
    if (q.name == "SELECT" || q.name == "EXAMINE" || q.name == "LOGOUT" || q.name == "UID")
      throw ImapError("command " + q.name + " cannot be asked ahead");
    for (const Arg& a : q.args) {
      if (a.is_literal) throw ImapError("command " + q.name + ": a literal cannot be asked ahead");
      if (has_line_breaker(a.text)) throw ImapError("command " + q.name + ": argument with CR, LF or NUL refused");
    }
  }
  if (broken_) throw ImapAbort("socket error: connection closed after an earlier failure");
  // Asked again: the earlier answers would be older than these.
  for (Ahead& a : ahead_)
    if (!a.keys.empty()) a.stale = true;
  settle_sent();
  Ahead flight;
  for (const auto& q : commands) flight.keys.push_back(asked_key(q.name, q.args));
  send_flight(commands, std::move(flight));
}

// Counts asked answers still to be handed out, in flights that are not stale; an unread flight
// counts every one of its keys.
std::size_t ImapClient::asked_ahead() const {
  std::size_t n = 0;
  for (const Ahead& a : ahead_) {
    if (a.keys.empty() || a.stale) continue;
    n += a.keys.size();
    for (const Ahead::Answer& answer : a.answers) n -= answer.handed ? 1 : 0;
  }
  return n;
}

// Hands out the answer to an earlier ask_ahead with the same key. Its flight and all earlier
// flights are read, the answer's data replaces untagged_, and the answer is marked handed so it
// goes out only once. handed is checked only on read flights, because answers is filled only when
// a flight is read.
std::optional<ImapClient::Completion> ImapClient::take_ahead(const std::string& name, const std::vector<Arg>& args) {
  const std::string key = asked_key(name, args);
  for (std::size_t at = 0; at < ahead_.size(); ++at) {
    Ahead& a = ahead_[at];
    if (a.keys.empty() || a.stale) continue;
    for (std::size_t i = 0; i < a.keys.size(); ++i) {
      if (a.keys[i] != key || (a.read && a.answers[i].handed)) continue;
      try {
        read_flights_to(at);
      } catch (...) {
        // The connection is closed: nothing is left to hand out.
        std::erase_if(ahead_, [](const Ahead& f) { return !f.keys.empty(); });
        throw;
      }
      Ahead::Answer& answer = ahead_[at].answers[i];
      reset_command_data();
      untagged_ = std::move(answer.data);
      answer.handed = true;
      Completion done = std::move(answer.done);
      drop_unwanted();
      return done;
    }
  }
  return std::nullopt;
}

void ImapClient::send_unwanted(std::vector<Queued> commands) {
  // These replies are never handed out; the flight is marked so that drop_unwanted removes it once
  // read.
  Pipelined sent = pipeline_send(std::move(commands));
  if (!sent.tags.empty()) ahead_.back().unwanted = true;
}

void ImapClient::outdate_asked(const std::vector<Queued>& commands) {
  // Commands that leave folders, subscriptions, namespaces and quota as
  // they are; any other may change what an answer asked ahead says.
  static const std::set<std::string, std::less<>> keeping = {"SELECT", "EXAMINE", "NOOP",      "LIST",
                                                             "LSUB",   "STATUS",  "NAMESPACE", "CAPABILITY",
                                                             "CHECK",  "GETQUOTAROOT"};
  const bool changes = std::any_of(commands.begin(), commands.end(), [](const Queued& q) {
    // UID SEARCH and UID FETCH keep asked answers valid, and any other UID subcommand counts as a
    // change.
    if (q.name == "UID") {
      const std::string what = q.args.empty() ? "" : util::ascii_upper(q.args.front().text);
      return what != "SEARCH" && what != "FETCH";
    }
    return !keeping.count(q.name);
  });
  if (!changes) return;
  for (Ahead& a : ahead_)
    if (!a.keys.empty()) a.stale = true;
}

void ImapClient::settle_pipelines() {
  // Reads every flight still on the wire.
  read_flights_to(ahead_.empty() ? 0 : ahead_.size() - 1);
  drop_unwanted();
}

// Removes read flights that no one will take: unwanted ones, stale ones and asked ones whose
// answers are all handed; read pipelined flights stay until pipeline_wait takes them.
void ImapClient::drop_unwanted() {
  std::erase_if(ahead_, [](const Ahead& a) {
    if (!a.read) return false;
    if (a.unwanted || a.stale) return true;
    return !a.keys.empty() && std::all_of(a.answers.begin(), a.answers.end(),
                                          [](const Ahead::Answer& answer) { return answer.handed; });
  });
}

void ImapClient::close() {
  // Marks the client broken, so later commands throw ImapAbort.
  if (stream_) stream_->close();
  broken_ = true;
}

// ---- Machinery.

void ImapClient::reset_command_data() {
  // Clears the untagged data and its byte count for a new command, and clears bye_ too, so a BYE
  // belongs to the command during which it came.
  untagged_.clear();
  stored_bytes_ = 0;
  bye_.clear();
}

void ImapClient::reset_command_data(const std::set<std::string, std::less<>>& kept) {
  std::erase_if(untagged_, [&kept](const auto& entry) { return !kept.count(entry.first); });
  // stored_bytes_ stays as it is while any kept kind remains, so kept data still counts against
  // the bound.
  if (untagged_.empty()) stored_bytes_ = 0;
  bye_.clear();
}

std::string ImapClient::begin_command() {
  // Before a new tag goes out, every flight is read, asked answers that the new command could
  // outdate are dropped, the outstanding UID answer is read, and the data area is emptied.
  settle_pipelines();
  // Nothing read early outlives a command that could change it.
  std::erase_if(ahead_, [](const Ahead& a) { return !a.keys.empty(); });
  settle_sent();
  reset_command_data();
  return next_tag();
}

std::string ImapClient::next_tag() {
  char buf[16];
  // Tags count up as A0001, A0002 and so on, growing wider past 9999; 16 bytes fit the widest
  // unsigned counter.
  std::snprintf(buf, sizeof buf, "A%04u", ++tag_counter_);
  return buf;
}

void ImapClient::check_state(std::string_view name) const {
  unsigned allowed = allowed_states(name);
  if (allowed & state_bit(state_)) return;
  std::string states;
  for (ImapState s : {ImapState::nonauth, ImapState::auth, ImapState::selected}) {
    if (!(allowed & state_bit(s))) continue;
    if (!states.empty()) states += ", ";
    states += state_name(s);
  }
  // For example, FETCH in AUTH throws "command FETCH illegal in state AUTH, only allowed in states
  // SELECTED".
  throw ImapError("command " + std::string(name) + " illegal in state " + state_name(state_) +
                  ", only allowed in states " + states);
}

// Runs one command and returns its completion. An answer asked ahead under the same key is used
// without sending; otherwise the command is sent and read up to its tag. NO is returned to the
// caller, BAD and unknown statuses throw, and the state changes only for a returned completion.
ImapClient::Completion ImapClient::execute(const std::string& name, std::vector<Arg> args) {
  check_state(name);
  if (broken_) throw ImapAbort("socket error: connection closed after an earlier failure");
  for (const Arg& a : args) {
    if (!a.is_literal && has_line_breaker(a.text)) {
      throw ImapError("command " + name + ": argument with CR, LF or NUL refused");
    }
  }
  std::optional<Completion> ahead = take_ahead(name, args);
  Completion done;
  if (ahead) {
    done = std::move(*ahead);
  } else {
    std::string tag = begin_command();
    if (send_command(tag, name, args, done)) read_until(tag, done, nullptr);
  }
  if (done.status == "BAD") throw ImapError(name + " command error: BAD " + done.text);
  if (done.status != "OK" && done.status != "NO") {
    throw ImapError(name + " command error: " + done.status + " " + done.text);
  }
  after_completion(name, done);
  return done;
}

std::string ImapClient::selection_text(const std::string& name, const Arg& mailbox) {
  // The text recorded in selection_sent_ for the last SELECT or EXAMINE; a literal name is shown
  // inside braces.
  if (!mailbox.is_literal) return name + " " + mailbox.text;
  return name + " {" + std::string(mailbox.view ? *mailbox.view : std::string_view(mailbox.text)) + "}";
}

// Writes one command and stops at each synchronising literal to wait for the server's "+". Returns
// false when the server completes the command there instead; the completion is then in done and
// the rest of args is not sent.
bool ImapClient::send_command(const std::string& tag, const std::string& name, std::vector<Arg>& args,
                              Completion& done) {
  if ((name == "SELECT" || name == "EXAMINE") && !args.empty()) selection_sent_ = selection_text(name, args[0]);
  std::string out = tag + " " + name;
  std::string shown = out;
  std::size_t line_start = 0;  // where the line being built begins in `out`
  bool mask_all = name == "LOGIN" || name == "AUTHENTICATE";
  for (std::size_t i = 0; i < args.size(); ++i) {
    Arg& a = args[i];
    out += ' ';
    shown += ' ';
    bool masked = a.is_secret || (mask_all && i > 0);
    if (!a.is_literal) {
      out += a.text;
      shown += masked ? "****" : a.text;
      continue;
    }
    // The bytes of a literal: its own, or those it points to.
    const std::string_view bytes = a.view ? *a.view : std::string_view(a.text);
    // A non-synchronising marker "{n+}" is tried first and becomes "{n}" when non_sync is off or
    // the line is too long; for example, 10 bytes give {10+} or {10}.
    std::string marker = "{" + std::to_string(bytes.size()) + "+}";
    // A line the server may refuse for its length must not be followed by
    // bytes it has not asked for: they would be read as commands.
    if (a.non_sync && out.size() - line_start + marker.size() + 2 >= MAX_LINE_AHEAD_OF_LITERAL) a.non_sync = false;
    if (!a.non_sync) marker = "{" + std::to_string(bytes.size()) + "}";
    if (a.non_sync) unframed_.insert(tag);
    out += marker;
    shown += marker;
    trace("> ", shown);
    out += "\r\n";
    if (!a.non_sync) {
      write(out);
      out.clear();
      std::string ignored;
      if (read_until(tag, done, &ignored)) return false;  // refused before the literal
    }
    trace("> ", "[literal " + std::to_string(bytes.size()) + " bytes]");
    if (bytes.size() > (std::size_t{64} << 10)) {
      // A big literal goes out from where it is rather than through one more copy.
      write(out);
      write(bytes);
      out.clear();
    } else {
      out += bytes;
    }
    // The command line goes on after the literal, so line lengths are measured from here.
    line_start = out.size();
    // An owned literal's bytes are freed once they are written, so these args are spent.
    std::string().swap(a.text);
    shown.clear();
  }
  out += "\r\n";
  if (!shown.empty()) trace("> ", shown);
  write(out);
  return true;
}

// Reads responses until the completion for tag. Untagged lines go to store_untagged, and
// completions for other in-flight tags are parked in finished_. When cont is given, a "+" ends the
// wait with false and its text after "+ " goes in cont; otherwise a few "+" lines are ignored.
// Anything else aborts the connection.
bool ImapClient::read_until(const std::string& tag, Completion& done, std::string* cont) {
  int unasked = 0;
  for (;;) {
    Response r = read();
    const std::string& first = r.front().text;
    if (first.size() >= 1 && first[0] == '+') {
      if (cont) {
        std::string_view t(first);
        t.remove_prefix(t.size() >= 2 && t[1] == ' ' ? 2 : 1);
        cont->assign(t);
        return false;
      }
      // Nobody asked: a few are ignored, an endless stream ends the connection.
      if (++unasked > kMaxUnaskedContinuations) {
        fail();
        throw ImapAbort("protocol error: continuation requests nobody asked for");
      }
      continue;
    }
    if (first.size() >= 2 && first[0] == '*' && first[1] == ' ') {
      store_untagged(std::move(r));
      continue;
    }
    std::string_view line_tag = std::string_view(first).substr(0, first.find(' '));
    // The line must have a space after its tag and must name this or another in-flight command;
    // for example, "A0003 OK done" gives status OK and text "done".
    if (line_tag.size() < first.size() && (line_tag == tag || in_flight_.count(std::string(line_tag)))) {
      std::string_view rest(first);
      rest.remove_prefix(line_tag.size() + 1);
      std::size_t sp = rest.find(' ');
      Completion c;
      c.status = util::ascii_upper(rest.substr(0, sp));
      c.text = sp == std::string_view::npos ? std::string() : std::string(rest.substr(sp + 1));
      in_flight_.erase(std::string(line_tag));
      // A command whose literal went out unasked and that is refused all the
      // same has lost its framing: the server may be reading the literal as
      // commands. Nothing more may go to it.
      if (unframed_.erase(std::string(line_tag)) && c.status == "BAD") {
        c.closed = true;
        end_after_refusal();
      }
      if (line_tag != tag) {
        // The answer to an earlier command still in flight: kept for its wait.
        finished_[std::string(line_tag)] = std::move(c);
        continue;
      }
      done = std::move(c);
      // A response code in the completion, such as READ-ONLY or APPENDUID, is filed under its name
      // like an untagged line.
      if (auto code = response_code(done.text)) store(code->first, DataItem{code->second, std::nullopt, false});
      return true;
    }
    fail();
    throw ImapAbort("protocol error: unexpected response: " + excerpt(first));
  }
}

// Files one untagged response under its upper-cased kind; extra parts that come from literals go
// in as further items marked as continuations. Status responses also file their response code, and
// a BYE keeps its text in bye_.
void ImapClient::store_untagged(Response&& r) {
  std::string_view text(r.front().text);
  text.remove_prefix(2);  // "* "
  std::string kind;
  std::string line;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits > 0 && digits < text.size() && text[digits] == ' ') {
    // "* 12 FETCH (...)" is kept as "12 (...)" under FETCH.
    std::string_view after = text.substr(digits + 1);
    std::size_t sp = after.find(' ');
    kind = util::ascii_upper(after.substr(0, sp));
    line.assign(text.substr(0, digits));
    if (sp != std::string_view::npos) line.append(after.substr(sp));
  } else {
    std::size_t sp = text.find(' ');
    kind = util::ascii_upper(text.substr(0, sp));
    if (sp != std::string_view::npos) line.assign(text.substr(sp + 1));
  }
  if (kind == "OK" || kind == "NO" || kind == "BAD" || kind == "BYE" || kind == "PREAUTH") {
    if (auto code = response_code(line)) store(code->first, DataItem{code->second, std::nullopt, false});
    if (kind == "BYE") bye_ = line;
  }
  for (std::size_t i = 0; i < r.size(); ++i) {
    DataItem item{i == 0 ? std::move(line) : std::move(r[i].text), std::move(r[i].literal), i > 0};
    store(kind, std::move(item));
  }
}

void ImapClient::store(const std::string& kind, DataItem item) {
  // CAPABILITY data also refills caps_ from its upper-cased words; consecutive spaces add no empty
  // name.
  if (kind == "CAPABILITY") {
    // The latest list replaces the earlier one.
    caps_.clear();
    std::string_view words(item.line);
    while (!words.empty()) {
      std::size_t sp = words.find(' ');
      if (sp != 0) caps_.insert(util::ascii_upper(words.substr(0, sp)));
      if (sp == std::string_view::npos) break;
      words.remove_prefix(sp + 1);
    }
  }
  // What the item really takes: its slot in the vector (up to three while
  // the vector grows) and the heap blocks of its texts. Counting only the
  // bytes read let a flood of short lines take several times the bound.
  auto heap = [](const std::string& text) -> std::size_t {
    // Capacities under 16 count as held inline. Others round up to a multiple of 16 with 9 bytes
    // of overhead; for example, capacity 100 counts (100+1+8+15)&~15 = 112.
    return text.capacity() < 16 ? 0 : (text.capacity() + 1 + 8 + 15) & ~std::size_t{15};
  };
  stored_bytes_ += 3 * sizeof(Item) + heap(item.line) + (item.literal ? heap(*item.literal) : 0);
  // A kind not yet present costs 128 more bytes for its map entry, plus its name.
  if (!untagged_.count(kind)) stored_bytes_ += 128 + heap(kind);
  if (stored_bytes_ > reader_.limits().max_command_bytes) {
    fail();
    throw ImapAbort("protocol error: more than " + std::to_string(reader_.limits().max_command_bytes) +
                    " bytes of responses to one command");
  }
  untagged_[kind].push_back(std::move(item));
}

// A failed SELECT or EXAMINE leaves the client in AUTH, and LOGOUT moves it to LOGOUT whatever the
// status.
void ImapClient::after_completion(const std::string& name, const Completion& c) {
  bool ok = c.status == "OK";
  if ((name == "LOGIN" || name == "AUTHENTICATE") && ok) state_ = ImapState::auth;
  if (name == "SELECT" || name == "EXAMINE") state_ = ok ? ImapState::selected : ImapState::auth;
  if ((name == "CLOSE" || name == "UNSELECT") && ok) state_ = ImapState::auth;
  if (name == "LOGOUT") state_ = ImapState::logout;
}

Reply ImapClient::tagged_reply(const Completion& c) const {
  return Reply{c.status, {DataItem{c.text, std::nullopt, false}}};
}

// Never returns empty data: an OK with no lines of that kind yields one null item, so callers can
// read front().
Reply ImapClient::collected(const Completion& c, std::string_view kind) {
  if (c.status != "OK") return tagged_reply(c);
  std::vector<Item> data = take(kind);
  if (data.empty()) data.push_back(std::nullopt);
  return Reply{c.status, std::move(data)};
}

std::vector<Item> ImapClient::take(std::string_view kind) {
  auto it = untagged_.find(kind);
  if (it == untagged_.end()) return {};
  std::vector<Item> items = std::move(it->second);
  untagged_.erase(it);
  return items;
}

// Any read failure marks the client broken, and an EOF after a BYE has the BYE text added to the
// error.
Response ImapClient::read() {
  try {
    Response r = reader_.read_response();
    if (debug_ >= 4) {
      for (const ResponsePart& part : r) {
        trace("< ", part.text);
        if (part.literal) trace("< ", "[literal " + std::to_string(part.literal->size()) + " bytes]");
      }
    }
    return r;
  } catch (const ImapAbort& e) {
    fail();
    // The end of the stream after a BYE: say why the server went away.
    if (!bye_.empty() && std::strstr(e.what(), "EOF")) {
      throw ImapAbort(std::string(e.what()) + " (server said BYE: " + excerpt(bye_) + ")");
    }
    throw;
  } catch (...) {
    fail();
    throw;
  }
}

// A failed write breaks the client and is rethrown as ImapAbort with the socket error text.
void ImapClient::write(std::string_view bytes) {
  try {
    stream_->write_all(bytes);
  } catch (const std::exception& e) {
    fail();
    throw ImapAbort(std::string("socket error: ") + e.what());
  }
}

void ImapClient::fail() {
  broken_ = true;
  if (stream_) stream_->close();
}

// Stops sending, then lets the reader wait for the server to end the session before closing.
// session_ended_ records what wait_end reported, or false when even the shutdown failed.
void ImapClient::end_after_refusal() {
  broken_ = true;
  if (!stream_) return;
  try {
    stream_->shutdown_write();
    session_ended_ = reader_.wait_end();
  } catch (const SocketError&) {
    // Could not even say so: the session's end stays unknown.
    session_ended_ = false;
  }
  stream_->close();
}

void ImapClient::trace(std::string_view prefix, std::string_view text) {
  // Traces only at debug level 4 and above, to trace_ when it is set and to stderr otherwise.
  if (debug_ < 4) return;
  std::string line(prefix);
  line.append(text);
  if (trace_) {
    trace_(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace tidewell
