// test-label: gui
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>

#include <wx/filedlg.h>
#include <wx/msgdlg.h>

#include "frontend/jobs/batch_file.hpp"
#include "frontend/jobs/job.hpp"
#include "frontend/ui/batch_pane.hpp"
#include "frontend/ui/support/gui_test.hpp"
#include "frontend/ui/text_gauge.hpp"
#include "frontend/ui/widgets.hpp"
#include "frontend/ui/wx_text.hpp"

namespace corvane::gui {
namespace {

class BatchFileWindow : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // Keeps the runner that was in place before any test swaps it, so TearDown can put it back;
    // otherwise later tests would still answer dialogs through a lambda that captures this fixture
    // after it is gone.
    saved_runner_ = run_file_dialog;
  }
  void TearDown() override {
    run_file_dialog = saved_runner_;
    WindowTest::TearDown();
  }
  // Answers the file dialogs with path (Cancel when empty) and records them.
  void answer_file_dialog(const std::string& path) {
    // The lambda records each dialog's message, file name, wildcard and style before answering, so
    // tests can check how Save and Load set up the dialog they opened.
    run_file_dialog = [this, path](wxFileDialog& d) -> std::optional<std::string> {
      dialogs_.push_back({from_wx(d.GetMessage()), from_wx(d.GetFilename()), from_wx(d.GetWildcard()),
                          d.GetWindowStyle()});
      // An empty path is the Cancel answer: nullopt tells the caller that no file was chosen.
      if (path.empty()) return std::nullopt;
      return path;
    };
  }
  struct FileDialogSeen {
    std::string title, name, wildcard;
    long style;
  };
  std::vector<FileDialogSeen> dialogs_;
  std::function<std::optional<std::string>(wxFileDialog&)> saved_runner_;

  // The password holds a double quote and a backslash, and the host a non-ASCII UTF-8 sequence, so
  // a saved file shows how the writer escapes both.
  void add(const std::string& user) {
    field("user")->SetValue(to_wx(user));
    field("password")->SetValue("p\"w\\");
    field("host")->SetValue(wxString::FromUTF8("h\xC3\xB6st"));
    click(button(frame_, "Add to Batch"));
  }
  std::string read(const std::string& path) {
    // Binary mode keeps the bytes exactly as written, so comparisons see no newline translation.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = home_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Only boxes titled "Error" count; the replace question that Save asks has its own title and is
  // left out.
  std::vector<std::string> error_messages() {
    std::vector<std::string> out;
    for (const auto& s : boxes_.shown)
      if (s.title == "Error") out.push_back(from_wx(s.message));
    return out;
  }

  ModalRecorder boxes_;
};

TEST_F(BatchFileWindow, SaveWritesTheListAndAppendsJson) {
  add("bob");
  add("al");
  // The answer has no extension; the test then reads jobs.json, so Save appends ".json" to the
  // chosen name.
  answer_file_dialog(home_ + "/jobs");
  click(button(frame_, "Save Batch"));
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].title, "Save account list");
  EXPECT_EQ(dialogs_[0].name, "accounts.json");
  EXPECT_EQ(dialogs_[0].wildcard, "JSON files (*.json)|*.json|All files (*.*)|*.*");
  // Save asks the dialog to confirm before it overwrites the name as typed.
  EXPECT_TRUE(dialogs_[0].style & wxFD_OVERWRITE_PROMPT);
  const std::string text = read(home_ + "/jobs.json");
  EXPECT_EQ(text, save_text(accounts));
  EXPECT_EQ(text.rfind("{\n  \"bob\": {\n    \"user\": \"bob\",\n    \"password\": \"p\\\"w\\\\\",\n"
                       "    \"host\": \"h\\u00f6st\",", 0),
            0u)
      << text;
  struct stat st {};
  ASSERT_EQ(stat((home_ + "/jobs.json").c_str(), &st), 0);
  // The file holds passwords and must be readable and writable by its owner alone, so any group or
  // other bits fail the test.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A name that already ends in ".json", in any letter case, is kept as typed: keep.JSON is
  // written and no second extension is added.
  answer_file_dialog(home_ + "/keep.JSON");
  click(button(frame_, "Save Batch"));
  EXPECT_EQ(read(home_ + "/keep.JSON"), text);
}

