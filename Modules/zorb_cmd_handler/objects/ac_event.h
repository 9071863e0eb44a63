// The application-control record ("ApplicationControlEvent") and its list.
// Nothing in the daemon builds one; the list is read and written.
#pragma once

#include <woxa_core/xml_object_list.h>

#include "am_event_object.h"

namespace WoxaPluginAm {

// Has 28 attributes, bound by the constructor in declaration order. Four are int, three are long
// long and the other 21 are wxString, so procUid, procGid, uid and gid are kept as text rather
// than numbers.
class CSqlAcEvent : public CAmObject {
 public:
  WOXA_XML_ELEMENT("ApplicationControlEvent")
  CSqlAcEvent();

  wxString operationType;
  int source = 0;
  int blockReason = 0;
  wxString ruleset;
  int processId = 0;
  // These are the three 64-bit members, so sizes and times beyond the int range are kept whole.
  long long fileSize = 0;
  long long lastModificationTime = 0;
  long long createdTime = 0;
  int isAuthorized = 0;
  wxString md5;
  wxString sha1;
  wxString sha256;
  wxString filePath;
  wxString processName;
  wxString procUser;
  wxString procGroup;
  wxString procUid;
  wxString procGid;
  wxString uid;
  wxString gid;
  wxString user;
  wxString group;
  wxString fileVersion;
  wxString productName;
  wxString companyName;
  wxString fileDescription;
  wxString fileSignerInfo;
  wxString processSignerInfo;
};

// Holds CSqlAcEvent records under the element name ApplicationControlEvents.
class CSqlAcEvents : public WoxaCore::XMLObjectList {
 public:
  WOXA_XML_ELEMENT("ApplicationControlEvents")
  WOXA_XML_LIST_OF(CSqlAcEvent)
  CSqlAcEvents() : WoxaCore::XMLObjectList(false, false) {}
};

}  // namespace WoxaPluginAm
