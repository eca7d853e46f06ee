// test-label: unit
#include "frontend/jobs/batch_file.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using nlohmann::ordered_json;

// Builds one job object with its members in the order given; ordered_json keeps insertion order,
// which every expected text below relies on.
ordered_json job(std::initializer_list<std::pair<const char*, ordered_json>> members) {
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j;
}

// The layout uses a two-space indent per level, ": " between a key and its value, and "\n" line
// ends, with nothing after the closing brace.
TEST(BatchFileText, OneJobIsSevenLinesWithoutFinalLineEnd) {
  ordered_json list = ordered_json::object();
  list["alice"] = job({{"user", "alice"}, {"password", ""}, {"host", "mailhost"}});
  const std::string expected =
      "{\n"
      "  \"alice\": {\n"
      "    \"user\": \"alice\",\n"
      "    \"password\": \"\",\n"
      "    \"host\": \"mailhost\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(batch_file_text(list), expected);
  // The same seven lines with CR LF ends are 90 bytes; here each end is one byte.
  EXPECT_EQ(batch_file_text(list).size(), 90u - 6u);
}

// An empty list or an empty job is printed as "{}" on a single line, not as braces on separate
// lines.
TEST(BatchFileText, EmptyListAndEmptyJob) {
  EXPECT_EQ(batch_file_text(ordered_json::object()), "{}");
  ordered_json list = ordered_json::object();
  list["k"] = ordered_json::object();
  EXPECT_EQ(batch_file_text(list), "{\n  \"k\": {}\n}");
}

// Jobs and members keep insertion order ("zed" before "Amy", no sorting), and booleans and numbers
// are written bare, without quotes.
TEST(BatchFileText, MembersKeepInsertionOrderAndValueTypes) {
  ordered_json list = ordered_json::object();
  list["zed"] = job({{"user", "zed"}, {"delete2", true}, {"port1", 993}});
  list["Amy"] = job({{"LastSync", "Finished sync at 2026-01-02 03:04:05"}});
  EXPECT_EQ(batch_file_text(list),
            "{\n  \"zed\": {\n    \"user\": \"zed\",\n    \"delete2\": true,\n"
            "    \"port1\": 993\n  },\n  \"Amy\": {\n"
            "    \"LastSync\": \"Finished sync at 2026-01-02 03:04:05\"\n  }\n}");
}

TEST(BatchFileText, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"m\xC3\xBCller", "m\\u00fcller"},
      {"\x7F", "\\u007f"},
      {"a/b", "a/b"},
      {"q\"b\\", "q\\\"b\\\\"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {std::string("\x01\x1F"), "\\u0001\\u001f"},
      {"\xE2\x80\x93", "\\u2013"},
      {"\xF0\x9F\x98\x80", "\\ud83d\\ude00"},
      {"~ ", "~ "},
  };
  for (const Case& c : cases) {
    ordered_json list = ordered_json::object();
    list["k"] = job({{"password", c.in}});
    EXPECT_EQ(batch_file_text(list), "{\n  \"k\": {\n    \"password\": \"" + c.out + "\"\n  }\n}")
        << c.out;
  }
}

// A byte that cannot start valid UTF-8 makes batch_file_text throw, so no file text is produced
// for it.
TEST(BatchFileText, InvalidUtf8IsRefusedNotWritten) {
  ordered_json list = ordered_json::object();
  list["k"] = job({{"user", "\xFF"}});
  EXPECT_ANY_THROW(batch_file_text(list));
}

// Keys that differ only in case stay separate jobs. The parsed result must equal the original with
// its order kept, and saving it again must give byte-identical text.
TEST(BatchFileRoundTrip, SameJobsKeysValuesAndOrder) {
  ordered_json list = ordered_json::object();
  list["m\xC3\xBCller"] = job({{"user", "m\xC3\xBCller"},
                               {"password", "p\"w\\d\nline2\r\t"},
                               {"host", "h\xE2\x80\x93st"},
                               {"oauth2", "gmail"},
                               {"maxage", -1},
                               {"debug", true}});
  list["Bob"] = job({{"user2", "\xF0\x9F\x98\x80"}});
  list["bob"] = ordered_json::object();
  const std::string text = batch_file_text(list);
  // Every byte of the saved text is below 0x80, which follows from the escaping rules tested
  // above.
  for (unsigned char c : text) ASSERT_LT(c, 0x80u);
  const ordered_json back = parse_batch_file(text);
  EXPECT_EQ(back, list);
  std::vector<std::string> keys;
  for (const auto& [k, v] : back.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"m\xC3\xBCller", "Bob", "bob"}));
  EXPECT_EQ(batch_file_text(back), text);
}

