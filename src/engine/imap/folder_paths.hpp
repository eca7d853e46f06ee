#pragma once
// The paths a folder's creation walks, root first, and what it does with
// each once their LIST answers are known. Pure: no server.
#include <string>
#include <vector>

#include "engine/imap/mail_store.hpp"

namespace tidewell {

// The first i pieces of `folder` joined by `separator`, for i from 1 to the
// number of pieces (the whole name when the separator is empty). Empty
// paths and INBOX stay in: the walk skips them itself.
std::vector<std::string> folder_paths(const std::string& folder, const std::string& separator);

// The paths whose LIST the creation of `folder` looks at: every path but
// the empty ones and INBOX, root first.
std::vector<std::string> paths_to_list(const std::string& folder, const std::string& separator);

// What the creation does with one path.
enum class PathStep {
  skip,    // an empty path: nothing, not even a line
  inbox,   // INBOX in any letter case: never created
  exists,  // listed: nothing to create
  create,
};
struct PlannedPath {
  std::string path;
  PathStep step;
};
// The steps of creating `folder`, root first, from the LIST answers of its
// paths (a path missing there counts as not listed). The last path listed
// only as a parent that cannot be selected is still created, so that it
// can hold mail.
std::vector<PlannedPath> creation_plan(const std::string& folder, const std::string& separator,
                                       const PathsListed& listed);

}  // namespace tidewell
