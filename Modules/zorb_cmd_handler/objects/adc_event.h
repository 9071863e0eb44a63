// The damage clean-up record ("AntiMalwareAdcEvent"): a behaviour record with
// the list of the objects the clean-up touched, and the lists of both.
#pragma once

#include <woxa_core/xml_object_list.h>

#include "halcy_event.h"

namespace WoxaPluginAm {

class CSqlAdcEventItem : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("AntiMalwareAdcEventItem")
  CSqlAdcEventItem();

  // Unset until the item is loaded or given its identifier.
  long long itemId = 0;  // record identifier
  long long eventId = 0;  // the owning AntiMalwareAdcEvent
  wxString attackingProgram;
  wxString target;
  int restoreResult = 0;
  int needRebootRestore = 0;
  wxString fileSHA1;
  wxString fileMD5;
  wxString fileSHA256;
};

class CSqlAdcEventItems : public WoxaCore::XMLObjectList {
 public:
  WOXA_XML_ELEMENT("AntiMalwareAdcEventItems")
  WOXA_XML_LIST_OF(CSqlAdcEventItem)
  CSqlAdcEventItems() : WoxaCore::XMLObjectList(false, false) {}
};

class CSqlAdcEvent : public CSqlHalcyEvent {
 public:
  WOXA_XML_ELEMENT("AntiMalwareAdcEvent")
  CSqlAdcEvent();

  // Gives every item eventId id (marked present), once the event has its
  // identifier.
  void UpdateItemsEventId(long long id);

  CSqlAdcEventItems items;
};

class CSqlAdcEvents : public WoxaCore::XMLObjectList {
 public:
  WOXA_XML_ELEMENT("AntiMalwareAdcEvents")
  WOXA_XML_LIST_OF(CSqlAdcEvent)
  CSqlAdcEvents() : WoxaCore::XMLObjectList(false, false) {}
};

}  // namespace WoxaPluginAm
