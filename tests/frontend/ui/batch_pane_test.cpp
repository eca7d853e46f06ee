// test-label: gui
#include <signal.h>

#include <fstream>
#include <sstream>

#include <wx/msgdlg.h>

#include "frontend/jobs/job.hpp"
#include "frontend/jobs/runner.hpp"
#include "frontend/ui/support/gui_test.hpp"
#include "frontend/ui/text_gauge.hpp"
#include "frontend/ui/widgets.hpp"
#include "frontend/ui/wx_text.hpp"

namespace corvane::gui {
namespace {

// S is short for the text of the new-job item in the expected lists below.
#define S NEW_JOB_SENTINEL

// True when tail is a suffix of s; the size check keeps the compare inside s.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class BatchPane : public WindowTest {
 protected:
  // Fills all six form fields without pressing Add to Batch, so a test can sync the form's job or
  // leave it unsaved.
  void type(const std::string& user, const std::string& user2 = "dest", const std::string& host = "src.example") {
    field("user")->SetValue(to_wx(user));
    field("password")->SetValue("pw");
    field("host")->SetValue(to_wx(host));
    field("user2")->SetValue(to_wx(user2));
    field("password2")->SetValue("pw2");
    field("host2")->SetValue("dst.example");
  }
  void add(const std::string& user, const std::string& user2 = "dest") {
    type(user, user2);
    click(button(frame_, "Add to Batch"));
  }
  std::string text(const std::string& key) { return from_wx(field(key)->GetValue()); }
  // The button is found by its label prefix because its label follows the selection, for example
  // "Remove a".
  wxButton* remove_btn() {
    for (wxWindow* w : descendants(frame_)) {
      auto* b = dynamic_cast<wxButton*>(w);
      if (b != nullptr && b->GetLabel().StartsWith("Remove")) return b;
    }
    return nullptr;
  }
  // When the key is missing, the lookup records a failure and returns a static empty job, so the
  // calling test goes on without dereferencing null.
  const SyncJob& job(const std::string& key) {
    static const SyncJob none;
    const SyncJob* j = accounts.find(key);
    EXPECT_NE(j, nullptr) << key;
    return j != nullptr ? *j : none;
  }
};

TEST_F(BatchPane, AddingJobsForOneUserMakesNumberedKeysAndEmptiesTheForm) {
  // Spaces around the user are trimmed, so the key and the stored user are both "u".
  add("  u  ");
  EXPECT_EQ(items(g_dropdown), (std::vector<std::string>{S, "u"}));
  // After an add, the pane is in new-entry mode: the new-job item is selected and every field is
  // empty.
  EXPECT_EQ(from_wx(g_dropdown->GetStringSelection()), S);
  EXPECT_EQ(job_text(job("u"), "user"), "u");
  EXPECT_EQ(job_text(job("u"), "password2"), "pw2");
  for (const char* key : {"user", "password", "host", "user2", "password2", "host2"}) EXPECT_EQ(text(key), "") << key;
  EXPECT_TRUE(Current.empty());
  EXPECT_EQ(g_btn_sync->GetLabel(), "Sync");
  EXPECT_EQ(remove_btn()->GetLabel(), "Remove");
  EXPECT_FALSE(remove_btn()->IsEnabled());

  add("u", "other");
  add("u", "third");
  // Jobs for the same user get numbered keys: u, then u-2, then u-3.
  EXPECT_EQ(items(g_dropdown), (std::vector<std::string>{S, "u", "u-2", "u-3"}));
  EXPECT_EQ(job_text(job("u-2"), "user2"), "other");
  choose(g_dropdown, "u-2");
  click(remove_btn());
  // Remove loads u; Add to Batch then writes u back and starts a new job.
  EXPECT_EQ(from_wx(g_dropdown->GetStringSelection()), "u");
  click(button(frame_, "Add to Batch"));
  // u and u-3 are taken, so the new job takes the freed key u-2, the first number that is free. It
  // is appended at the end of the list.
  add("u", "again");
  EXPECT_EQ(job_text(job("u-2"), "user2"), "again");
  // The list keeps insertion order; the drop-down sorts.
  EXPECT_EQ(accounts.keys(), (std::vector<std::string>{"u", "u-3", "u-2"}));
}

TEST_F(BatchPane, BlankUserWarnsAndStoresNothing) {
  ModalRecorder boxes;
  type("   ");
  click(button(frame_, "Add to Batch"));
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].title, "Add to Batch");
  EXPECT_EQ(boxes.shown[0].message, "User field is empty -- nothing to add.");
  EXPECT_TRUE(boxes.shown[0].style & wxICON_WARNING);
  EXPECT_TRUE(accounts.empty());
  // With no jobs, the drop-down holds nothing, not even the new-job item.
  EXPECT_EQ(g_dropdown->GetCount(), 0u);
  EXPECT_EQ(text("host"), "src.example");  // the form stays
}

