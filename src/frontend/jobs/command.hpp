#pragma once
// Turning a job into the engine's argument list, and the token program's
// command line. Argument lists are never joined into one text or given to a shell.
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/jobs/job.hpp"

namespace corvane {

using Command = std::vector<std::string>;

// `extra` cannot be split into words (a quote never closed, a trailing backslash).
class SplitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A provider marker or user name that would put a token file outside TOKENS_DIR.
// what() is the line to show in the output pane.
class TokenPathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// POSIX shell-like word splitting without expansions or comments; throws SplitError.
std::vector<std::string> shell_split(const std::string& text);

// TOKENS_DIR/<provider>-oauth2-<user>.txt; throws TokenPathError when either
// text holds "/" or NUL or is "." or "..".
std::string _token_file(const std::string& provider, const std::string& user);

// DATA_DIR/tidewell and DATA_DIR/tokenmint.
std::string engine_path();
std::string tokenmint_path();

// The engine's argument list for a job (the job is not changed); throws
// SplitError or TokenPathError.
Command _build_sync_cmd(const SyncJob& entry);

// "office365" for the marker "365", "gmail" for "gmail", "" for any other marker.
std::string provider_name(const std::string& marker);
// tokenmint --provider PROVIDER USER --token_file TOKENFILE; throws TokenPathError.
Command tokenmint_command(const std::string& provider, const std::string& user, const std::string& token_file);

// The echo of a command: words joined by blanks, password values as "***".
std::string echo_text(const Command& cmd);

// A password value in an argument list, where the engine reads one: the word
// after "--password1"/"--password2", or the rest of "--password1=VALUE".
struct PasswordArg {
  int side = 1;
  std::size_t index = 0;  // of the word holding the value
  bool joined = false;    // the value follows "=" in that word
};
// The password values of a command in order; the engine takes the last one of
// a side (the engine accepts no shorter spelling of these two options).
std::vector<PasswordArg> password_args(const Command& cmd);

}  // namespace corvane
