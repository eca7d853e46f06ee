#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>

#include "contract/eta.hpp"
#include "engine/run/constants.hpp"
#include "engine/run/logging.hpp"
#include "util/numbers.hpp"
#include "util/strfmt.hpp"
#include "util/text.hpp"
#include "engine/run/text.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/imap_errors.hpp"
#include "engine/sync/tidewell.hpp"

namespace tidewell {

namespace {

const char* const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

const char* const kReportFrom = "Corvane Tidewell <tidewell@corvane.invalid>";
const char* const kReportIdDomain = "corvane.invalid";
const char* const kProductAddress = "https://corvane.invalid/";

std::string num(int64_t v, int width) { return util::strfmt("%*lld", width, static_cast<long long>(v)); }

// Every byte that is not part of well-formed UTF-8 becomes "?".
std::string utf8_or_question_marks(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = util::utf8_char_len(s, i);
    if (len == 0) {
      out += '?';
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

std::string new_message_id(double now) {
  std::random_device rd;
  std::uniform_int_distribution<unsigned long> dist;
  return util::strfmt("<%lld.%ld.%lu@%s>", static_cast<long long>(now * 1000), static_cast<long>(::getpid()), dist(rd),
                kReportIdDomain);
}

}  // namespace

std::string time_text(double seconds) {
  std::tm tm = local_tm(seconds);
  return util::strfmt("%s %02d %s %04d-%02d-%02d %02d:%02d:%02d", kWeekdays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::vector<std::string> Tidewell::_stats_lines(double timeend) const {
  const double elapsed = timeend - timestart;
  const double divisor = std::max(elapsed, 1e-9);
  auto ll = [](int64_t v) { return static_cast<long long>(v); };
  return {
      "++++ Statistics",
      "Transfer started on  : " + time_text(timestart),
      "Transfer ended on    : " + time_text(timeend),
      util::strfmt("Transfer time        : %.1f sec", elapsed),
      "Messages transferred : " + std::to_string(counters.nb_msg_transferred),
      "Messages skipped     : " + std::to_string(counters.nb_msg_skipped),
      "Messages void (h1)   : " + std::to_string(counters.h1_nb_msg_noheader),
      "Messages void (h2)   : " + std::to_string(counters.h2_nb_msg_noheader),
      "Folders deleted h2   : " + std::to_string(counters.deleted_folders_h2),
      util::strfmt("Total bytes transferred: %lld (%s)", ll(counters.total_bytes_transferred),
             bytes_display_bin(static_cast<double>(counters.total_bytes_transferred)).c_str()),
      util::strfmt("Total bytes skipped    : %lld (%s)", ll(counters.total_bytes_skipped),
             bytes_display_bin(static_cast<double>(counters.total_bytes_skipped)).c_str()),
      util::strfmt("Message rate           : %.1f msg/s", static_cast<double>(counters.nb_msg_transferred) / divisor),
      util::strfmt("Average bandwidth      : %.1f KiB/s",
             static_cast<double>(counters.total_bytes_transferred) / static_cast<double>(KIBI) / divisor),
      util::strfmt("Detected %lld errors", ll(counters.nb_errors)),
  };
}

void Tidewell::do_and_print_stats() {
  const double timeend = clock.now();
  const std::string& failed = FAILEDMESSAGES();
  if (failed != FAILEDMESSAGES_HEADER) {
    // Straight to standard output: this block is kept out of the log file.
    std::fwrite(failed.data(), 1, failed.size(), stdout);
    std::fflush(stdout);
  }
  for (const auto& line : _stats_lines(timeend)) pr(line);
}

std::string Tidewell::eta(double msg_duration) const {
  const double elapsed = std::max(clock.now() - begin_transfer_time, 1e-9);
  const int64_t processed = counters._global_msg_idx;
  const int64_t total = counters._total_h1_msgs;
  if (total == 0) return "";
  const int64_t left = std::max<int64_t>(total - processed, 0);
  const double remaining =
      processed > 0 ? elapsed / static_cast<double>(processed) * static_cast<double>(left) : 0.0;
  const double end = clock.now() + remaining;
  return contract::format_eta_line(std::string(util::trim_ascii(time_text(end))), msg_duration, left, total);
}

FolderSize Tidewell::folder_size(ImapConnection& conn, const std::string& folder) { return conn.folder_size(folder); }

namespace {

// A window of folders per round trip keeps what the server has to hold
// back for us small; both sides' windows are on their way together.
constexpr std::size_t kSizeWindow = 32;

// Each side's folders from `from` (the start of a window) on. A side whose
// connection is lost keeps the sizes read before the window that met the
// loss and is asked nothing more.
void measure_windows(const std::vector<Tidewell::SizeAsk*>& sides, std::size_t from,
                     const std::function<void()>& after_sent) {
  std::size_t most = 0;
  for (const Tidewell::SizeAsk* side : sides) most = std::max(most, side->folders.size());
  std::vector<bool> lost(sides.size(), false);
  for (std::size_t begin = from; begin < most; begin += kSizeWindow) {
    std::vector<std::optional<ImapConnection::SentSizes>> sent(sides.size());
    for (std::size_t j = 0; j < sides.size(); ++j) {
      const std::vector<std::string>& folders = sides[j]->folders;
      if (begin >= folders.size() || lost[j]) continue;
      lost[j] = !sides[j]->conn->usable();
      if (lost[j]) continue;
      const std::size_t end = std::min(folders.size(), begin + kSizeWindow);
      sent[j] = sides[j]->conn->sizes_send({folders.begin() + begin, folders.begin() + end});
    }
    if (begin + kSizeWindow >= most && after_sent) after_sent();
    for (std::size_t j = 0; j < sides.size(); ++j) {
      if (!sent[j]) continue;
      Tidewell::SizeAsk& side = *sides[j];
      std::vector<std::optional<FolderSize>> got = side.conn->sizes_collect(std::move(*sent[j]), side.log_unselected);
      // On a lost connection every folder reads as one that cannot be
      // selected: none of it is kept.
      lost[j] = !side.conn->usable();
      if (!lost[j]) side.sizes.insert(side.sizes.end(), got.begin(), got.end());
    }
  }
  if (from >= most && after_sent) after_sent();
}

// The calling thread's records go to a list while it lives.
class HeldRecords {
 public:
  HeldRecords() : before_(Logger::hold_this_thread(&records)) {}
  ~HeldRecords() { Logger::hold_this_thread(before_); }
  HeldRecords(const HeldRecords&) = delete;
  HeldRecords& operator=(const HeldRecords&) = delete;

  std::vector<Logger::Held> records;

 private:
  std::vector<Logger::Held>* before_;
};

}  // namespace

bool Tidewell::_reopen_for_sizes(MailStore& conn) {
  std::vector<Logger::Held> records;
  ReconnectStatus status;
  std::string failure;
  {
    HeldRecords held;
    try {
      status = conn.reconnect();
    } catch (const SocketError& e) {
      failure = std::string("connection lost during login: ") + e.what();
    } catch (const std::exception& e) {
      // A certificate, a token or anything else: the sizes stay unread either way.
      failure = e.what();
    }
    records = std::move(held.records);
  }
  // The connection writes its failures as the errors they are at start-up;
  // here none is counted, and none may read as if it were.
  const std::string failed_prefix = conn.label() + " failure: ";
  for (const Logger::Held& r : records) {
    if (r.level != LogLevel::Error) {
      logger().log(r.level, r.text);
      continue;
    }
    std::string_view why = r.text;
    if (why.starts_with(failed_prefix)) why.remove_prefix(failed_prefix.size());
    logger().warning(conn.label() + ": could not connect again for the closing folder sizes: " + std::string(why));
  }
  if (!failure.empty()) logger().warning(conn.label() + ": reconnect failed \u2014 " + failure);
  return failure.empty() && status == "ok";
}

void Tidewell::folder_sizes(const std::vector<SizeAsk*>& sides, const std::function<void()>& after_sent) {
  for (SizeAsk* side : sides) side->sizes.clear();
  measure_windows(sides, 0, after_sent);
  for (SizeAsk* side : sides) {
    if (side->sizes.size() == side->folders.size() || !side->reopen_lost) continue;
    if (_reopen_lost(*side->conn, side->conn->side_number(), LostLogin::leaves_unread))
      measure_windows({side}, side->sizes.size(), {});
  }
}

namespace {

// The lines of a folder-size table: each printed as it comes, all of them
// kept for the text the table returns.
class SizeTable {
 public:
  explicit SizeTable(Tidewell& run) : run_(run) {}

  void emit(const std::string& s) {
    run_.pr(s);
    lines_.push_back(s);
  }

  // The lines joined with LF, without a final one.
  std::string text() const {
    std::string text;
    for (std::size_t k = 0; k < lines_.size(); ++k) {
      if (k) text += '\n';
      text += lines_[k];
    }
    return text;
  }

 private:
  Tidewell& run_;
  std::vector<std::string> lines_;
};

// What the table shows of one folder on one side.
struct Shown {
  enum class Kind { measured, missing, unread } kind = Kind::measured;
  FolderSize size;  // zeros unless measured
};

// Both hosts' measures of the wanted folders, by position in that list.
struct PairedSizes {
  std::vector<Shown> sizes1;          // a folder host 1 cannot select shows as empty
  std::vector<std::string> h2_folds;  // "" where host 2 has no such folder
  std::vector<Shown> sizes2;
};

// Said in place of a size, or a total, that the side's connection did not give.
const char* const kUnread = "could not be read (connection lost)";

void add_to(FolderSize& total, const FolderSize& f) {
  total.bytes = util::saturating_add(total.bytes, f.bytes);
  total.messages = util::saturating_add(total.messages, f.messages);
  total.biggest = std::max(total.biggest, f.biggest);
}

std::vector<std::string> size_intro(const std::string& label) {
  if (label == "before") {
    return {"Folders sizes before the synchronization. It can take some time. Be patient.",
            "You can remove foldersizes listings by using \"--nofoldersizes\" and \"--nofoldersizesatend\"",
            "but then you will also lose the ETA (Estimation Time of Arrival) given after each message copy."};
  }
  return {"Folders sizes after the synchronization.",
          "You can remove this foldersizes listing by using  \"--nofoldersizesatend\""};
}

std::string size_head(const char* host, std::size_t i, std::size_t n, const std::string& name) {
  return std::string(host) + " folder " + num(static_cast<int64_t>(i), 5) + "/" + std::to_string(n) + " " +
         util::pad_right(jux_utf8(name), 40);
}

std::string size_measures(const Shown& shown) {
  switch (shown.kind) {
    case Shown::Kind::missing:
      return "  does not exist yet";
    case Shown::Kind::unread:
      return std::string("  ") + kUnread;
    case Shown::Kind::measured:
      break;
  }
  const FolderSize& f = shown.size;
  return " Size: " + num(f.bytes, 11) + " Messages: " + num(f.messages, 5) + " Biggest: " + num(f.biggest, 11);
}

// The table's rows of one folder: host 1, and with host 2 its folder and
// the difference, when both sides' sizes were read.
void emit_folder_rows(SizeTable& table, const PairedSizes& sizes, const std::vector<std::string>& wanted,
                      std::size_t k, bool two) {
  const std::size_t n = wanted.size();
  const Shown& s1 = sizes.sizes1[k];
  table.emit(size_head("Host1", k + 1, n, wanted[k]) + size_measures(s1));
  const std::string& h2_fold = sizes.h2_folds[k];
  if (!two || h2_fold.empty()) return;
  const Shown& s2 = sizes.sizes2[k];
  table.emit(size_head("Host2", k + 1, n, h2_fold) + size_measures(s2));
  if (s1.kind == Shown::Kind::unread || s2.kind == Shown::Kind::unread) return;
  table.emit("Host2-Host1 " + std::string(43, ' ') + " " + num(s2.size.bytes - s1.size.bytes, 16) + " " +
             num(s2.size.messages - s1.size.messages, 15) + " " + num(s2.size.biggest - s1.size.biggest, 18));
}

// The closing lines: folders, messages, total size and biggest message of
// each host; a side's totals are nullopt when some of its sizes were not read.
void emit_totals(SizeTable& table, std::size_t n, const std::optional<FolderSize>& total1,
                 const std::optional<FolderSize>& total2, bool two) {
  const int64_t folders = static_cast<int64_t>(n);
  auto messages = [](const std::optional<FolderSize>& t) {
    return t ? num(t->messages, 23) + " messages" : std::string(kUnread);
  };
  auto bytes = [](const std::optional<FolderSize>& t, int64_t FolderSize::*field, int width) {
    if (!t) return std::string(kUnread);
    const int64_t v = (*t).*field;
    return num(v, width) + " bytes (" + bytes_display_bin(static_cast<double>(v)) + ")";
  };
  table.emit("Host1 Nb folders: " + num(folders, 24) + " folders");
  if (two) table.emit("Host2 Nb folders: " + num(folders, 24) + " folders");
  table.emit("Host1 Nb messages: " + messages(total1));
  if (two) table.emit("Host2 Nb messages: " + messages(total2));
  table.emit("Host1 Total size: " + bytes(total1, &FolderSize::bytes, 19));
  if (two) table.emit("Host2 Total size: " + bytes(total2, &FolderSize::bytes, 19));
  table.emit("Host1 Biggest message: " + bytes(total1, &FolderSize::biggest, 14));
  if (two) table.emit("Host2 Biggest message: " + bytes(total2, &FolderSize::biggest, 14));
}

// What one side's sizes show for its folders: past the end of `got`, the
// folders were not read; nullopt, a folder that cannot be selected.
std::vector<Shown> shown_sizes(const std::vector<std::optional<FolderSize>>& got, std::size_t count,
                               Shown::Kind unselectable) {
  std::vector<Shown> shown(count, Shown{Shown::Kind::unread, {}});
  for (std::size_t k = 0; k < got.size(); ++k)
    shown[k] = got[k] ? Shown{Shown::Kind::measured, *got[k]} : Shown{unselectable, {}};
  return shown;
}

// Both hosts' folders, measured before any row is printed, each host in a
// few round trips; host 2's message counts are kept for the folder loop.
PairedSizes measure_paired(Tidewell& run, const std::vector<std::string>& wanted, bool reopen_lost,
                           const std::function<void()>& after_sent) {
  PairedSizes out;
  out.sizes1.resize(wanted.size());
  out.h2_folds.resize(wanted.size());
  out.sizes2.resize(wanted.size());
  std::vector<std::size_t> h2_index;
  Tidewell::SizeAsk ask1, ask2;
  std::vector<Tidewell::SizeAsk*> asks;
  if (run.conn1) {
    ask1.conn = run.conn1.get();
    ask1.folders = wanted;
    ask1.reopen_lost = reopen_lost;
    asks.push_back(&ask1);
  }
  if (run.conn2) {
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      out.h2_folds[k] = run.imap2_folder_name(wanted[k]);
      if (out.h2_folds[k].empty()) continue;
      ask2.folders.push_back(out.h2_folds[k]);
      h2_index.push_back(k);
    }
    ask2.conn = run.conn2.get();
    // Host 2's missing folders are shown as such, not logged.
    ask2.log_unselected = false;
    ask2.reopen_lost = reopen_lost;
    asks.push_back(&ask2);
  }
  run.folder_sizes(asks, after_sent);
  // Host 1's folders that cannot be selected count as empty.
  if (run.conn1) out.sizes1 = shown_sizes(ask1.sizes, wanted.size(), Shown::Kind::measured);
  const std::vector<Shown> shown2 = shown_sizes(ask2.sizes, ask2.folders.size(), Shown::Kind::missing);
  run.h2_messages_measured.clear();
  for (std::size_t j = 0; j < h2_index.size(); ++j) {
    out.sizes2[h2_index[j]] = shown2[j];
    if (shown2[j].kind == Shown::Kind::measured)
      run.h2_messages_measured[ask2.folders[j]] = shown2[j].size.messages;
  }
  return out;
}

// The side's totals; nullopt when some of its sizes were not read.
std::optional<FolderSize> total_of(const std::vector<Shown>& shown) {
  FolderSize total;
  for (const Shown& s : shown) {
    if (s.kind == Shown::Kind::unread) return std::nullopt;
    add_to(total, s.size);
  }
  return total;
}

}  // namespace

std::string Tidewell::_print_folder_sizes(const std::vector<std::string>& wanted, const std::string& label,
                                         const std::function<void()>& after_sent) {
  SizeTable table(*this);
  for (const std::string& line : size_intro(label)) table.emit(line);
  const double start = clock.now();
  // Before the copy, the folder loop opens a lost connection again itself.
  const bool last_table = label != "before" || args.justfoldersizes;
  // The keep-alives go out right behind the sizes: the servers see them as
  // soon as the measuring ends, and nothing waits for their answers.
  const PairedSizes sizes = measure_paired(*this, wanted, last_table, [this, &after_sent] {
    if (conn1) conn1->keep_alive();
    if (conn2) conn2->keep_alive();
    if (after_sent) after_sent();
  });
  const bool two = conn2 != nullptr;
  for (std::size_t k = 0; k < wanted.size(); ++k) emit_folder_rows(table, sizes, wanted, k, two);
  std::vector<Shown> counted2;
  for (std::size_t k = 0; k < wanted.size(); ++k)
    if (!sizes.h2_folds[k].empty()) counted2.push_back(sizes.sizes2[k]);
  emit_totals(table, wanted.size(), total_of(sizes.sizes1), total_of(counted2), two);
  table.emit(util::strfmt("Time spent on sizing: %10.1f seconds", clock.now() - start));
  return table.text();
}

void Tidewell::_send_email_report(ImapConnection& conn, int side) {
  try {
    const double now = clock.now();
    std::string body;
    for (const auto& line : _stats_lines(now)) body += line + "\n";
    if (!_sizes_after_text.empty()) body += "\n" + _sizes_after_text + "\n";
    const std::string& failed = FAILEDMESSAGES();
    if (failed != FAILEDMESSAGES_HEADER) body += "\n" + failed + "\n";
    body += std::string("\n--\nMail Transfer by Corvane\n") + kProductAddress + "\n";

    const OptText& user = args.side(side == 1 ? 1 : 2).user;
    std::string to = user && !user->empty() ? *user : "unknown-user@host" + std::to_string(side);
    std::string message = std::string("From: ") + kReportFrom + "\r\n" + "To: " + to + "\r\n" +
                          "Subject: Mail Transfer Report\r\n" + "Date: " + rfc2822_date(now) + "\r\n" +
                          "Message-Id: " + new_message_id(now) + "\r\n" + "MIME-Version: 1.0\r\n" +
                          "Content-Type: text/plain; charset=UTF-8\r\n" + "\r\n" + body;
    message = utf8_or_question_marks(message);

    using Outcome = ImapConnection::CheckedAppend::Outcome;
    auto append_once = [&] {
      conn.select_folder("INBOX");
      return conn.append_checked("INBOX", message, static_cast<std::time_t>(std::floor(clock.now())));
    };
    ImapConnection::CheckedAppend appended = append_once();
    if (appended.outcome == Outcome::failed) {
      logger().warning(util::strfmt("Host%d: email report append failed (%s) \u2014 reconnecting and retrying", side,
                                    appended.why.c_str()));
      if (conn.reconnect() != "ok") throw std::runtime_error(appended.why);
      appended = append_once();
    }
    // A refusal is not an appended report.
    if (appended.outcome != Outcome::appended) throw std::runtime_error(appended.why);
    logger().info(util::strfmt("Host%d: email report appended to INBOX", side));
  } catch (const std::exception& e) {
    logger().warning(util::strfmt("Host%d: could not append email report: %s", side, e.what()));
  }
}

}  // namespace tidewell
