#pragma once
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/imap/folder_paths.hpp"
#include "engine/imap/folder_size.hpp"
#include "engine/imap/header_fields.hpp"
#include "engine/imap/imap_client.hpp"
#include "engine/imap/mail_store.hpp"

namespace tidewell {

// A server ended the session, or refused the login of a reconnection: the
// token or the credentials are no longer good. `host` is the side number.
class ImapAuthExpired : public std::runtime_error {
 public:
  explicit ImapAuthExpired(int host, const std::string& msg = "");
  int host;
};

// The outcome of an APPEND answer (the UID of its APPENDUID code, "OK"
// without one, or the refusal's reason), and of an error while it ran.
AppendResult append_result(const Reply& reply);
AppendResult append_error(const std::exception& e);
// The error line of a failed append.
void log_append_failure(const std::string& folder, const AppendResult& result);
// Flags as APPEND sends them: without white space around them.
std::string append_flag_arg(const std::string& flags);

struct QuotaUsage {
  int64_t limit_bytes = 0;
  int64_t current_bytes = 0;
  // The server's figures (units of 1024 bytes) as real numbers, in their
  // true ratio: the bytes above are held at the largest, and two figures
  // both held there would read as a full account.
  double limit_figure = 0;
  double current_figure = 0;
};

// The mailbox name of one LIST or LSUB answer as it was on the wire
// ("(flags) delimiter name"; the name quoted, an atom or a literal, escapes
// undone); nullopt when the answer holds none.
std::optional<std::string> list_line_mailbox(std::string_view text);
// True when the LIST answer marks the mailbox \Noselect or \NonExistent.
bool list_line_unselectable(std::string_view text);
// The prefixes of a NAMESPACE answer: the personal namespaces', and those
// of other users' and shared folders together.
struct NamespacePrefixes {
  std::vector<std::string> personal;
  std::vector<std::string> others;
};
// nullopt when the answer states no personal namespace or cannot be read.
std::optional<NamespacePrefixes> namespace_prefixes(std::string_view text);
// The first personal namespace prefix of a NAMESPACE answer ("((\"INBOX.\" \".\")) NIL NIL").
std::optional<std::string> namespace_personal_prefix(std::string_view text);

// The client behind a connection; ImapError when it is not connected.
ImapClient& need_client(const std::unique_ptr<ImapClient>& imap);

// What one connection is made with. The run fills it from its options;
// tests name only what they need.
struct ConnectionSettings {
  std::string host{};
  std::optional<int> port{};
  std::optional<std::string> user{};
  std::optional<std::string> password{};
  bool ssl_on = false;
  bool starttls = false;
  std::optional<double> timeout = 120.0;
  bool debug_imap = false;
  std::string authmech = "LOGIN";  // upper-cased by the connection; "" means LOGIN
  std::optional<std::string> authuser{};
  std::optional<std::string> domain{};
  std::optional<std::string> oauthdirect{};
  std::optional<std::string> oauthaccesstoken{};
  std::optional<std::string> oauthrefreshcmd{};
  std::string side = "Host?";  // "Host1" or "Host2", the label of its log lines
  bool proxyauth = false;
  bool debugssl = false;
  bool compress = false;
  // Verify the server's certificate and host name (off with --nosslcheckN).
  bool sslcheck = true;
  // Ports of the negotiation (implicit TLS first, then STARTTLS and plain);
  // tests point them at their own servers.
  int negotiate_ssl_port = 993;
  int negotiate_plain_port = 143;
};

// The engine's handle on one IMAP server, "Host1" or "Host2". Failures come
// back as neutral values with the log lines the run expects; the only
// exception of the run's making is ImapAuthExpired. A time-out, reset or
// closed connection while login() awaits an answer reaches the caller as a
// SocketError (reconnect() lets it through too): no verdict came.
// Its settings are its own fields: the connection may renew a password or
// token, and the run and its tests read and adjust them.
class ImapConnection : public ConnectionSettings, public MailStore {
 public:
  explicit ImapConnection(ConnectionSettings settings);
  ~ImapConnection();

