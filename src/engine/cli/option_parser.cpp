/*
 * Defines every command-line option of the engine in one table, and uses that table both to parse
 * argument lists and to write the help text. build_table runs once, through table(). In it a
 * TableBuilder appends one OptionSpec row per option, files each row under the last group title
 * given, and pairs options with their "no" partners. name_index lists every accepted name;
 * find_option resolves a word against it by exact name or by unique prefix. OptionParser::parse
 * walks the arguments left to right, stores each value into SyncOptions through the row's member
 * pointer, and records a ResolvedArg per argument so error text can avoid quoting secrets. It
 * stops at the first error or at -h/--help.
 */
#include "engine/cli/option_parser.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "engine/run/constants.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

// These metavar words only label the help column. store_value picks the conversion from the
// field's type, not from these words.
constexpr std::string_view STR = "str";
constexpr std::string_view INT = "int";
constexpr std::string_view FLO = "flo";
constexpr std::string_view REG = "reg";
constexpr std::string_view CMD = "cmd";

constexpr std::string_view HELP_NAME = "--help";
constexpr std::string_view HELP_TEXT = "show this help message and exit";

// Of these kinds, only DefaultTrue and Exclusive change the rows that pair builds. DefaultFalse
// and ThreeState produce the same two rows, so any difference between them lies in the field
// passed with them.
enum class PairKind {
  DefaultTrue,   // true unless the "no" partner is given
  DefaultFalse,  // false unless the option is given; the partner sets false
  ThreeState,    // none until one of the two is given
  Exclusive      // three-state, and giving both is a usage error
};

// rows keeps declaration order. That order is the help order within a group and the search order
// of name_index. groups keeps titles in the order group() was called.
struct Table {
  std::vector<OptionSpec> rows;
  std::vector<std::string_view> groups;
};

class TableBuilder {
 public:
  // Every row added after this call takes this title. The view must outlive the table, which holds
  // for the string literals build_table passes.
  void group(std::string_view title) {
    group_ = title;
    table_.groups.push_back(title);
  }

  // An option with a value; a list field makes it append.
  template <class T>
  OptionSpec& value(std::string_view name, T SyncOptions::*member, std::string_view field,
                    std::string_view metavar, std::string_view help = {},
                    OptionDefault def = {}) {
    // Rows over an OptList field append every occurrence. Any other field is overwritten, so the
    // last occurrence wins.
    OptionSpec& row = add(name, member, field, help);
    row.action = std::is_same_v<T, OptList> ? OptionAction::Append : OptionAction::Store;
    row.metavar = metavar;
    row.default_value = def;
    return row;
  }

  // A flag that sets its field true (a bool or a three-state field).
  template <class T>
  OptionSpec& flag(std::string_view name, T SyncOptions::*member, std::string_view field,
                   std::string_view help = {}) {
    // Whether the field is bool or three-state, store_flag later writes true into it.
    OptionSpec& row = add(name, member, field, help);
    row.action = OptionAction::StoreTrue;
    return row;
  }

  // A flag that sets its field false and brings no default of its own.
  OptionSpec& flag_false(std::string_view name, bool SyncOptions::*member,
                         std::string_view field) {
    // Used for a second name that only clears a field another row already sets.
    OptionSpec& row = add(name, member, field, {});
    row.action = OptionAction::StoreFalse;
    return row;
  }

  // An option and its "no" partner sharing one field.
  template <class T>
  void pair(std::string_view name, std::string_view no_name, T SyncOptions::*member,
            std::string_view field, PairKind kind, std::string_view help = {}) {
    OptionSpec& yes = flag(name, member, field, help);
    // The default is set on yes now, before the add below can reallocate rows and leave this
    // reference dangling.
    if (kind == PairKind::DefaultTrue) yes.default_value = true;
    // The no row gets no help text, so the help lists it by name alone.
    OptionSpec& no = add(no_name, member, field, {});
    no.action = OptionAction::StoreFalse;
    if (kind == PairKind::Exclusive) {
      // The yes row sits just before the no row added above, hence size() - 2. Each partner names
      // the other, so whichever comes second on the command line is the one rejected.
      table_.rows[table_.rows.size() - 2].exclusive_with = no_name;
      no.exclusive_with = name;
    }
  }

  Table finish() { return std::move(table_); }

 private:
  template <class T>
  OptionSpec& add(std::string_view name, T SyncOptions::*member, std::string_view field,
                  std::string_view help) {
    OptionSpec row;
    row.name = name;
    row.group = group_;
    row.field = member;
    row.field_name = field;
    row.help = help;
    // Only these six names are marked secret. is_secret_option reads this mark, and shown_argument
    // uses it to keep the following word out of error messages.
    row.secret = name == "--password1" || name == "--password2" ||
                 name == "--oauthaccesstoken1" || name == "--oauthaccesstoken2" ||
                 name == "--oauthdirect1" || name == "--oauthdirect2";
    table_.rows.push_back(row);
    // The reference points into rows and stays valid only until the next push_back.
    return table_.rows.back();
  }

