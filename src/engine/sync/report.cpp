#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <random>
#include <stdexcept>

#include "contract/eta.hpp"
#include "engine/run/constants.hpp"
#include "engine/run/logging.hpp"
#include "util/regex.hpp"
#include "util/strfmt.hpp"
#include "util/text.hpp"
#include "engine/run/text.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/parse.hpp"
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

namespace {

// The count, total and largest size of the messages in a UID FETCH (RFC822.SIZE) answer.
FolderSize sizes_of(const Reply& reply) {
  static const util::Regex size_re = *util::Regex::compile(R"(RFC822\.SIZE\s+(\d+))");
  if (reply.status != "OK" || reply.data.empty() || (reply.data.size() == 1 && !reply.data[0])) return {};
  FolderSize result;
  for (const auto& item : reply.data) {
    if (!item) continue;
    std::string text = util::utf8_replace_invalid(item->line);
    if (item->literal) text += util::utf8_replace_invalid(*item->literal);
    if (text.empty()) continue;
    util::SearchResult m = size_re.search(text);
    if (!m) continue;
    int64_t size = std::stoll(std::string(m.match.group(1)));
    result.bytes += size;
    ++result.messages;
    result.biggest = std::max(result.biggest, size);
  }
  return result;
}

}  // namespace

FolderSize Tidewell::folder_size(ImapConnection& conn, const std::string& folder) {
  // Read-write SELECT: with compression some servers fail EXAMINE silently.
  if (!conn.select_folder(folder)) {
    logger().info(util::strfmt("folder_size: select failed for [%s] on %s", folder.c_str(), conn.side.c_str()));
    return {};
  }
  try {
    if (!conn.imap) throw std::runtime_error("not connected");
    // One command for the whole folder, never one per message.
    return sizes_of(conn.imap->uid("FETCH", {"1:*", "(RFC822.SIZE)"}));
  } catch (const std::exception& e) {
    logger().info(util::strfmt("folder_size: %s [%s] exception: %s", conn.side.c_str(), folder.c_str(), e.what()));
    return {};
  }
}

void Tidewell::folder_sizes(const std::vector<SizeAsk*>& sides) {
  // A window of folders per round trip keeps what the server has to hold
  // back for us small; both sides' windows are on their way together.
  constexpr std::size_t kWindow = 32;
  std::size_t most = 0;
  for (SizeAsk* side : sides) {
    side->sizes.assign(side->folders.size(), FolderSize{});
    side->selected.assign(side->folders.size(), false);
    most = std::max(most, side->folders.size());
  }
  for (std::size_t begin = 0; begin < most; begin += kWindow) {
    std::vector<std::optional<ImapClient::Pipelined>> sent(sides.size());
    for (std::size_t j = 0; j < sides.size(); ++j) {
      SizeAsk& side = *sides[j];
      const std::size_t end = std::min(side.folders.size(), begin + kWindow);
      if (begin >= end) continue;
      try {
        if (!side.conn->imap) throw std::runtime_error("not connected");
        std::vector<ImapClient::Queued> queue;
        for (std::size_t k = begin; k < end; ++k) {
          // Read-write SELECT: with compression some servers fail EXAMINE silently.
          queue.push_back({"SELECT", {quote_mailbox(side.folders[k])}, ""});
          queue.push_back({"UID", {Arg("FETCH"), Arg("1:*"), Arg("(RFC822.SIZE)")}, "FETCH"});
        }
        sent[j] = side.conn->imap->pipeline_send(std::move(queue));
      } catch (const std::exception&) {
        // Measured one by one below.
      }
    }
    for (std::size_t j = 0; j < sides.size(); ++j) {
      SizeAsk& side = *sides[j];
      ImapConnection& conn = *side.conn;
      const std::size_t end = std::min(side.folders.size(), begin + kWindow);
      if (begin >= end) continue;
      std::vector<Reply> replies;
      try {
        if (!sent[j]) throw std::runtime_error("not sent");
        replies = conn.imap->pipeline_wait(std::move(*sent[j]));
      } catch (const std::exception&) {
        // The connection failed: each folder the one-by-one way, which
        // reports and recovers as it always has.
        for (std::size_t k = begin; k < end; ++k) {
          bool ok = conn.select_folder(side.folders[k]);
          side.selected[k] = ok;
          if (ok) side.sizes[k] = folder_size(conn, side.folders[k]);
        }
        continue;
      }
      for (std::size_t k = begin; k < end; ++k) {
        const Reply& select = replies[2 * (k - begin)];
        if (select.status != "OK") {
          conn.last_error = "SELECT answered " + select.status;
          if (side.log_unselected)
            logger().info(
                util::strfmt("folder_size: select failed for [%s] on %s", side.folders[k].c_str(), conn.side.c_str()));
          continue;
        }
        side.selected[k] = true;
        side.sizes[k] = sizes_of(replies[2 * (k - begin) + 1]);
      }
    }
  }
}

