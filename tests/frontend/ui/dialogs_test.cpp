// test-label: gui
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <wx/checkbox.h>
#include <wx/hyperlink.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/stattext.h>
#include <wx/tooltip.h>

#include "frontend/jobs/data_dir.hpp"
#include "frontend/jobs/job.hpp"
#include "frontend/ui/dialogs.hpp"
#include "frontend/ui/support/gui_test.hpp"
#include "frontend/ui/wx_text.hpp"

namespace corvane::gui {
namespace {

// The controls of the advanced-options dialog by row key: each page lists its
// section's rows in table order, label then control.
std::map<std::string, wxWindow*> adv_controls(wxDialog* dlg, std::map<std::string, wxStaticText*>* labels = nullptr) {
  std::map<std::string, wxWindow*> out;
  wxNotebook* book = nullptr;
  // Uses the first notebook found. With no notebook, it returns an empty map after recording a
  // failure.
  for (wxWindow* w : descendants(dlg))
    if ((book = dynamic_cast<wxNotebook*>(w)) != nullptr) break;
  EXPECT_NE(book, nullptr);
  if (book == nullptr) return out;
  // Pages are assumed to come in this section order. Any page after the third is ignored.
  const char* sections[] = {"src", "dst", "generic"};
  for (size_t p = 0; p < book->GetPageCount() && p < 3; ++p) {
    std::vector<const AdvOption*> rows;
    for (const AdvOption& r : ADV_OPTS)
      if (r.section == sections[p]) rows.push_back(&r);
    size_t i = 0;
    wxStaticText* last_label = nullptr;
    // A static text is remembered as the label of the next control. Every other child takes the
    // next row of its section, in table order. A surplus child still raises i, so the count check
    // below catches both missing and extra controls. A control with no label before it is recorded
    // with a null label.
    for (wxWindow* w : book->GetPage(p)->GetChildren()) {
      if (auto* l = dynamic_cast<wxStaticText*>(w)) {
        last_label = l;
        continue;
      }
      if (i < rows.size()) {
        out[rows[i]->key] = w;
        if (labels != nullptr) (*labels)[rows[i]->key] = last_label;
      }
      ++i;
    }
    EXPECT_EQ(i, rows.size()) << sections[p];
  }
  return out;
}

using Dialogs = WindowTest;

// Bool rows must be check boxes whose labels have no tooltip. Every other row must be a text
// control whose label's tooltip repeats the label text. The dialog has a fixed size and minimum
// size, and Cancel is returned so the job stays as it was.
TEST_F(Dialogs, AdvancedOptionsPagesRowsAndToolTips) {
  ModalRecorder hook;
  bool seen = false;
  std::vector<std::string> pages;
  std::map<std::string, wxStaticText*> labels;
  std::map<std::string, wxWindow*> controls;
  hook.answer = [&](wxDialog* d) {
    seen = true;
    EXPECT_EQ(d->GetTitle(), "Advanced Options");
    for (wxWindow* w : descendants(d))
      if (auto* book = dynamic_cast<wxNotebook*>(w))
        for (size_t p = 0; p < book->GetPageCount(); ++p) pages.push_back(from_wx(book->GetPageText(p)));
    controls = adv_controls(d, &labels);
    EXPECT_EQ(d->GetMinSize(), wxSize(700, 580));
    EXPECT_EQ(d->GetSize(), wxSize(740, 600));
    for (const AdvOption& row : ADV_OPTS) {
      wxStaticText* label = labels[row.key];
      EXPECT_EQ(from_wx(label->GetLabel()), row.label);
      const wxToolTip* tip = label->GetToolTip();
      if (row.typ == "bool") {
        EXPECT_EQ(tip, nullptr) << row.key;
        EXPECT_NE(dynamic_cast<wxCheckBox*>(controls[row.key]), nullptr) << row.key;
      } else {
        EXPECT_TRUE(tip != nullptr && from_wx(tip->GetTip()) == row.label) << row.key;
        EXPECT_NE(dynamic_cast<wxTextCtrl*>(controls[row.key]), nullptr) << row.key;
      }
    }
    return static_cast<int>(wxID_CANCEL);
  };
  click(button(frame_, "Advanced Options"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(pages, (std::vector<std::string>{"Source Account", "Destination Account", "Generic"}));
  // 45 is the total number of rows across the three pages, and every row must have both a control
  // and a label.
  EXPECT_EQ(controls.size(), 45u);
  EXPECT_EQ(labels.size(), 45u);
}

// Integer fields are trimmed (" 42 " becomes 42), and 0 and negative values are kept. Text that is
// not a whole number ("12a", "1.5") leaves the old value as it was, whether it is 7 or absent. An
// empty or blank integer field removes the key. Text fields keep their blanks, but an empty one
// removes the key. Unticking removes a bool instead of storing false. A stored string "5" comes
// back as the integer 5.
TEST_F(Dialogs, AdvancedOptionsWriteBack) {
  struct Case {
    const char* key;
    std::optional<JobValue> before;
    const char* typed;  // text typed, or "tick"/"untick"
    std::optional<JobValue> after;
  };
  const std::vector<Case> cases = {
      {"port1", std::nullopt, " 42 ", JobValue(std::int64_t{42})},
      {"port2", std::nullopt, "0", JobValue(std::int64_t{0})},
      {"maxage", std::nullopt, "-1", JobValue(std::int64_t{-1})},
      {"maxsize", JobValue(std::int64_t{7}), "12a", JobValue(std::int64_t{7})},
      {"minsize", std::nullopt, "12a", std::nullopt},
      {"minage", std::nullopt, "1.5", std::nullopt},
      {"timeout1", JobValue(std::int64_t{5}), "", std::nullopt},
      {"timeout2", JobValue(std::int64_t{5}), "   ", std::nullopt},
      {"subfolder2", std::nullopt, "  ", JobValue("  ")},
      {"extra", JobValue("--x"), "", std::nullopt},
      {"exclude", std::nullopt, " Spam ", JobValue(" Spam ")},
      {"delete2", JobValue(true), "untick", std::nullopt},
      {"debug", std::nullopt, "tick", JobValue(true)},
      {"retries", JobValue("5"), "5", JobValue(std::int64_t{5})},
  };
  // These keys have no row in the dialog, and they must survive OK unchanged.
  Current.set("user", "kept");
  Current.set("LastSync", "Finished sync at x");
  for (const Case& c : cases)
    if (c.before) Current.set(c.key, *c.before);

  ModalRecorder hook;
  hook.answer = [&](wxDialog* d) {
    auto controls = adv_controls(d);
    for (const Case& c : cases) {
      // The kind of control decides how the case is entered: a check box is ticked only for
      // "tick"; anything else is typed as text.
      if (auto* box = dynamic_cast<wxCheckBox*>(controls[c.key])) {
        box->SetValue(std::string(c.typed) == "tick");
      } else {
        static_cast<wxTextCtrl*>(controls[c.key])->SetValue(c.typed);
      }
    }
    return static_cast<int>(wxID_OK);
  };
  click(button(frame_, "Advanced Options"));
  for (const Case& c : cases) {
    const JobValue* v = Current.find(c.key);
    if (c.after) {
      ASSERT_NE(v, nullptr) << c.key;
      EXPECT_EQ(*v, *c.after) << c.key;
    } else {
      EXPECT_EQ(v, nullptr) << c.key;
    }
  }
  EXPECT_EQ(job_text(Current, "user"), "kept");
  EXPECT_EQ(job_text(Current, "LastSync"), "Finished sync at x");
}

// Stored values fill the controls (the integer 993 shows as "993", and an unset port shows as
// empty). Pressing OK without edits must leave the job equal to the copy taken before. Edits
// followed by Cancel must also leave it equal.
TEST_F(Dialogs, AdvancedOptionsOkUnchangedAndCancel) {
  Current.set("port1", std::int64_t{993});
  Current.set("subfolder1", "Archive");
  Current.set("automap", true);
  const SyncJob before = Current;
  ModalRecorder hook;
  hook.answer = [&](wxDialog* d) {
    auto controls = adv_controls(d);
    EXPECT_EQ(static_cast<wxTextCtrl*>(controls["port1"])->GetValue(), "993");
    EXPECT_TRUE(static_cast<wxCheckBox*>(controls["automap"])->GetValue());
    EXPECT_EQ(static_cast<wxTextCtrl*>(controls["port2"])->GetValue(), "");
    return static_cast<int>(wxID_OK);
  };
  click(button(frame_, "Advanced Options"));
  EXPECT_EQ(Current, before);
  hook.answer = [&](wxDialog* d) {
    auto controls = adv_controls(d);
    static_cast<wxCheckBox*>(controls["automap"])->SetValue(false);
    static_cast<wxTextCtrl*>(controls["port1"])->SetValue("1");
    return static_cast<int>(wxID_CANCEL);
  };
  click(button(frame_, "Advanced Options"));
  EXPECT_EQ(Current, before);
}

// The height is the wanted height, capped at the given fraction of the display height and rounded
// down. For example, 768 × 0.6 = 460.8 gives 460; 1080 × 0.8 = 864 exceeds 860, so 860 is kept;
// 1000 × 0.6 = 600 equals the wanted height.
TEST(DialogHeights, FollowTheDisplay) {
  EXPECT_EQ(dialog_height(768, 600, 0.6), 460);
  EXPECT_EQ(dialog_height(1000, 600, 0.6), 600);
  EXPECT_EQ(dialog_height(1080, 600, 0.6), 600);
  EXPECT_EQ(dialog_height(768, 860, 0.8), 614);
  EXPECT_EQ(dialog_height(1000, 860, 0.8), 800);
  EXPECT_EQ(dialog_height(1080, 860, 0.8), 860);
}

class FileCleaner : public WindowTest {
 protected:
  void touch(const std::string& name) { std::ofstream(TOKENS_DIR + "/" + name) << "t"; }
  // Collects check boxes in descendant order, which is the order the rows are listed in.
  static std::vector<wxCheckBox*> boxes(wxDialog* d) {
    std::vector<wxCheckBox*> out;
    for (wxWindow* w : descendants(d))
      if (auto* b = dynamic_cast<wxCheckBox*>(w)) out.push_back(b);
    return out;
  }
  // Lists every entry left in the tokens directory, including folders and links, sorted so results
  // compare regardless of directory order.
  std::vector<std::string> left() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(TOKENS_DIR)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Only regular files and links to files are listed; the folder and the link to it are not. Hidden
// files are included. Sorting is by byte value: '.' comes before 'B', which comes before
// lower-case letters. Cancel must leave all six entries.
TEST_F(FileCleaner, ListsRegularFilesInCharacterCodeOrder) {
  touch("a.txt");
  touch("B.txt");
  touch(".hidden");
  std::filesystem::create_directory(TOKENS_DIR + "/sub");
  std::filesystem::create_symlink(TOKENS_DIR + "/a.txt", TOKENS_DIR + "/link");
  std::filesystem::create_symlink(TOKENS_DIR + "/sub", TOKENS_DIR + "/dirlink");
  ModalRecorder hook;
  std::vector<std::string> labels;
  wxSize size;
  hook.answer = [&](wxDialog* d) {
    for (wxCheckBox* b : boxes(d)) labels.push_back(from_wx(b->GetLabel()));
    size = d->GetSize();
    EXPECT_EQ(d->GetTitle(), "Clear Tokens");
    return static_cast<int>(wxID_CANCEL);
  };
  click(button(frame_, "Clear Tokens"));
  EXPECT_EQ(labels, (std::vector<std::string>{".hidden", "B.txt", "a.txt", "link"}));
  EXPECT_EQ(size, wxSize(520, dialog_height(wxGetDisplaySize().GetHeight(), 600, 0.6)));
  // The six entries are a.txt, B.txt, .hidden, sub, link and dirlink.
  EXPECT_EQ(left().size(), 6u);  // Cancel deletes nothing
}

// A token file's name holds its user's name, "&" included: each box shows
// the name as it is, and removes that very file.
TEST_F(FileCleaner, NamesWithAmpersandsShowAsTheyAre) {
  const std::vector<std::string> names = {"&lead.txt", "gmail-oauth2-r&d.team@example.org.txt", "x&&y.txt"};
  for (const std::string& n : names) touch(n);
  touch("keep.txt");
  ModalRecorder hook;
  std::vector<std::string> shown;
  hook.answer = [&](wxDialog* d) -> int {
    // GetLabelText drops mnemonic markers, so it only matches the file name if the box escaped
    // each "&" in its label.
    for (wxCheckBox* b : boxes(d)) shown.push_back(from_wx(b->GetLabelText()));
    // Returning wxID_NONE lets the dialog run for real. The queued call then ticks every box
    // except keep.txt and presses Remove inside it.
    d->CallAfter([d] {
      for (wxCheckBox* b : boxes(d)) b->SetValue(b->GetLabelText() != "keep.txt");
      click(button(d, "Remove"));
    });
    return wxID_NONE;
  };
  click(button(frame_, "Clear Tokens"));
  // Byte order places "&" (38) before "g", "k" and "x", so keep.txt sorts between the second and
  // third names.
  EXPECT_EQ(shown, (std::vector<std::string>{names[0], names[1], "keep.txt", names[2]}));
  EXPECT_EQ(left(), std::vector<std::string>{"keep.txt"});
}

TEST_F(FileCleaner, EmptyOrMissingDirectoryShowsNoFiles) {
  // The log directory holds only a folder, so no file is listed, and Select All and Remove must
  // both be disabled.
  std::filesystem::create_directory(LOG_DIR + "/only-a-dir");
  ModalRecorder hook;
  bool no_files = false;
  bool select_enabled = true, remove_enabled = true;
  hook.answer = [&](wxDialog* d) {
    for (wxWindow* w : descendants(d)) {
      if (auto* t = dynamic_cast<wxStaticText*>(w); t != nullptr && t->GetLabel() == "No files found.") no_files = true;
      if (auto* b = dynamic_cast<wxButton*>(w)) {
        if (b->GetLabel() == "Select All") select_enabled = b->IsEnabled();
        if (b->GetLabel() == "Remove") remove_enabled = b->IsEnabled();
      }
    }
    return static_cast<int>(wxID_CANCEL);
  };
  click(button(frame_, "Clear Logs"));
  EXPECT_TRUE(no_files);
  EXPECT_FALSE(select_enabled);
  EXPECT_FALSE(remove_enabled);
  no_files = false;
  // The same hook stays installed, so a directory that does not exist must also report that no
  // files were found.
  _show_file_cleaner(frame_, "Gone", home_ + "/missing");
  EXPECT_TRUE(no_files);
}

TEST_F(FileCleaner, OneFailedDeletionGivesOneBoxAndTheRestAreDeleted) {
  touch("B.txt");
  touch("a.txt");
  touch("c.txt");
  ModalRecorder hook;
  std::vector<std::string> errors;
  hook.answer = [&](wxDialog* d) -> int {
    // Error message boxes pass through the same hook; each one's message is recorded and it is
    // answered with OK.
    if (auto* box = dynamic_cast<wxMessageDialogBase*>(d)) {
      errors.push_back(from_wx(box->GetMessage()));
      EXPECT_EQ(d->GetTitle(), "Error");
      return wxID_OK;
    }
    // The cleaner itself: shown for real; once up, B.txt vanishes under it,
    // then Select All and Remove.
    d->CallAfter([d] {
      unlink((TOKENS_DIR + "/B.txt").c_str());
      click(button(d, "Select All"));
      for (wxCheckBox* b : boxes(d)) EXPECT_TRUE(b->GetValue());
      click(button(d, "Remove"));
    });
    return wxID_NONE;
  };
  click(button(frame_, "Clear Tokens"));
  ASSERT_EQ(errors.size(), 1u);
  // The error names the file first and then gives a reason that includes its full path. The other
  // two files are still deleted, so the directory ends up empty.
  EXPECT_EQ(errors[0].rfind("Could not delete B.txt:\n", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find(TOKENS_DIR + "/B.txt"), std::string::npos) << errors[0];
  EXPECT_TRUE(left().empty());
}

TEST_F(FileCleaner, RemoveWithNothingTickedDeletesNothing) {
  touch("a.txt");
  ModalRecorder hook;
  hook.answer = [&](wxDialog* d) -> int {
    // Boxes start unticked, so pressing Remove at once must delete nothing.
    d->CallAfter([d] { click(button(d, "Remove")); });
    return wxID_NONE;
  };
  click(button(frame_, "Clear Tokens"));
  EXPECT_EQ(left(), std::vector<std::string>{"a.txt"});
}

TEST_F(Dialogs, AboutBoxBlocksAndSize) {
  ModalRecorder hook;
  std::vector<std::string> links;
  std::vector<std::string> texts;
  wxSize size;
  // Each of the five links must show its own URL as its label. Each static text must fit within
  // 540 pixels, which is narrower than the 620-pixel dialog.
  hook.answer = [&](wxDialog* d) {
    for (wxWindow* w : descendants(d)) {
      if (auto* l = dynamic_cast<wxHyperlinkCtrl*>(w)) {
        links.push_back(from_wx(l->GetURL()));
        EXPECT_EQ(l->GetLabel(), l->GetURL());
      } else if (auto* t = dynamic_cast<wxStaticText*>(w)) {
        texts.push_back(from_wx(t->GetLabel()));
        EXPECT_LE(t->GetBestSize().x, 540) << t->GetLabel();
      }
    }
    size = d->GetSize();
    EXPECT_EQ(d->GetTitle(), "About Corvane");
    return static_cast<int>(wxID_OK);
  };
  click(button(frame_, "About"));
  EXPECT_EQ(links.size(), 5u);
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Corvane 1.0");
  // The About box uses the same height rule as the file cleaner, but with a wanted height of 860
  // and 80% of the display.
  EXPECT_EQ(size, wxSize(620, dialog_height(wxGetDisplaySize().GetHeight(), 860, 0.8)));
  std::string all;
  for (const auto& t : texts) all += t + "\n";
  for (const char* lib : {"wxWidgets", "OpenSSL", "PCRE2", "zlib", "ICU"}) EXPECT_NE(all.find(lib), std::string::npos) << lib;
  // A Test Run creates the destination's missing folders: the box must not
  // promise that it changes nothing. Wrapping turned blanks into line breaks.
  std::replace(all.begin(), all.end(), '\n', ' ');
  EXPECT_EQ(all.find("changes nothing"), std::string::npos) << all;
  EXPECT_NE(all.find("Test Run first: it shows what would be copied without copying or deleting any message (it "
                     "does create the destination's missing folders)"),
            std::string::npos)
      << all;
}

}  // namespace
}  // namespace corvane::gui
