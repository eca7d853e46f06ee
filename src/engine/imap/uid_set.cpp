#include "engine/imap/uid_set.hpp"

#include "engine/imap/message_batches.hpp"

namespace tidewell {

// Walks comma-separated ranges, each "a" or "a:b", pushing every UID as a string. For example,
// "4,7:9" gives 4, 7, 8, 9.
std::optional<std::vector<std::string>> expand_uid_set(std::string_view set, std::size_t limit) {
  std::vector<std::string> out;
  while (!set.empty()) {
    std::size_t comma = set.find(',');
    std::string_view range = set.substr(0, comma);
    std::size_t colon = range.find(':');
    auto a = uid_number(range.substr(0, colon));
    auto b = colon == std::string_view::npos ? a : uid_number(range.substr(colon + 1));
    // A reversed range such as 9:7, or more than limit UIDs in total, fails the whole set. The
    // span is checked alone first, which keeps the sum from overflowing.
    if (!a || !b || *b < *a || *b - *a >= limit || out.size() + (*b - *a) + 1 > limit) return std::nullopt;
    for (unsigned long long u = *a; u <= *b; ++u) out.push_back(std::to_string(u));
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
    if (set.empty()) return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tidewell
