/*
 * Registers the XML attributes of the proxy, feature, schedule, notification and scan status
 * configuration objects, sets a proxy password, and checks a schedule's hour string after parsing.
 */
#include "woxa_core/common_settings.h"

#include "woxa_core/scan_status.h"

namespace WoxaCore {

CProxyConfiguration::CProxyConfiguration() : CIdNameObject(true) {
  WOXA_ATTR(address);
  WOXA_ATTR(port);
  WOXA_ATTR(proxyType);
  WOXA_ATTR(userName);
  WOXA_ATTR(psw);
}

void CProxyConfiguration::SetPassword(const wxString& password) {
  // The address check lets psw be passed to itself; either way the attribute is then marked as not
  // null.
  if (&password != &psw) psw = password;
  SetAttributeNull(&psw, false);
}

CFeature::CFeature() : XMLObject(false, true) {
  WOXA_ATTR(name);
  WOXA_ATTR(state);
}

CSchedule::CSchedule() : CIdNameObject(true) { WOXA_ATTR(hourOfWeek); }

bool CSchedule::EndAttributes(wxString* error) {
  // A null hourOfWeek passes; any other value must hold exactly kHoursPerWeek characters, and only
  // then is error left untouched.
  if (IsAttributeNull(&hourOfWeek) || hourOfWeek.length() == kHoursPerWeek) return true;
  *error = wxString::Format("\"hourOfWeek\" holds %zu characters, not %zu", hourOfWeek.length(),
                            kHoursPerWeek);
  return false;
}

CNotificationConfiguration::CNotificationConfiguration() : XMLObject(false, true) {
  WOXA_ATTR(enabled);
  WOXA_ATTR(minimumSeverity);
}

CScanStatus::CScanStatus() : XMLObject(false, true) {
  WOXA_ATTR(scanStatus);
  WOXA_ATTR(scanType);
  WOXA_ATTR(driverOffline);
}

}  // namespace WoxaCore
