/*
 * Finds two local Dovecot test servers through TW_IMAP_* environment variables, gives a process
 * exclusive use of an account on one of them, and seeds and reads mail without an IMAP session.
 * Exclusive use comes from an flock on a per-account lock file, and taking it also wipes the
 * account's mail directory, so a lease must come before any other call on that account. Seeding
 * writes maildir files directly: the message goes into tmp/, gets the folder owner and an mtime,
 * then is renamed into cur/ with its system-flag letters. Keywords, flag changes, folder
 * operations and all reads go through doveadm, run with the server's own config. Folder paths
 * looked up through doveadm are cached for the life of the process.
 */
#include "support/dovecot.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace fs = std::filesystem;

namespace tidewell::testing {
namespace {

// Spare accounts for lease_spare_user, which tries them in a rotating order; its modulo uses the
// element count, so adding a name here needs no other change.
const char* const kSparePool[] = {"u1", "u2",  "u3",  "u4",  "u5",  "u6",  "u7",  "u8",
                                  "u9", "u10", "u11", "u12", "u13", "u14", "u15", "u16"};

// An unset variable and an empty one both give "", so callers treat both as absent.
std::string env_or_empty(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// "slash" reads TW_IMAP_SLASH_*; any other layout reads TW_IMAP_DOT_*. Separator, prefix and quota
// come from the layout rather than from the environment.
std::optional<ImapServerInfo> server_from_env(const std::string& layout) {
  std::string up = layout == "slash" ? "SLASH" : "DOT";
  std::string pre = "TW_IMAP_" + up + "_";
  ImapServerInfo info;
  info.host = env_or_empty(pre + "HOST");
  std::string port = env_or_empty(pre + "PORT");
  std::string tls_port = env_or_empty(pre + "TLS_PORT");
  info.dir = env_or_empty(pre + "DIR");
  info.ca_file = env_or_empty(pre + "CA");
  // Any one missing variable counts as no server at all, so a test gets one recorded failure and
  // nullopt instead of a half-filled ImapServerInfo.
  if (info.host.empty() || port.empty() || tls_port.empty() || info.dir.empty() || info.ca_file.empty()) {
    ADD_FAILURE() << "The " << layout << " IMAP test server is not running (" << pre
                  << "PORT and friends are unset). Run the tests through scripts/test, or start it by hand: "
                  << "scripts/imap-server start /tmp/twimap-x/" << layout << " --layout " << layout
                  << " && source /tmp/twimap-x/" << layout << "/env";
    return std::nullopt;
  }
  // atoi gives 0 for non-numeric text and reports no error.
  info.port = std::atoi(port.c_str());
  info.tls_port = std::atoi(tls_port.c_str());
  info.layout = layout;
  info.conf = info.dir + "/dovecot.conf";
  info.separator = layout == "slash" ? "/" : ".";
  info.prefix = layout == "slash" ? "" : "INBOX.";
  info.has_quota = layout == "slash";
  return info;
}

// The search runs once per process, and the result lives in a function-local static.
std::string doveadm_path() {
  static const std::string path = [] {
    std::string dirs = env_or_empty("PATH");
    // The fixed directories come after PATH, so an earlier doveadm on PATH wins. The loop
    // condition uses <= so that a final segment with no colon after it is still tried.
    dirs += ":/usr/bin:/usr/local/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(start, end - start) + "/doveadm";
      // Empty segments are skipped, so "a::b" tries a/doveadm and b/doveadm and never "/doveadm".
      if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    // When nothing executable is found, this location is used without checking it.
    return std::string("/usr/bin/doveadm");
  }();
  return path;
}

// The separator is added only after out is non-empty, so {"", "a"} gives "a" with no separator.
std::string join(const std::vector<std::string>& words, const std::string& sep) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

// Runs doveadm against the server's config; throws with its error text on failure.
std::string doveadm(const ImapServerInfo& server, const std::vector<std::string>& args,
                    const std::string& formatter = "") {
  // The config and formatter options go before the doveadm subcommand and its arguments, so every
  // call runs against this server's config.
  std::vector<std::string> argv{doveadm_path(), "-c", server.conf};
  if (!formatter.empty()) {
    argv.push_back("-f");
    argv.push_back(formatter);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.timeout_seconds = 60;
  ProcessResult r = run_process(argv, opts);
  // The message carries the subcommand's arguments but not the binary or config path.
  if (r.status != 0)
    throw std::runtime_error("doveadm " + join(args, " ") + " failed (status " + std::to_string(r.status) +
                             "): " + r.err);
  return r.out;
}

// Empty lines are dropped and a trailing newline adds nothing; a "\r" before "\n" stays in the
// line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Runs of spaces produce no empty words; only ' ' separates, not tabs.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Folder paths on disk depend only on the name, so they are asked once per process.
std::string folder_path(const ImapServerInfo& server, const std::string& user, const std::string& folder) {
  static std::mutex mu;
  static std::map<std::string, std::string> cache;
  // The NUL separators keep triples distinct: user "a" with folder "bc" cannot collide with user
  // "ab" with folder "c".
  std::string key = server.conf + '\0' + user + '\0' + folder;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
  }
  // The mutex is not held during the doveadm call, so two threads may both ask and both store the
  // same answer.
  std::string out = doveadm(server, {"mailbox", "path", "-u", user, folder});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // After stripping trailing line ends, any newline left means doveadm printed several paths.
  if (out.empty() || out.find('\n') != std::string::npos)
    throw std::runtime_error("doveadm mailbox path gave no single path for " + folder);
  std::lock_guard<std::mutex> lock(mu);
  cache[key] = out;
  return out;
}

// A folder counts as present only when its cur subdirectory exists and is a directory.
bool folder_exists_on_disk(const std::string& path) {
  struct stat st {};
  return stat((path + "/cur").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Maildir info letters of the system flags (the file name wants them sorted).
const std::map<std::string, char>& system_flag_letters() {
  // \Recent has no entry, so seed_message throws on it.
  static const std::map<std::string, char> letters{
      {"\\Draft", 'D'}, {"\\Flagged", 'F'}, {"\\Answered", 'R'}, {"\\Seen", 'S'}, {"\\Deleted", 'T'}};
  return letters;
}

// Rejects empty text, spaces, control and non-ASCII bytes, and the listed IMAP special characters.
// For example "$Label1" passes and "my tag" fails.
bool valid_keyword(const std::string& kw) {
  if (kw.empty()) return false;
  for (unsigned char c : kw)
    if (c <= ' ' || c >= 0x7f || std::strchr("(){%*\"\\]", c)) return false;
  return true;
}

// Base names that sort in creation order: Dovecot numbers new maildir files by
// the time in their name, so UIDs follow the order of seeding.
std::string next_file_base() {
  static std::mutex mu;
  static long long last_us = 0;
  static unsigned counter = 0;
  std::lock_guard<std::mutex> lock(mu);
  long long now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Each stamp is strictly larger than the last, even within one microsecond or after the clock
  // steps back. For example, two calls at 1000 µs get 1000 and 1001.
  last_us = std::max(now_us, last_us + 1);
  char buf[96];
  // Seconds, then microseconds padded to six digits, then pid and a counter. For example, 5000042
  // µs gives "5.M000042P<pid>Q<n>.twseed".
  std::snprintf(buf, sizeof buf, "%lld.M%06lldP%dQ%u.twseed", last_us / 1000000, last_us % 1000000,
                static_cast<int>(getpid()), ++counter);
  return buf;
}

// Keeps writing after short writes and retries when a signal interrupts the call; any other error
// throws with the path.
void write_all(int fd, const std::string& data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
}

std::string ensure_folder(const ImapServerInfo& server, const std::string& user, const std::string& folder) {
  std::string path = folder_path(server, user, folder);
  // The path comes from the cache or from doveadm even for a missing folder; after creating it,
  // the check runs again to confirm the maildir is at that path.
  if (!folder_exists_on_disk(path)) {
    doveadm(server, {"mailbox", "create", "-u", user, folder});
    if (!folder_exists_on_disk(path)) throw std::runtime_error("folder " + folder + " has no maildir at " + path);
  }
  return path;
}

}  // namespace

std::optional<ImapServerInfo> slash_server() { return server_from_env("slash"); }
std::optional<ImapServerInfo> dot_server() { return server_from_env("dot"); }

// Fixed derivations matching the accounts the servers are set up with.
std::string password_of(const std::string& user) { return "secret-" + user; }
std::string token_of(const std::string& user) { return "token-" + user; }

// The moved-from lease gets fd -1, so its destructor closes nothing and the lock stays held.
UserLease::UserLease(UserLease&& other) noexcept : user_(std::move(other.user_)), fd_(other.fd_) {
  other.fd_ = -1;
}

UserLease& UserLease::operator=(UserLease&& other) noexcept {
  if (this != &other) {
    // Assigning over a held lease closes its descriptor first, which releases that account.
    if (fd_ >= 0) close(fd_);
    user_ = std::move(other.user_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UserLease::~UserLease() {
  // Closing the descriptor drops the lock.
  if (fd_ >= 0) close(fd_);
}

namespace {

// One lock file per account inside this server's directory, so slash and dot accounts lock
// independently. The file is created if missing, but the locks directory must already exist.
int open_lock(const ImapServerInfo& server, const std::string& user) {
  std::string path = server.dir + "/locks/" + user + ".lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot open lock file " + path + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

UserLease lease_user(const ImapServerInfo& server, const std::string& user) {
  int fd = open_lock(server, user);
  // Blocks until the lock is free, retrying after signal interruptions; on any other error the
  // descriptor is closed before throwing.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      throw std::runtime_error("cannot lock account " + user + ": " + std::strerror(errno));
    }
  }
  // The lease owns the descriptor before the reset, so if reset_user throws, the destructor
  // releases the lock.
  UserLease lease(user, fd);
  reset_user(server, user);
  return lease;
}

UserLease lease_spare_user(const ImapServerInfo& server) {
  constexpr size_t n = std::size(kSparePool);
  // Start at a different account in each process to keep contention low.
  size_t offset = static_cast<size_t>(getpid()) % n;
  // The deadline is checked only between full sweeps of the pool, with a 20 ms sleep after each
  // sweep.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < n; ++i) {
      std::string user = kSparePool[(offset + i) % n];
      int fd = open_lock(server, user);
      // The non-blocking lock skips a taken account instead of waiting on it.
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        UserLease lease(user, fd);
        reset_user(server, user);
        return lease;
      }
      // A failed attempt closes its descriptor; each attempt opens the file again.
      close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("no spare account became free on the " + server.layout + " server within 5 minutes");
}

void reset_user(const ImapServerInfo& server, const std::string& user) {
  // An empty name would wipe the whole mail directory. A slash or a leading dot (which covers "."
  // and "..") could reach outside the account.
  if (user.empty() || user.find('/') != std::string::npos || user[0] == '.')
    throw std::runtime_error("not an account name: " + user);
  std::error_code ec;
  // remove_all on a missing directory is not an error, so resetting an account that was never used
  // succeeds.
  fs::remove_all(fs::path(server.dir) / "mail" / user, ec);
  if (ec) throw std::runtime_error("cannot empty account " + user + ": " + ec.message());
}

void create_folder(const ImapServerInfo& server, const std::string& user, const std::string& folder,
                   bool subscribe) {
  std::vector<std::string> args{"mailbox", "create", "-u", user};
  if (subscribe) args.push_back("-s");
  args.push_back(folder);
  doveadm(server, args);
}

void delete_folder(const ImapServerInfo& server, const std::string& user, const std::string& folder) {
  doveadm(server, {"mailbox", "delete", "-u", user, folder});
}

void set_subscribed(const ImapServerInfo& server, const std::string& user, const std::string& folder, bool on) {
  doveadm(server, {"mailbox", on ? "subscribe" : "unsubscribe", "-u", user, folder});
}

std::vector<std::string> list_folders(const ImapServerInfo& server, const std::string& user,
                                      bool subscribed_only) {
  std::vector<std::string> args{"mailbox", "list", "-u", user};
  if (subscribed_only) args.push_back("-s");
  // Each non-empty output line is one folder name, in doveadm's order.
  return lines_of(doveadm(server, args));
}

void seed_message(const ImapServerInfo& server, const std::string& user, const std::string& folder,
                  const std::string& rfc822, const std::vector<std::string>& flags,
                  std::optional<std::time_t> internal_date) {
  std::string letters;
  std::vector<std::string> keywords;
  for (const auto& f : flags) {
    // A leading backslash marks a system flag; an unknown one such as \Recent throws before
    // anything is written.
    if (!f.empty() && f[0] == '\\') {
      auto it = system_flag_letters().find(f);
      if (it == system_flag_letters().end()) throw std::runtime_error("cannot store system flag " + f);
      letters += it->second;
    } else if (valid_keyword(f)) {
      keywords.push_back(f);
    } else {
      throw std::runtime_error("not a valid keyword: '" + f + "'");
    }
  }
  // Sorting and removing duplicates turns {"\\Seen","\\Flagged","\\Seen"} into "FS".
  std::sort(letters.begin(), letters.end());
  letters.erase(std::unique(letters.begin(), letters.end()), letters.end());

  std::string dir = ensure_folder(server, user, folder);
  struct stat owner {};
  // The owner of cur is taken as the account's user for the chown below.
  if (stat((dir + "/cur").c_str(), &owner) != 0) throw std::runtime_error("cannot stat " + dir + "/cur");

  std::string base = next_file_base();
  std::string tmp_path = dir + "/tmp/" + base;
  // O_EXCL makes a name clash fail instead of overwriting another file.
  int fd = open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + tmp_path + ": " + std::strerror(errno));
  try {
    write_all(fd, rfc822, tmp_path);
    // The mail belongs to the account's system user, not to whoever runs the test.
    if (geteuid() != owner.st_uid && fchown(fd, owner.st_uid, owner.st_gid) != 0)
      throw std::runtime_error("cannot chown " + tmp_path + ": " + std::strerror(errno));
    if (internal_date) {
      // Dovecot takes a maildir message's internal date from the file's mtime.
      timespec times[2] = {{*internal_date, 0}, {*internal_date, 0}};
      if (futimens(fd, times) != 0) throw std::runtime_error("cannot set the date of " + tmp_path);
    }
  } catch (...) {
    close(fd);
    unlink(tmp_path.c_str());
    throw;
  }
  close(fd);
  // The info suffix is ":2," followed by the sorted letters; for example, with "FS" the file
  // becomes cur/<base>:2,FS.
  std::string final_path = dir + "/cur/" + base + ":2," + letters;
  // The file only enters cur by a rename from tmp in the same folder, so it appears there already
  // complete.
  if (rename(tmp_path.c_str(), final_path.c_str()) != 0)
    throw std::runtime_error("cannot move " + tmp_path + " into cur: " + std::strerror(errno));

  // Keywords are added only after the file is in cur. doveadm addresses the message by its base
  // file name given as guid, and all keywords go as one space-joined argument.
  if (!keywords.empty())
    doveadm(server, {"flags", "add", "-u", user, join(keywords, " "), "mailbox", folder, "guid", base});
}

std::vector<StoredMessage> list_messages(const ImapServerInfo& server, const std::string& user,
                                         const std::string& folder) {
  // INBOX is created on demand; any other folder must already have a maildir.
  if (folder == "INBOX") {
    ensure_folder(server, user, folder);  // it always exists for a client
  } else if (!folder_exists_on_disk(folder_path(server, user, folder))) {
    throw std::runtime_error("folder " + folder + " of " + user + " does not exist");
  }
  std::string out = doveadm(server,
                            {"fetch", "-u", user, "uid flags date.received.unixtime size.physical text",
                             "mailbox", folder, "all"},
                            "pager");
  // Records are "name: value" lines ending with "text:" and exactly
  // size.physical bytes of message (Dovecot keeps IMAP appends with bare LF);
  // records are separated by form feeds.
  std::vector<StoredMessage> messages;
  size_t pos = 0;
  // Builds the error at the current byte offset of the fetch output.
  auto bad = [&](const std::string& why) {
    return std::runtime_error("unexpected doveadm fetch output at byte " + std::to_string(pos) + ": " + why);
  };
  while (pos < out.size()) {
    StoredMessage m;
    long long size = -1;
    // Reads "name: value" lines until the "text" field; names not listed here are ignored.
    for (;;) {
      size_t eol = out.find('\n', pos);
      if (eol == std::string::npos) throw bad("unterminated field");
      std::string line = out.substr(pos, eol - pos);
      pos = eol + 1;
      size_t colon = line.find(':');
      if (colon == std::string::npos) throw bad("field without a name: " + line);
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      // Only one space after the colon is removed.
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      if (name == "uid") {
        m.uid = value;
      } else if (name == "flags") {
        // \Recent belongs to doveadm's own session, not to the message.
        for (const auto& f : split_words(value))
          if (f != "\\Recent") m.flags.push_back(f);
      } else if (name == "date.received.unixtime") {
        // atoll gives 0 for unparsable text.
        m.internal_date = static_cast<std::time_t>(std::atoll(value.c_str()));
      } else if (name == "size.physical") {
        size = std::atoll(value.c_str());
      } else if (name == "text") {
        break;
      }
    }
    // size is still -1 if no size.physical field came before "text". For example, with pos 100,
    // size 50 and 140 bytes of output, the body would run past the end, so this throws.
    if (size < 0 || pos + static_cast<size_t>(size) > out.size()) throw bad("message size does not fit");
    m.body = to_crlf(out.substr(pos, static_cast<size_t>(size)));
    // After the body, the newlines and form feeds between records are skipped.
    pos += static_cast<size_t>(size);
    while (pos < out.size() && (out[pos] == '\n' || out[pos] == '\f')) ++pos;
    messages.push_back(std::move(m));
  }
  return messages;
}

void replace_flags(const ImapServerInfo& server, const std::string& user, const std::string& folder,
                   const std::string& uid, const std::vector<std::string>& flags) {
  // All flags go to doveadm as one space-joined argument; an empty list passes "".
  doveadm(server, {"flags", "replace", "-u", user, join(flags, " "), "mailbox", folder, "uid", uid});
}

std::string to_crlf(const std::string& message) {
  std::string out;
  // Reserves room for about one extra CR per 32 bytes.
  out.reserve(message.size() + message.size() / 32);
  for (size_t i = 0; i < message.size(); ++i) {
    // An LF that already follows a CR is left alone, so "a\nb\r\n" becomes "a\r\nb\r\n" and a
    // second pass changes nothing.
    if (message[i] == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
    out += message[i];
  }
  return out;
}

}  // namespace tidewell::testing
