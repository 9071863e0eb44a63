/*
 * Binds the five integrity-monitoring event fields as XML attributes, in declaration order.
 */
#include "im_event.h"

namespace WoxaPluginAm {

CSqlImEvent::CSqlImEvent() : CAmObject() {
  WOXA_ATTR(operationType);
  WOXA_ATTR(filePath);
  WOXA_ATTR(user);
  WOXA_ATTR(process);
  WOXA_ATTR(oldFilePath);
}

}  // namespace WoxaPluginAm