// Compact text, CR LF ends, tabs, spaces around ":" and blank lines before or after all parse to
// the same document as the saved layout.
TEST(BatchFileParse, LineEndsAndWhitespaceDoNotMatter) {
  const ordered_json want = parse_batch_file("{\n  \"a\": {\n    \"user\": \"a\"\n  }\n}");
  for (const char* text : {"{\"a\":{\"user\":\"a\"}}", "{\r\n\t\"a\" : {\r\n\t\t\"user\": \"a\"}\r\n}\r\n",
                           "\n{\"a\":\n{\"user\":\"a\"}}\n\n"}) {
    EXPECT_EQ(parse_batch_file(text), want) << text;
  }
  // A file may hold raw UTF-8 that Save itself would have escaped.
  EXPECT_EQ(parse_batch_file("{\"x\":{\"user\":\"m\xC3\xBCller\"}}")["x"]["user"], "m\xC3\xBCller");
}

// Each input must throw BatchFileError whose message contains the "says" fragment. Refused inputs
// include a byte-order mark, a top-level value that is not an object, bad UTF-8 or encoded
// surrogates, truncated, trailing or empty text, a job that is not an object, a non-string
// credential or marker member, and NUL in any key or value at any depth.
TEST(BatchFileParse, RefusedFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"bom", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"array", "[]", "array"},
      {"text", "\"x\"", "string"},
      {"number", "5", "number"},
      {"null", "null", "null"},
      {"true", "true", "boolean"},
      {"invalid utf-8", "{\"a\":{\"user\":\"\xC3\x28\"}}", "UTF-8"},
      {"surrogate bytes", "{\"a\":{\"user\":\"\xED\xA0\x80\"}}", "UTF-8"},
      {"not json", "{\"a\":", "not valid JSON"},
      {"trailing data", "{} {}", "not valid JSON"},
      {"empty file", "", "not valid JSON"},
      {"job not object", "{\"a\":{\"user\":\"a\"},\"b\":\"x\"}", "job \"b\""},
      {"job array", "{\"a\":[]}", "job \"a\""},
      {"credential number", "{\"a\":{\"user\":5}}", "\"user\""},
      {"password bool", "{\"a\":{\"password2\":true}}", "\"password2\""},
      {"marker null", "{\"a\":{\"oauth\":null}}", "\"oauth\""},
      {"nul in value", "{\"a\":{\"host\":\"h\\u0000x\"}}", "NUL"},
      {"nul nested in option", "{\"a\":{\"extra\":[\"x\\u0000\"]}}", "NUL"},
      {"nul in nested key", "{\"a\":{\"extra\":{\"k\\u0000\":1}}}", "NUL"},
      {"nul in job key", "{\"a\\u0000\":{}}", "NUL"},
      {"nul in option key", "{\"a\":{\"k\\u0000\":true}}", "NUL"},
      {"raw nul", std::string("{\"a\":{\"host\":\"h\0\"}}", 19), "not valid"},
      // Nesting beyond list, job and an option's own array: refused before
      // parsing, however deep (a recursive walk would overflow the stack).
      {"50,000 levels in an option",
       "{\"a\":{\"extra\":" + std::string(50000, '[') + std::string(50000, ']') + "}}", "levels deep"},
      {"50,000 open brackets", std::string(50000, '['), "levels deep"},
      {"array in an option's array", "{\"a\":{\"extra\":[[1]]}}", "levels deep"},
      {"object in an option's object", "{\"a\":{\"extra\":{\"k\":{}}}}", "levels deep"},
      // No infinite real reaches a job (it would be saved as null).
      {"real beyond range", "{\"a\":{\"retries\":1e400}}", "overflow"},
      {"negative real beyond range", "{\"a\":{\"maxage\":-1e999}}", "overflow"},
      {"real beyond range nested", "{\"a\":{\"extra\":[\"x\",2e308]}}", "overflow"},
  };
  // An input that parses without throwing is reported as accepted and fails the case; any
  // exception other than BatchFileError leaves this catch and fails the test.
  for (const Case& c : cases) {
    try {
      parse_batch_file(c.bytes);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const BatchFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// load_accounts keeps null, reals and small ints as their own kinds. It holds an object, an array
// or a whole number too large for int64 as Raw text, and save_text must give back exactly what
// batch_file_text prints for the same input.
TEST(BatchFileParse, OtherValuesOfOptionsAreTakenAsTheyStand) {
  // Only a hand-edited file brings these; loading keeps them and saving
  // writes them back unchanged.
  struct Case {
    const char* member;
    JobValue want;
  };
  const std::vector<Case> cases = {
      {"\"port1\":null", JobValue(nullptr)},
      {"\"retries\":2.5", JobValue(2.5)},
      {"\"maxage\":3.0", JobValue(3.0)},
      {"\"exclude\":{}", JobValue(JobValue::Raw{"{}"})},
      {"\"extra\":[\"a\",1]", JobValue(JobValue::Raw{"[\"a\",1]"})},
      {"\"maxsize\":18446744073709551615", JobValue(JobValue::Raw{"18446744073709551615"})},
      {"\"LastSync\":1", JobValue(1)},
  };
  for (const Case& c : cases) {
    // Wraps the single member in job "a", laid out the way a saved file would be.
    const std::string text = std::string("{\n  \"a\": {\n    ") + c.member + "\n  }\n}";
    // The expected save is the library's own parse of the text, re-rendered by batch_file_text;
    // for example 3.0 must come back as 3.0 and the large whole number digit for digit.
    const std::string pretty = batch_file_text(ordered_json::parse(text));
    Accounts list;
    ASSERT_NO_THROW(list = load_accounts(text)) << c.member;
    // begin()->second is the job's first and only member.
    EXPECT_EQ(list.find("a")->begin()->second, c.want) << c.member;
    EXPECT_EQ(save_text(list), pretty) << c.member;
  }
}

// Empty credential strings, both booleans, negative and zero numbers, and an extra given as plain
// text are all accepted.
TEST(BatchFileParse, AcceptedValueKinds) {
  const ordered_json doc = parse_batch_file(
      "{\"a\":{\"user\":\"\",\"delete2\":true,\"debug\":false,\"port1\":-5,\"maxsize\":0,"
      "\"extra\":\"--folder 'x y'\"}}");
  EXPECT_EQ(doc["a"]["port1"], -5);
  EXPECT_EQ(doc["a"]["debug"], false);
  // Brackets inside texts, escaped quotes included, are not nesting.
  const ordered_json brackets = parse_batch_file("{\"a\":{\"extra\":\"[[{{\\\"[[\",\"x\":[\"]]\"]}}");
  EXPECT_EQ(brackets["a"]["extra"], "[[{{\"[[");
}

// ".json" is appended unless the name already ends in it, in any letter case. Another extension
// such as ".txt" is kept and extended, and a bare "json" with no dot still gets the suffix.
TEST(BatchFilePath, JsonAppendedUnlessAlreadyThere) {
  EXPECT_EQ(batch_file_path("/d/backup"), "/d/backup.json");
  EXPECT_EQ(batch_file_path("/d/backup.txt"), "/d/backup.txt.json");
  EXPECT_EQ(batch_file_path("/d/BACKUP.JSON"), "/d/BACKUP.JSON");
  EXPECT_EQ(batch_file_path("/d/jobs.JSON"), "/d/jobs.JSON");
  EXPECT_EQ(batch_file_path("/d/jobs.json"), "/d/jobs.json");
  EXPECT_EQ(batch_file_path("json"), "json.json");
}

// Each test gets a fresh directory made by mkdtemp under /tmp, which is removed with its contents
// afterwards. names() lists the entries directly inside it, so tests can check that no temporary
// file is left beside the target.
class BatchFileDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-batch-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename());
    return out;
  }
  std::string dir_;
};

