#pragma once
// Numbers read from text another program wrote, and totals that must not wrap.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace util {

// The value of `digits` (ASCII digits only: no sign, blank or point) when it
// is at most `max`; nullopt otherwise, never a wrapped or clamped value.
std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max = UINT64_MAX);

// a + b for counts and sizes, which are never negative: held at INT64_MAX
// instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// Two figures of ASCII digits as real numbers in the same ratio as the
// figures, however many digits they have: both are divided by the same
// power of ten when the longer would not fit a double (held below 1e300).
// An empty figure is 0.
std::pair<double, double> decimal_pair(std::string_view a, std::string_view b);

}  // namespace util
