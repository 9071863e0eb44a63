/*
 * Binds each of the record's 28 members as an XML attribute of its element, in the order the
 * header declares them. No binding passes a default, which matches the header, where every member
 * starts at zero or empty.
 */
#include "ac_event.h"

namespace WoxaPluginAm {

CSqlAcEvent::CSqlAcEvent() : CAmObject() {
  WOXA_ATTR(operationType);
  WOXA_ATTR(source);
  WOXA_ATTR(blockReason);
  WOXA_ATTR(ruleset);
  WOXA_ATTR(processId);
  WOXA_ATTR(fileSize);
  WOXA_ATTR(lastModificationTime);
  WOXA_ATTR(createdTime);
  WOXA_ATTR(isAuthorized);
  WOXA_ATTR(md5);
  WOXA_ATTR(sha1);
  WOXA_ATTR(sha256);
  WOXA_ATTR(filePath);
  WOXA_ATTR(processName);
  WOXA_ATTR(procUser);
  WOXA_ATTR(procGroup);
  WOXA_ATTR(procUid);
  WOXA_ATTR(procGid);
  WOXA_ATTR(uid);
  WOXA_ATTR(gid);
  WOXA_ATTR(user);
  WOXA_ATTR(group);
  WOXA_ATTR(fileVersion);
  WOXA_ATTR(productName);
  WOXA_ATTR(companyName);
  WOXA_ATTR(fileDescription);
  WOXA_ATTR(fileSignerInfo);
  WOXA_ATTR(processSignerInfo);
}

}  // namespace WoxaPluginAm