  // --- connection.cpp: transport
  bool connect();
  bool _connect_once(const std::string& host, int port, bool ssl_on, bool starttls);
  // True while `imap` runs inside TLS (implicit or after STARTTLS); a
  // password may go out in clear only then.
  bool tls_active = false;

  // --- auth.cpp
  bool login();
  bool _login_xoauth2_direct();
  bool _login_xoauth2_token();
  bool _login_cram_md5();
  bool _login_plain();
  static std::string _oauth2_bearer_string(const std::string& user, const std::string& token);
  std::string _refresh_token(const std::optional<std::string>& token_or_file);
  // The capability words of a CAPABILITY answer, upper-cased, joined by blanks.
  static std::string capability_text(const Reply& reply);

  // --- upkeep.cpp
  void logout();
  // LOGOUT sent without waiting: logout() then reads the goodbye, so that
  // both sides end in one round trip.
  void logout_send();
  bool noop();
  // NOOP sent without waiting; its answer is read, and dropped, on the way
  // to the next command's. A keep-alive that costs no round trip.
  void keep_alive();
  ReconnectStatus reconnect() override;
  bool enable_compression();

  // --- folders.cpp (names as the server lists them)
  // nullopt when the listing failed (its reason in *why); an account's
  // names otherwise, sorted.
  std::optional<std::vector<std::string>> list_folders_checked(std::string* why = nullptr);
  std::vector<std::string> list_folders();
  bool select_folder(const std::string& folder) override;
  // The opening of a folder pipelined (folder_open.cpp): an optional
  // SUBSCRIBE, SELECT, UID SEARCH and maybe the facts of every message.
  OpenSent open_send(const std::string& folder, const std::string& criteria, const FactItems* facts,
                     bool subscribe_first) override;
  std::optional<OpenedFolder> open_collect(OpenSent sent) override;
  // The folder the copy works in ("" for none): a later folder's opening
  // sent ahead moves the selection, and the next command that acts on the
  // selected folder first selects this one again.
  void work_in(const std::string& folder) { in_hand_ = folder; }
  bool subscribe(const std::string& folder, std::string* why) override;
  bool read_subscriptions(std::set<std::string>& out, bool with_parents) override;
  bool delete_mailbox(const std::string& folder, std::string* why) override;
  // The personal namespace prefix the server states; nullopt when it states none.
  std::optional<std::string> personal_prefix();
  // The namespaces the server states; nullopt when it states none or the
  // command failed.
  std::optional<NamespacePrefixes> namespaces();
  // True while the session can still carry commands.
  bool usable() const override;
  bool create_folder_with_parents(const std::string& folder, const std::string& separator = "/") override;
  // The LISTs and the CREATEs of a creation, each kind pipelined.
  PathsSent paths_send(const std::string& folder, const std::string& separator) override;
  std::optional<PathsListed> paths_collect(const PathsSent& sent) override;
  CreateSent create_send(const std::string& folder, const std::string& separator, const PathsListed& listed) override;
  CreateOutcome create_collect(const CreateSent& sent) override;
  bool unsubscribe(const std::string& folder, std::string* why) override;
  // DELETE, then UNSUBSCRIBE once the folder is gone; false (the reason in
  // *why) when the server refused or the connection failed.
  bool delete_folder(const std::string& folder, std::string* why = nullptr);
  bool folder_exists(const std::string& folder) override;
  bool ensure_selectable(const std::string& folder, const std::string& separator = "/");