// The new file is readable and writable by its owner only (0600), reads back unchanged, and is the
// only entry in the directory.
TEST_F(BatchFileDisk, WritesOwnerOnlyFileAndReadsItBack) {
  const std::string path = dir_ + "/accounts.json";
  write_batch_file(path, "{}");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_batch_file(path), "{}");
  EXPECT_EQ(names(), std::vector<std::string>{"accounts.json"});
}

// None of the longer old content survives the write, a 0644 file ends up 0600, and no other entry
// is left in the directory.
TEST_F(BatchFileDisk, ReplacesAnExistingFileWholeAndTightensItsMode) {
  const std::string path = dir_ + "/jobs.json";
  { std::ofstream(path) << std::string(1000, 'x'); }
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  write_batch_file(path, "{\n  \"a\": {}\n}");
  EXPECT_EQ(read_batch_file(path), "{\n  \"a\": {}\n}");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"jobs.json"});
}

// The file dialog asked only about the name as chosen; Save asks again when
// ".json" was appended and something already holds the extended name.
TEST_F(BatchFileDisk, ReplaceQuestionOnlyForAnExtendedNameThatExists) {
  // Creates the names that already exist: an extended name, the plain file "typed",
  // "typed.json.json", "jobs.JSON", a directory at dirname.json and, below, a link to a missing
  // target.
  for (const char* name : {"batch2.json", "typed", "typed.json.json", "jobs.JSON", "dirname.json"}) {
    if (std::string(name) == "dirname.json") {
      std::filesystem::create_directory(dir_ + "/" + name);
    } else {
      std::ofstream(dir_ + "/" + name) << "{}";
    }
  }
  std::filesystem::create_symlink(dir_ + "/nowhere", dir_ + "/dangling.json");
  struct Case {
    std::string chosen;
    bool asks;
  };
  const Case cases[] = {
      {"batch2", true},
      {"dirname", true},
      {"dangling", true},      // a link is replaced, wherever it points
      {"batch2.json", false},  // the dialog asked about this very name
      {"jobs.JSON", false},
      {"typed", false},        // the dialog asked; typed.json is new
      {"typed.json", false},   // ends in .json already: written as typed.json, which is new
      {"new", false},
  };
  // A question comes back only when one is due, and its text names the chosen path with ".json"
  // appended.
  for (const Case& c : cases) {
    const std::optional<std::string> q = replace_question(dir_ + "/" + c.chosen);
    EXPECT_EQ(q.has_value(), c.asks) << c.chosen;
    if (q) {
      EXPECT_EQ(*q, "A file named \"" + dir_ + "/" + c.chosen + ".json\" already exists.\nDo you want to replace it?")
          << c.chosen;
    }
  }
}