  Table table_;
  std::string_view group_;
};

// Expands to the member pointer and the field's name as a string, filling both the member and
// field parameters of the builder calls.
#define FIELD(f) &SyncOptions::f, #f

Table build_table() {
  using P = PairKind;
  // The order of the calls below fixes the help order and the order in which ambiguous prefixes
  // list their candidates.
  TableBuilder t;

  t.group("Credentials");
  t.value("--host1", FIELD(host1), STR);
  t.value("--port1", FIELD(port1), INT);
  t.value("--user1", FIELD(user1), STR);
  t.value("--password1", FIELD(password1), STR);
  t.value("--passfile1", FIELD(passfile1), STR);
  t.value("--host2", FIELD(host2), STR);
  t.value("--port2", FIELD(port2), INT);
  t.value("--user2", FIELD(user2), STR);
  t.value("--password2", FIELD(password2), STR);
  t.value("--passfile2", FIELD(passfile2), STR);
  t.flag("--showpasswords", FIELD(showpasswords));

  t.group("Encryption");
  t.pair("--ssl1", "--nossl1", FIELD(ssl1), P::Exclusive);
  t.pair("--ssl2", "--nossl2", FIELD(ssl2), P::Exclusive);
  t.pair("--tls1", "--notls1", FIELD(tls1), P::Exclusive);
  t.pair("--tls2", "--notls2", FIELD(tls2), P::Exclusive);
  // --debugssl carries a default of 1 in its row.
  t.value("--debugssl", FIELD(debugssl), INT, {}, int64_t{1});
  // With DefaultTrue, --sslcheck1 holds true as its row default. Only --nosslcheck1 writes false.
  t.pair("--sslcheck1", "--nosslcheck1", FIELD(sslcheck1), P::DefaultTrue,
         "Verify host1's TLS certificate and host name (default); --nosslcheck1 accepts any "
         "certificate.");
  t.pair("--sslcheck2", "--nosslcheck2", FIELD(sslcheck2), P::DefaultTrue,
         "Verify host2's TLS certificate and host name (default); --nosslcheck2 accepts any "
         "certificate.");

  t.group("Authentication");
  t.value("--authmech1", FIELD(authmech1), STR,
          "Auth mechanism for host1: LOGIN, PLAIN, CRAM-MD5, XOAUTH2", std::string_view("LOGIN"));
  t.value("--authmech2", FIELD(authmech2), STR,
          "Auth mechanism for host2: LOGIN, PLAIN, CRAM-MD5, XOAUTH2", std::string_view("LOGIN"));
  t.value("--authuser1", FIELD(authuser1), STR);
  t.value("--authuser2", FIELD(authuser2), STR);
  t.flag("--proxyauth1", FIELD(proxyauth1));
  t.flag("--proxyauth2", FIELD(proxyauth2));
  t.value("--domain1", FIELD(domain1), STR);
  t.value("--domain2", FIELD(domain2), STR);
  t.value("--oauthdirect1", FIELD(oauthdirect1), STR);
  t.value("--oauthdirect2", FIELD(oauthdirect2), STR);
  t.value("--oauthaccesstoken1", FIELD(oauthaccesstoken1), STR);
  t.value("--oauthaccesstoken2", FIELD(oauthaccesstoken2), STR);
  t.value("--oauthrefreshcmd1", FIELD(oauthrefreshcmd1), CMD);
  t.value("--oauthrefreshcmd2", FIELD(oauthrefreshcmd2), CMD);

  t.group("Folders");
  t.value("--folder", FIELD(folder), STR);
  t.value("--folderrec", FIELD(folderrec), STR);
  t.value("--folderfirst", FIELD(folderfirst), STR);
  t.value("--folderlast", FIELD(folderlast), STR);
  t.value("--include", FIELD(include), REG);
  t.value("--exclude", FIELD(exclude), REG);
  t.flag("--noexclude", FIELD(noexclude));
  t.value("--f1f2", FIELD(f1f2), "s1=s2", "Map host1 folder to host2 folder. Repeatable.");
  // A ThreeState pair: neither name is given a default, so the field stays as SyncOptions starts
  // it until one of the two appears.
  t.pair("--automap", "--noautomap", FIELD(automap), P::ThreeState);
  t.value("--subfolder1", FIELD(subfolder1), STR);
  t.value("--subfolder2", FIELD(subfolder2), STR);
  t.flag("--force-folders", FIELD(force_folders),
         "Nest all folders under INBOX on host2 (for Gmail/Outlook labels).");
  t.flag("--force-folders2", FIELD(force_folders2), "Alias for --force-folders.");
  t.flag("--subscribed", FIELD(subscribed));
  t.pair("--subscribe", "--nosubscribe", FIELD(subscribe), P::DefaultTrue);
  t.flag("--subscribeall", FIELD(subscribeall));
  t.value("--sep1", FIELD(sep1), STR);
  t.value("--sep2", FIELD(sep2), STR);
  t.value("--prefix1", FIELD(prefix1), STR);
  t.value("--prefix2", FIELD(prefix2), STR);
  t.value("--regextrans2", FIELD(regextrans2), REG);
  t.pair("--skipemptyfolders", "--noskipemptyfolders", FIELD(skipemptyfolders), P::DefaultFalse);
  t.flag("--nomixfolders", FIELD(nomixfolders));
  t.pair("--checkfoldersexist", "--nocheckfoldersexist", FIELD(checkfoldersexist),
         P::DefaultTrue);

  t.group("Folder sizes");
  t.pair("--foldersizes", "--nofoldersizes", FIELD(foldersizes), P::DefaultTrue);
  t.pair("--foldersizesatend", "--nofoldersizesatend", FIELD(foldersizesatend), P::DefaultTrue);
  t.flag("--justfoldersizes", FIELD(justfoldersizes));

  t.group("Messages");
  t.value("--skipmess", FIELD(skipmess), REG);
  t.value("--regexmess", FIELD(regexmess), REG);
  t.value("--pipemess", FIELD(pipemess), CMD);
  t.pair("--disarmreadreceipts", "--nodisarmreadreceipts", FIELD(disarmreadreceipts),
         P::ThreeState);
  t.value("--truncmess", FIELD(truncmess), INT);
  t.pair("--addheader", "--noaddheader", FIELD(addheader), P::DefaultFalse);
  t.flag("--nodry1", FIELD(nodry1));
  t.value("--maxlinelength", FIELD(maxlinelength), INT);

  t.group("Flags");
  t.value("--regexflag", FIELD(regexflag), REG);
  t.pair("--resyncflags", "--noresyncflags", FIELD(resyncflags), P::DefaultTrue);
  t.flag("--filterbuggyflags", FIELD(filterbuggyflags));
  t.pair("--flagscase", "--noflagscase", FIELD(flagscase), P::DefaultTrue);
  t.pair("--filterflags", "--nofilterflags", FIELD(filterflags), P::DefaultTrue);

  t.group("Deletions");
  t.flag("--delete1", FIELD(delete1));
  t.pair("--expunge1", "--noexpunge1", FIELD(expunge1), P::DefaultFalse);
  t.flag("--delete1emptyfolders", FIELD(delete1emptyfolders));
  t.flag("--delete2", FIELD(delete2));
  t.flag("--delete2duplicates", FIELD(delete2duplicates));
  t.flag("--delete2folders", FIELD(delete2folders));
  t.value("--delete2foldersonly", FIELD(delete2foldersonly), REG);
  t.value("--delete2foldersbutnot", FIELD(delete2foldersbutnot), REG);
  t.pair("--expunge2", "--noexpunge2", FIELD(expunge2), P::DefaultFalse);
  t.flag("--nouidexpunge2", FIELD(nouidexpunge2));

  t.group("Dates");
  t.pair("--syncinternaldates", "--nosyncinternaldates", FIELD(syncinternaldates),
         P::DefaultTrue);
  t.flag("--idatefromheader", FIELD(idatefromheader));

  t.group("Message selection");
  t.value("--maxsize", FIELD(maxsize), INT);
  t.value("--minsize", FIELD(minsize), INT);
  // Ages are decimal days; the help has always shown them as "int".
  t.value("--maxage", FIELD(maxage), INT);
  t.value("--minage", FIELD(minage), INT);
  t.value("--search", FIELD(search), STR);
  t.value("--search1", FIELD(search1), STR);
  t.value("--search2", FIELD(search2), STR);
  t.value("--useheader", FIELD(useheader), STR);
  t.flag("--syncduplicates", FIELD(syncduplicates));
  t.flag("--skipcrossduplicates", FIELD(skipcrossduplicates));
  t.flag("--debugcrossduplicates", FIELD(debugcrossduplicates));
  t.pair("--skipsize", "--noskipsize", FIELD(skipsize), P::DefaultTrue);
  t.flag("--usecache", FIELD(usecache));
  t.flag("--useuid", FIELD(useuid));

  t.group("Server presets");
  t.flag("--gmail1", FIELD(gmail1));
  t.flag("--gmail2", FIELD(gmail2));
  t.flag("--office1", FIELD(office1));
  t.flag("--office2", FIELD(office2));
  t.flag("--exchange1", FIELD(exchange1));
  t.flag("--exchange2", FIELD(exchange2));
  t.flag("--domino1", FIELD(domino1));
  t.flag("--domino2", FIELD(domino2));

  t.group("Behaviour");
  // A time-out below 0 would end every wait at once.
  t.value("--timeout", FIELD(timeout), FLO, {}, DEFAULT_TIMEOUT).non_negative = true;
  // The per-host time-outs get the same non-negative check as --timeout but carry no default.
  t.value("--timeout1", FIELD(timeout1), FLO).non_negative = true;
  t.value("--timeout2", FIELD(timeout2), FLO).non_negative = true;
  t.pair("--keepalive1", "--nokeepalive1", FIELD(keepalive1), P::DefaultTrue);
  t.pair("--keepalive2", "--nokeepalive2", FIELD(keepalive2), P::DefaultTrue);
  t.value("--maxmessagespersecond", FIELD(maxmessagespersecond), FLO, {}, 0.0);
  t.value("--maxbytespersecond", FIELD(maxbytespersecond), INT, {}, int64_t{0});
  t.value("--maxbytesafter", FIELD(maxbytesafter), INT, {}, int64_t{0});
  t.value("--maxsleep", FIELD(maxsleep), FLO, {}, MAX_SLEEP);
  t.value("--exitwhenover", FIELD(exitwhenover), INT);
  t.pair("--fixslash2", "--nofixslash2", FIELD(fixslash2), P::DefaultTrue);
  t.pair("--fixInboxINBOX", "--nofixInboxINBOX", FIELD(fixInboxINBOX), P::DefaultTrue);
  t.flag("--allowsizemismatch", FIELD(allowsizemismatch));
  t.pair("--syncacls", "--nosyncacls", FIELD(syncacls), P::DefaultFalse);
  // The alias is a second accepted name for the same row. name_index lists it, and invocation
  // prints it after the main name.
  t.flag("--compress", FIELD(compress), "Enable IMAP COMPRESS DEFLATE (RFC 4978) on both hosts.")
      .alias = "--compression";
  t.flag("--compress1", FIELD(compress1),
         "Enable IMAP COMPRESS DEFLATE (RFC 4978) on host1 only.")
      .alias = "--compression1";
  t.flag("--compress2", FIELD(compress2),
         "Enable IMAP COMPRESS DEFLATE (RFC 4978) on host2 only.")
      .alias = "--compression2";

  t.group("Debugging");
  t.flag("--debug", FIELD(debug));
  t.flag("--debugfolders", FIELD(debugfolders));
  t.flag("--debugcontent", FIELD(debugcontent));
  t.flag("--debugflags", FIELD(debugflags));
  t.flag("--debugimap", FIELD(debugimap));
  t.flag("--debugimap1", FIELD(debugimap1));
  t.flag("--debugimap2", FIELD(debugimap2));
  t.flag("--debugmemory", FIELD(debugmemory));
  t.value("--errorsmax", FIELD(errorsmax), INT, {}, ERRORS_MAX);

  t.group("Logging");
  t.pair("--log", "--nolog", FIELD(log), P::ThreeState);
  t.value("--logfile", FIELD(logfile), STR);
  t.value("--logdir", FIELD(logdir), STR);

  t.group("Temp / PID");
  t.value("--tmpdir", FIELD(tmpdir), STR);
  t.value("--pidfile", FIELD(pidfile), STR);
  t.flag("--pidfilelocking", FIELD(pidfilelocking));

  t.group("Miscellaneous");
  t.flag("--dry", FIELD(dry), "Simulate only; do not transfer or delete anything.");
  t.flag("--justfolders", FIELD(justfolders));
  t.flag("--justlogin", FIELD(justlogin));
  t.flag("--justconnect", FIELD(justconnect));
  t.flag("--emailreport1", FIELD(emailreport1),
         "Append the sync report as an email to host1 INBOX after the run.");
  t.flag("--emailreport2", FIELD(emailreport2),
         "Append the sync report as an email to host2 INBOX after the run.");
  t.flag("--version", FIELD(version));
  t.pair("--releasecheck", "--noreleasecheck", FIELD(releasecheck), P::DefaultFalse);
  t.flag("--noid", FIELD(noid));
  // This adds a second row over releasecheck that only sets it false. Because a prefix must fit a
  // single row, "--noreleasech" now fits both this row and --noreleasecheck and is ambiguous. The
  // exact "--noreleasecheck" still wins.
  t.flag_false("--noreleasecheck_already_set", FIELD(releasecheck));

  return t.finish();
}