TEST_F(BatchPane, LongKeysSqueezeNoButtonAtTheStartSize) {
  // The layout checks below assume the frame's starting size.
  ASSERT_EQ(frame_->GetSize(), wxSize(1060, 720));
  // An ordinary long address, and one far longer than any row.
  const std::string key = "firstname.middlename.lastname@a-long-departments.example.com";
  ASSERT_EQ(key.size(), 60u);
  // 180 letters plus the domain come to 192 characters, longer than any row.
  const std::string huge = std::string(180, 'x') + "@example.com";
  add("a");
  add(key);
  add(huge);
  const std::vector<std::vector<wxWindow*>> rows = {
      {g_btn_sync, button(frame_, "Test Run"), button(frame_, "Advanced Options"), button(frame_, "Add to Batch"),
       button(frame_, "Clear Jobs"), button(frame_, "Clear Tokens"), button(frame_, "Clear Logs"),
       button(frame_, "About")},
      {g_dropdown, button(frame_, "Sync All"), remove_btn(), button(frame_, "Save Batch"),
       button(frame_, "Load Batch")}};
  // Pumps events for 100 ms so the layout settles, then collects every widget's rectangle in row
  // order.
  auto rects = [&] {
    pump_for(100);
    std::vector<wxRect> out;
    for (const auto& row : rows)
      for (wxWindow* w : row) out.push_back(w->GetRect());
    return out;
  };
  choose(g_dropdown, "a");
  const std::vector<wxRect> with_short = rects();
  EXPECT_EQ(g_btn_sync->GetToolTipText(), "");

  // Every right edge must fit within the client width of the row's parent.
  const int room = g_btn_sync->GetParent()->GetClientSize().x;
  for (const std::string& k : {key, huge}) {
    choose(g_dropdown, to_wx(k));
    const std::vector<wxRect> with_long = rects();
    size_t i = 0;
    for (const auto& row : rows) {
      for (size_t n = 0; n < row.size(); ++n, ++i) {
        wxWindow* w = row[n];
        const wxString name = w->GetLabel();
        // Only the sync button, the remove button and the drop-down show the key, so only they may
        // change width.
        if (w != g_btn_sync && w != remove_btn() && w != g_dropdown) {
          EXPECT_EQ(with_long[i].width, with_short[i].width) << name;
        }
        if (w != g_dropdown) {
          // No button is narrower than its best size, so none is squeezed.
          EXPECT_GE(w->GetSize().x, w->GetBestSize().x) << name;
        }
        EXPECT_LE(with_long[i].GetRight(), room) << name;
        if (n > 0) {
          // Within a row, each widget ends left of where the next one begins, so none overlap.
          EXPECT_LT(with_long[i - 1].GetRight(), with_long[i].GetLeft()) << name;
        }
      }
    }
    // The two labels that hold the key are cut in the middle with an
    // ellipsis, keeping both ends; the whole label is the tip.
    for (const auto& [b, word] : {std::pair<wxButton*, std::string>{g_btn_sync, "Sync "}, {remove_btn(), "Remove "}}) {
      const std::string shown = from_wx(b->GetLabel());
      EXPECT_NE(shown.find("..."), std::string::npos) << shown;
      EXPECT_EQ(shown.rfind(word + k.front(), 0), 0u) << shown;
      // Both long keys end in "ample.com", so the tail kept after the ellipsis must include it.
      EXPECT_TRUE(ends_with(shown, "ample.com")) << shown;
      EXPECT_EQ(from_wx(b->GetToolTipText()), word + k);
    }
  }
  // Back to a short key: whole labels again, no tips, the first layout.
  choose(g_dropdown, "a");
  EXPECT_EQ(g_btn_sync->GetLabel(), "Sync a");
  EXPECT_EQ(g_btn_sync->GetToolTipText(), "");
  EXPECT_EQ(remove_btn()->GetLabel(), "Remove a");
  EXPECT_EQ(remove_btn()->GetToolTipText(), "");
  // With a short key again, every widget returns to exactly its first rectangle.
  EXPECT_EQ(rects(), with_short);
}

