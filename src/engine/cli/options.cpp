/*
 * Builds the option record's defaults from the option table, gives a view of the per-side options
 * as references into one record, and finishes a parsed record in post_process_args. The
 * constructor walks the table's rows and writes each row's default into the member its field
 * pointer names. side() lets callers treat host1/host2 and their kin through one set of names.
 * post_process_args is meant to run once on the parser's result: it derives f1f2_map, copies
 * force_folders onto force_folders2 and puts the fixed rules ahead of the user's.
 */
#include "engine/cli/options.hpp"

#include <stdexcept>
#include <string>
#include <type_traits>

#include "engine/cli/option_parser.hpp"

namespace tidewell {

const char* const BUGGY_FLAGS_RULE =
    R"(s/\\RECEIPTCHECKED|\\JUNK|\\Indexed|\\X-EON-HAS-ATTACHMENT|\\UNSEEN|\\ATTACHED|)"
    R"(\\X-HAS-ATTACH|\\FORWARDED|\\FORWARD|\\X-FORWARDED|\\\$FORWARDED|\\PRIORITY|)"
    R"(\\READRCPT//gi)";

// "#" as delimiter: the substitution syntax has no brace delimiters, and the
// pattern holds no "#".
const char* const READ_RECEIPT_RULE =
    R"(s#\A((?:[^\n]+\r\n)+|)(^Disposition-Notification-To:[^\n]*\n)(\r?\n|.*\n\r?\n)#$1X-$2$3#ims)";

namespace {

// One template serves both the const and the non-const side(), with View picking the matching
// reference kind.
template <class View, class Options>
View side_of(Options& o, int side) {
  // The side is checked before any reference is taken, so a bad side never yields a view.
  if (side != 1 && side != 2) {
    throw std::invalid_argument("side must be 1 or 2, not " + std::to_string(side));
  }
  // decltype(auto) keeps the result a reference to the record's own field, so writes through the
  // view land in the record.
  auto pick = [&o, side](auto field1, auto field2) -> decltype(auto) { return o.*(side == 1 ? field1 : field2); };
  using S = SyncOptions;
  return View{
      .host = pick(&S::host1, &S::host2),
      .port = pick(&S::port1, &S::port2),
      .user = pick(&S::user1, &S::user2),
      .password = pick(&S::password1, &S::password2),
      .passfile = pick(&S::passfile1, &S::passfile2),
      .ssl = pick(&S::ssl1, &S::ssl2),
      .tls = pick(&S::tls1, &S::tls2),
      .sslcheck = pick(&S::sslcheck1, &S::sslcheck2),
      .authmech = pick(&S::authmech1, &S::authmech2),
      .authuser = pick(&S::authuser1, &S::authuser2),
      .proxyauth = pick(&S::proxyauth1, &S::proxyauth2),
      .domain = pick(&S::domain1, &S::domain2),
      .oauthdirect = pick(&S::oauthdirect1, &S::oauthdirect2),
      .oauthaccesstoken = pick(&S::oauthaccesstoken1, &S::oauthaccesstoken2),
      .oauthrefreshcmd = pick(&S::oauthrefreshcmd1, &S::oauthrefreshcmd2),
      .timeout = pick(&S::timeout1, &S::timeout2),
      .compress = pick(&S::compress1, &S::compress2),
      .debugimap = pick(&S::debugimap1, &S::debugimap2),
  };
}

// One Unicode white-space character (UTF-8) starting at s[pos]: its length, else 0.
size_t space_at(std::string_view s, size_t pos) {
  // Needs pos < s.size(), since byte(0) is read before any length check; for example "\xc2\xa0" at
  // pos gives 2.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  const size_t left = s.size() - pos;
  unsigned char c = byte(0);
  // Tab through carriage return and the bytes 0x1c..0x1f count as one-byte white space alongside
  // the blank.
  if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
  if (left >= 2 && c == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
  if (left >= 3) {
    unsigned b1 = byte(1), b2 = byte(2);
    if (c == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
    if (c == 0xe2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 ||
                                    b2 == 0xaf)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (c == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

std::string strip(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = 0;
    // Tries each length ending at end; a match counts only when the character starting there is
    // exactly that long. For "a\xe3\x80\x80", lengths 1 and 2 give 0 because continuation bytes
    // are never white space, and length 3 gives 3.
    for (size_t len = 1; len <= 3 && len <= end - begin; ++len) {
      if (space_at(s, end - len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    end -= n;
  }
  return std::string(s.substr(begin, end - begin));
}

void put_first(OptList& rules, const char* rule) {
  // An absent list is created, so the fixed rule is given even when the user gave no rules.
  if (!rules) rules.emplace();
  rules->insert(rules->begin(), rule);
}

}  // namespace

SyncOptions::SyncOptions() {
  for (const auto& row : option_table()) {
    // Rows with no default leave the member at its in-class value: empty, or false.
    if (std::holds_alternative<std::monostate>(row.default_value)) continue;
    // std::get throws std::bad_variant_access when a row's default does not match its field's
    // kind, for example a text default on a number field.
    std::visit(
        [&](auto member) {
          using Field = std::remove_reference_t<decltype(this->*member)>;
          if constexpr (std::is_same_v<Field, OptText>) {
            this->*member = std::string(std::get<std::string_view>(row.default_value));
          } else if constexpr (std::is_same_v<Field, OptInt>) {
            this->*member = std::get<int64_t>(row.default_value);
          } else if constexpr (std::is_same_v<Field, OptDecimal>) {
            this->*member = std::get<double>(row.default_value);
          } else if constexpr (std::is_same_v<Field, bool> || std::is_same_v<Field, OptTristate>) {
            this->*member = std::get<bool>(row.default_value);
          } else {
            throw std::logic_error("list options have no default");
          }
        },
        row.field);
  }
}

SideOptions<false> SyncOptions::side(int n) { return side_of<SideOptions<false>>(*this, n); }
SideOptions<true> SyncOptions::side(int n) const { return side_of<SideOptions<true>>(*this, n); }

SyncOptions& post_process_args(SyncOptions& options) {
  // Cleared first, so the map always reflects f1f2 alone rather than adding to earlier contents.
  options.f1f2_map.clear();
  if (options.f1f2) {
    for (const std::string& item : *options.f1f2) {
      // Split at the first "=": " INBOX = a=b " gives key "INBOX" and value "a=b". Items with no
      // "=" are skipped, and a repeated key keeps its last value.
      const size_t eq = item.find('=');
      if (eq == std::string::npos) continue;
      options.f1f2_map[strip(std::string_view(item).substr(0, eq))] =
          strip(std::string_view(item).substr(eq + 1));
    }
  }
  if (options.force_folders) options.force_folders2 = true;
  if (options.filterbuggyflags) put_first(options.regexflag, BUGGY_FLAGS_RULE);
  // An unset tristate counts as false here.
  if (options.disarmreadreceipts.value_or(false)) put_first(options.regexmess, READ_RECEIPT_RULE);
  return options;
}

}  // namespace tidewell
