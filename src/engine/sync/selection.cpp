// Which host-1 folders a run copies and in which order, and the two guesses
// made from a server's folder names.
#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/constants.hpp"
#include "engine/run/logging.hpp"
#include "util/regex.hpp"
#include "util/strfmt.hpp"
#include "engine/sync/tidewell.hpp"
#include "util/text.hpp"

namespace tidewell {
namespace {

// The patterns of one option, compiled; a bad one is the caller's failure.
std::vector<util::Regex> compile_patterns(const std::optional<std::vector<std::string>>& patterns, const char* option) {
  // An absent option gives no patterns. The first pattern that fails to compile throws, naming the
  // option and the pattern.
  std::vector<util::Regex> out;
  if (!patterns) return out;
  for (const std::string& p : *patterns) {
    std::string error;
    std::optional<util::Regex> re = util::Regex::compile(p, 0, &error);
    if (!re) throw std::runtime_error(std::string(option) + " pattern '" + p + "' is not a valid regular expression: " + error);
    out.push_back(std::move(*re));
  }
  return out;
}

// An empty list counts as not given, so it neither narrows the selection nor replaces the full
// listing.
bool has_entries(const std::optional<std::vector<std::string>>& list) { return list && !list->empty(); }

}  // namespace

std::vector<std::string> Tidewell::_build_wanted_list(const std::vector<std::string>& h1_all) {
  // Checked before anything is selected, so a bad pattern fails whatever the listing holds.
  const std::vector<util::Regex> includes = compile_patterns(args.include, "--include");
  const std::vector<util::Regex> excludes = compile_patterns(args.exclude, "--exclude");

  // The set drops duplicate names from the listing, and it answers the membership checks.
  const std::set<std::string> listed(h1_all.begin(), h1_all.end());
  std::set<std::string> requested;
  // A --folder name that host 1 did not list is dropped without a word.
  if (has_entries(args.folder)) {
    for (const std::string& name : *args.folder) {
      if (listed.count(name)) requested.insert(name);
    }
  }
  if (has_entries(args.folderrec)) {
    for (const std::string& root : *args.folderrec) {
      for (const std::string& name : h1_all) {
        // A root takes itself and its descendants only: with root "A" and separator ".", "A" and
        // "A.b" match but "AB" does not.
        if (name == root || name.starts_with(root + h1_sep)) requested.insert(name);
      }
    }
  }
  // With neither option given, every listed folder is requested.
  if (!has_entries(args.folder) && !has_entries(args.folderrec)) requested = listed;

  // Includes search the whole listing, so they add to whatever --folder and --folderrec chose
  // rather than narrowing it.
  for (const std::string& name : h1_all) {
    if (std::any_of(includes.begin(), includes.end(), [&](const util::Regex& re) { return re.found(name); })) {
      requested.insert(name);
    }
  }
  // Excludes run after the includes, so a name matched by both is left out.
  for (const util::Regex& re : excludes) {
    std::erase_if(requested, [&](const std::string& name) { return re.found(name); });
  }

  const std::string sub1 = args.subfolder1.value_or("");
  if (!sub1.empty()) {
    std::string value = sub1;
    while (!value.empty() && h1_sep.find(value.back()) != std::string::npos) value.pop_back();
    const std::string root = h1_prefix + value;
    std::erase_if(requested, [&](const std::string& name) { return name != root && !name.starts_with(root + h1_sep); });
    // This check runs after the includes and excludes, so a subfolder that was excluded also
    // counts as missing. exit_clean ends the run by throwing.
    if (requested.empty()) {
      logger().error(util::strfmt("subfolder1 %s does not exist on host1", sub1.c_str()));
      exit_clean(EXIT_SUBFOLDER1_NO_EXISTS);
    }
  }

  // Keeps the order the option gives, and drops names that are not requested.
  auto selected_of = [&](const std::optional<std::vector<std::string>>& names) {
    std::vector<std::string> out;
    if (names) {
      for (const std::string& name : *names) {
        if (requested.count(name)) out.push_back(name);
      }
    }
    return out;
  };
  const std::vector<std::string> first = selected_of(args.folderfirst);
  const std::vector<std::string> last = selected_of(args.folderlast);

  // std::set keeps byte order, which is code point order for UTF-8 names.
  std::vector<std::string> wanted = first;
  // The middle part follows set order and skips names already placed first or last.
  for (const std::string& name : requested) {
    const bool placed = std::find(first.begin(), first.end(), name) != first.end() ||
                        std::find(last.begin(), last.end(), name) != last.end();
    if (!placed) wanted.push_back(name);
  }
  wanted.insert(wanted.end(), last.begin(), last.end());

  // Cleared on each call so repeated builds do not pile up. Each set-aside name is recorded once,
  // for _refuse_set_aside to report.
  wanted_set_aside.clear();
  std::erase_if(wanted, [this](const std::string& name) {
    if (!_set_aside_reason(name)) return false;
    if (std::find(wanted_set_aside.begin(), wanted_set_aside.end(), name) == wanted_set_aside.end())
      wanted_set_aside.push_back(name);
    return true;
  });

  pr("++++", wanted.size(), "folders to sync");
  return wanted;
}

// Checks run in order: a NUL byte, then the byte length of the host-2 name, then its number of
// levels.
std::optional<std::string> Tidewell::_set_aside_reason(const std::string& h1_fold) const {
  // No server keeps such a name whole.
  if (h1_fold.find('\0') != std::string::npos) return "its name holds a NUL character, at which host2 would cut it";
  const std::string h2_fold = imap2_folder_name(h1_fold);
  if (h2_fold.size() > MAX_FOLDER_NAME_BYTES)
    return "its host2 name is " + std::to_string(h2_fold.size()) + " bytes long, more than the " +
           std::to_string(MAX_FOLDER_NAME_BYTES) + " a folder name may have";
  // Levels are separators plus one: "a/b/c" with "/" gives 3. Each search resumes after the whole
  // separator, and an empty separator leaves one level.
  std::size_t levels = 1;
  if (!h2_sep.empty())
    for (std::size_t at = h2_fold.find(h2_sep); at != std::string::npos; at = h2_fold.find(h2_sep, at + h2_sep.size()))
      ++levels;
  if (levels > MAX_FOLDER_LEVELS)
    return "its host2 name has " + std::to_string(levels) + " levels, more than the " +
           std::to_string(MAX_FOLDER_LEVELS) + " a folder name may have";
  return std::nullopt;
}

// Every name here got a reason when the list was built, so the dereference holds. Any of these
// errors may reach the error limit and end the run.
void Tidewell::_refuse_set_aside() {
  // Worded as a folder host 2 cannot have: that is what it comes to.
  for (const std::string& name : wanted_set_aside)
    errors_incr("Could not create folder for host1 folder [" + folder_shown(name) + "]: " + *_set_aside_reason(name) +
                "; the folder is not copied");
}

// Keeps the first 100 bytes. If byte 100 continues a character that starts at byte 99, the cut
// moves to 99 and 99 bytes are shown, followed by "...".
std::string folder_shown(std::string_view folder) {
  constexpr std::size_t shown = 100;
  if (folder.size() <= shown) return std::string(folder);
  std::size_t cut = shown;
  // Not inside a UTF-8 character: its continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(folder[cut]) & 0xC0) == 0x80) --cut;
  return std::string(folder.substr(0, cut)) + "...";
}

// Counts every occurrence across all names, so an empty list also gives ".".
std::string Tidewell::_guess_separator(const std::vector<std::string>& folders) {
  std::size_t dots = 0;
  std::size_t slashes = 0;
  for (const std::string& name : folders) {
    dots += static_cast<std::size_t>(std::count(name.begin(), name.end(), '.'));
    slashes += static_cast<std::size_t>(std::count(name.begin(), name.end(), '/'));
  }
  // A tie goes to ".": Dovecot uses it and refuses "/" in names.
  return slashes > dots ? "/" : ".";
}

// Every name must start with INBOX in any case, or there is no prefix. The first name with "." or
// "/" after those five letters gives the prefix in its own case: "Inbox.Sent" gives "Inbox.".
std::string Tidewell::_guess_prefix(const std::vector<std::string>& folders) {
  for (const std::string& name : folders) {
    if (name.size() < 5 || !util::iequals_ascii(std::string_view(name).substr(0, 5), "INBOX")) return "";
    if (name.size() == 5) continue;
    if (name[5] == '.' || name[5] == '/') return name.substr(0, 6);
  }
  return "";
}

}  // namespace tidewell
