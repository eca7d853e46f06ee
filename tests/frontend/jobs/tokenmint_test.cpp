// test-label: unit
// The token program: where the token comes from and how the file is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "contract/environment.hpp"
#include "util/spawn.hpp"

namespace {

namespace fs = std::filesystem;

class Tokenmint : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/tokenmint-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir = templ;
    file = dir + "/gmail-oauth2-a@x.txt";
  }
  void TearDown() override { fs::remove_all(dir); }

  // An executable script at dir/`name` (`name` may hold a sub-directory).
  void program(const std::string& name, const std::string& body) {
    fs::create_directories(fs::path(dir + "/" + name).parent_path());
    std::ofstream(dir + "/" + name) << "#!/bin/sh\n" << body;
    fs::permissions(dir + "/" + name, fs::perms::owner_all);
  }
  // Runs tokenmint with TOKENMINT_COMMAND set to `command` (unset when
  // absent), in `cwd` when set, with PATH as `path` says (unset when it holds
  // nullopt, ours when it is absent).
  util::RunResult run(const std::vector<std::string>& args, const std::optional<std::string>& command,
                      const std::optional<std::optional<std::string>>& path = std::nullopt,
                      const std::optional<std::string>& cwd = std::nullopt) {
    util::SpawnSpec launch;
    launch.argv = {TOKENMINT_BUILT};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    std::vector<std::string> unset = {"TOKENMINT_COMMAND"};
    if (path) unset.push_back("PATH");
    for (const auto& e : util::environment_without(unset)) launch.env.push_back(e);
    if (command) launch.env.push_back("TOKENMINT_COMMAND=" + *command);
    if (path && *path) launch.env.push_back("PATH=" + **path);
    launch.cwd = cwd;
    launch.err = util::SpawnSpec::Out::Merged;
    return util::run(launch, "");
  }
  std::vector<std::string> standard(const std::string& user = "a@x") {
    return {"--provider", "gmail", user, "--token_file", file};
  }
  std::string content() {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir, file;
};

