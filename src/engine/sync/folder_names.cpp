// Host-2 folder names from host-1 names, and each server's hierarchy separator.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/logging.hpp"
#include "util/strfmt.hpp"
#include "util/substitution.hpp"
#include "engine/run/text.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/sync/tidewell.hpp"
#include "util/text.hpp"

namespace tidewell {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// `s` without the trailing characters that occur in `chars`.
std::string rstrip_chars(std::string s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.pop_back();
  return s;
}

// The text after the last `sep` in `s`, or all of `s` when it holds none.
std::string last_component(const std::string& s, const std::string& sep) {
  if (sep.empty()) return s;
  std::size_t at = s.rfind(sep);
  return at == std::string::npos ? s : s.substr(at + sep.size());
}

std::string join(const std::string& a, const std::string& sep, const std::string& b) { return a + sep + b; }

}  // namespace

std::string Tidewell::imap2_folder_name(const std::string& h1_fold) const {
  if (auto it = args.f1f2_map.find(h1_fold); it != args.f1f2_map.end()) return it->second;

  std::string n = h1_fold;
  const std::string sub1 = args.subfolder1.value_or("");
  const std::string b1 = sub1.empty() ? "" : rstrip_chars(sub1, h1_sep);
  if (!sub1.empty()) {
    // The selection roots --subfolder1 below the host-1 prefix, so its
    // names carry the prefix; strip it together with the subfolder.
    bool matched = true;
    if (!b1.empty() && !h1_prefix.empty() && n.starts_with(h1_prefix + b1)) {
      n.erase(0, h1_prefix.size() + b1.size());
    } else if (n.starts_with(b1)) {
      n.erase(0, b1.size());
    } else {
      matched = false;
    }
    if (matched && !h1_sep.empty() && n.starts_with(h1_sep)) n.erase(0, h1_sep.size());
  }

  if (n.empty() || n == h1_prefix) n = "INBOX";
  if (!h1_prefix.empty() && n.starts_with(h1_prefix)) n.erase(0, h1_prefix.size());

  n = _separator_invert(n, h1_sep, h2_sep);

  if (args.regextrans2) {
    for (const std::string& rule : *args.regextrans2) n = _apply_regex(n, rule);
  }

  // The subfolder goes in before the host-2 prefix: the prefix has to stay
  // in front, or the name would leave the server's personal namespace.
  const std::string sub2 = args.subfolder2.value_or("");
  if (!sub2.empty()) {
    std::string s2 = rstrip_chars(sub2, h2_sep);
    if (args.force_folders2 && !util::ascii_upper(s2).starts_with("INBOX")) s2 = join("INBOX", h2_sep, s2);
    if (!sub1.empty() && b1 == last_component(s2, h2_sep)) {
      n = n == "INBOX" ? s2 : join(s2, h2_sep, n);
    } else if (!sub1.empty()) {
      n = n == "INBOX" ? join(s2, h2_sep, b1) : join(join(s2, h2_sep, b1), h2_sep, n);
    } else {
      n = n == "INBOX" ? s2 : join(s2, h2_sep, n);
    }
  }

  return _under_host2_prefix(n);
}

std::string Tidewell::_under_host2_prefix(const std::string& h2_fold) const {
  // "Inbox.x" is under "INBOX." already: the server reads both as INBOX.x.
  if (h2_prefix.empty() || util::ascii_upper(h2_fold) == "INBOX" ||
      _host2_folder_key(h2_fold).starts_with(_host2_folder_key(h2_prefix)))
    return h2_fold;
  return h2_prefix + h2_fold;
}

std::string Tidewell::_host2_folder_key(const std::string& h2_fold) const {
  constexpr std::string_view inbox = "INBOX";
  const std::size_t first_end = h2_sep.empty() ? std::string::npos : h2_fold.find(h2_sep);
  const std::size_t first_size = first_end == std::string::npos ? h2_fold.size() : first_end;
  if (first_size != inbox.size() || !util::iequals_ascii(std::string_view(h2_fold).substr(0, first_size), inbox))
    return h2_fold;
  return std::string(inbox) + h2_fold.substr(first_size);
}

std::string Tidewell::_separator_invert(const std::string& folder, const std::string& sep1,
                                        const std::string& sep2) const {
  std::string out = folder;
  if (sep1 != sep2) {
    const std::string placeholder(1, '\0');
    replace_all(out, sep2, placeholder);
    replace_all(out, sep1, sep2);
    replace_all(out, placeholder, sep1);
  }
  // A "/" is no ordinary character on a host 2 that uses another separator,
  // whether or not host 1 uses that one too.
  if (args.fixslash2 && sep2 != "/") replace_all(out, "/", "_");
  return out;
}

std::string Tidewell::_apply_regex(const std::string& s, const std::string& pattern) {
  return util::apply_regex(pattern, s);
}

std::string Tidewell::_detect_separator(ImapConnection& conn) {
  if (std::optional<std::string> sep = _detect_separator_checked(conn)) return *sep;
  const std::string guess = _guess_separator({});
  logger().debug(util::strfmt("%s: guessed separator [%s] from folder names", conn.side.c_str(), guess.c_str()));
  return guess;
}

std::optional<std::string> Tidewell::_detect_separator_checked(ImapConnection& conn) {
  // A lost connection gives no separator: a guess from nothing would
  // misfile every folder.
  std::optional<std::string> stated = conn.stated_separator();
  if (!stated) return std::nullopt;
  if (!stated->empty()) return stated;

  std::optional<std::vector<std::string>> names = conn.list_folders_checked();
  if (!names) return std::nullopt;
  const std::string guess = _guess_separator(*names);
  logger().debug(util::strfmt("%s: guessed separator [%s] from folder names", conn.side.c_str(), guess.c_str()));
  return guess;
}

}  // namespace tidewell
