/*
 * Builds the engine's argument list for a job and the token program's command line, and reads
 * finished argument lists back for display. _build_sync_cmd puts the two credential sides first,
 * putting a token file path from _token_file in place of a side's password when that side has an
 * OAuth marker. It then adds the ADV_OPTS rows in table order, then the provider flags, then the
 * words of "extra" split by shell_split. echo_text and password_args both scan a finished Command
 * and use password_side to find password values. The paths come from DATA_DIR and TOKENS_DIR, so
 * before init_data_dir has set them they come out relative to the working directory.
 */
#include "frontend/jobs/command.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "frontend/jobs/data_dir.hpp"
#include "util/text.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::vector<std::string> shell_split(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word is open (also one made only of quotes)
  enum { None, Single, Double } quote = None;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside single quotes every character, backslash included, is taken literally until the next
    // single quote.
    if (quote == Single) {
      if (c == '\'')
        quote = None;
      else
        word += c;
    } else if (quote == Double) {
      if (c == '"') {
        quote = None;
      } else if (c == '\\') {
        // Inside double quotes a backslash escapes only '"' and '\'; before anything else it
        // stays, so "a\nb" keeps both the backslash and the n.
        if (i + 1 >= text.size()) throw SplitError("No escaped character");
        const char n = text[i + 1];
        if (n == '"' || n == '\\') {
          word += n;
          ++i;
        } else {
          word += c;
        }
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // Runs of blanks make no empty words because in_word is already false after the first one.
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      // Setting in_word before looking at quotes makes '' yield one empty word, and makes a''b
      // stay the single word "ab".
      in_word = true;
      if (c == '\'') {
        quote = Single;
      } else if (c == '"') {
        quote = Double;
      } else if (c == '\\') {
        if (i + 1 >= text.size()) throw SplitError("No escaped character");
        word += text[++i];
      } else {
        word += c;
      }
    }
  }
  // An unclosed quote throws rather than returning partial words.
  if (quote != None) throw SplitError("No closing quotation");
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string _token_file(const std::string& provider, const std::string& user) {
  auto unsafe = [](const std::string& s) {
    return s.find('/') != std::string::npos || s.find('\0') != std::string::npos || s == "." || s == "..";
  };
  if (unsafe(provider) || unsafe(user)) {
    // NULs become "?" in the message so the shown line carries no NUL.
    std::string shown = user;
    std::replace(shown.begin(), shown.end(), '\0', '?');
    std::string marker = provider;
    std::replace(marker.begin(), marker.end(), '\0', '?');
    throw TokenPathError("[Token file refused for user \"" + shown + "\" (provider \"" + marker +
                         "\"): names holding \"/\" or NUL, or \".\" or \"..\" alone, would leave the tokens directory]");
  }
  return (fs::path(TOKENS_DIR) / (provider + "-oauth2-" + user + ".txt")).string();
}

std::string engine_path() { return (fs::path(DATA_DIR) / "tidewell").string(); }
std::string tokenmint_path() { return (fs::path(DATA_DIR) / "tokenmint").string(); }

namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

