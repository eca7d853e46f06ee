#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/cli/options.hpp"
#include "engine/imap/folder_size.hpp"
#include "engine/imap/header_fields.hpp"

namespace tidewell {

class HostOpening;
class ImapConnection;
class MailStore;
struct OpenedFolder;
struct PathListing;

// What the transfer of one folder pair hands to its closing deletions.
struct FolderPass {
  std::vector<std::string> h1_uids;            // every UID of the host-1 search, in order
  std::vector<std::string> use_hdrs;           // identity header names of the pass
  std::map<std::string, std::string> h2_hash;  // fingerprint -> one host-2 UID ("OK" when unknown)
  std::vector<std::string> h2_hash_order;      // fingerprints in the order they entered h2_hash
  // Every host-2 UID the index found under each fingerprint, in search order.
  std::map<std::string, std::vector<std::string>> h2_uids_of;
  // Host-1 UID and identity of each message appended in the pass (--delete1).
  std::vector<std::pair<std::string, std::string>> h1_msgs_to_delete;
  bool h1_read_failed = false;                 // a host-1 search or header fetch failed
  // Identities of every host-1 message of the pass, once it went through all
  // of them (h1_identities_known); saves reading them all again for delete2.
  std::set<std::string> h1_identities;
  bool h1_identities_known = false;
};

// Thrown by exit_clean to end the run; main() catches it and returns the
// status. Deliberately not a std::exception, so no error handler takes it.
struct RunExit {
  int status;
};

// Outside effects of the run, replaceable in tests.
struct RunClock {
  std::function<double()> now;             // wall clock, seconds since the epoch
  std::function<void(double)> sleep;       // pause for so many seconds, at most LONGEST_WAIT
  static RunClock system();
};

// Asks on the terminal without echo. Returns "" at once when the process has
// no terminal or is not in its foreground, so a run under a front-end never
// waits for an answer that cannot come.
std::string tty_password_prompt(const std::string& prompt);

// Local time as "Sunday 13 December 2026-12-13 07:19:54", English names in
// every locale.
std::string time_text(double seconds);

// The deepest and the longest host-2 folder name a run copies into. Real
// accounts stay far below both (Dovecot refuses names past about 4 KB);
// past them a folder's creation, which lists every level of its name,
// would cost memory and traffic with the square of the name's length.
inline constexpr std::size_t MAX_FOLDER_LEVELS = 256;
inline constexpr std::size_t MAX_FOLDER_NAME_BYTES = 4096;

// A folder name as an error line shows it: a long one cut short, with "...".
std::string folder_shown(std::string_view folder);

// One run: both connections, the run state, and the steps of the copy. The
// methods are spread over src/engine/sync/*.cpp by concern.
class Tidewell {
 public:
  explicit Tidewell(SyncOptions args, std::vector<std::string> argv = {});
  ~Tidewell();

  // --- run_state.cpp: signals, errors, output, passwords, connections, end
  void install_signals();
  void errors_incr(const std::string& msg = "");
  template <typename... T>
  void pr(const T&... values);
  std::string get_password(int which);
  // The side's password when it is known without asking; nullopt when
  // get_password would ask for it.
  std::optional<std::string> _password_without_asking(int side) const;
  // True when opening the side may use the terminal: a password to ask for,
  // or a token refresh command (it runs on the terminal).
  bool _needs_terminal(int side) const;
  std::unique_ptr<ImapConnection> _make_conn(int which);
  [[noreturn]] void exit_clean(int status, const std::string& msg = "");
  // The end of a run cut short by an unexpected failure, which the caller
  // reports: the pid file goes, as at every other end.
  void end_after_failure();
  // Both connections' LOGOUT, never failing.
  void logout_both();
  // True when the side uses XOAUTH2 (a token option, a refresh command, or
  // --authmechN XOAUTH2 in any case).
  static bool _uses_oauth2(const SyncOptions& args, int side);
  // Writes the line of a signal noted by a handler since the last call;
  // nothing once the end has settled its status.
  void _note_signal();
  // The interrupt or terminate signal that asked the run to stop; 0 when none.
  int stop_signal() const;