TEST_F(Tokenmint, WritesTheFirstLineOwnerOnly) {
  program("issuer", "printf 'tok-%s-%s\\r\\nsecond line\\n' \"$1\" \"$2\"\n");
  std::ofstream(file) << "old token\n";
  ::chmod(file.c_str(), 0644);
  util::RunResult r = run(standard(), "'" + dir + "/issuer'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(content(), "tok-gmail-a@x\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Nothing but the token file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(Tokenmint, CommandWordsAndEmptyUser) {
  program("issuer", "echo \"$1|$2|$3|$4\"\n");
  util::RunResult r = run(standard(""), dir + "/issuer --scope 'mail read'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(content(), "--scope|mail read|gmail|\n");
}

TEST_F(Tokenmint, TheWordAfterTheProviderIsTheUser) {
  program("issuer", "echo \"$1|$2\"\n");
  for (const std::string user : {"-bob", "--token_file", "--provider", "-"}) {
    fs::remove(file);
    util::RunResult r = run(standard(user), dir + "/issuer");
    EXPECT_EQ(r.status, 0) << user << ": " << r.output;
    EXPECT_EQ(content(), "gmail|" + user + "\n") << user;
  }
}

TEST_F(Tokenmint, NothingConfigured) {
  for (const std::optional<std::string>& command : {std::optional<std::string>(), std::optional<std::string>("")}) {
    util::RunResult r = run(standard(), command);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("TOKENMINT_COMMAND"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(Tokenmint, FailuresLeaveTheFileAlone) {
  std::ofstream(file) << "old token\n";
  program("fails", "echo partial; exit 3\n");
  program("silent", "exit 0\n");
  program("killed", "kill -KILL $$\n");
  for (const std::string name : {"fails", "silent", "killed", "missing"}) {
    util::RunResult r = run(standard(), dir + "/" + name);
    EXPECT_NE(r.status, 0) << name;
    EXPECT_EQ(content(), "old token\n") << name;
  }
  program("issuer", "echo new token\n");
  const std::vector<std::string> usage_errors[] = {
      {"--provider", "gmail"},
      {"u", "--token_file", file},
      {"--provider", "gmail", "u", "v", "--token_file", file},
      {"u", "--token_file", file, "--provider"},
      {"--provider", "gmail", "u", "--token_file"},
  };
  for (const auto& args : usage_errors) {
    EXPECT_EQ(run(args, dir + "/issuer").status, 64) << args.size();
    EXPECT_EQ(content(), "old token\n") << args.size();
  }
}

// The command's program is found as a shell finds it: a name without "/" in
// the directories of PATH, in their order, passing over what cannot be run;
// an empty entry is the working directory; a name with "/" is used as it is.
TEST_F(Tokenmint, TheProgramIsLookedUpOnPathAsAShellDoes) {
  program("a/issuer", "echo from-a\n");
  program("b/issuer", "echo from-b\n");
  program("c/issuer", "echo from-c\n");
  program("d/issuer", "echo from-d\n");
  fs::permissions(dir + "/d/issuer", fs::perms::owner_read | fs::perms::owner_write);  // cannot be run
  fs::create_directories(dir + "/e/issuer");
  const std::string a = dir + "/a", b = dir + "/b", d = dir + "/d", e = dir + "/e";
  struct Case {
    std::string name;
    std::string command;
    std::optional<std::string> path;  // nullopt: unset
    std::string want;
  };
  const Case cases[] = {
      {"first directory that has it", "issuer", a + ":" + b, "from-a"},
      {"later directory", "issuer", dir + ":" + b + ":" + a, "from-b"},
      {"a file that cannot be run is passed over", "issuer", d + ":" + b, "from-b"},
      {"a directory of that name is passed over", "issuer", e + ":" + a, "from-a"},
      {"empty entry is the working directory", "issuer", e + "::" + a, "from-c"},
      {"trailing empty entry", "issuer", d + ":", "from-c"},
      {"a relative entry is taken from the working directory", "issuer", "../b:" + a, "from-b"},
      {"a name with a slash is not looked up", "./issuer", a, "from-c"},
      {"a system program with its arguments", "echo from-echo", std::getenv("PATH"), "from-echo gmail a@x"},
      {"PATH unset: the system's default directories", "echo from-default", std::nullopt,
       "from-default gmail a@x"},
  };
  for (const Case& c : cases) {
    fs::remove(file);
    util::RunResult r = run(standard(), c.command, std::optional<std::optional<std::string>>(c.path), dir + "/c");
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.output;
    EXPECT_EQ(content(), c.want + "\n") << c.name;
  }
}

// A program PATH does not hold: one line naming it and why, a failure, and
// the token file as it was.
TEST_F(Tokenmint, AProgramNotOnPathIsAClearFailure) {
  program("a/issuer", "echo from-a\n");
  program("d/issuer", "echo from-d\n");
  fs::permissions(dir + "/d/issuer", fs::perms::owner_read | fs::perms::owner_write);  // cannot be run
  struct Case {
    std::string name;
    std::string command;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"nowhere", "no-such-issuer --x", dir + "/a:/usr/bin",
       "tokenmint: cannot run no-such-issuer: not found in any directory of PATH\n"},
      {"empty PATH", "issuer", "", "tokenmint: cannot run issuer: not found in any directory of PATH\n"},
      {"only a file that cannot be run", "issuer", dir + "/d",
       "tokenmint: cannot run issuer: found on PATH but not executable (Permission denied)\n"},
  };
  std::ofstream(file) << "old token\n";
  for (const Case& c : cases) {
    util::RunResult r = run(standard(), c.command, std::optional<std::optional<std::string>>(c.path));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.output, c.want) << c.name;
    EXPECT_EQ(content(), "old token\n") << c.name;
  }
}

// Only the two providers the window names are taken: any other name is a
// usage error, before any token command runs, and the token file stays.
TEST_F(Tokenmint, AnUnknownProviderIsRefused) {
  program("issuer", "touch \"$(dirname \"$0\")/ran\"; echo tok\n");
  std::ofstream(file) << "old token\n";
  for (const std::string provider : {"yahoo", "Gmail", "365", "office365 ", ""}) {
    util::RunResult r = run({"--provider", provider, "a@x", "--token_file", file}, dir + "/issuer");
    EXPECT_EQ(r.status, 64) << provider;
    EXPECT_EQ(r.output, "tokenmint: unknown provider \"" + provider +
                            "\": use gmail or office365\nusage: tokenmint --provider PROVIDER USER --token_file FILE\n")
        << provider;
    EXPECT_EQ(content(), "old token\n") << provider;
  }
  EXPECT_FALSE(fs::exists(dir + "/ran"));
  for (const std::string provider : {"gmail", "office365"}) {
    util::RunResult r = run({"--provider", provider, "a@x", "--token_file", file}, dir + "/issuer");
    EXPECT_EQ(r.status, 0) << provider << ": " << r.output;
    EXPECT_EQ(content(), "tok\n") << provider;
  }
}

}  // namespace
