// Progress bar of the output pane: a fill for 0..100 and one centred label
// that stays readable over both the filled and the empty part.
#pragma once

#include <wx/panel.h>
#include <wx/string.h>

class wxDC;

namespace corvane {

class TextGauge : public wxPanel {
 public:
  static constexpr int HEIGHT = 22;

  // Named "Progress" for assistive tools.
  explicit TextGauge(wxWindow* parent);

  // It only shows progress: no stop for Tab, and a click leaves the focus where it is.
  bool AcceptsFocus() const override { return false; }
  bool AcceptsFocusFromKeyboard() const override { return false; }

  // Stores value clamped to 0..100 and repaints.
  void SetValue(double value);
  // Stores the text drawn over the bar and repaints; the window's own label
  // is left alone.
  void SetLabel(const wxString& text) override;

  double value() const { return _value; }
  const wxString& label() const { return _label; }

  // Fill width in pixels for a client width and a value.
  static int fill_width(int w, double value);
  // Draws the bar for a client area of w x h pixels; the paint handler uses
  // it with a buffered DC, tests with a bitmap.
  void draw(wxDC& dc, int w, int h) const;

 private:
  void _on_paint(wxPaintEvent& evt);

  double _value = 0;
  wxString _label;
};

}  // namespace corvane
