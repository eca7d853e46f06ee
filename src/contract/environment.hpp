#pragma once
// Environment variables that cross from the front-end to the engine.
#include <string>
#include <vector>

namespace contract {

inline constexpr const char* PASSWORD_ENV1 = "TIDEWELL_PASSWORD1";
inline constexpr const char* PASSWORD_ENV2 = "TIDEWELL_PASSWORD2";

// The password variable of side 1 or 2.
inline const char* password_env(int side) { return side == 1 ? PASSWORD_ENV1 : PASSWORD_ENV2; }

// This process's environment without the password variables: what every
// child gets that has no use for them.
std::vector<std::string> child_environment();

}  // namespace contract
