// The common base of the agent's event records: the event's identity in the
// agent's store and the time the record was made.
#pragma once

#include <woxa_core/xml_object.h>

namespace WoxaPluginAm {

class CAmObject : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("AmObject")
  CAmObject();

  long long eventId = 0;  // record identifier
  long long recordTime = 0;
};

}  // namespace WoxaPluginAm