#undef FIELD

// The table is built once, on first use, and the static local's initialisation is thread-safe.
// Every string_view in name_index points into these rows.
const Table& table() {
  static const Table t = build_table();
  return t;
}

// Marks --help, which has no table row. Callers test for this value before they index rows.
constexpr int HELP_ROW = -1;

// Every accepted long name (aliases and --help included) with its row.
const std::vector<std::pair<std::string_view, int>>& name_index() {
  // --help comes first, then each row's name followed by its alias. Prefix candidates and exact
  // hits are therefore met in table order.
  static const auto index = [] {
    std::vector<std::pair<std::string_view, int>> names;
    names.emplace_back(HELP_NAME, HELP_ROW);
    const auto& rows = table().rows;
    for (size_t i = 0; i < rows.size(); ++i) {
      names.emplace_back(rows[i].name, static_cast<int>(i));
      if (!rows[i].alias.empty()) names.emplace_back(rows[i].alias, static_cast<int>(i));
    }
    return names;
  }();
  return index;
}

// row means something only when status is Found; candidates is filled only for prefix matches.
struct Lookup {
  enum class Status { Unknown, Ambiguous, Found } status = Status::Unknown;
  int row = 0;
  std::vector<std::string_view> candidates;  // the names an ambiguous prefix fits
};

