#pragma once
// The ETA line: the engine ends every copy line with it, the front-end's
// progress gauge reads it. Both sides go through this pair.
#include <optional>
#include <string>
#include <string_view>

namespace contract {

// "ETA: <end time>  <seconds> s  <left>/<total> msgs left", the seconds of
// the last message without decimals; "" when `total` is 0.
std::string format_eta_line(const std::string& end_time, double last_msg_seconds, long long left, long long total);

struct EtaLine {
  std::string end_time;  // without surrounding blanks
  long long left = 0;
  long long total = 0;
};

// The ETA line found anywhere in `line`; nullopt when there is none.
std::optional<EtaLine> parse_eta_line(std::string_view line);

}  // namespace contract
