/*
 * Converts a C-string element name to wxString, empty when null.
 */
#include "metrics_named_object.h"

#include <wx/strconv.h>

namespace WoxaPluginAm {

void CMetricsNamedObject::initElementName(const char* name) {
  elementName_ = name ? wxString(name, wxConvLibc) : wxString();
}

}  // namespace WoxaPluginAm
