/*
 * Moves one advanced-option row between a job and its dialog control. A key that is absent or null
 * shows as an unticked box or empty text. Writing back removes the key instead of storing false or
 * empty text. Rows are told apart by their typ; any typ other than "bool" or "int" is handled as
 * text.
 */
#include "frontend/jobs/advanced_values.hpp"

#include <charconv>
#include <limits>

#include "util/text.hpp"

namespace corvane {

bool adv_ticked(const SyncJob& job, const AdvOption& row) {
  const JobValue* v = job.find(row.key);
  return v != nullptr && v->truthy();
}

std::string adv_text(const SyncJob& job, const AdvOption& row) {
  const JobValue* v = job.find(row.key);
  if (v == nullptr || v->is_null()) return "";
  return v->to_text();
}

std::optional<std::int64_t> parse_whole_number(const std::string& text, bool clamp) {
  std::string s(util::trim_ascii(text));
  if (s.empty()) return std::nullopt;
  // One optional sign, then decimal digits only.
  const size_t digits = s[0] == '+' || s[0] == '-' ? 1 : 0;
  // A lone sign or any non-digit is refused here. The "+" is then stripped because from_chars
  // accepts only "-".
  if (s.size() == digits || s.find_first_not_of("0123456789", digits) != std::string::npos) return std::nullopt;
  if (s[0] == '+') s.erase(0, 1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // With clamp the sign picks the end, so "-99999999999999999999" gives INT64_MIN.
  if (ec == std::errc::result_out_of_range && clamp)
    return s[0] == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

void adv_write_back(SyncJob& job, const AdvOption& row, const AdvInput& input) {
  if (row.typ == "bool") {
    if (input.ticked) {
      job.set(row.key, true);
    } else {
      job.erase(row.key);
    }
  } else if (row.typ == "int") {
    if (util::trim_ascii(input.text).empty()) {
      job.erase(row.key);
    } else if (const auto n = parse_whole_number(input.text)) {
      job.set(row.key, *n);
    }
  } else if (input.text.empty()) {
    job.erase(row.key);
  } else {
    job.set(row.key, input.text);
  }
}

}  // namespace corvane
