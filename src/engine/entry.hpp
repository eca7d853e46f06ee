#pragma once
#include <string>
#include <vector>

namespace tidewell {

// Parses the arguments (program name first) and runs; returns the exit status.
int main(const std::vector<std::string>& argv);

// Overwrites with "x" the secret values (--password1/2, OAuth2 tokens)
// in the process's own argument vector, which other local users can read.
void hide_secret_arguments(int argc, char** argv);

// The program's top level: runs main() and turns anything that escapes it
// into a diagnostic on standard error and status 1.
int engine_startup(int argc, char** argv);

}  // namespace tidewell
