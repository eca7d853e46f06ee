/*
 * Checks the numeric helpers: parse_decimal accepts plain ASCII digits up to a caller's limit,
 * saturating_add clamps at the int64 limits, and decimal_pair turns two decimal strings of any
 * length into finite doubles that keep their ratio.
 */
#include "util/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace {

TEST(ParseDecimal, DigitsWithinTheLimitOnly) {
  struct Row {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  // Each limit is tried at its value and at one above it. The twenty nines overflow 64 bits
  // themselves, not just the limit, and any sign, space, dot or empty text is refused.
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
  // Only an overflowing sum is held; a sum that stays in range, even right next to the limit,
  // comes out exact.
  EXPECT_EQ(util::saturating_add(INT64_MAX, -1), INT64_MAX - 1);
}

TEST(DecimalPair, KeepsTheRatioOfFiguresOfAnyLength) {
  const std::string long_five = "5" + std::string(399, '0');  // 5e399
  const std::string long_ten = "1" + std::string(400, '0');   // 1e400
  struct Row {
    const char* what;
    std::string a, b;
    double first, second;  // expected values; NAN: only their ratio is checked
    double ratio;
  };
  // NAN in a row skips that check; "empty and zeros" skips the ratio, which would be 0/0. The 2^53
  // and 2^54 row is exact in a double and is compared with EXPECT_EQ. Past a double's range only
  // the ratio must hold: 5e399 over 1e400 gives 0.5 within 1e-12, and in the long_ten and "7" row
  // the second value must come out 0.
  const Row rows[] = {
      {"small figures as they are", "512", "1024", 512, 1024, 0.5},
      {"empty and zeros", "", "000", 0, 0, NAN},
      {"leading zeros", "0007", "0", 7, 0, NAN},
      {"beyond 64 bits", "9007199254740992", "18014398509481984", 9007199254740992.0, 18014398509481984.0, 0.5},
      {"beyond a double", long_five, long_ten, NAN, NAN, 0.5},
      {"beyond a double, the other way round", long_ten, "0" + long_five, NAN, NAN, 2.0},
      {"only one beyond a double", long_ten, "7", NAN, 0, NAN},
      {"many digits of all kinds", std::string(1000, '9'), std::string(1000, '3'), NAN, NAN, 3.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto [first, second] = util::decimal_pair(r.a, r.b);
    EXPECT_TRUE(std::isfinite(first) && std::isfinite(second)) << first << " " << second;
    // Both values must stay below 1e301 even when the inputs are far beyond a double.
    EXPECT_LT(first, 1e301);
    EXPECT_LT(second, 1e301);
    if (!std::isnan(r.first)) {
      EXPECT_EQ(first, r.first);
    }
    if (!std::isnan(r.second)) {
      EXPECT_EQ(second, r.second);
    }
    if (!std::isnan(r.ratio)) {
      EXPECT_NEAR(first / second, r.ratio, 1e-12);
    }
  }
}

}  // namespace
