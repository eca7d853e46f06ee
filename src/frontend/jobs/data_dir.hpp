#pragma once
// The data directory: where the front-end finds tidewell and tokenmint and
// keeps the token files, and its two sub-directories.
#include <string>

namespace corvane {

extern std::string DATA_DIR;    // fixed once at start-up
extern std::string TOKENS_DIR;  // DATA_DIR/tokens
extern std::string LOG_DIR;     // DATA_DIR/LOG_tidewell

// A leading "~" or "~user" replaced by that home directory; anything else,
// and an unknown user, unchanged.
std::string expand_home(const std::string& path);
// Remembers the program's first command-line word for _compiled_exe_dir().
void set_program_name(const std::string& argv0);
// Directory of the program's own file.
std::string _compiled_exe_dir();
// Makes DATA_DIR's "tokens" and "LOG_tidewell" (mode 0700) unless something
// of that name exists; throws std::runtime_error when one cannot be made.
void _ensure_data_dir(const std::string& path);
// CORVANE_HOME (with "~" expanded) or the program's directory; makes the sub-directories.
std::string get_data_dir();
// Sets DATA_DIR, TOKENS_DIR and LOG_DIR from get_data_dir(); throws as _ensure_data_dir.
void init_data_dir();

}  // namespace corvane
