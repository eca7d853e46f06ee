#pragma once
// The pieces of the message transformation that stand on their own: the
// filter-command runner and the line wrapper. Tidewell::_transform_message
// chains them; tests drive them directly.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/spawn.hpp"

namespace tidewell {

using FilterLimits = util::RunLimits;
using FilterRun = util::RunResult;

// Runs `command` through /bin/sh -c in a process group of its own, with
// `input` on its standard input and standard error discarded. The child
// inherits no descriptor but 0, 1 and 2 and gets the environment without
// TIDEWELL_PASSWORD1/2. Input is written while output is read, so neither
// side can block the other; a command that stops reading just ends the
// input. Past the time limit the whole group is killed and only the direct
// child is reaped. Ignores SIGPIPE for the process.
FilterRun run_filter_command(const std::string& command, std::string_view input, const FilterLimits& limits = {});

// `text` with every line whose content is longer than `width` characters
// greedily wrapped at that width (pieces joined by LF, the line's own CR/LF
// end after the last piece). Bytes that are not valid UTF-8 count as one
// character each and come out unchanged, as does every line not wrapped.
// nullopt when `width` is not positive.
std::optional<std::string> wrap_long_lines(std::string_view text, int64_t width);

}  // namespace tidewell