// Each failure message names the path involved: the missing directory for a write, the file name
// for a read.
TEST_F(BatchFileDisk, FailuresDescribeThePath) {
  try {
    write_batch_file(dir_ + "/missing/accounts.json", "{}");
    ADD_FAILURE() << "written into a missing directory";
  } catch (const BatchFileError& e) {
    EXPECT_NE(std::string(e.what()).find(dir_ + "/missing"), std::string::npos) << e.what();
  }
  try {
    read_batch_file(dir_ + "/none.json");
    ADD_FAILURE() << "read a missing file";
  } catch (const BatchFileError& e) {
    EXPECT_NE(std::string(e.what()).find("none.json"), std::string::npos) << e.what();
  }
  // A target that is a directory: the rename fails and no temporary is left.
  std::filesystem::create_directory(dir_ + "/sub.json");
  EXPECT_THROW(write_batch_file(dir_ + "/sub.json", "{}"), BatchFileError);
  EXPECT_EQ(names(), std::vector<std::string>{"sub.json"});
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A saved Accounts list loads back equal, with job order kept, int and bool members still of those
// kinds, and an empty job written as "{}".
TEST(BatchFileJobs, SavedListLoadsBackAsTheSameJobs) {
  Accounts list;
  SyncJob& a = list["zoe"];
  a.set("user", "zoe");
  a.set("password", "\"q\"\\\n");
  a.set("port1", std::int64_t{993});
  a.set("delete2", true);
  a.set("LastSync", "Finished sync at 2026-12-14 10:00:00");
  list["Al"];  // an empty job
  const std::string text = save_text(list);
  EXPECT_EQ(text,
            "{\n  \"zoe\": {\n    \"user\": \"zoe\",\n    \"password\": \"\\\"q\\\"\\\\\\n\",\n"
            "    \"port1\": 993,\n    \"delete2\": true,\n"
            "    \"LastSync\": \"Finished sync at 2026-12-14 10:00:00\"\n  },\n  \"Al\": {}\n}");
  // Equality alone would not show that value kinds survived, so the kind checks follow.
  const Accounts back = load_accounts(text);
  EXPECT_EQ(back, list);
  EXPECT_EQ(back.keys(), (std::vector<std::string>{"zoe", "Al"}));
  EXPECT_TRUE(back.find("zoe")->find("port1")->is_int());
  EXPECT_TRUE(back.find("zoe")->find("delete2")->is_bool());
}

// An empty Accounts list saves as "{}", and "{}" loads back as an empty list.
TEST(BatchFileJobs, EmptyListIsTwoCharacters) {
  EXPECT_EQ(save_text(Accounts{}), "{}");
  EXPECT_TRUE(load_accounts("{}").empty());
}

}  // namespace
}  // namespace corvane