  // --- startup.cpp: the run from its start to the logins, presets, masked argv
  int run();
  // The log's outputs and the run's first lines.
  void _open_log();
  // Writes the pid file; false when --pidfilelocking finds one already there.
  bool _claim_pid_file();
  void _apply_easy_presets();
  // The identity header names of --useheader, upper-cased.
  void _take_identity_headers();
  // Host 1 connected and logged in (or only connected with --justconnect,
  // which ends the run with host 2 connected too). `host2`: host 2 opening
  // meanwhile, or nullptr when it opens in its turn.
  void _open_host1(HostOpening* host2);
  // The --justlogin and --justfoldersizes ends of a run without host 2.
  void _host1_alone();
  // Host 2 connected (and logged in with `log_in`): the outcome of `opening`,
  // or opened now when that is nullptr.
  void _open_host2(HostOpening* opening, bool log_in);
  // Connects the side, or counts its failure and ends the run (101 or 102).
  void _connect_side(int side);
  [[noreturn]] void _connect_failed(int side);
  // Logs the side in and turns on compression when asked, or counts the
  // failure and ends the run (103 or 104).
  void _log_in_side(int side);
  [[noreturn]] void _login_failed(int side);
  std::vector<std::string> _safe_argv() const;
  // A time-out or reset while a (re-)login of `side` awaited its answer: that
  // side's connection failure, counted, and the end of the run (101 or 102).
  [[noreturn]] void _lost_during_login(int side, const std::exception& e);

  // --- folder_names.cpp: host-2 names and separators
  std::string imap2_folder_name(const std::string& h1_fold) const;
  // One spelling per host-2 folder: INBOX is one folder in any letter case
  // on every server, alone and as the first level of a longer name (what
  // the folder creation and the server take it for), so that level is
  // written INBOX. Other names stay as they are.
  std::string _host2_folder_key(const std::string& h2_fold) const;
  // `h2_fold` below the host-2 prefix: as it is when it is INBOX or under
  // the prefix already, the INBOX level read in any letter case.
  std::string _under_host2_prefix(const std::string& h2_fold) const;
  std::string _separator_invert(const std::string& folder, const std::string& sep1, const std::string& sep2) const;
  static std::string _apply_regex(const std::string& s, const std::string& pattern);
  std::string _detect_separator(ImapConnection& conn);
  // The separator the server states or, failing that, a guess from a
  // listing that succeeded; nullopt when the connection went away or no
  // listing could be read, so that nothing is guessed from a failure.
  std::optional<std::string> _detect_separator_checked(ImapConnection& conn);

  // --- fingerprint.cpp: message identity and flags
  std::string message_fingerprint(const HeaderFieldMap& headers, int64_t size) const;
  // Every byte from 0x80 up as "X", the way some servers store 8-bit header
  // bytes: a message and such a copy of it then have one identity.
  static std::string _fold_8bit(std::string bytes);
  // The flags a copy of a message with host-1 flags `flags` gets on host 2:
  // without \Recent, through the --regexflag rules and the case of the
  // system flags; with --delete1 never \Deleted.
  std::string flags_for_host2(const std::string& flags) const;
  static std::string _flags_case(const std::string& flags);