// An exact name wins; otherwise a prefix must fit the names of one option only.
Lookup find_option(std::string_view name) {
  Lookup found;
  // Words of two characters or fewer, such as "--" or "-x", fit nothing. Without this check, "--"
  // would be a prefix of every name.
  if (name.size() <= 2) return found;
  std::vector<int> rows;
  for (const auto& [candidate, row] : name_index()) {
    // An exact hit returns at once, even after earlier prefix hits. For example, "--debug" is also
    // a prefix of "--debugssl", which comes earlier in the index, yet "--debug" still resolves to
    // its own row.
    if (candidate == name) {
      found.status = Lookup::Status::Found;
      found.row = row;
      return found;
    }
    if (candidate.starts_with(name)) {
      found.candidates.push_back(candidate);
      // Hits are counted once per row, so a prefix that fits only a name and its alias still
      // counts as unique. candidates keeps every fitting name for the error message.
      if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
    }
  }
  // Example: "--showp" fits only --showpasswords and resolves to it. "--hos" fits --host1 and
  // --host2 and is Ambiguous. A prefix that fits nothing stays Unknown.
  if (rows.size() == 1) {
    found.status = Lookup::Status::Found;
    found.row = rows.front();
  } else if (rows.size() > 1) {
    found.status = Lookup::Status::Ambiguous;
  }
  return found;
}

