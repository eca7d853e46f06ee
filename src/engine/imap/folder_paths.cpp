/*
 * Turns a folder name into its prefix paths, root first, and plans its creation from LIST answers
 * without any server call. For example, "A/B/C" with "/" gives "A", "A/B" and "A/B/C".
 * paths_to_list drops the empty paths and INBOX. creation_plan marks each path skip, inbox, exists
 * or create.
 */
#include "engine/imap/folder_paths.hpp"

#include "util/text.hpp"

namespace tidewell {

std::vector<std::string> folder_paths(const std::string& folder, const std::string& separator) {
  std::vector<std::string> paths;
  if (separator.empty()) return {folder};
  // The search resumes past the whole separator, so separators of several characters work. A
  // leading separator gives an empty first path: "/A" gives "" and "/A".
  for (std::size_t at = folder.find(separator); at != std::string::npos;
       at = folder.find(separator, at + separator.size()))
    paths.push_back(folder.substr(0, at));
  paths.push_back(folder);
  return paths;
}

std::vector<std::string> paths_to_list(const std::string& folder, const std::string& separator) {
  std::vector<std::string> out;
  for (std::string& path : folder_paths(folder, separator))
    if (!path.empty() && !util::iequals_ascii(path, "INBOX")) out.push_back(std::move(path));
  return out;
}

std::vector<PlannedPath> creation_plan(const std::string& folder, const std::string& separator,
                                       const PathsListed& listed) {
  std::vector<std::string> paths = folder_paths(folder, separator);
  std::vector<PlannedPath> plan;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    PathStep step = PathStep::create;
    if (path.empty()) {
      step = PathStep::skip;
    } else if (util::iequals_ascii(path, "INBOX")) {
      step = PathStep::inbox;
    } else {
      // A listed path exists unless it is the last one and only an unselectable parent. For
      // example, with "A/B" listed only that way, "A/B" is still created.
      for (const PathListing& l : listed)
        if (l.path == path && l.listed && !(i + 1 == paths.size() && l.only_unselectable)) step = PathStep::exists;
    }
    plan.push_back({path, step});
  }
  return plan;
}

}  // namespace tidewell
