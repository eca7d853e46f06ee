/*
 * Reads digit strings without wrapping, adds with saturation, and turns two very long digit
 * strings into doubles in the same ratio.
 */
#include "util/numbers.hpp"

#include <algorithm>
#include <charconv>

namespace util {

std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // n*10+d stays within max exactly when n <= (max-d)/10, and d > max is ruled out first so
    // max-d cannot wrap; with max 255, digits 25 then 6 give 25 > 24, refused.
    if (d > max || n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Signed overflow can only go in the direction of b's sign.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

std::pair<double, double> decimal_pair(std::string_view a, std::string_view b) {
  // 300 digits leave room to multiply the values by a few powers of ten.
  constexpr std::size_t kMostDigits = 300;
  auto significant = [](std::string_view s) {
    const std::size_t first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };
  a = significant(a);
  b = significant(b);
  const std::size_t longest = std::max(a.size(), b.size());
  // Example: 305 and 10 significant digits lose their last 5 each, leaving 300 and 5.
  const std::size_t dropped = longest > kMostDigits ? longest - kMostDigits : 0;
  auto value = [dropped](std::string_view s) {
    s = s.substr(0, s.size() > dropped ? s.size() - dropped : 0);
    double v = 0;
    if (!s.empty()) std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
  };
  return {value(a), value(b)};
}

}  // namespace util
