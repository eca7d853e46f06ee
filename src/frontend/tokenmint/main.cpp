// tokenmint: obtains an OAuth2 access token for one account and writes it to
// a token file that tidewell reads at each XOAUTH2 login.
//
//   tokenmint --provider PROVIDER USER --token_file FILE
//
// The token comes from the program named in TOKENMINT_COMMAND (its words split
// like a shell would, nothing expanded, no shell run), called with PROVIDER and
// USER as two more arguments; the first line it prints is the token. FILE is
// replaced atomically and readable by its owner only. Exit 0 only when FILE was
// written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "contract/environment.hpp"
#include "frontend/jobs/command.hpp"
#include "util/spawn.hpp"

namespace {

constexpr int USAGE_STATUS = 64;
constexpr int FAILURE_STATUS = 1;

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

}  // namespace

int main(int argc, char** argv) {
  std::string provider, user, token_file;
  bool have_provider = false, have_user = false, have_file = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--provider" || a == "--token_file") {
      if (i + 1 >= argc) return usage(a + " needs a value");
      (a == "--provider" ? provider : token_file) = argv[++i];
      (a == "--provider" ? have_provider : have_file) = true;
      // The word after the provider is the user, whatever it looks like: a
      // user name may begin with "-".
      if (a == "--provider" && !have_user && i + 1 < argc) {
        user = argv[++i];
        have_user = true;
      }
    } else if (!have_user && (a.empty() || a[0] != '-')) {
      user = a;
      have_user = true;
    } else {
      return usage("unexpected argument: " + a);
    }
  }
  if (!have_provider) return usage("--provider is missing");
  if (!have_user) return usage("the user name is missing");
  if (!have_file || token_file.empty()) return usage("--token_file is missing");

  const char* configured = std::getenv("TOKENMINT_COMMAND");
  if (!configured || !*configured) {
    std::cerr << "tokenmint: no token command configured: set TOKENMINT_COMMAND to a program that prints an "
                 "access token for its two arguments, the provider and the user name\n";
    return FAILURE_STATUS;
  }
  std::vector<std::string> words;
  try {
    words = corvane::shell_split(configured);
  } catch (const corvane::SplitError& e) {
    std::cerr << "tokenmint: TOKENMINT_COMMAND cannot be split into words: " << e.what() << "\n";
    return FAILURE_STATUS;
  }
  if (words.empty()) {
    std::cerr << "tokenmint: TOKENMINT_COMMAND holds no program\n";
    return FAILURE_STATUS;
  }
  words.push_back(provider);
  words.push_back(user);

  util::SpawnSpec launch;
  launch.argv = words;
  launch.env = contract::child_environment();
  launch.out = util::SpawnSpec::Out::Pipe;
  launch.err = util::SpawnSpec::Out::Inherit;
  std::string error;
  auto child = util::spawn(launch, &error);
  if (!child) {
    std::cerr << "tokenmint: cannot run " << words[0] << ": " << error << "\n";
    return FAILURE_STATUS;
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
    return FAILURE_STATUS;
  }
  std::string token = out.substr(0, out.find('\n'));
  if (!token.empty() && token.back() == '\r') token.pop_back();
  const char* ws = " \t";
  auto b = token.find_first_not_of(ws);
  token = b == std::string::npos ? "" : token.substr(b, token.find_last_not_of(ws) - b + 1);
  if (token.empty()) {
    std::cerr << "tokenmint: " << words[0] << " printed no token; token file not written\n";
    return FAILURE_STATUS;
  }
  if (!store_token(token_file, token, &error)) {
    std::cerr << "tokenmint: " << error << "\n";
    return FAILURE_STATUS;
  }
  std::cout << "tokenmint: access token for " << user << " (" << provider << ") written to " << token_file << "\n";
  return 0;
}