// "-5", "-.5", "-1.25": read as a value, never as an option.
bool is_negative_number(std::string_view s) {
  // Trace: "-.5" has an empty whole part and fraction "5", so it counts as a number. "-5." has an
  // empty fraction and does not. A lone "-" is too short.
  if (s.size() < 2 || s[0] != '-') return false;
  std::string_view rest = s.substr(1);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::all_of(rest.begin(), rest.end(), util::is_ascii_digit);
  std::string_view whole = rest.substr(0, dot), frac = rest.substr(dot + 1);
  return !frac.empty() && std::all_of(whole.begin(), whole.end(), util::is_ascii_digit) &&
         std::all_of(frac.begin(), frac.end(), util::is_ascii_digit);
}

// Whether a following argument is another option rather than a value.
bool looks_like_option(std::string_view s) {
  // Anything not starting with '-', and a lone "-", is a value.
  if (s.empty() || s[0] != '-' || s == "-") return false;
  if (s == "-h") return true;
  // A "--" word counts as an option when its name part resolves exactly, by prefix or even
  // ambiguously. Words that resolve to nothing fall through to the checks below.
  if (s.starts_with("--")) {
    std::string_view name = s.substr(0, s.find('='));
    if (find_option(name).status != Lookup::Status::Unknown) return true;
  }
  if (is_negative_number(s)) return false;
  // Any other dash word without a space is taken as an option, so "--host1 -x" leaves --host1
  // without a value. A word with a space, such as "-a b", is a value.
  return s.find(' ') == std::string_view::npos;
}

