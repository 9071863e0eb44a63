// Base of the metrics elements whose element name is given per instance: the
// parent names each such child (initElementName) right before AddChild.
#pragma once

#include <woxa_core/xml_object.h>

namespace WoxaPluginAm {

class CMetricsNamedObject : public WoxaCore::XMLObject {
 public:
  CMetricsNamedObject() : WoxaCore::XMLObject(false, true) {}

  // The name from a C string in the C library's multibyte encoding; NULL
  // clears it.
  void initElementName(const char* name);
  wxString ElementName() const { return elementName_; }
  wxString GetElementName() const override { return elementName_; }

 private:
  wxString elementName_;
};

}  // namespace WoxaPluginAm