  // --- messages.cpp (UIDs of the selected folder)
  // nullopt when the search failed; the UIDs found otherwise.
  std::optional<std::vector<std::string>> search_messages_checked(const std::string& criteria = "ALL") override;
  std::vector<std::string> search_messages(const std::string& criteria = "ALL");
  // For each folder, the number of messages a SELECT then a UID SEARCH
  // find (0 where either fails, errors logged as search_messages logs
  // them), the commands of many folders pipelined.
  std::vector<std::size_t> count_in_folders(const std::vector<std::string>& folders,
                                            const std::string& criteria = "ALL");
  // count_in_folders in two halves: the first window of folders goes out
  // now, so that its answers come while other work is done.
  struct SentCount {
    std::vector<std::string> folders;
    std::string criteria;
    std::optional<ImapClient::Pipelined> first;  // nothing when not sent
    int reconnects = 0;                          // a connection opened since never answers it
  };
  SentCount count_send(std::vector<std::string> folders, const std::string& criteria = "ALL");
  std::vector<std::size_t> count_collect(SentCount sent);
  // The same search in two halves, so that both sides can search at once:
  // search_send sends it, search_collect reads its answer (with the same
  // error line), search_drop reads and forgets it.
  SentSearch search_send(const std::string& criteria = "ALL") override;
  std::optional<std::vector<std::string>> search_collect(const SentSearch& sent) override;
  void search_drop(const SentSearch& sent) override;
  // The answer of a UID SEARCH sent in a pipeline, taken as search_collect
  // takes its own.
  std::optional<std::vector<std::string>> search_result(const Reply& reply);
  // The batched fetches of message_batches.hpp, as this side's operations.
  FactsFetch facts_send(const std::vector<std::string>& uids, FactItems want) override;
  std::optional<FactsByUid> facts_collect(const FactsFetch& fetch) override;
  std::optional<MessageFacts> facts_one(const std::string& uid, FactItems want) override;
  BodyFetch bodies_send(const std::vector<std::string>& uids) override;
  BodiesByUid bodies_collect(const BodyFetch& fetch) override;
  std::optional<std::string> fetch_message(const std::string& uid) override;
  std::string fetch_flags(const std::string& uid) override;
  std::string fetch_internaldate(const std::string& uid);
  int64_t fetch_size(const std::string& uid);
  // nullopt when the fetch failed; the fields found otherwise (maybe none).
  std::optional<HeaderFieldMap> fetch_headers_checked(const std::string& uid, const std::vector<std::string>& names);
  HeaderFieldMap fetch_headers(const std::string& uid, const std::vector<std::string>& names) override;
  // The whole header block, unchanged; nullopt when the fetch failed.
  std::optional<std::string> fetch_header_block(const std::string& uid) override;
  static HeaderFieldMap _parse_headers(const std::string& text);
  AppendResult append_message(const std::string& folder, const std::string& msg, const std::string& flags,
                              const std::string& idate);
  bool store_flags(const std::string& uid, const std::string& flags) override;
  // Flags the message \Deleted; false (the reason in last_error when the
  // connection failed) when that was not done.
  bool delete_message(const std::string& uid) override;
  // False when the server did not answer OK (the reason in last_error when
  // the connection failed).
  bool expunge() override;
  // An AppendQueue into `folder`.
  std::unique_ptr<MessageAppender> appender(const std::string& folder) override;
  std::optional<QuotaUsage> get_quota();

  // --- folder_sizes.cpp, separator.cpp, messages.cpp: what the size
  // tables, the separator detection and the report message ask of a server
  // The size of one folder (selected read-write, then one UID FETCH of
  // every size); all 0, with a log line, when it cannot be selected or read.
  FolderSize folder_size(const std::string& folder);
  // The sizes of a run of folders in two halves, so that both sides measure
  // at once: sizes_send pipelines a SELECT and a FETCH for each folder,
  // sizes_collect reads the answers. nullopt for a folder that cannot be
  // selected (with a log line when `log_unselected`); when the connection
  // failed, each folder is measured the one-by-one way instead.
  struct SentSizes {
    std::vector<std::string> folders;
    std::optional<ImapClient::Pipelined> commands;  // nothing when sending failed
  };
  SentSizes sizes_send(std::vector<std::string> folders);
  std::vector<std::optional<FolderSize>> sizes_collect(SentSizes sent, bool log_unselected);
  // The hierarchy separator of the first LIST answer (patterns "%", "INBOX",
  // then "*") that states a usable one; "" when none does, nullopt when
  // the connection went away.
  std::optional<std::string> stated_separator();
  // APPEND of one message without flags that tells a refusal (why: the
  // answer's status and text) from a failed connection (why: the error).
  struct CheckedAppend {
    enum class Outcome { appended, refused, failed } outcome = Outcome::appended;
    std::string why;
  };
  CheckedAppend append_checked(const std::string& folder, const std::string& msg, std::time_t idate);

