// Whole folders measured with one UID FETCH of RFC822.SIZE each, never one
// command per message.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/imap/imap_connection.hpp"
#include "engine/run/logging.hpp"
#include "util/numbers.hpp"
#include "util/regex.hpp"
#include "util/strfmt.hpp"
#include "util/text.hpp"

namespace tidewell {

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
    // A size beyond 64 bits makes the line malformed: skipped, like a line
    // without a size.
    std::optional<std::uint64_t> size = util::parse_decimal(m.match.group(1), INT64_MAX);
    if (!size) continue;
    const auto bytes = static_cast<int64_t>(*size);
    result.bytes = util::saturating_add(result.bytes, bytes);
    ++result.messages;
    result.biggest = std::max(result.biggest, bytes);
  }
  return result;
}

void log_unselectable(const std::string& folder, const std::string& side) {
  logger().info(util::strfmt("folder_size: select failed for [%s] on %s", folder.c_str(), side.c_str()));
}

}  // namespace

FolderSize ImapConnection::folder_size(const std::string& folder) {
  // Read-write SELECT: with compression some servers fail EXAMINE silently.
  if (!select_folder(folder)) {
    log_unselectable(folder, side);
    return {};
  }
  try {
    if (!imap) throw std::runtime_error("not connected");
    return sizes_of(imap->uid("FETCH", {"1:*", "(RFC822.SIZE)"}));
  } catch (const std::exception& e) {
    logger().info(util::strfmt("folder_size: %s [%s] exception: %s", side.c_str(), folder.c_str(), e.what()));
    return {};
  }
}

ImapConnection::SentSizes ImapConnection::sizes_send(std::vector<std::string> folders) {
  SentSizes sent;
  sent.folders = std::move(folders);
  try {
    if (!imap) throw std::runtime_error("not connected");
    std::vector<ImapClient::Queued> queue;
    for (const std::string& folder : sent.folders) {
      // Read-write SELECT: with compression some servers fail EXAMINE silently.
      queue.push_back({"SELECT", {quote_mailbox(folder)}, ""});
      queue.push_back({"UID", {Arg("FETCH"), Arg("1:*"), Arg("(RFC822.SIZE)")}, "FETCH"});
    }
    sent.commands = imap->pipeline_send(std::move(queue));
  } catch (const std::exception&) {
    // Measured one by one when collected.
  }
  return sent;
}

std::vector<std::optional<FolderSize>> ImapConnection::sizes_collect(SentSizes sent, bool log_unselected) {
  const std::vector<std::string>& folders = sent.folders;
  std::vector<std::optional<FolderSize>> sizes(folders.size());
  std::vector<Reply> replies;
  try {
    if (!sent.commands) throw std::runtime_error("not sent");
    replies = need_client(imap).pipeline_wait(std::move(*sent.commands));
  } catch (const std::exception&) {
    // The connection failed: each folder the one-by-one way, which
    // reports and recovers as it always has.
    for (std::size_t k = 0; k < folders.size(); ++k)
      if (select_folder(folders[k])) sizes[k] = folder_size(folders[k]);
    return sizes;
  }
  for (std::size_t k = 0; k < folders.size(); ++k) {
    const Reply& select = replies[2 * k];
    if (select.status != "OK") {
      last_error = "SELECT answered " + select.status;
      if (log_unselected) log_unselectable(folders[k], side);
      continue;
    }
    sizes[k] = sizes_of(replies[2 * k + 1]);
  }
  return sizes;
}

}  // namespace tidewell