// Accepts surrounding ASCII blanks and one sign, then ASCII digits only. from_chars reports values
// outside int64_t as errors, which become nullopt. Examples: " +42 " gives 42, while "4 2" and
// "0x10" give nullopt.
std::optional<int64_t> to_int(std::string_view text) {
  std::string_view s = util::trim_ascii(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), util::is_ascii_digit)) return std::nullopt;
  // Parse with the sign attached so INT64_MIN still fits.
  std::string digits = (negative ? "-" : "") + std::string(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// from_chars does not accept a leading '+', so one is stripped here and a second one is refused.
// Examples: "+1.5" gives 1.5, "++1" gives nullopt, and "1e400" fails as out of range.
std::optional<double> to_decimal(std::string_view text) {
  std::string_view s = util::trim_ascii(text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Infinite or NaN time-outs and rates make no sense downstream.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// COLUMNS is used only when it is a whole number from 1 to 9999. Any other value, or no variable
// at all, gives 80.
int columns_from_env() {
  const char* env = std::getenv("COLUMNS");
  if (env != nullptr) {
    if (auto n = to_int(env); n && *n > 0 && *n < 10000) return static_cast<int>(*n);
  }
  return 80;
}

// Greedy word wrap; a word longer than the width stands on its own line.
std::vector<std::string> wrap(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  for (std::string_view word : util::split_ascii_space(text)) {
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Examples: "--host1 str", or "--compress, --compression" for a flag with an alias. When an option
// has both an alias and a metavar, the alias is printed with the metavar too.
std::string invocation(const OptionSpec& row) {
  auto one = [&](std::string_view name) {
    std::string s(name);
    if (!row.metavar.empty()) s += " " + std::string(row.metavar);
    return s;
  };
  std::string s = one(row.name);
  if (!row.alias.empty()) s += ", " + one(row.alias);
  return s;
}

// One option in the help: the invocation, then its help text from column help_pos.
void help_item(std::string& out, std::string_view inv, std::string_view help, size_t help_pos,
               size_t width) {
  constexpr size_t indent = 2;
  std::string head = std::string(indent, ' ') + std::string(inv);
  if (help.empty()) {
    out += head + "\n";
    return;
  }
  // The wrap width never drops below 11, even when help_pos leaves less room than that.
  std::vector<std::string> lines = wrap(help, std::max<size_t>(width - help_pos, 11));
  size_t first = 0;
  // The help starts on the same line only if the head leaves a two-blank gap before help_pos. At
  // 80 columns, "  --force-folders" (17 characters) is padded to column 24 and its help follows on
  // the same line. "  --compress, --compression" (27 characters) is printed alone, and all its
  // help goes on the lines below.
  if (head.size() + 2 <= help_pos) {
    head.resize(help_pos, ' ');
    out += head + lines[0] + "\n";
    first = 1;
  } else {
    out += head + "\n";
  }
  // The remaining lines, or all of them when the head was too long, are indented to help_pos.
  for (size_t k = first; k < lines.size(); ++k) out += std::string(help_pos, ' ') + lines[k] + "\n";
}

void resolve(ResolvedArg& arg, ResolvedArg::Role role, std::string_view option) {
  arg.role = role;
  arg.option = std::string(option);
}

// args[i] as an error may quote it. A word right after a secret value may be
// the rest of a secret the shell split: never echo it. An option there is
// named (its joined value never is), so a mistyped option after a password
// can be found.
std::string shown_argument(const std::vector<std::string>& args, const std::vector<ResolvedArg>& resolved,
                           size_t i) {
  // Only resolved[i - 1] is consulted. parse calls this before resolved[i] is filled.
  if (i > 0) {
    const ResolvedArg& prev = resolved[i - 1];
    if ((prev.holds_secret() && !args[i].starts_with("--")) ||
        (prev.role == ResolvedArg::Role::Name && is_secret_option(prev.option))) {
      return "(the argument after " + prev.option + ", not shown)";
    }
  }
  return args[i];
}

// The usage error of a name that fits no option or more than one.
std::optional<std::string> lookup_problem(const Lookup& lookup, const std::string& shown_name) {
  // Example: "--hos" yields "ambiguous option: --hos could match --host1, --host2".
  if (lookup.status == Lookup::Status::Unknown) return "unrecognized arguments: " + shown_name;
  if (lookup.status == Lookup::Status::Ambiguous) {
    std::string list;
    for (std::string_view c : lookup.candidates) list += (list.empty() ? "" : ", ") + std::string(c);
    return "ambiguous option: " + shown_name + " could match " + list;
  }
  return std::nullopt;
}

void store_flag(SyncOptions& opts, const OptionSpec& row) {
  // StoreTrue writes true and StoreFalse writes false, into either a bool or an OptTristate field.
  // Any other field type makes std::get throw std::bad_variant_access.
  const bool value = row.action == OptionAction::StoreTrue;
  if (auto m = std::get_if<bool SyncOptions::*>(&row.field)) {
    opts.**m = value;
  } else {
    opts.*std::get<OptTristate SyncOptions::*>(row.field) = value;
  }
}

// The value of the option in args[i]: joined to it, or the next argument
// (i then moves on to it); nullopt when it has none.
std::optional<std::string> take_value(const std::vector<std::string>& args, size_t& i,
                                      std::vector<ResolvedArg>& resolved, std::string_view option) {
  const std::string& arg = args[i];
  const size_t eq = arg.find('=');
  // A joined value is taken as it is, even when empty, so "--host1=" stores "".
  if (eq != std::string::npos) return arg.substr(eq + 1);
  // Example: "--timeout -5" takes "-5" as the value, while "--user1 --host1 h" leaves --user1
  // without one. The value word is marked Value under the option's name.
  if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
    ++i;
    resolve(resolved[i], ResolvedArg::Role::Value, option);
    return args[i];
  }
  return std::nullopt;
}

// Converts the value into the option's field; the usage error when it does not convert.
std::optional<std::string> store_value(SyncOptions& opts, const OptionSpec& row, std::string value,
                                       const std::string& label) {
  // Secret options are plain text, so no conversion error can quote them.
  if (auto m = std::get_if<OptText SyncOptions::*>(&row.field)) {
    opts.**m = std::move(value);
  } else if (auto m = std::get_if<OptInt SyncOptions::*>(&row.field)) {
    auto v = to_int(value);
    // Example: "--port1 8x" gives "argument --port1: invalid int value: '8x'".
    if (!v) return label + ": invalid int value: '" + value + "'";
    opts.**m = *v;
  } else if (auto m = std::get_if<OptDecimal SyncOptions::*>(&row.field)) {
    auto v = to_decimal(value);
    if (!v) return label + ": invalid float value: '" + value + "'";
    // Example: "--timeout -1" converts, but fails here with "argument --timeout: invalid
    // non-negative float value: '-1'".
    if (row.non_negative && *v < 0) return label + ": invalid non-negative float value: '" + value + "'";
    opts.**m = *v;
  } else {
    OptList& list = opts.*std::get<OptList SyncOptions::*>(row.field);
    // A list field starts absent and is created on its first occurrence; later occurrences append
    // to it.
    if (!list) list.emplace();
    list->push_back(std::move(value));
  }
  return std::nullopt;
}

// The usage error when the option's exclusive partner was given before it.
std::optional<std::string> exclusion_problem(const std::vector<OptionSpec>& rows, const OptionSpec& row,
                                             const std::vector<bool>& given, const std::string& label) {
  // given is set only after an option is stored, so this check fires at whichever partner comes
  // second. "--ssl1 --nossl1" fails at --nossl1 with "not allowed with argument --ssl1". Repeating
  // the same option is allowed.
  if (row.exclusive_with.empty()) return std::nullopt;
  for (size_t k = 0; k < rows.size(); ++k) {
    if (rows[k].name == row.exclusive_with && given[k]) {
      return label + ": not allowed with argument " + std::string(rows[k].name);
    }
  }
  return std::nullopt;
}

}  // namespace

const std::vector<OptionSpec>& option_table() { return table().rows; }

const std::vector<std::string_view>& option_groups() { return table().groups; }

// Matches main names only, not aliases. A name that is not in the table counts as not secret.
bool is_secret_option(std::string_view name) {
  for (const auto& row : table().rows) {
    if (row.name == name) return row.secret;
  }
  return false;
}

OptionParser::OptionParser(std::string prog, std::string description, std::string epilog)
    : prog_(std::move(prog)), description_(std::move(description)), epilog_(std::move(epilog)) {}

OptionParser build_parser() {
  return OptionParser("tidewell",
                      "Email tool for syncing two IMAP accounts, one way, without duplicates.",
                      std::string("tidewell ") + VERSION + " - https://tidewell.example.org");
}

std::string OptionParser::format_usage() const { return format_usage(columns_from_env()); }

// The width keeps a two-column margin and is at least 20. Parts wrap greedily, continuation lines
// are indented under the first part, and a part is placed on an empty line even when it is too
// long. With 80 columns and an 8-character prog_, the prefix is 16 characters and the first line
// ends after "[--password1 str]" at 66, because adding " [--host2 str]" would reach 80, beyond 78.
std::string OptionParser::format_usage(int columns) const {
  const size_t width = static_cast<size_t>(std::max(columns - 2, 20));
  const std::string prefix = "usage: " + prog_ + " ";
  static const std::vector<std::string_view> parts = {
      "[-h]", "[--host1 str]", "[--user1 str]", "[--password1 str]", "[--host2 str]",
      "[--user2 str]", "[--password2 str]", "[option ...]"};
  std::string out = prefix;
  size_t line_len = prefix.size();
  bool line_empty = true;
  for (std::string_view part : parts) {
    if (!line_empty && line_len + 1 + part.size() > width) {
      out += "\n" + std::string(prefix.size(), ' ');
      line_len = prefix.size();
      line_empty = true;
    }
    if (!line_empty) {
      out += ' ';
      ++line_len;
    }
    out += part;
    line_len += part.size();
    line_empty = false;
  }
  return out + "\n";
}

std::string OptionParser::format_help() const { return format_help(columns_from_env()); }

std::string OptionParser::format_help(int columns) const {
  // Keep a two-column right margin, and the help column at most at 24.
  const size_t width = static_cast<size_t>(std::max(columns - 2, 20));
  // Examples: 80 columns give width 78 and help_pos 24. 30 columns give width 28 and help_pos 8.
  // At the 20-column floor, help_pos is 4.
  const size_t help_pos = std::min<size_t>(24, std::max<size_t>(width - 20, 4));

  std::string out = format_usage(columns);
  out += "\n" + description_ + "\n\noptions:\n";
  help_item(out, "-h, --help", HELP_TEXT, help_pos, width);
  const auto& rows = table().rows;
  // Groups print in declaration order, each listing its rows in table order. A row with no help
  // text prints its invocation alone.
  for (std::string_view group : table().groups) {
    out += "\n" + std::string(group) + ":\n";
    for (const auto& row : rows) {
      if (row.group == group) help_item(out, invocation(row), row.help, help_pos, width);
    }
  }
  out += "\n" + epilog_ + "\n";
  return out;
}

// Parses left to right and returns at the first error or help request. Options before that point
// are already stored in result.options. parse never reads default_value, so fields of options not
// given keep the values SyncOptions starts with.
ParseResult OptionParser::parse(const std::vector<std::string>& args) const {
  ParseResult result;
  // One ResolvedArg per argument, so later steps can tell option names, joined forms and taken
  // values apart.
  result.resolved.resize(args.size());
  const auto& rows = table().rows;
  std::vector<bool> given(rows.size(), false);

  // fail and help both return a copy of result with kind and text set, so the loop can return them
  // directly.
  auto fail = [&](const std::string& problem) {
    result.kind = ParseResult::Kind::Error;
    result.text = format_usage() + prog_ + ": error: " + problem + "\n";
    return result;
  };
  auto help = [&](size_t i) {
    resolve(result.resolved[i], ResolvedArg::Role::Name, HELP_NAME);
    result.kind = ParseResult::Kind::Help;
    result.text = format_help();
    return result;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const std::string shown = shown_argument(args, result.resolved, i);
    if (arg == "-h") return help(i);
    // Positional words, single-dash words other than -h, and a bare "--" are all rejected here.
    if (!arg.starts_with("--") || arg.size() == 2) return fail("unrecognized arguments: " + shown);

    const size_t eq = arg.find('=');
    const std::string_view name = std::string_view(arg).substr(0, eq);
    const bool joined = eq != std::string::npos;
    // Only the name part is ever quoted: a joined value may be a secret.
    const std::string shown_name = shown == arg ? std::string(name) : shown;
    // Example: "--passwordx=abc" fits no option, and only "--passwordx" is quoted in the error.
    const Lookup lookup = find_option(name);
    if (std::optional<std::string> problem = lookup_problem(lookup, shown_name)) return fail(*problem);
    // A unique prefix of --help, such as "--he", also shows the help.
    if (lookup.row == HELP_ROW) {
      if (joined) return fail("argument -h/--help: takes no value");
      return help(i);
    }

    const OptionSpec& row = rows[static_cast<size_t>(lookup.row)];
    const std::string label = "argument " + std::string(row.name);
    resolve(result.resolved[i], joined ? ResolvedArg::Role::Joined : ResolvedArg::Role::Name, row.name);
    std::optional<std::string> problem;
    // Flags take no value: a joined one is an error, and a following word is left to be read as
    // the next argument.
    if (row.action == OptionAction::StoreTrue || row.action == OptionAction::StoreFalse) {
      if (joined) return fail(label + ": takes no value");
      store_flag(result.options, row);
    } else if (std::optional<std::string> value = take_value(args, i, result.resolved, row.name)) {
      problem = store_value(result.options, row, std::move(*value), label);
    } else {
      problem = label + ": expected one argument";
    }
    // The conflict check runs only after the value stored, so a conversion error is reported
    // before any conflict.
    if (!problem) problem = exclusion_problem(rows, row, given, label);
    if (problem) return fail(*problem);
    // A row is marked given only after it succeeds, which is what exclusion_problem looks for when
    // a later partner arrives.
    given[static_cast<size_t>(lookup.row)] = true;
  }
  // Reached only when every argument has parsed; kind keeps the value a new ParseResult starts
  // with.
  return result;
}

}  // namespace tidewell
