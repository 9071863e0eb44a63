// Settings the agent shares across its plug-ins: proxies, feature switches,
// weekly schedules and the notification switch.
#pragma once

#include "woxa_core/id_objects.h"
#include "woxa_core/xml_object_list.h"

namespace WoxaCore {

// One proxy, element "ProxyConfiguration": "id", "name", "address", "port",
// "proxyType", "userName", "psw".
class CProxyConfiguration : public CIdNameObject {
 public:
  WOXA_XML_ELEMENT("ProxyConfiguration")
  CProxyConfiguration();
  // Stores the password (plain or stored form) and marks it present.
  void SetPassword(const wxString& password);

  wxString address;
  int port = 0;
  int proxyType = 0;  // 0 HTTP, 1 SOCKS4, 2 SOCKS5
  wxString userName;
  wxString psw;
};

class CProxyConfigurations : public XMLObjectList {
 public:
  WOXA_XML_ELEMENT("ProxyConfigurations")
  WOXA_XML_LIST_OF(CProxyConfiguration)
  CProxyConfigurations() : XMLObjectList(true, false) {}
};

// One feature switch, element "Feature": "name", "state" (1 = on).
class CFeature : public XMLObject {
 public:
  WOXA_XML_ELEMENT("Feature")
  CFeature();
  wxString name;
  int state = 0;
};

class CFeatures : public XMLObjectList {
 public:
  WOXA_XML_ELEMENT("Features")
  WOXA_XML_LIST_OF(CFeature)
  CFeatures() : XMLObjectList(true, false) {}
};

// One weekly schedule, element "Schedule": "id", "name", "hourOfWeek", a mask
// of 168 characters, one per hour from Sunday 00:00, '0' = off. A present
// mask of another length fails the parse.
class CSchedule : public CIdNameObject {
 public:
  static constexpr size_t kHoursPerWeek = 168;
  WOXA_XML_ELEMENT("Schedule")
  CSchedule();
  wxString hourOfWeek;

 protected:
  bool EndAttributes(wxString* error) override;
};

class CSchedules : public XMLObjectList {
 public:
  WOXA_XML_ELEMENT("Schedules")
  WOXA_XML_LIST_OF(CSchedule)
  CSchedules() : XMLObjectList(true, false) {}
};

// Element "NotificationConfiguration": whether the agent shows notifications
// of this plug-in, and at what minimum severity.
class CNotificationConfiguration : public XMLObject {
 public:
  WOXA_XML_ELEMENT("NotificationConfiguration")
  CNotificationConfiguration();
  bool enabled = false;
  int minimumSeverity = 0;
};

}  // namespace WoxaCore
