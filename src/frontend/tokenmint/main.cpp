// tokenmint: obtains an OAuth2 access token for one account and writes it to
// a token file that tidewell reads at each XOAUTH2 login.
//
//   tokenmint --provider PROVIDER USER --token_file FILE
//
// PROVIDER is gmail or office365. The token comes from the program named in
// TOKENMINT_COMMAND (its words split like a shell would, nothing expanded, no
// shell run, the program looked up on PATH as a shell does), called with
// PROVIDER and USER as two more arguments; the first line it prints is the
// token. FILE is replaced atomically and readable by its owner only. Exit 0
// only when FILE was written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "contract/environment.hpp"
#include "frontend/jobs/command.hpp"
#include "frontend/tokenmint/find_program.hpp"
#include "util/spawn.hpp"

namespace {

constexpr int USAGE_STATUS = 64;
constexpr int FAILURE_STATUS = 1;

// The providers the front-end names; any other name is a mistake, and a token
// written under it would never be asked for.
const std::vector<std::string> PROVIDERS = {"gmail", "office365"};

struct Request {
  std::string provider, user, token_file;
};

int usage(const std::string& why) {
  std::cerr << "tokenmint: " << why << "\n"
            << "usage: tokenmint --provider PROVIDER USER --token_file FILE\n";
  return USAGE_STATUS;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the token into a private temporary file next to `path` and renames it over `path`.
bool store_token(const std::string& path, const std::string& token, std::string* error) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string templ = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(templ.data());
  if (fd < 0) {
    *error = "cannot create a file in " + dir.string() + ": " + std::strerror(errno);
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, token + "\n") && ::fsync(fd) == 0;
  if (!ok) *error = "cannot write " + templ + ": " + std::strerror(errno);
  if (::close(fd) != 0 && ok) {
    ok = false;
    *error = "cannot write " + templ + ": " + std::strerror(errno);
  }
  if (ok && ::rename(templ.c_str(), path.c_str()) != 0) {
    ok = false;
    *error = "cannot replace " + path + ": " + std::strerror(errno);
  }
  if (!ok) ::unlink(templ.c_str());
  return ok;
}

// Reads the command line into `req`; 0, or the usage status after saying why.
int parse_args(int argc, char** argv, Request& req) {
  bool have_provider = false, have_user = false, have_file = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--provider" || a == "--token_file") {
      if (i + 1 >= argc) return usage(a + " needs a value");
      (a == "--provider" ? req.provider : req.token_file) = argv[++i];
      (a == "--provider" ? have_provider : have_file) = true;
      // The word after the provider is the user, whatever it looks like: a
      // user name may begin with "-".
      if (a == "--provider" && !have_user && i + 1 < argc) {
        req.user = argv[++i];
        have_user = true;
      }
    } else if (!have_user && (a.empty() || a[0] != '-')) {
      req.user = a;
      have_user = true;
    } else {
      return usage("unexpected argument: " + a);
    }
  }
  if (!have_provider) return usage("--provider is missing");
  if (std::find(PROVIDERS.begin(), PROVIDERS.end(), req.provider) == PROVIDERS.end())
    return usage("unknown provider \"" + req.provider + "\": use gmail or office365");
  if (!have_user) return usage("the user name is missing");
  if (!have_file || req.token_file.empty()) return usage("--token_file is missing");
  return 0;
}

// The token command's argument list for `req`, its program found on PATH;
// nullopt after saying why there is none.
std::optional<std::vector<std::string>> token_command(const Request& req) {
  const char* configured = std::getenv("TOKENMINT_COMMAND");
  if (!configured || !*configured) {
    std::cerr << "tokenmint: no token command configured: set TOKENMINT_COMMAND to a program that prints an "
                 "access token for its two arguments, the provider and the user name\n";
    return std::nullopt;
  }
  std::vector<std::string> words;
  try {
    words = corvane::shell_split(configured);
  } catch (const corvane::SplitError& e) {
    std::cerr << "tokenmint: TOKENMINT_COMMAND cannot be split into words: " << e.what() << "\n";
    return std::nullopt;
  }
  if (words.empty()) {
    std::cerr << "tokenmint: TOKENMINT_COMMAND holds no program\n";
    return std::nullopt;
  }
  std::string error;
  const auto program = corvane::find_program(words[0], std::getenv("PATH"), &error);
  if (!program) {
    std::cerr << "tokenmint: cannot run " << words[0] << ": " << error << "\n";
    return std::nullopt;
  }
  words[0] = *program;
  words.push_back(req.provider);
  words.push_back(req.user);
  return words;
}

// Runs the token command; the token it printed, or nullopt after saying why there is none.
std::optional<std::string> obtain_token(const std::vector<std::string>& words) {
  util::SpawnSpec launch;
  launch.argv = words;
  launch.env = contract::child_environment();
  launch.out = util::SpawnSpec::Out::Pipe;
  launch.err = util::SpawnSpec::Out::Inherit;
  std::string error;
  auto child = util::spawn(launch, &error);
  if (!child) {
    std::cerr << "tokenmint: cannot run " << words[0] << ": " << error << "\n";
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(child->out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(child->out);
  auto status = util::wait_status(child->pid);
  if (!status || status->signal || status->code != 0) {
    std::cerr << "tokenmint: " << words[0] << " failed ("
              << (!status ? std::string("no status")
                  : status->signal ? "signal " + std::to_string(status->signal)
                                   : "exit " + std::to_string(status->code))
              << "); token file not written\n";
    return std::nullopt;
  }
  std::string token = out.substr(0, out.find('\n'));
  if (!token.empty() && token.back() == '\r') token.pop_back();
  const char* ws = " \t";
  auto b = token.find_first_not_of(ws);
  token = b == std::string::npos ? "" : token.substr(b, token.find_last_not_of(ws) - b + 1);
  if (token.empty()) {
    std::cerr << "tokenmint: " << words[0] << " printed no token; token file not written\n";
    return std::nullopt;
  }
  return token;
}

}  // namespace

int main(int argc, char** argv) {
  Request req;
  if (const int status = parse_args(argc, argv, req); status != 0) return status;
  const auto words = token_command(req);
  if (!words) return FAILURE_STATUS;
  const auto token = obtain_token(*words);
  if (!token) return FAILURE_STATUS;
  std::string error;
  if (!store_token(req.token_file, *token, &error)) {
    std::cerr << "tokenmint: " << error << "\n";
    return FAILURE_STATUS;
  }
  std::cout << "tokenmint: access token for " << req.user << " (" << req.provider << ") written to " << req.token_file
            << "\n";
  return 0;
}
