/*
 * Binds the event record's identifier and its record time as XML attributes.
 */
#include "am_event_object.h"

namespace WoxaPluginAm {

CAmObject::CAmObject() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(eventId, 0, true);
  WOXA_ATTR(recordTime);
}

}  // namespace WoxaPluginAm
