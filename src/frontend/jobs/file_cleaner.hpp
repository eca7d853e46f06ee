// The token and log files the file cleaner lists and deletes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane {

// Names of the regular files in dir (links to regular files included),
// in character-code order; empty when dir cannot be listed.
std::vector<std::string> regular_files(const std::string& dir);

// Deletes dir/name; on failure the system's description with the path.
std::optional<std::string> delete_file(const std::string& dir, const std::string& name);

}  // namespace corvane