  // --- report.cpp: statistics, ETA line, folder sizes, report message
  void do_and_print_stats();
  std::string eta(double msg_duration = 0.0) const;
  // The 14 lines of the statistics block for a run ending at `timeend`.
  std::vector<std::string> _stats_lines(double timeend) const;
  FolderSize folder_size(ImapConnection& conn, const std::string& folder);
  // One side's folders to measure, and what was found.
  struct SizeAsk {
    ImapConnection* conn = nullptr;
    std::vector<std::string> folders;
    bool log_unselected = true;  // a folder that cannot be selected gets a log line
    // A connection lost while measuring (or before) is opened again once
    // and the folders it did not answer for are measured on the new one.
    bool reopen_lost = false;
    // Out, by folder; nullopt: it cannot be selected. Shorter than `folders`
    // when the connection was lost: the folders past its end were not read.
    std::vector<std::optional<FolderSize>> sizes;
  };
  // The sizes of each side's folders, SELECT and FETCH pipelined, a window
  // of each side's folders in flight at once. `after_sent` runs once the
  // last window is on its way, before its answers are read.
  void folder_sizes(const std::vector<SizeAsk*>& sides, const std::function<void()>& after_sent = {});
  // The one new connection of the closing sizes; false when it failed, in
  // whatever way. Nothing is counted, and the connection's own failure
  // lines are written as warnings of the sizes, not as the run's errors.
  bool _reopen_for_sizes(MailStore& conn);
  // The table; `after_sent` runs once every question of it (the keep-alive
  // NOOPs included) is on its way, so that what follows can be asked in
  // the same round trip. The table the run ends with (after the copy, or
  // --justfoldersizes) opens a lost connection again once; a folder whose
  // size could not be read is shown as such, never as missing or empty.
  std::string _print_folder_sizes(const std::vector<std::string>& wanted, const std::string& label,
                                  const std::function<void()>& after_sent = {});
  // Messages in each host-2 folder when the sizes were last measured.
  std::map<std::string, int64_t> h2_messages_measured;
  void _send_email_report(ImapConnection& conn, int side);

  // --- folder_phase.cpp: folders of both sides, the folder loop, the end
  int _run_folder_phase();
  // Creates a host-2 folder with its parents; true when it exists afterwards.
  // An expired login or a lost re-login ends the run.
  bool _create_host2_folder(const std::string& h2_fold);
  // What a refused or cut re-login means: during the copy the end of the
  // run (161/162, or 101/102 when cut); for the closing folder sizes only
  // sizes left unread, the run's status as it is.
  // A cut re-login may instead end only the folder that needed the side.
  enum class LostLogin { ends_run, ends_folder, leaves_unread };
  // Opens again the connection of `side` when it was lost; false when that
  // fails.
  bool _reopen_lost(MailStore& conn, int side, LostLogin lost_login = LostLogin::ends_run);
  // A side lost during a folder's copy, opened again with `folder`
  // selected; false when that fails (a cut login included: the folder
  // ends, the run goes on).
  bool _reopen_folder(MailStore& conn, const std::string& folder);
  // A folder new on host 2, created with its parents from the LIST answers
  // `listed` of its paths (asked again when nullopt), then subscribed when
  // asked and opened: the CREATEs, the SUBSCRIBE, the SELECT and the search
  // go out together. False when it could not be created (counted);
  // otherwise "Created folder" is printed and `opened` is the opening when
  // the folder selected.
  bool _make_host2_folder(const std::string& h2_fold, std::optional<std::vector<PathListing>> listed,
                          bool subscribe_now, const std::string& search2, std::optional<OpenedFolder>& opened);
  // Host 2's side of a folder the loop did not open together with host 1's:
  // subscribed when asked, selected with its search. The search answer when
  // the SELECT succeeded.
  std::optional<OpenedFolder> _subscribe_and_select2(const std::string& h2_fold, bool is_new, bool subscribe_now,
                                              const std::string& search2);
  // The lines and the subscription of what host 2 answered to such an
  // opening (`piped`, nullopt when it could not be read); what did not come
  // is done again one by one.
  std::optional<OpenedFolder> _subscribed_and_selected2(const std::string& h2_fold, bool is_new, bool subscribe_now,
                                                        std::optional<OpenedFolder> piped);
  // Ends the run before the folder loop, after a failure it cannot go past.
  [[noreturn]] void _stop_before_folders(const std::string& why);

