#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tidewell {

// The label (ERR_...) of one error text: the label of the first row of the
// classification table whose pattern occurs in it, ERR_NOTHING_REPORTED for
// an empty or absent text, ERR_UNCLASSIFIED when no row matches.
std::string error_type(const std::optional<std::string>& error);

// The label that occurs most often among `errors`; ties go to the label
// that is smaller in byte order; ERR_NOTHING_REPORTED for an empty list.
std::string most_common_error(const std::vector<std::string>& errors);

}  // namespace tidewell
