// The batch file: the saved jobs as one JSON object from batch key to job,
// written by Save Batch and read back by Load Batch.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frontend/jobs/job.hpp"

namespace corvane {

// A batch file that cannot be written or is refused on reading; what() is the
// description shown after "Save failed:\n" or "Load failed:\n".
class BatchFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file's bytes for a list: two-space indent, ASCII only with lower-case
// \u escapes, "\n" line ends, nothing after the last brace.
std::string batch_file_text(const nlohmann::ordered_json& list);

// Parses a whole file and checks every member before anything uses it:
// an object of objects whose credential values are texts, with no NUL in any
// text and brackets nested at most three deep; other values are taken as
// they stand. Throws BatchFileError.
nlohmann::ordered_json parse_batch_file(std::string_view bytes);

// The list as a JSON object: members in the list's order, each job's keys in
// its own order; texts, true/false and whole numbers as they are.
nlohmann::ordered_json accounts_to_json(const Accounts& list);
// The jobs of a file that parse_batch_file accepted, in the file's order;
// nulls and reals as such, arrays, objects and integers beyond 64 bits as
// their JSON text.
Accounts accounts_from_json(const nlohmann::ordered_json& doc);

// The bytes Save writes for a list.
std::string save_text(const Accounts& list);
// The list a file's bytes hold; throws BatchFileError and changes nothing.
Accounts load_accounts(std::string_view bytes);

// The path Save writes for the name chosen in the dialog: ".json" appended
// unless the name already ends with it in any letter case.
std::string batch_file_path(const std::string& chosen);

// What Save asks before it writes a chosen name extended by ".json" over
// something already there, since the file dialog asked only about the name
// as chosen; nullopt when there is nothing to ask.
std::optional<std::string> replace_question(const std::string& chosen);

// Writes text to path through a temporary file of mode 0600 in the same
// directory, renamed over path once complete. Throws BatchFileError.
void write_batch_file(const std::string& path, const std::string& text);

// The whole content of a file. Throws BatchFileError.
std::string read_batch_file(const std::string& path);

}  // namespace corvane