  // --- selection.cpp: which folders, in which order; guesses from names
  // The selected folders in order; a folder that cannot be copied is set
  // aside in `wanted_set_aside` instead.
  std::vector<std::string> _build_wanted_list(const std::vector<std::string>& h1_all);
  // Why a host-1 folder cannot be copied, nullopt when it can: a name
  // holding a NUL, which a server cuts there, so the folder would fill
  // another one (and with --delete2 empty it on each run); or a host-2 name
  // deeper or longer than MAX_FOLDER_LEVELS or MAX_FOLDER_NAME_BYTES.
  std::optional<std::string> _set_aside_reason(const std::string& h1_fold) const;
  // Selected host-1 folders that the last wanted list set aside.
  std::vector<std::string> wanted_set_aside;
  // Counts an error naming each of them.
  void _refuse_set_aside();
  static std::string _guess_separator(const std::vector<std::string>& folders);
  static std::string _guess_prefix(const std::vector<std::string>& folders);

  // --- transfer.cpp: one folder pair
  // What the folder loop asked each side together with its SELECT (folder_start.hpp).
  struct FolderStart;
  void _sync_folder(const std::string& h1_fold, const std::string& h2_fold, FolderStart* start = nullptr);
  // The identity of one message of the selected folder of `conn`: its
  // fingerprint, or for a message without any identity header a key made of
  // its whole header block and size (`*voided` set). nullopt when a read failed.
  std::optional<std::string> _message_identity(MailStore& conn, const std::string& uid,
                                               const std::vector<std::string>& use_hdrs, int64_t* size = nullptr,
                                               bool* voided = nullptr);
  // The identity of a message whose identity fields `hdrs` were read already.
  std::optional<std::string> _identity_from(MailStore& conn, const std::string& uid,
                                            const std::vector<std::string>& use_hdrs, const HeaderFieldMap& hdrs,
                                            int64_t size, bool* voided) const;
  // True when no identity field has a value that says anything.
  static bool _without_identity(const HeaderFieldMap& hdrs, const std::vector<std::string>& use_hdrs);

  // --- throttle.cpp
  void _sleep_if_needed();

  // --- transform.cpp: returns nullopt when the message must not be copied
  std::optional<std::string> _transform_message(std::string raw, const std::string& uid,
                                                const std::string& folder);

  // --- deletions.cpp
  void _delete_folders_in_2(const std::vector<std::string>& folders);
  // delete2, delete1 and delete1emptyfolders after a complete folder pass.
  void _end_folder_deletions(const std::string& h1_fold, const std::string& h2_fold, const FolderPass& pass);
  // The host-2 messages a deletion flagged: (UID, identity).
  using DoomedMessages = std::vector<std::pair<std::string, std::string>>;
  void _delete2_messages(const std::string& h1_fold, const std::string& h2_fold, const FolderPass& pass);
  // After a connection lost during the delete2 step (`failure` its first
  // reason): flags again, on a new connection, each message still there
  // under its UID with its identity, and expunges. nullopt when done, the
  // reason otherwise.
  std::optional<std::string> _redo_deletions2(const std::string& h2_fold, const DoomedMessages& doomed,
                                              const std::vector<std::string>& use_hdrs, const std::string& failure);
  // Marks the pass's copied messages on host 1. After a connection lost
  // before the marks, on a new one, each message once it reads as the one
  // copied.
  void _delete1_messages(const std::string& h1_fold, const FolderPass& pass);
  void _delete1_empty_folder(const std::string& h1_fold);

  // What the run has counted so far; the statistics block and the exit
  // status are made from these.
  struct Counters {
    int64_t nb_errors = 0;
    int64_t nb_msg_transferred = 0;
    int64_t nb_msg_skipped = 0;
    int64_t total_bytes_transferred = 0;
    int64_t total_bytes_skipped = 0;
    int64_t h1_nb_msg_noheader = 0;
    int64_t h2_nb_msg_noheader = 0;
    int64_t deleted_folders_h2 = 0;
    int64_t _total_h1_msgs = 0;   // host-1 messages of every wanted folder, for the ETA
    int64_t _global_msg_idx = 0;  // host-1 messages handled so far, for the ETA
  };

