#include "frontend/ui/accessible.hpp"

#include <wx/window.h>

// The two calls of GTK's accessibility layer needed here; wxWidgets links
// GTK 3 and ATK already, and declares only the widget type.
extern "C" {
typedef struct _AtkObject AtkObject;
AtkObject* gtk_widget_get_accessible(GtkWidget* widget);
void atk_object_set_name(AtkObject* accessible, const char* name);
const char* atk_object_get_name(AtkObject* accessible);
}

namespace corvane {

void set_accessible_name(wxWindow* w, const wxString& name) {
  w->SetName(name);
  const wxScopedCharBuffer utf8 = name.utf8_str();
  for (GtkWidget* widget : {w->GetHandle(), w->GetConnectWidget()})
    if (widget != nullptr) atk_object_set_name(gtk_widget_get_accessible(widget), utf8.data());
}

wxString accessible_name(wxWindow* w) {
  const char* name = atk_object_get_name(gtk_widget_get_accessible(w->GetConnectWidget()));
  return name != nullptr ? wxString::FromUTF8(name) : wxString();
}

}  // namespace corvane