// "&" in a key is no keyboard mnemonic: the buttons show the key as typed,
// whole or cut in the middle, and a cut label has the whole one as its tip.
TEST_F(BatchPane, AmpersandsInKeysShowAsTyped) {
  const std::vector<std::string> keys = {"a&b", "r&d.team@example.org", "&&x&", "research&development.department@example.org"};
  for (const std::string& k : keys) add(k);
  for (const std::string& k : keys) {
    choose(g_dropdown, to_wx(k));
    EXPECT_EQ(from_wx(g_dropdown->GetStringSelection()), k);
    for (const auto& [b, word] : {std::pair<wxButton*, std::string>{g_btn_sync, "Sync "}, {remove_btn(), "Remove "}}) {
      const std::string whole = word + k;
      // GetLabelText drops mnemonic markers, so it can equal "Sync a&b" only if the stored label
      // escapes each ampersand.
      const std::string shown = from_wx(b->GetLabelText());
      const std::string tip = from_wx(b->GetToolTipText());
      if (shown == whole) {
        EXPECT_EQ(tip, "") << shown;
        continue;
      }
      // Cut: a head and a tail of the whole label around the ellipsis.
      const size_t dots = shown.find("...");
      ASSERT_NE(dots, std::string::npos) << shown;
      const std::string head = shown.substr(0, dots), tail = shown.substr(dots + 3);
      EXPECT_EQ(whole.rfind(head, 0), 0u) << shown;
      EXPECT_TRUE(ends_with(whole, tail)) << shown;
      // The head and tail together are shorter than the whole label, so something was really cut.
      EXPECT_LT(head.size() + tail.size(), whole.size()) << shown;
      EXPECT_EQ(tip, whole);
    }
  }
  // The longest is cut, the shortest whole.
  EXPECT_NE(g_btn_sync->GetToolTipText(), "");
  choose(g_dropdown, "a&b");
  EXPECT_EQ(g_btn_sync->GetLabelText(), "Sync a&b");
  EXPECT_EQ(remove_btn()->GetLabelText(), "Remove a&b");
  choose(g_dropdown, "&&x&");
  EXPECT_EQ(g_btn_sync->GetLabelText(), "Sync &&x&");
}

TEST_F(BatchPane, SwitchingJobsWritesTheLeftJobBack) {
  add("a");
  add("b");
  choose(g_dropdown, "a");
  EXPECT_EQ(text("user"), "a");
  EXPECT_EQ(g_btn_sync->GetLabel(), "Sync a");
  EXPECT_EQ(remove_btn()->GetLabel(), "Remove a");
  EXPECT_TRUE(remove_btn()->IsEnabled());
  field("host")->SetValue(" edited.example ");
  choose(g_dropdown, "b");
  // The written-back host is trimmed of the spaces typed around it.
  EXPECT_EQ(job_text(job("a"), "host"), "edited.example");
  EXPECT_EQ(text("user"), "b");
  EXPECT_EQ(job_text(Current, "user"), "b");
  choose(g_dropdown, "a");
  EXPECT_EQ(text("host"), "edited.example");
  // Choosing the loaded job again neither writes back nor reloads.
  field("host")->SetValue("typed");
  // Choosing the already loaded job again leaves the typed edit in the form and does not store it.
  choose(g_dropdown, "a");
  EXPECT_EQ(text("host"), "typed");
  EXPECT_EQ(job_text(job("a"), "host"), "edited.example");
}

TEST_F(BatchPane, ChoosingTheNewJobItemDropsEdits) {
  add("a");
  choose(g_dropdown, "a");
  field("host")->SetValue("never-saved");
  // A member outside the form shows that the whole of Current is dropped, not just the fields.
  Current.set("debug", true);
  choose(g_dropdown, S);
  EXPECT_EQ(job_text(job("a"), "host"), "src.example");
  EXPECT_EQ(job("a").find("debug"), nullptr);
  EXPECT_EQ(text("host"), "");
  EXPECT_TRUE(Current.empty());
  EXPECT_EQ(items(g_dropdown), (std::vector<std::string>{S, "a"}));
  EXPECT_FALSE(g_progress->IsShown());
  EXPECT_FALSE(remove_btn()->IsEnabled());
}