// Typing batch2 saves to batch2.json; when that exists (another list of jobs
// and passwords) Save asks first, as the dialog did for the typed name, and
// replaces it only on Yes.
TEST_F(BatchFileWindow, SaveAsksBeforeReplacingTheExtendedName) {
  add("bob");
  struct Case {
    std::string typed;
    bool exists;            // the file Save writes exists before
    std::optional<int> answer;  // the reply to Save's own question; none when none is asked
    bool replaced;
  };
  // Each case pairs a typed name with the state of its target. batch2 and batch3 exist and get No
  // and Yes. batch4 does not exist, so Save asks nothing. batch5.json was typed with its
  // extension, so the dialog's own overwrite prompt already covered it and Save asks nothing more.
  const Case cases[] = {
      {"batch2", true, wxID_NO, false},
      {"batch3", true, wxID_YES, true},
      {"batch4", false, std::nullopt, true},
      {"batch5.json", true, std::nullopt, true},  // the dialog's own question covered it
  };
  for (const Case& c : cases) {
    // The expected target: for example batch2 becomes home_/batch2.json, while batch5.json stays
    // as it is.
    const std::string target = home_ + "/" + (c.typed.ends_with(".json") ? c.typed : c.typed + ".json");
    if (c.exists) write(target.substr(home_.size() + 1), "other jobs");
    boxes_.shown.clear();
    // Cases that expect no question answer Cancel, which keeps the file, so an unexpected question
    // would also fail the replaced check below. The lambda holds c by reference.
    boxes_.answer = [&](wxDialog*) { return c.answer.value_or(wxID_CANCEL); };
    answer_file_dialog(home_ + "/" + c.typed);
    click(button(frame_, "Save Batch"));
    if (c.answer) {
      ASSERT_EQ(boxes_.shown.size(), 1u) << c.typed;
      EXPECT_EQ(boxes_.shown[0].title, "Save account list");
      EXPECT_EQ(from_wx(boxes_.shown[0].message),
                "A file named \"" + target + "\" already exists.\nDo you want to replace it?");
      EXPECT_TRUE(boxes_.shown[0].style & wxYES_NO) << c.typed;
      // No is the default button, so pressing Enter keeps the existing file.
      EXPECT_TRUE(boxes_.shown[0].style & wxNO_DEFAULT) << c.typed;
    } else {
      EXPECT_TRUE(boxes_.shown.empty()) << c.typed;
    }
    EXPECT_EQ(read(target), c.replaced ? save_text(accounts) : "other jobs") << c.typed;
  }
  // The answer lambda refers to the loop's case, which no longer exists once the loop ends.
  boxes_.answer = nullptr;
}

TEST_F(BatchFileWindow, SaveFailureShowsTheBoxAndKeepsTheList) {
  add("bob");
  // A directory that does not exist makes the write fail.
  answer_file_dialog(home_ + "/no-such-dir/jobs.json");
  click(button(frame_, "Save Batch"));
  const auto errors = error_messages();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Save failed:\n", 0), 0u) << errors[0];
  // A failed save leaves the list in memory as it was.
  EXPECT_EQ(accounts.size(), 1u);
}

TEST_F(BatchFileWindow, LoadSelectsTheFirstKeyByCharacterCode) {
  add("zed");
  // Selecting zed puts the pane in saved-job mode before the load, which decides whether the
  // new-job item is kept.
  choose(g_dropdown, "zed");
  const std::string path = write("in.json",
                                 "{\"alice\":{\"user\":\"alice\",\"host\":\"a.example\"},"
                                 "\"Bob\":{\"user\":\"Bob\",\"user2\":\"m\\u00fcller\",\"debug\":true}}");
  answer_file_dialog(path);
  click(button(frame_, "Load Batch"));
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].title, "Load account list");
  EXPECT_EQ(dialogs_[0].name, "");
  EXPECT_TRUE(dialogs_[0].style & wxFD_FILE_MUST_EXIST);
  EXPECT_TRUE(error_messages().empty());
  // keys() follows the file's order, alice then Bob.
  EXPECT_EQ(accounts.keys(), (std::vector<std::string>{"alice", "Bob"}));
  // No new-job item: a saved job was selected before the load.
  EXPECT_EQ(items(g_dropdown), (std::vector<std::string>{"Bob", "alice"}));
  // The drop-down sorts by character code: 'B' (66) comes before 'a' (97), so Bob is first and is
  // the one selected.
  EXPECT_EQ(from_wx(g_dropdown->GetStringSelection()), "Bob");
  EXPECT_EQ(from_wx(field("user2")->GetValue()), "m\xC3\xBCller");
  EXPECT_EQ(g_btn_sync->GetLabel(), "Sync Bob");
  // Members with no form field, such as debug, are still loaded into Current.
  EXPECT_TRUE(Current.find("debug") != nullptr);
  // The loaded job is the one a later choice writes back.
  field("host")->SetValue("edited");
  choose(g_dropdown, "alice");
  // Bob became the loaded job, so leaving it for alice writes the edited host into Bob.
  EXPECT_EQ(job_text(*accounts.find("Bob"), "host"), "edited");
}

