#pragma once
#include <string>
#include <vector>

namespace tidewell {

class Tidewell;

// Parses the arguments (program name first) and runs; returns the exit status.
int main(const std::vector<std::string>& argv);

// Runs `run` and returns its exit status. Anything unexpected that ends it
// removes the run's pid file and is passed on.
int run_to_end(Tidewell& run);

// Overwrites with "x" the secret values (--password1/2, OAuth2 tokens)
// in the process's own argument vector, which other local users can read.
void hide_secret_arguments(int argc, char** argv);

// The program's top level: runs main() and turns anything that escapes it
// into a diagnostic on standard error and status 1.
int engine_startup(int argc, char** argv);

}  // namespace tidewell