TEST_F(BatchPane, ChoosingAJobReplacesTheUnsavedForm) {
  add("a");
  // The typed form is not stored and is simply replaced by the chosen job.
  type("typed-not-saved");
  choose(g_dropdown, "a");
  EXPECT_EQ(text("user"), "a");
  EXPECT_EQ(accounts.size(), 1u);
}

TEST_F(BatchPane, AddInSavedJobModeWritesBackAndMakesNoNewJob) {
  add("a");
  choose(g_dropdown, "a");
  field("user2")->SetValue("changed");
  click(button(frame_, "Add to Batch"));
  EXPECT_EQ(accounts.size(), 1u);
  EXPECT_EQ(job_text(job("a"), "user2"), "changed");
  // After the write-back, Add returns to new-entry mode instead of creating a second job.
  EXPECT_EQ(from_wx(g_dropdown->GetStringSelection()), S);
  EXPECT_EQ(text("user"), "");
}

TEST_F(BatchPane, RemoveLoadsTheFirstKeyOrACaseVariant) {
  add("b");
  add("a");
  add("c");
  choose(g_dropdown, "c");
  click(remove_btn());
  // Not the neighbour b: the first key in order.
  EXPECT_EQ(items(g_dropdown), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(from_wx(g_dropdown->GetStringSelection()), "a");
  EXPECT_EQ(text("user"), "a");
  EXPECT_EQ(g_btn_sync->GetLabel(), "Sync a");
  EXPECT_EQ(remove_btn()->GetLabel(), "Remove a");

  click(button(frame_, "Add to Batch"));  // writes a back, starts a new job
  EXPECT_EQ(job_text(job("a"), "user"), "a");
  add("B");
  EXPECT_EQ(items(g_dropdown), (std::vector<std::string>{S, "B", "a", "b"}));
  choose(g_dropdown, "b");
  click(remove_btn());
  // 'B' (66) sorts before 'a' (97), so once b is gone, B is the first key and is loaded.
  EXPECT_EQ(from_wx(g_dropdown->GetStringSelection()), "B");
  EXPECT_EQ(text("user"), "B");
}

TEST_F(BatchPane, RemovingTheLastJobEntersNewEntryMode) {
  add("only");
  choose(g_dropdown, "only");
  // A LastSync stamp in Current shows that removing the last job clears Current entirely.
  Current.set("LastSync", "x");
  click(remove_btn());
  EXPECT_TRUE(accounts.empty());
  EXPECT_EQ(items(g_dropdown), (std::vector<std::string>{S}));
  EXPECT_EQ(from_wx(g_dropdown->GetStringSelection()), S);
  EXPECT_EQ(g_btn_sync->GetLabel(), "Sync");
  EXPECT_EQ(remove_btn()->GetLabel(), "Remove");
  EXPECT_FALSE(remove_btn()->IsEnabled());
  EXPECT_TRUE(Current.empty());
  EXPECT_EQ(text("user"), "");
  EXPECT_FALSE(g_progress->IsShown());
}

TEST_F(BatchPane, ClearJobsEmptiesListAndForm) {
  add("a");
  add("b");
  choose(g_dropdown, "a");
  click(button(frame_, "Clear Jobs"));
  EXPECT_TRUE(accounts.empty());
  EXPECT_EQ(items(g_dropdown), (std::vector<std::string>{S}));
  EXPECT_EQ(text("user"), "");
}

TEST_F(BatchPane, KeysAreListedByCharacterCode) {
  // Comparison is by character code: "Zed" sorts before "bob", and "x-10" before "x-2" because '1'
  // is less than '2'. got[0] is the new-job item.
  for (const char* u : {"x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "bob", "Zed"}) add(u);
  const std::vector<std::string> got = items(g_dropdown);
  EXPECT_EQ(got[1], "Zed");
  EXPECT_EQ(got[2], "bob");
  EXPECT_EQ(got[3], "x");
  EXPECT_EQ(got[4], "x-10");
  EXPECT_EQ(got[5], "x-2");
}

// A fake engine: prints its arguments, two copy lines with ETA, exits with $RC.
const char* kFakeEngine =
    "echo \"args: $*\"\n"
    "echo 'msg [INBOX] 1 copied  ETA: Monday 14 December 2026-12-14 10:00:00  1 s  3/4 msgs left'\n"
    "echo 'msg [INBOX] 2 copied  ETA: Monday 14 December 2026-12-14 10:00:02  0 s  2/4 msgs left'\n"
    "exit ${FAKE_RC:-0}\n";

TEST_F(BatchPane, SyncRunsTheFormsJobAndShowsProgress) {
  write_program("tidewell", kFakeEngine);
  type("alice");
  click(g_btn_sync);
  EXPECT_TRUE(g_progress->IsShown());
  wait_idle();
  const std::string out = output();
  // The password is shown as *** in the command line that the window prints.
  EXPECT_NE(out.find("Running: " + home_ + "/tidewell --user1 alice --host1 src.example --password1 ***"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("msg [INBOX] 2 copied"), std::string::npos) << out;
  // A run ends with a line of 60 dashes and the exit code.
  EXPECT_TRUE(ends_with(out, "\n" + std::string(60, '-') + "\nExit code: 0\n")) << out;
  EXPECT_TRUE(g_progress->IsShown());
  EXPECT_TRUE(g_progress->label().StartsWith("Finished sync at ")) << g_progress->label();
  EXPECT_FALSE(g_btn_cancel->IsEnabled());
  EXPECT_TRUE(accounts.empty());  // the form's job is run, not stored
}

TEST_F(BatchPane, GaugeFollowsEtaLinesWhileRunning) {
  write_program("tidewell",
                "echo 'msg [INBOX] 1 copied  ETA: Monday 14 December 2026-12-14 10:00:00  1 s  40/200 msgs left'\n"
                "sleep 30\n");
  type("alice");
  click(g_btn_sync);
  // 40 of 200 messages left means 160 are done, which is 80 percent.
  ASSERT_TRUE(pump_until([] { return g_progress->value() == 80; }));
  // The label joins the ETA and the count left with a separator character.
  EXPECT_EQ(g_progress->label(), wxString::FromUTF8("ETA: Monday 14 December 2026-12-14 10:00:00  \xE2\x80\x93  40/200 msgs left"));
  EXPECT_TRUE(g_btn_cancel->IsEnabled());
  // Cancel mid-run ends the engine and finishes with 130.
  const int pid = running_pid().value_or(-1);
  click(g_btn_cancel);
  EXPECT_FALSE(cmd_running());
  const std::string out = output();
  EXPECT_NE(out.find("\n[Cancelled (killed PID " + std::to_string(pid) + ")]\n"), std::string::npos) << out;
  EXPECT_TRUE(ends_with(out, "\nExit code: 130\n")) << out;
  EXPECT_TRUE(g_progress->label().StartsWith("Cancelled at "));
  EXPECT_FALSE(g_btn_cancel->IsEnabled());
}

// An engine gone while a process that left its session holds the output:
// the window finishes the run by itself and takes the next Sync.
TEST_F(BatchPane, SyncEndsWhileAnEscapedProcessHoldsTheOutput) {
  // The engine starts a process in a new session that records its pid and sleeps 60 s while
  // holding the output. The engine waits for that pid, prints started, then exits 4.
  write_program("tidewell",
                "d=$(dirname \"$0\")\n"
                "setsid sh -c 'echo $$ > \"$0\"; exec sleep 60' \"$d/held\" &\n"
                "while [ ! -s \"$d/held\" ]; do sleep 0.01; done\n"
                "echo started\nexit 4\n");
  type("alice");
  click(g_btn_sync);
  EXPECT_TRUE(pump_until([&] { return output().find("started\n") != std::string::npos; })) << output();
  std::ifstream held_file(home_ + "/held");
  int held = 0;
  ASSERT_TRUE(held_file >> held);
  // Kills the escaped sleeper when the test ends, including when an assertion returns early.
  struct KillAtEnd {
    int pid;
    ~KillAtEnd() { ::kill(pid, SIGKILL); }
  } kill_held{held};
  wait_idle();
  const std::string out = output();
  // The window finishes without waiting for the held output and still reports the engine's code 4.
  EXPECT_TRUE(ends_with(out, "started\n\n[A process that could not be ended may still hold the output open -- "
                             "finished without waiting for it]\n" +
                             std::string(60, '-') + "\nExit code: 4\n"))
      << out;
  EXPECT_FALSE(g_btn_cancel->IsEnabled());
  EXPECT_TRUE(g_progress->label().StartsWith("Finished sync at ")) << g_progress->label();

  // A second Sync runs normally, so the held output from the first run does not block it.
  write_program("tidewell", "echo second\n");
  click(g_btn_sync);
  wait_idle();
  EXPECT_TRUE(ends_with(output(), "second\n" + std::string(60, '-') + "\nExit code: 0\n")) << output();
}

TEST_F(BatchPane, SyncOfASavedJobWritesItBackAndStampsLastSync) {
  write_program("tidewell", kFakeEngine);
  add("a");
  add("b");
  choose(g_dropdown, "a");
  field("host")->SetValue("edited.example");
  click(g_btn_sync);
  // The edit is written back when Sync is pressed, before the run ends.
  EXPECT_EQ(job_text(job("a"), "host"), "edited.example");
  wait_idle();
  EXPECT_NE(output().find("--host1 edited.example"), std::string::npos);
  const std::string stamp = job_text(job("a"), "LastSync");
  // LastSync receives the same "Finished sync at" text that the gauge label shows.
  EXPECT_EQ(stamp.rfind("Finished sync at ", 0), 0u) << stamp;
  // Choosing the job again shows its LastSync over an empty bar; a job
  // without one hides the gauge.
  choose(g_dropdown, "b");
  EXPECT_FALSE(g_progress->IsShown());
  choose(g_dropdown, "a");
  EXPECT_TRUE(g_progress->IsShown());
  // A stored LastSync shows over an empty bar, at value 0.
  EXPECT_EQ(g_progress->value(), 0);
  EXPECT_EQ(from_wx(g_progress->label()), stamp);
}

TEST_F(BatchPane, TestRunEndsWithDryBeforeThePidFile) {
  write_program("tidewell", kFakeEngine);
  type("alice");
  click(button(frame_, "Test Run"));
  wait_idle();
  const std::string out = output();
  const size_t at = out.find("args: ");
  ASSERT_NE(at, std::string::npos) << out;
  // Keeps only the engine's "args:" line, up to the next newline.
  const std::string args = out.substr(at, out.find('\n', at) - at);
  // The dry flag comes just before the pidfile option.
  EXPECT_NE(args.find(" --dry --pidfile "), std::string::npos) << args;
}

TEST_F(BatchPane, ExtraWordsThatCannotBeSplitStartNothing) {
  write_program("tidewell", kFakeEngine);
  type("alice");
  // An unclosed quote cannot be split into words, so Sync starts nothing and prints nothing.
  Current.set("extra", "--folder 'never closed");
  click(g_btn_sync);
  EXPECT_FALSE(cmd_running());
  EXPECT_EQ(output(), "");
  // The window carries on: a later press with a sound job runs.
  Current.erase("extra");
  click(g_btn_sync);
  wait_idle();
  EXPECT_NE(output().find("Exit code: 0"), std::string::npos);
}

TEST_F(BatchPane, SyncWhileRunningWritesBackAndIsRefused) {
  write_program("tidewell", "echo started\nsleep 30\n");
  add("a");
  choose(g_dropdown, "a");
  click(g_btn_sync);
  ASSERT_TRUE(cmd_running());
  field("host")->SetValue("while-running");
  click(button(frame_, "Test Run"));
  // Even a refused press writes the form back into the selected job.
  EXPECT_EQ(job_text(job("a"), "host"), "while-running");
  EXPECT_NE(output().find("[A command is already running -- please wait or Cancel]"), std::string::npos) << output();
  click(g_btn_cancel);
  EXPECT_FALSE(cmd_running());
}

TEST_F(BatchPane, SyncAllRunsEveryJobInKeyOrder) {
  // The engine appends $2, the value after --user1, to ran.txt for each job it runs.
  write_program("tidewell", "echo \"$2\" >> \"$(dirname \"$0\")/ran.txt\"\n");
  add("b");
  add("B");
  add("a");
  click(button(frame_, "Sync All"));
  wait_idle();
  std::ifstream ran(home_ + "/ran.txt");
  std::stringstream got;
  got << ran.rdbuf();
  // B, a, b is the order by character code, not the order in which the jobs were added.
  EXPECT_EQ(got.str(), "B\na\nb\n");
}

}  // namespace
}  // namespace corvane::gui
