#include "util/numbers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

TEST(ParseDecimal, DigitsWithinTheLimitOnly) {
  struct Row {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  const Row rows[] = {
      {"0", UINT64_MAX, 0},
      {"007", UINT64_MAX, 7},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", INT64_MAX, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999", UINT64_MAX, std::nullopt},
      {"4294967295", 0xffffffff, 0xffffffff},
      {"4294967296", 0xffffffff, std::nullopt},
      {"7", 5, std::nullopt},  // a digit above a small limit
      {"5", 5, 5},
      {"", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {"+1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"1.5", UINT64_MAX, std::nullopt},
      {"\xD9\xA3", UINT64_MAX, std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const Row& r : rows) EXPECT_EQ(util::parse_decimal(r.text, r.max), r.value) << '"' << r.text << "\" max " << r.max;
}

TEST(SaturatingAdd, HeldAtTheLimitsInsteadOfWrapping) {
  EXPECT_EQ(util::saturating_add(2, 3), 5);
  EXPECT_EQ(util::saturating_add(INT64_MAX, INT64_MAX), INT64_MAX);
  EXPECT_EQ(util::saturating_add(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(util::saturating_add(INT64_MAX - 1, 1), INT64_MAX);
  EXPECT_EQ(util::saturating_add(INT64_MIN, -1), INT64_MIN);
  EXPECT_EQ(util::saturating_add(INT64_MAX, -1), INT64_MAX - 1);
}

}  // namespace