  // --- setup_ahead.cpp
  // Sends the listings and NAMESPACE (with `subscriptions` every LSUB form,
  // with `quota` INBOX's quota) that a run asks first, without waiting:
  // their answers come together when the first is asked for. False when
  // nothing could be sent; each is then asked in its turn.
  bool ask_setup_ahead(bool subscriptions, bool quota);
  // The listing again and, with `subscriptions`, the LSUB forms the
  // subscriptions are read with: sent together, read when first asked for.
  bool ask_relisting_ahead(bool subscriptions);

  // 1 for "Host1", 2 for "Host2" (2 when the label ends in no digit).
  int side_number() const override;
  const std::string& label() const override { return side; }
  // The client's trace goes to the engine's logger.
  void attach_trace();

  std::unique_ptr<ImapClient> imap;
  int reconnect_count = 0;
  // Names of the last listing that cannot be selected (\Noselect parents).
  std::set<std::string> unselectable;
  // The last folder_exists() found the name listed only as unselectable.
  bool last_exists_unselectable = false;

 private:
  // Openings sent by open_send and not collected yet, by tag.
  struct Opening {
    ImapClient::Pipelined sent;
    bool subscribe = false;  // a SUBSCRIBE goes first
  };
  std::map<std::string, Opening> opening_;
  // LISTs of paths_send and creations of create_send not collected yet, by tag.
  struct Creation {
    std::vector<PlannedPath> plan;
    std::optional<ImapClient::Pipelined> sent;  // the CREATEs, when they went out together
  };
  std::map<std::string, ImapClient::Pipelined> listing_;
  std::map<std::string, Creation> creating_;
  // The walk of create_folder_with_parents from path `from` on, each path
  // listed before its CREATE.
  bool create_paths(const std::vector<std::string>& paths, std::size_t from);
  // The answer to the CREATE of `path` (or the failure that came instead),
  // with its line; false when the creation stops there. May reconnect and
  // send the CREATE again; ImapAuthExpired as create_folder_with_parents.
  bool create_answer(const std::string& path, const std::optional<Reply>& reply, const std::string& failure);
  unsigned long openings_sent_ = 0;
  // Body fetches sent by bodies_send and not collected yet, in the order
  // sent: the reconnection count they were sent under, the UIDs they ask
  // for, and the bodies read for them so far.
  struct BodiesInFlight {
    std::optional<ImapClient::Pipelined> sent;  // none once its answer was read
    int reconnects = 0;
    std::set<std::string> wanted;
    BodiesByUid got;
  };
  std::map<unsigned long, BodiesInFlight> body_fetches_;
  unsigned long body_fetches_sent_ = 0;
  // Reads the answer of body fetch `seq`, each body going to the fetch in
  // flight that asked for it (a server may answer two fetches side by side).
  void read_bodies(unsigned long seq);
  std::string in_hand_;
  // Before a command on the selected folder: a lost connection opened
  // again by reopen_when_lost, then the folder in hand selected again when
  // another one was selected since. A failed SELECT leaves none selected,
  // so the command then fails as it would on a lost selection.
  void back_in_hand();
  // back_in_hand(), then the client; ImapError when not connected.
  ImapClient& in_folder();
};

}  // namespace tidewell