TEST_F(BatchFileWindow, LoadInNewEntryModeKeepsTheNewJobItemFirst) {
  add("x");  // ends in new-entry mode
  answer_file_dialog(write("in.json", "{\"b\":{},\"a\":{\"user\":\"a\"}}"));
  click(button(frame_, "Load Batch"));
  // The new-job item stays first. The first key by character code, a, is selected, not b, which
  // comes first in the file.
  EXPECT_EQ(items(g_dropdown), (std::vector<std::string>{NEW_JOB_SENTINEL, "a", "b"}));
  EXPECT_EQ(from_wx(g_dropdown->GetStringSelection()), "a");
  EXPECT_EQ(field("user")->GetValue(), "a");
}

TEST_F(BatchFileWindow, LoadingAnEmptyListEntersNewEntryMode) {
  add("x");
  choose(g_dropdown, "x");
  // The gauge is shown first so the test can see the load hide it.
  g_progress->Show();
  answer_file_dialog(write("empty.json", "{}"));
  click(button(frame_, "Load Batch"));
  EXPECT_TRUE(accounts.empty());
  EXPECT_EQ(items(g_dropdown), (std::vector<std::string>{NEW_JOB_SENTINEL}));
  EXPECT_TRUE(Current.empty());
  EXPECT_EQ(g_btn_sync->GetLabel(), "Sync");
  EXPECT_FALSE(g_progress->IsShown());
}

TEST_F(BatchFileWindow, RefusedFilesChangeNothing) {
  add("keep");
  choose(g_dropdown, "keep");
  field("host")->SetValue("typed");
  const Accounts before = accounts;
  const SyncJob current_before = Current;
  // Each file is refused for its own reason: a byte-order mark, an array at the top level, a byte
  // that is not valid UTF-8, a member that is not a string, a NUL in a string, truncated text, and
  // 50000 levels of nesting.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"bom.json", "\xEF\xBB\xBF{}"},
      {"array.json", "[{\"user\":\"a\"}]"},
      {"utf8.json", "{\"a\":{\"user\":\"\xFF\"}}"},
      {"member.json", "{\"a\":{\"user\":\"a\"},\"b\":{\"user\":1}}"},
      {"nul.json", "{\"a\":{\"password\":\"x\\u0000\"}}"},
      {"broken.json", "{\"a\":"},
      {"deep.json", "{\"a\":{\"extra\":" + std::string(50000, '[') + std::string(50000, ']') + "}}"},
  };
  for (const auto& [name, bytes] : files) {
    boxes_.shown.clear();
    answer_file_dialog(write(name, bytes));
    click(button(frame_, "Load Batch"));
    const auto errors = error_messages();
    ASSERT_EQ(errors.size(), 1u) << name;
    EXPECT_EQ(errors[0].rfind("Load failed:\n", 0), 0u) << errors[0];
    // A refused load must leave the list, the loaded job, the drop-down and the typed form exactly
    // as they were.
    EXPECT_EQ(accounts, before) << name;
    EXPECT_EQ(Current, current_before) << name;
    EXPECT_EQ(items(g_dropdown), (std::vector<std::string>{NEW_JOB_SENTINEL, "keep"})) << name;
    EXPECT_EQ(from_wx(g_dropdown->GetStringSelection()), "keep") << name;
    EXPECT_EQ(field("host")->GetValue(), "typed") << name;
  }
  // The pane still writes the loaded job back: its state was not touched.
  click(button(frame_, "Add to Batch"));
  // Add to Batch writes the form back into keep, which shows that keep is still the loaded job.
  EXPECT_EQ(job_text(*accounts.find("keep"), "host"), "typed");
}

TEST_F(BatchFileWindow, SavedListLoadsBackUnchanged) {
  add("m\xC3\xBCller");
  field("user")->SetValue("two");
  field("password")->SetValue("line1\nline2\\\"");
  click(button(frame_, "Add to Batch"));
  const Accounts saved = accounts;
  answer_file_dialog(home_ + "/round.json");
  click(button(frame_, "Save Batch"));
  // Clear Jobs empties the list, so only the load can restore it.
  click(button(frame_, "Clear Jobs"));
  answer_file_dialog(home_ + "/round.json");
  click(button(frame_, "Load Batch"));
  EXPECT_EQ(accounts, saved);
  // Key order is checked on its own, whatever Accounts equality compares.
  EXPECT_EQ(accounts.keys(), saved.keys());
}

TEST_F(BatchFileWindow, CancelledDialogsDoNothing) {
  add("a");
  // An empty answer cancels both dialogs. Neither button then changes the list or shows an error.
  answer_file_dialog("");
  click(button(frame_, "Save Batch"));
  click(button(frame_, "Load Batch"));
  EXPECT_EQ(accounts.size(), 1u);
  EXPECT_TRUE(error_messages().empty());
}

}  // namespace
}  // namespace corvane::gui
