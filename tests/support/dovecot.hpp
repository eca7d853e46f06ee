#pragma once
// Access to the private Dovecot servers that scripts/test starts (through
// scripts/imap-server), and seeding/inspection of their mail without any
// IMAP client of ours: mail is written as maildir files and read back with
// doveadm, so a test never checks the engine with itself.
//
// Two servers, each with the same accounts:
//   slash: separator "/", no prefix, quota plugin (100 MB each, 20 KB for tiny)
//   dot:   separator ".", personal prefix "INBOX.", no quota plugin
//
// Accounts: password "secret-NAME", XOAUTH2/OAUTHBEARER token "token-NAME";
// the password does not work as a token and the token not as a password.
//   alice bob carol dave erin   named accounts, for tests that read better with names
//   tiny                        20 KB quota on slash (over-quota tests)
//   u1 .. u16                   spare pool, handed out by lease_spare_user()
//
// ctest runs test cases in parallel processes, so no test owns an account:
// every test holds a UserLease for each account it touches (per server), which
// gives it the account alone, emptied, until the lease ends.
//
// Folder names are full names with the server's separator and prefix
// ("Work/2024" on slash, "INBOX.Work.2024" on dot), in UTF-8 (a client sees
// them in modified UTF-7). A failed login takes about half a second (the
// server answers failures on a 500 ms tick).
// Helpers throw std::runtime_error (a test failure naming the doveadm command
// and its error) when the server refuses.

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tidewell::testing {

struct ImapServerInfo {
  std::string host;       // 127.0.0.1
  int port = 0;           // plain and STARTTLS
  int tls_port = 0;       // implicit TLS
  std::string ca_file;    // CA of the server certificate (for SSL_CERT_FILE)
  std::string dir;        // the server's run directory
  std::string layout;     // "slash" or "dot"
  std::string conf;       // its dovecot.conf, for doveadm -c
  std::string separator;  // "/" or "."
  std::string prefix;     // "" or "INBOX."
  bool has_quota = false;
};

// The slash server from the environment set by scripts/test; on absence records
// a test failure saying how to start it and returns nullopt.
std::optional<ImapServerInfo> slash_server();
// The dot server, likewise.
std::optional<ImapServerInfo> dot_server();

// Password and bearer token of an account.
std::string password_of(const std::string& user);
std::string token_of(const std::string& user);

// Exclusive use of one account of one server, across processes, until destroyed.
class UserLease {
 public:
  UserLease(UserLease&& other) noexcept;
  UserLease& operator=(UserLease&& other) noexcept;
  UserLease(const UserLease&) = delete;
  UserLease& operator=(const UserLease&) = delete;
  ~UserLease();

  const std::string& user() const { return user_; }
  std::string password() const { return password_of(user_); }
  std::string token() const { return token_of(user_); }

 private:
  friend UserLease lease_user(const ImapServerInfo&, const std::string&);
  friend UserLease lease_spare_user(const ImapServerInfo&);
  UserLease(std::string user, int fd) : user_(std::move(user)), fd_(fd) {}
  std::string user_;
  int fd_ = -1;
};

// Waits until the named account is free on that server, then empties it.
UserLease lease_user(const ImapServerInfo& server, const std::string& user);
// Any free account of the spare pool (waits when all are taken), emptied.
UserLease lease_spare_user(const ImapServerInfo& server);

// Deletes all the account's mail, folders and subscriptions.
void reset_user(const ImapServerInfo& server, const std::string& user);

// Creates a folder and any missing parents; subscribes it when asked.
void create_folder(const ImapServerInfo& server, const std::string& user, const std::string& folder,
                   bool subscribe = false);
// Deletes a folder with its messages (not its children).
void delete_folder(const ImapServerInfo& server, const std::string& user, const std::string& folder);
// Puts the folder on the account's subscriptions or takes it off; the
// folder need not exist.
void set_subscribed(const ImapServerInfo& server, const std::string& user, const std::string& folder, bool on);
// Every folder of the account, or only the subscribed ones, in server order.
std::vector<std::string> list_folders(const ImapServerInfo& server, const std::string& user,
                                      bool subscribed_only = false);

// Stores one message as given (bytes untouched) into a folder, which is created
// when missing. Flags are system flags ("\\Seen", ...) and keywords; the
// internal date defaults to now. UIDs follow the order of seeding.
void seed_message(const ImapServerInfo& server, const std::string& user, const std::string& folder,
                  const std::string& rfc822, const std::vector<std::string>& flags = {},
                  std::optional<std::time_t> internal_date = std::nullopt);

struct StoredMessage {
  std::string uid;
  std::vector<std::string> flags;  // system flags then keywords, without \Recent
  std::time_t internal_date = 0;
  std::string body;                // the whole message as a client fetches it (CRLF line ends)
};

// Messages of a folder in UID order; throws when the folder does not exist.
std::vector<StoredMessage> list_messages(const ImapServerInfo& server, const std::string& user,
                                         const std::string& folder);

// Sets exactly these flags on one message.
void replace_flags(const ImapServerInfo& server, const std::string& user, const std::string& folder,
                   const std::string& uid, const std::vector<std::string>& flags);

// The message with every bare LF turned into CRLF, as an IMAP client receives it.
std::string to_crlf(const std::string& message);

}  // namespace tidewell::testing