std::string Tidewell::_print_folder_sizes(const std::vector<std::string>& wanted, const std::string& label) {
  std::vector<std::string> lines;
  auto emit = [&](const std::string& s) {
    pr(s);
    lines.push_back(s);
  };
  if (label == "before") {
    emit("Folders sizes before the synchronization. It can take some time. Be patient.");
    emit("You can remove foldersizes listings by using \"--nofoldersizes\" and \"--nofoldersizesatend\"");
    emit("but then you will also lose the ETA (Estimation Time of Arrival) given after each message copy.");
  } else {
    emit("Folders sizes after the synchronization.");
    emit("You can remove this foldersizes listing by using  \"--nofoldersizesatend\"");
  }
  const double start = clock.now();
  const int64_t n = static_cast<int64_t>(wanted.size());
  FolderSize total1, total2;
  auto add = [](FolderSize& total, const FolderSize& f) {
    total.bytes += f.bytes;
    total.messages += f.messages;
    total.biggest = std::max(total.biggest, f.biggest);
  };
  auto head = [&](const char* host, int64_t i, const std::string& name) {
    return std::string(host) + " folder " + num(i, 5) + "/" + std::to_string(n) + " " + util::pad_right(jux_utf8(name), 40);
  };
  auto measures = [](const FolderSize& f) {
    return " Size: " + num(f.bytes, 11) + " Messages: " + num(f.messages, 5) + " Biggest: " + num(f.biggest, 11);
  };
  // Both hosts' folders are measured first, each host in a few round trips.
  std::vector<FolderSize> sizes1(wanted.size()), sizes2(wanted.size());
  std::vector<bool> exists2(wanted.size(), false);
  std::vector<std::string> h2_folds(wanted.size());
  std::vector<std::size_t> h2_index;
  SizeAsk ask1, ask2;
  std::vector<SizeAsk*> asks;
  if (conn1) {
    ask1.conn = conn1.get();
    ask1.folders = wanted;
    asks.push_back(&ask1);
  }
  if (conn2) {
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      h2_folds[k] = imap2_folder_name(wanted[k]);
      if (h2_folds[k].empty()) continue;
      ask2.folders.push_back(h2_folds[k]);
      h2_index.push_back(k);
    }
    ask2.conn = conn2.get();
    // Host 2's missing folders are shown as such, not logged.
    ask2.log_unselected = false;
    asks.push_back(&ask2);
  }
  folder_sizes(asks);
  if (conn1) sizes1 = std::move(ask1.sizes);
  h2_messages_measured.clear();
  for (std::size_t j = 0; j < h2_index.size(); ++j) {
    sizes2[h2_index[j]] = ask2.sizes[j];
    exists2[h2_index[j]] = ask2.selected[j];
    if (ask2.selected[j]) h2_messages_measured[ask2.folders[j]] = ask2.sizes[j].messages;
  }
  int64_t i = 0;
  for (const auto& h1_fold : wanted) {
    ++i;
    const std::size_t k = static_cast<std::size_t>(i - 1);
    const std::string& h2_fold = h2_folds[k];
    FolderSize s1 = sizes1[k];
    add(total1, s1);
    emit(head("Host1", i, h1_fold) + measures(s1));
    if (!conn2 || h2_fold.empty()) continue;
    bool exists = exists2[k];
    FolderSize s2 = sizes2[k];
    add(total2, s2);
    emit(head("Host2", i, h2_fold) + (exists ? measures(s2) : "  does not exist yet"));
    emit("Host2-Host1 " + std::string(43, ' ') + " " + num(s2.bytes - s1.bytes, 16) + " " +
         num(s2.messages - s1.messages, 15) + " " + num(s2.biggest - s1.biggest, 18));
  }
  const bool two = conn2 != nullptr;
  emit("Host1 Nb folders: " + num(n, 24) + " folders");
  if (two) emit("Host2 Nb folders: " + num(n, 24) + " folders");
  emit("Host1 Nb messages: " + num(total1.messages, 23) + " messages");
  if (two) emit("Host2 Nb messages: " + num(total2.messages, 23) + " messages");
  emit("Host1 Total size: " + num(total1.bytes, 19) + " bytes (" +
       bytes_display_bin(static_cast<double>(total1.bytes)) + ")");
  if (two)
    emit("Host2 Total size: " + num(total2.bytes, 19) + " bytes (" +
         bytes_display_bin(static_cast<double>(total2.bytes)) + ")");
  emit("Host1 Biggest message: " + num(total1.biggest, 14) + " bytes (" +
       bytes_display_bin(static_cast<double>(total1.biggest)) + ")");
  if (two)
    emit("Host2 Biggest message: " + num(total2.biggest, 14) + " bytes (" +
         bytes_display_bin(static_cast<double>(total2.biggest)) + ")");
  emit(util::strfmt("Time spent on sizing: %10.1f seconds", clock.now() - start));
  if (conn1) conn1->noop();
  if (conn2) conn2->noop();
  std::string text;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k) text += '\n';
    text += lines[k];
  }
  return text;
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

    auto append_once = [&]() -> Reply {
      conn.select_folder("INBOX");
      if (!conn.imap) throw std::runtime_error("not connected");
      auto idate = static_cast<std::time_t>(std::floor(clock.now()));
      return conn.imap->append("\"INBOX\"", "", format_internal_date(idate), message);
    };
    Reply reply;
    try {
      reply = append_once();
    } catch (const std::exception& first) {
      logger().warning(util::strfmt("Host%d: email report append failed (%s) \u2014 reconnecting and retrying", side,
                              first.what()));
      if (conn.reconnect() != "ok") throw;
      reply = append_once();
    }
    // A refusal is not an appended report.
    if (reply.status != "OK") throw std::runtime_error(reply.status + " " + reply.text());
    logger().info(util::strfmt("Host%d: email report appended to INBOX", side));
  } catch (const std::exception& e) {
    logger().warning(util::strfmt("Host%d: could not append email report: %s", side, e.what()));
  }
}

}  // namespace tidewell
