/*
 * Turns the size, age and duplicate options into one rule. It judges each message from its facts
 * and the current time, in a fixed order where the first match decides, and it formats decimal
 * options back as short text.
 */
#include "engine/sync/skip_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/cli/options.hpp"
#include "engine/imap/parse.hpp"
#include "engine/run/constants.hpp"
#include "util/strfmt.hpp"

namespace tidewell {

namespace {

// The value of an option that counts as given (0 counts as not given).
template <typename T>
std::optional<T> given_value(const std::optional<T>& v) {
  if (given(v)) return v;
  return std::nullopt;
}

}  // namespace

SkipRules SkipRules::from(const SyncOptions& args) {
  SkipRules r;
  r.maxsize = given_value(args.maxsize);
  r.minsize = given_value(args.minsize);
  r.maxage = given_value(args.maxage);
  r.minage = given_value(args.minage);
  r.skipcrossduplicates = args.skipcrossduplicates;
  r.syncduplicates = args.syncduplicates;
  return r;
}

std::string decimal_text(double v) {
  if (!std::isfinite(v)) return util::strfmt("%g", v);
  char buf[64];
  int digits = 1;
  // Tries 1 to 17 significant digits until the text reads back exactly. Then it picks the form: 30
  // reads back as "3e+01", so fixed notation with 0 decimals gives "30", then "30.0". For 1e20 the
  // exponent is 16 or more, so "1e+20" is returned.
  for (; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  const char* e = std::strchr(buf, 'e');
  int exp = e ? std::atoi(e + 1) : 0;
  if (exp < -4 || exp >= 16) return buf;
  std::snprintf(buf, sizeof buf, "%.*f", std::max(0, digits - 1 - exp), v);
  std::string s = buf;
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

SkipVerdict skip_verdict(const SkipRules& rules, const SkipFacts& m, double now) {
  using Kind = SkipVerdict::Kind;
  const std::string size = std::to_string(m.size);
  // Both size bounds are inclusive: with maxsize 1000, a message of exactly 1000 bytes is
  // filtered.
  if (rules.maxsize && m.size >= *rules.maxsize)
    return {Kind::filtered, "size " + size + " >= maxsize " + std::to_string(*rules.maxsize), "--maxsize", true};
  if (rules.minsize && m.size <= *rules.minsize)
    return {Kind::filtered, "size " + size + " <= minsize " + std::to_string(*rules.minsize), "--minsize", true};
  if (rules.maxage || rules.minage) {
    // A date that cannot be read leaves the age rows out.
    std::optional<std::time_t> when = m.idate.empty() ? std::optional<std::time_t>(0) : parse_internal_date(m.idate);
    if (when) {
      double age_days = (now - static_cast<double>(*when)) / static_cast<double>(NB_SECONDS_IN_A_DAY);
      // An age verdict does not add the message's size to the skipped bytes, unlike the size and
      // cross-duplicate verdicts.
      if (rules.maxage && age_days > *rules.maxage)
        return {Kind::filtered,
                "age " + util::strfmt("%.1f", age_days) + "d > maxage " + decimal_text(*rules.maxage) + "d", "--maxage",
                false};
      if (rules.minage && age_days < *rules.minage)
        return {Kind::filtered,
                "age " + util::strfmt("%.1f", age_days) + "d < minage " + decimal_text(*rules.minage) + "d", "--minage",
                false};
    }
  }
  if (rules.skipcrossduplicates && m.cross_duplicate)
    return {Kind::filtered, "cross-duplicate", "--skipcrossduplicates", true};
  // A message already on host 2 is reported as present only when duplicates are not synced.
  // Otherwise it falls through to the default verdict, copy.
  if (m.on_host2 && !rules.syncduplicates) return {Kind::present, "", "", false};
  return {};
}

}  // namespace tidewell
