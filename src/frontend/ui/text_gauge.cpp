#include "frontend/ui/text_gauge.hpp"

#include <algorithm>
#include <cmath>

#include <wx/dcbuffer.h>
#include <wx/settings.h>

#include "frontend/ui/accessible.hpp"

namespace corvane {

TextGauge::TextGauge(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxSize(-1, HEIGHT), wxBORDER_SIMPLE) {
  SetMinSize(wxSize(100, HEIGHT));
  set_accessible_name(this, "Progress");
  // Also GTK's own focus chain, and so assistive tools, must not take it for
  // a widget that can have the focus.
  m_container.DisableSelfFocus();
  Bind(wxEVT_PAINT, &TextGauge::_on_paint, this);
  // Fill and label position depend on the width: repaint everything.
  Bind(wxEVT_SIZE, [this](wxSizeEvent&) { Refresh(); });
}

void TextGauge::SetValue(double value) {
  _value = std::max(0.0, std::min(100.0, value));
  Refresh();
}

void TextGauge::SetLabel(const wxString& text) {
  _label = text;
  Refresh();
}

int TextGauge::fill_width(int w, double value) {
  return static_cast<int>(std::trunc(static_cast<double>(w) * value / 100.0));
}

void TextGauge::_on_paint(wxPaintEvent&) {
  wxBufferedPaintDC dc(this);
  const wxRect rc = GetClientRect();
  draw(dc, rc.width, rc.height);
}

void TextGauge::draw(wxDC& dc, int w, int h) const {
  dc.SetBrush(wxBrush(GetBackgroundColour()));
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.DrawRectangle(0, 0, w, h);

  const int fill_w = fill_width(w, _value);
  if (fill_w > 0) {
    dc.SetBrush(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT)));
    dc.DrawRectangle(0, 0, fill_w, h);
  }
  if (_label.empty()) return;

  dc.SetFont(GetFont());
  wxCoord tw = 0, th = 0;
  dc.GetTextExtent(_label, &tw, &th);
  const int tx = static_cast<int>(std::floor((w - tw) / 2.0));
  const int ty = static_cast<int>(std::floor((h - th) / 2.0));
  const wxColour over_fill = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT);
  const wxColour elsewhere = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);

  // The same label twice through complementary clips, so a glyph on the fill
  // edge shows both colours.
  if (fill_w > 0) {
    dc.SetClippingRegion(0, 0, fill_w, h);
    dc.SetTextForeground(over_fill);
    dc.DrawText(_label, tx, ty);
    dc.DestroyClippingRegion();
  }
  if (fill_w < w) {
    dc.SetClippingRegion(fill_w, 0, w - fill_w, h);
    dc.SetTextForeground(elsewhere);
    dc.DrawText(_label, tx, ty);
    dc.DestroyClippingRegion();
  }
}

}  // namespace corvane
