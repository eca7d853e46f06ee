#pragma once
// Finding the program a command names, as a shell does: a name without "/"
// is looked up in the directories of PATH.
#include <optional>
#include <string>

namespace corvane {

// The path to run for `name`: `name` itself when it holds a "/"; otherwise
// the first executable regular file `name` in the directories of `path_var`
// (the value of PATH, an empty entry meaning the working directory; the
// system's default directories when PATH is unset). nullopt when there is
// none, with `error` saying why.
std::optional<std::string> find_program(const std::string& name, const char* path_var, std::string* error);

}  // namespace corvane
