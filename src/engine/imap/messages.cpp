#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include "engine/run/constants.hpp"
#include "engine/run/logging.hpp"
#include "util/numbers.hpp"
#include "util/regex.hpp"
#include "util/strfmt.hpp"
#include "engine/run/text.hpp"
#include "engine/imap/append_args.hpp"
#include "engine/imap/fetch_items.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/imap_errors.hpp"
#include "engine/imap/message_batches.hpp"
#include "engine/imap/parse.hpp"
#include "engine/run/unicode_space.hpp"

namespace tidewell {

namespace {

// True when `s` begins with a white-space character.
bool starts_white(std::string_view s) {
  if (s.empty()) return false;
  const util::Utf8Step step = util::utf8_step(s, 0);
  return step.valid && is_unicode_space(step.cp);
}

// Full Unicode upper-casing ("ß" becomes "SS").
std::string upper(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_line_break(UChar32 c) {
  switch (c) {
    case '\n': case '\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// Lines split at CR LF and every other Unicode line boundary; a boundary at
// the very end gives no empty last line.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const util::Utf8Step step = util::utf8_step(s, i);
    const UChar32 c = step.valid ? static_cast<UChar32>(step.cp) : 0xFFFD;
    std::size_t len = step.len;
    if (!is_line_break(c)) {
      i += len;
      continue;
    }
    lines.push_back(s.substr(start, i - start));
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') len = 2;
    i += len;
    start = i;
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::int64_t> to_int64(std::string_view s) {
  std::optional<std::uint64_t> n = util::parse_decimal(s, INT64_MAX);
  if (!n) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

std::string first_line_of(const Reply& reply) {
  if (reply.data.empty() || !reply.data.front()) return "";
  return reply.data.front()->line;
}

// The value of the item asked as `asked` in the answer for this UID.
// Servers may send FETCH responses for other messages, or a flag update for
// this one, within the same answer; those never give it. ImapError when the
// answer gives it twice with different values, or for two messages.
std::optional<Value> fetch_item(ImapClient& client, const std::string& uid, const std::string& asked) {
  Reply reply = client.uid("FETCH", {Arg(uid), Arg("(" + asked + ")")});
  if (reply.status != "OK") return std::nullopt;
  const std::optional<std::string> want = canonical_uid(uid);
  AskedItems items({asked});
  AnsweredUids answered;
  for (FetchMessage& msg : fetch_messages(std::move(reply.data))) {
    const std::optional<std::string> answer = answered_uid(msg);
    if (!answer || answer != want || !items.holds(msg)) continue;
    if (!answered.same_message(*answer, msg.seq)) throw ImapError(DOUBLED_UID);
    items.take(msg);
  }
  if (items.twice()) throw ImapError(ITEM_TWICE);
  Value* value = items.value(asked);
  if (!value) return std::nullopt;
  return std::move(*value);
}

const util::Regex& appenduid_re() {
  static const util::Regex re = *util::Regex::compile(R"(\[APPENDUID \d+ (\d+)\])");
  return re;
}

// A STORAGE figure in bytes. One too large for 64 bits is still a figure:
// held at the largest, never read as 0 (a limit of 0 is an account full).
std::int64_t kibi_figure(const util::SearchResult& m) {
  if (!m) return 0;
  constexpr std::int64_t most = INT64_MAX / KIBI * KIBI;
  const std::string_view digits = m.match.group(1);
  std::optional<std::int64_t> n = to_int64(digits);
  if (!n) return all_digits(digits) ? most : 0;
  if (*n > INT64_MAX / KIBI) return most;
  return *n * KIBI;
}

}  // namespace

namespace {

// The UIDs of a UID SEARCH answer; nullopt with `error` set when it failed
// or said nothing.
std::optional<std::vector<std::string>> search_uids(const Reply& reply, std::string& error) {
  if (reply.status != "OK") {
    error = "SEARCH answered " + reply.status;
    return std::nullopt;
  }
  bool answered = false;
  std::vector<std::string> uids;
  // Every SEARCH line counts: a UID left out would look like a message
  // missing from the folder.
  for (const Item& item : reply.data) {
    if (!item) continue;
    answered = true;
    std::string_view line(item->line);
    std::size_t p = 0;
    while (p < line.size()) {
      while (p < line.size() && (line[p] == ' ' || (line[p] >= '\t' && line[p] <= '\r'))) ++p;
      std::size_t end = p;
      while (end < line.size() && !(line[end] == ' ' || (line[end] >= '\t' && line[end] <= '\r'))) ++end;
      // In the one form every later match uses; what is no UID stays as it
      // came, and its message is told as one that could not be read.
      const std::string_view word = line.substr(p, end - p);
      if (end > p) uids.push_back(canonical_uid(word).value_or(std::string(word)));
      p = end;
    }
  }
  // An OK without any SEARCH response tells nothing about the folder.
  if (!answered) {
    error = "SEARCH answered without any result line";
    return std::nullopt;
  }
  return uids;
}

}  // namespace

std::optional<std::vector<std::string>> ImapConnection::search_messages_checked(const std::string& criteria) {
  return search_collect(search_send(criteria));
}

SentSearch ImapConnection::search_send(const std::string& criteria) {
  SentSearch sent;
  try {
    sent.tag = in_folder().uid_send("SEARCH", {Arg(criteria)});
  } catch (const std::exception& e) {
    sent.error = e.what();
  }
  return sent;
}

std::optional<std::vector<std::string>> ImapConnection::search_collect(const SentSearch& sent) {
  try {
    if (!sent.tag) throw ImapError(sent.error);
    return search_uids(need_client(imap).uid_wait(*sent.tag), last_error);
  } catch (const std::exception& e) {
    logger().error(util::strfmt("%s search error: %s", side.c_str(), e.what()));
    last_error = e.what();
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> ImapConnection::search_result(const Reply& reply) {
  if (reply.status == "OK" || reply.status == "NO") return search_uids(reply, last_error);
  // What the one-by-one path raises for a BAD or an unknown answer.
  last_error = "UID command error: " + reply.status + " " + reply.text();
  logger().error(util::strfmt("%s search error: %s", side.c_str(), last_error.c_str()));
  return std::nullopt;
}

void ImapConnection::search_drop(const SentSearch& sent) {
  if (!sent.tag || !imap) return;
  try {
    imap->uid_wait(*sent.tag);
  } catch (const std::exception&) {
    // Nobody asked for this answer any more; a broken connection shows at its next use.
  }
}

namespace {

// Folders counted per round trip: what the server holds back for us stays small.
constexpr std::size_t COUNT_WINDOW = 32;

std::vector<ImapClient::Queued> count_queue(const std::vector<std::string>& folders, std::size_t begin,
                                            std::size_t end, const std::string& criteria) {
  std::vector<ImapClient::Queued> queue;
  for (std::size_t k = begin; k < end; ++k) {
    queue.push_back({"SELECT", {quote_mailbox(folders[k])}, ""});
    queue.push_back({"UID", {Arg("SEARCH"), Arg(criteria)}, "SEARCH"});
  }
  return queue;
}

}  // namespace

std::vector<std::size_t> ImapConnection::count_in_folders(const std::vector<std::string>& folders,
                                                          const std::string& criteria) {
  return count_collect(count_send(folders, criteria));
}

ImapConnection::SentCount ImapConnection::count_send(std::vector<std::string> folders, const std::string& criteria) {
  SentCount sent{std::move(folders), criteria, std::nullopt, reconnect_count};
  try {
    const std::size_t end = std::min(sent.folders.size(), COUNT_WINDOW);
    sent.first = need_client(imap).pipeline_send(count_queue(sent.folders, 0, end, criteria));
  } catch (const std::exception&) {
    // Asked again when collected.
  }
  return sent;
}

std::vector<std::size_t> ImapConnection::count_collect(SentCount sent) {
  const std::vector<std::string>& folders = sent.folders;
  std::vector<std::size_t> counts(folders.size(), 0);
  for (std::size_t begin = 0; begin < folders.size(); begin += COUNT_WINDOW) {
    const std::size_t end = std::min(folders.size(), begin + COUNT_WINDOW);
    std::vector<Reply> replies;
    try {
      ImapClient& client = need_client(imap);
      // Answers sent for on a connection since lost never come.
      if (begin == 0 && sent.first && sent.reconnects == reconnect_count)
        replies = client.pipeline_wait(std::move(*sent.first));
      else
        replies = client.pipeline(count_queue(folders, begin, end, sent.criteria));
    } catch (const std::exception&) {
      // One by one, as the commands always went, with their own recovery.
      for (std::size_t k = begin; k < end; ++k)
        if (select_folder(folders[k])) counts[k] = search_messages(sent.criteria).size();
      continue;
    }
    for (std::size_t k = begin; k < end; ++k) {
      const Reply& select = replies[2 * (k - begin)];
      if (select.status != "OK") {
        last_error = "SELECT answered " + select.status;
        continue;
      }
      std::optional<std::vector<std::string>> uids = search_result(replies[2 * (k - begin) + 1]);
      if (uids) counts[k] = uids->size();
    }
  }
  return counts;
}

std::vector<std::string> ImapConnection::search_messages(const std::string& criteria) {
  return search_messages_checked(criteria).value_or(std::vector<std::string>{});
}

std::optional<std::string> ImapConnection::fetch_message(const std::string& uid) {
  try {
    // PEEK: copying a message must not mark the source seen.
    std::optional<Value> body = fetch_item(in_folder(), uid, BODY_ITEM);
    // Moved out, not copied: the body is held once.
    if (body && body->is_string()) return std::optional<std::string>(std::move(body->text));
    last_error = "the answer held no message";
    return std::nullopt;
  } catch (const std::exception& e) {
    last_error = e.what();
    return std::nullopt;
  }
}

std::string ImapConnection::fetch_flags(const std::string& uid) {
  try {
    std::optional<Value> flags = fetch_item(in_folder(), uid, "FLAGS");
    return flags ? flag_words(*flags).flags : std::string();
  } catch (const std::exception&) {
    return "";
  }
}

std::string ImapConnection::fetch_internaldate(const std::string& uid) {
  try {
    std::optional<Value> date = fetch_item(in_folder(), uid, "INTERNALDATE");
    if (!date || date->kind != Value::Kind::quoted) return "";
    return date->text;
  } catch (const std::exception&) {
    return "";
  }
}

int64_t ImapConnection::fetch_size(const std::string& uid) {
  try {
    std::optional<Value> size = fetch_item(in_folder(), uid, "RFC822.SIZE");
    if (!size || size->kind != Value::Kind::atom) return 0;
    return to_int64(size->text).value_or(0);
  } catch (const std::exception&) {
    return 0;
  }
}

std::optional<HeaderFieldMap> ImapConnection::fetch_headers_checked(const std::string& uid,
                                                                     const std::vector<std::string>& names) {
  try {
    std::optional<Value> fields = fetch_item(in_folder(), uid, header_fields_item(names));
    if (!fields) return std::nullopt;
    return _parse_headers(util::utf8_replace_invalid(fields->is_string() ? fields->text : std::string()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

HeaderFieldMap ImapConnection::fetch_headers(const std::string& uid, const std::vector<std::string>& names) {
  return fetch_headers_checked(uid, names).value_or(HeaderFieldMap{});
}

std::optional<std::string> ImapConnection::fetch_header_block(const std::string& uid) {
  try {
    std::optional<Value> block = fetch_item(in_folder(), uid, "BODY.PEEK[HEADER]");
    if (!block || !block->is_string()) return std::nullopt;
    return std::move(block->text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

HeaderFieldMap ImapConnection::_parse_headers(const std::string& raw) {
  const std::string text = util::utf8_replace_invalid(raw);
  HeaderFieldMap fields;
  std::optional<std::string> current;
  for (std::string_view line : split_lines(text)) {
    bool folded = starts_white(line);
    if (folded && current && !current->empty()) {
      std::string& value = fields[*current].back();
      value += ' ';
      value += strip_unicode_space(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = upper(strip_unicode_space(line.substr(0, colon)));
    fields[name].emplace_back(strip_unicode_space(line.substr(colon + 1)));
    current = std::move(name);
  }
  return fields;
}

AppendResult append_result(const Reply& reply) {
  AppendResult result;
  if (reply.status == "OK") {
    std::string text = first_line_of(reply);
    util::SearchResult m = appenduid_re().search(text);
    // A UID of 0 or beyond 32 bits is no UID: the append went through without one.
    std::optional<std::string> uid = m ? canonical_uid(m.match.group(1)) : std::nullopt;
    result.uid = uid.value_or("OK");
    return result;
  }
  result.reason = strip_unicode_space(util::utf8_replace_invalid(first_line_of(reply)));
  if (result.reason.empty()) result.reason = "unknown server error";
  return result;
}

AppendResult append_error(const std::exception& e) {
  AppendResult result;
  result.reason = strip_unicode_space(util::utf8_replace_invalid(e.what()));
  if (result.reason.empty()) result.reason = "unknown error";
  return result;
}

void log_append_failure(const std::string& folder, const AppendResult& result) {
  // The caller tells of the failure with the message it concerns; this is
  // only the trace of the layer.
  logger().debug(util::strfmt("could not append to folder %s: %s", folder.c_str(), result.reason.c_str()));
}

AppendResult ImapConnection::append_message(const std::string& folder, const std::string& msg,
                                            const std::string& flags, const std::string& idate) {
  AppendResult result;
  try {
    std::string flag_arg = strip_unicode_space(flags);
    result = append_result(need_client(imap).append(quote_mailbox(folder), flag_arg, idate, msg));
    if (result.ok()) return result;
  } catch (const std::exception& e) {
    result = append_error(e);
  }
  last_error = result.reason;
  log_append_failure(folder, result);
  return result;
}

std::string append_flag_arg(const std::string& flags) { return strip_unicode_space(flags); }

ImapConnection::CheckedAppend ImapConnection::append_checked(const std::string& folder, const std::string& msg,
                                                             std::time_t idate) {
  CheckedAppend result;
  try {
    if (!imap) throw std::runtime_error("not connected");
    Reply reply = imap->append(quote_mailbox(folder), "", format_internal_date(idate), msg);
    if (reply.status != "OK") {
      result.outcome = CheckedAppend::Outcome::refused;
      result.why = reply.status + " " + reply.text();
    }
  } catch (const std::exception& e) {
    result.outcome = CheckedAppend::Outcome::failed;
    result.why = e.what();
  }
  return result;
}

bool ImapConnection::store_flags(const std::string& uid, const std::string& flags) {
  // Only flags the server reads as flags, never as more of the command.
  std::optional<std::string> list = sendable_flag_list(flags);
  if (!list) {
    last_error = "flag list refused";
    logger().debug(side + ": flags of UID " + uid + " not stored: " + last_error);
    return false;
  }
  try {
    Reply reply = in_folder().uid("STORE", {Arg(uid), Arg("FLAGS.SILENT"), Arg(std::move(*list))});
    if (reply.status == "OK") return true;
    last_error = reply.status + " " + reply.text();
    return false;
  } catch (const std::exception& e) {
    last_error = e.what();
    return false;
  }
}

bool ImapConnection::delete_message(const std::string& uid) {
  try {
    return in_folder().uid("STORE", {Arg(uid), Arg("+FLAGS.SILENT"), Arg("(\\Deleted)")}).status == "OK";
  } catch (const std::exception& e) {
    last_error = e.what();
    return false;
  }
}

bool ImapConnection::expunge() {
  try {
    return in_folder().expunge().status == "OK";
  } catch (const std::exception& e) {
    last_error = e.what();
    return false;
  }
}

std::optional<QuotaUsage> ImapConnection::get_quota() {
  try {
    Reply reply = need_client(imap).getquotaroot(quote_mailbox("INBOX"));
    if (reply.status != "OK") return std::nullopt;
    // QUOTAROOT lines come first, then QUOTA lines; the first STORAGE
    // resource gives usage and limit, in units of 1024 bytes.
    std::string text = reply.text();
    static const util::Regex limit_re = *util::Regex::compile(R"(STORAGE\s+\d+\s+(\d+))", util::Regex::Caseless);
    static const util::Regex usage_re = *util::Regex::compile(R"(STORAGE\s+(\d+)\s+\d+)", util::Regex::Caseless);
    const util::SearchResult limit = limit_re.search(text), used = usage_re.search(text);
    QuotaUsage usage;
    usage.limit_bytes = kibi_figure(limit);
    usage.current_bytes = kibi_figure(used);
    auto digits = [](const util::SearchResult& m) { return m ? m.match.group(1) : std::string_view(); };
    std::tie(usage.current_figure, usage.limit_figure) = util::decimal_pair(digits(used), digits(limit));
    return usage;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tidewell