Command _build_sync_cmd(const SyncJob& entry) {
  // job_text reads non-text values as "", so a user stored as a number is sent as an empty
  // "--user1" value.
  const std::string user = job_text(entry, "user"), host = job_text(entry, "host");
  const std::string password = job_text(entry, "password"), oauth = job_text(entry, "oauth");
  const std::string user2 = job_text(entry, "user2"), host2 = job_text(entry, "host2");
  const std::string password2 = job_text(entry, "password2"), oauth2 = job_text(entry, "oauth2");

  Command cmd = {engine_path(), "--user1", user, "--host1", host};
  // Any non-empty marker, not only "gmail" or "365", makes a token file argument, and the password
  // text is then not sent at all.
  if (!oauth.empty()) {
    cmd.insert(cmd.end(), {"--oauthaccesstoken1", _token_file(oauth, user)});
  } else {
    cmd.insert(cmd.end(), {"--password1", password});
  }
  cmd.insert(cmd.end(), {"--user2", user2, "--host2", host2});
  if (!oauth2.empty()) {
    cmd.insert(cmd.end(), {"--oauthaccesstoken2", _token_file(oauth2, user2)});
  } else {
    cmd.insert(cmd.end(), {"--password2", password2});
  }

  for (const AdvOption& row : ADV_OPTS) {
    // "extra" is skipped here because its words are added at the end; rows listed in UNSENT_KEYS
    // are kept in the job but never reach the engine.
    if (contains(TIDEWELL_EXCLUDED_KEYS, row.key) || contains(UNSENT_KEYS, row.key)) continue;
    const JobValue* v = entry.find(row.key);
    if (!v || v->is_null()) continue;
    if (row.typ == "bool") {
      // A bool row becomes a bare flag when truthy, so the text "1" sends "--delete2", while
      // false, 0 and "" send nothing.
      if (v->truthy()) cmd.push_back("--" + row.key);
    } else {
      const bool empty_text = v->is_text() && std::get<std::string>(v->v).empty();
      // Only real numbers, whole numbers and false count as zero; for example maxsize 0 sends
      // nothing, while maxsize 500 or the text "0" sends "--maxsize" with that value.
      const bool zero = (v->is_int() && std::get<std::int64_t>(v->v) == 0) ||
                        (v->is_double() && std::get<double>(v->v) == 0) ||
                        (v->is_bool() && !std::get<bool>(v->v));
      if (!empty_text && !zero) cmd.insert(cmd.end(), {"--" + row.key, v->to_text()});
    }
  }

  if (oauth == "gmail") {
    cmd.push_back("--gmail1");
  } else if (oauth == "365") {
    cmd.push_back("--office1");
  }
  if (oauth2 == "gmail") {
    cmd.push_back("--gmail2");
  } else if (oauth2 == "365") {
    cmd.push_back("--office2");
  }

  // A SplitError from the extra text propagates, so no partial command is returned.
  const JobValue* extra = entry.find("extra");
  const std::string extra_text =
      extra && !extra->is_null() ? std::string(util::trim_ascii(extra->to_text())) : std::string();
  if (!extra_text.empty())
    for (auto& w : shell_split(extra_text)) cmd.push_back(std::move(w));
  return cmd;
}

std::string provider_name(const std::string& marker) {
  if (marker == "365") return "office365";
  if (marker == "gmail") return "gmail";
  return "";
}

Command tokenmint_command(const std::string& provider, const std::string& user, const std::string& token_file) {
  return {tokenmint_path(), "--provider", provider, user, "--token_file", token_file};
}

namespace {

// 1 or 2 for "--password1"/"--password2" (or the part before "=" of a joined word), else 0.
int password_side(std::string_view word) {
  // With no "=" the substring is the whole word; "--password1=abc" is cut to "--password1" and
  // gives side 1.
  word = word.substr(0, word.find('='));
  if (word == "--password1") return 1;
  if (word == "--password2") return 2;
  return 0;
}

}  // namespace

std::string echo_text(const Command& cmd) {
  std::string out;
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    if (i) out += ' ';
    const bool secret = i > 0 && (cmd[i - 1] == "--password1" || cmd[i - 1] == "--password2");
    const bool joined = password_side(cmd[i]) != 0 && cmd[i].find('=') != std::string::npos;
    // The word after a separate option is masked whole; a joined word keeps its option, so
    // "--password2=xy" shows as "--password2=***".
    out += secret ? "***" : joined ? cmd[i].substr(0, cmd[i].find('=') + 1) + "***" : cmd[i];
  }
  return out;
}

std::vector<PasswordArg> password_args(const Command& cmd) {
  std::vector<PasswordArg> found;
  // Starting at 1 skips the program path.
  for (std::size_t i = 1; i < cmd.size(); ++i) {
    const int side = password_side(cmd[i]);
    if (side == 0) continue;
    if (cmd[i].find('=') != std::string::npos) {
      found.push_back({side, i, true});
    } else if (i + 1 < cmd.size()) {
      found.push_back({side, ++i, false});  // the value is never read as an option
    }
  }
  return found;
}

}  // namespace corvane
