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

  void program(const std::string& name, const std::string& body) {
    std::ofstream(dir + "/" + name) << "#!/bin/sh\n" << body;
    fs::permissions(dir + "/" + name, fs::perms::owner_all);
  }
  util::RunResult run(const std::vector<std::string>& args, const std::optional<std::string>& command) {
    util::SpawnSpec launch;
    launch.argv = {TOKENMINT_BUILT};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    for (const auto& e : util::environment_without({"TOKENMINT_COMMAND"})) launch.env.push_back(e);
    if (command) launch.env.push_back("TOKENMINT_COMMAND=" + *command);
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
  EXPECT_EQ(run({"--provider", "gmail"}, dir + "/fails").status, 64);
  EXPECT_EQ(run({"u", "--token_file", file}, dir + "/fails").status, 64);
  EXPECT_EQ(run({"--provider", "gmail", "u", "v", "--token_file", file}, dir + "/fails").status, 64);
}

}  // namespace