  // --- test access: the state tests set up or inspect directly. Code
  // outside the class uses the methods above.
  SyncOptions args;
  std::vector<std::string> argv;  // the process's arguments, program first
  Counters counters;
  std::vector<std::string> errors_log;
  double timestart = 0;
  double begin_transfer_time = 0;
  std::unique_ptr<ImapConnection> conn1;
  std::unique_ptr<ImapConnection> conn2;
  // Stores that stand in for conn1 and conn2 in the folder copy and its
  // deletions (tests); unset, the connections themselves.
  MailStore* store1 = nullptr;
  MailStore* store2 = nullptr;
  // The side the folder copy reads (1) or writes (2).
  MailStore& side(int which);
  std::string h1_sep = "/";
  std::string h2_sep = "/";
  std::string h1_prefix;
  std::string h2_prefix;
  std::optional<std::string> logfile;
  std::optional<std::string> pidfile;
  std::vector<std::string> use_header{"MESSAGE-ID", "RECEIVED"};
  // The header fields a message is told apart by.
  std::vector<std::string> identity_fields() const {
    return use_header.empty() ? std::vector<std::string>{"MESSAGE-ID", "RECEIVED"} : use_header;
  }
  std::atomic<bool> _abort_requested{false};
  std::set<std::string> h1_subscribed;
  // Host-2 folders known to be subscribed: no SUBSCRIBE is sent for them.
  std::set<std::string> h2_subscribed;
  std::string _sizes_after_text;
  RunClock clock = RunClock::system();
  // The no-echo question of get_password; tests replace it.
  std::function<std::string(const std::string& prompt)> ask_password = tty_password_prompt;

 private:
  friend class FolderCopy;
  friend class FolderPhase;
  int64_t errors_max = 0;
  std::map<std::string, std::map<std::string, int>> h2_folders_of_md5;
  std::string permanentflags2;
  // Host-2 folders that more than one listed host-1 folder fills (the
  // run's selection or not; one of them in the selection), under every
  // spelling the run uses for them, with those host-1 folders' names
  // ("[A] [B]"): no pass deletes messages there, and under --delete1 no
  // pass can tell which of their messages copy ones host 1 keeps.
  std::map<std::string, std::string> _merged_h2_folders;
  // Host-2 folders (by _host2_folder_key) whose expunges this run holds back
  // under --delete1, each with the host-1 folder whose pass held it: that
  // pass found there a \Deleted this run did not put on what is, or may be,
  // the copy of a message host 1 still holds, or could not list the marked
  // messages. For the rest of the run --delete2 marks there but does not
  // expunge, and --expunge2 passes the folder by.
  std::map<std::string, std::string> _h2_expunges_held;
  bool _h2_expunge_held(const std::string& h2_fold) const {
    return _h2_expunges_held.count(_host2_folder_key(h2_fold)) > 0;
  }
  bool exiting_ = false;
  bool signals_installed_ = false;
  // Set when exit_clean has read the stop signal: a signal after that no
  // longer changes the status, so it is not acknowledged either.
  bool status_settled_ = false;
};

namespace detail {
inline void pr_append(std::ostringstream& out, const std::string& v) { out << v; }
inline void pr_append(std::ostringstream& out, const char* v) { out << v; }
template <typename T>
void pr_append(std::ostringstream& out, const T& v) {
  out << v;
}
void pr_line(const std::string& line);
}  // namespace detail

template <typename... T>
void Tidewell::pr(const T&... values) {
  std::ostringstream out;
  bool first = true;
  ((out << (first ? "" : " "), detail::pr_append(out, values), first = false), ...);
  detail::pr_line(out.str());
}

}  // namespace tidewell
