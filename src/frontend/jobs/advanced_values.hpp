// How the advanced-options dialog shows a job's values and writes them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frontend/jobs/job.hpp"

namespace corvane {

// A check box is ticked for a value that counts as true.
bool adv_ticked(const SyncJob& job, const AdvOption& row);
// A text field shows the value as text; "" when absent or null.
std::string adv_text(const SyncJob& job, const AdvOption& row);

// A decimal whole number with an optional sign and blanks around it; one
// beyond the range of int64 is nullopt, or with `clamp` the nearest end.
std::optional<std::int64_t> parse_whole_number(const std::string& text, bool clamp = false);

// What the dialog's control for a row holds when OK is pressed.
struct AdvInput {
  bool ticked = false;  // "bool" rows
  std::string text;     // "int" and "str" rows
};

// Writes one row back into job: a ticked box as true, an unticked one
// removed; a whole number stored, blanks removed, anything else left as it
// was; a text stored as typed, an empty one removed.
void adv_write_back(SyncJob& job, const AdvOption& row, const AdvInput& input);

}  // namespace corvane
