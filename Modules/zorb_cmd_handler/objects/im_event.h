// The integrity-monitoring record ("IntegrityMonitoringEvent") and its list.
// Nothing in the daemon builds one; the list is read and written.
#pragma once

#include <woxa_core/xml_object_list.h>

#include "am_event_object.h"

namespace WoxaPluginAm {

class CSqlImEvent : public CAmObject {
 public:
  WOXA_XML_ELEMENT("IntegrityMonitoringEvent")
  CSqlImEvent();

  wxString operationType;
  wxString filePath;
  wxString user;
  wxString process;
  wxString oldFilePath;
};

class CSqlImEvents : public WoxaCore::XMLObjectList {
 public:
  WOXA_XML_ELEMENT("IntegrityMonitoringEvents")
  WOXA_XML_LIST_OF(CSqlImEvent)
  CSqlImEvents() : WoxaCore::XMLObjectList(false, false) {}
};

}  // namespace WoxaPluginAm
