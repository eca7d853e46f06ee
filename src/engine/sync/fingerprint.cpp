// Message identity across the two accounts.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "engine/sync/tidewell.hpp"
#include "engine/run/unicode_space.hpp"
#include "engine/run/digest.hpp"

namespace tidewell {
namespace {

// The value as it enters a fingerprint line: 8-bit bytes folded to "X",
// white space trimmed and collapsed to single blanks.
icu::UnicodeString normalised_value(const std::string& value) {
  const icu::UnicodeString in = icu::UnicodeString::fromUTF8(Tidewell::_fold_8bit(value));
  icu::UnicodeString out;
  bool pending_blank = false;
  for (int32_t i = 0; i < in.length(); i = in.moveIndex32(i, 1)) {
    UChar32 c = in.char32At(i);
    if (is_unicode_space(static_cast<char32_t>(c))) {
      pending_blank = !out.isEmpty();
      continue;
    }
    if (pending_blank) out.append(static_cast<UChar>(' '));
    pending_blank = false;
    out.append(c);
  }
  return out;
}

// UTF-8 of `s`, with "?" for a lone surrogate, which UTF-8 cannot carry.
std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
    UChar32 c = s.char32At(i);
    if (U_IS_SURROGATE(c)) c = '?';
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string Tidewell::message_fingerprint(const HeaderFieldMap& headers, int64_t size) const {
  std::vector<std::string> lines;
  for (const std::string& name : use_header) {
    auto it = headers.find(name);
    if (it == headers.end()) continue;
    for (const std::string& value : it->second) {
      icu::UnicodeString line = icu::UnicodeString::fromUTF8(name);
      line.append(icu::UnicodeString::fromUTF8(": "));
      line.append(normalised_value(value));
      line.toUpper(icu::Locale::getRoot());
      lines.push_back(to_utf8(line));
    }
  }
  // UTF-8 byte order is code point order.
  std::sort(lines.begin(), lines.end());
  std::string key;
  for (const std::string& line : lines) key += line;

  std::string fingerprint = md5_hex(key);
  if (!args.skipsize) fingerprint += ":" + std::to_string(size);
  return fingerprint;
}

std::string Tidewell::_fold_8bit(std::string bytes) {
  for (char& c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) c = 'X';
  return bytes;
}

}  // namespace tidewell
