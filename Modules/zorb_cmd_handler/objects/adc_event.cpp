/*
 * Binds the clean-up item's attributes and attaches the item list as the event's child.
 * UpdateItemsEventId then copies the event's identifier into each listed item's eventId through
 * SetPresent.
 */
#include "adc_event.h"

#include "am_text.h"

namespace WoxaPluginAm {

CSqlAdcEventItem::CSqlAdcEventItem() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(itemId, 0, true);
  WOXA_ATTR(eventId);
  WOXA_ATTR(attackingProgram);
  WOXA_ATTR(target);
  WOXA_ATTR(restoreResult);
  WOXA_ATTR(needRebootRestore);
  WOXA_ATTR(fileSHA1);
  WOXA_ATTR(fileMD5);
  WOXA_ATTR(fileSHA256);
}

CSqlAdcEvent::CSqlAdcEvent() : CSqlHalcyEvent() { AddChild(items); }

void CSqlAdcEvent::UpdateItemsEventId(long long id) {
  for (CSqlAdcEventItem* item : items.ChildrenAs<CSqlAdcEventItem>()) SetPresent(*item, item->eventId, id);
}

}  // namespace WoxaPluginAm
