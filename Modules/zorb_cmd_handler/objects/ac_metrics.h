// The application-control counters of the metrics report ("AC"), a record of
// the event family (its eventId and recordTime are never set here), and
// their list.
#pragma once

#include <woxa_core/xml_object_list.h>

#include "am_event_object.h"

namespace WoxaPluginAm {

// Has 98 members, in the order the constructor binds them. Of these, 95 are long long,
// inventoryBuildStatus is int, acScanSuccess is bool and acengine is the one wxString.
class CAcMetricsEvent : public CAmObject {
 public:
  WOXA_XML_ELEMENT("AC")
  CAcMetricsEvent();
  // Takes UTF-8 text for acengine and returns a reference to the event, so it can be chained with
  // further calls on the same record.
  CAcMetricsEvent& SetACEngine(const char* utf8);

  // Every member starts at zero, false or empty, so a record that is built but never filled holds
  // only those values.
  int inventoryBuildStatus = 0;
  long long inventoryScanTimeStart = 0;
  long long inventoryScanTimeEnd = 0;
  long long inventoryDriveVisited = 0;
  long long inventoryAdsVisited = 0;
  long long inventoryCloudFileVisited = 0;
  long long inventoryFolderVisited = 0;
  long long inventoryItemsVisited = 0;
  long long inventoryItemsInventoried = 0;
  long long inventoryBytesInventoried = 0;
  long long inventoryAborted = 0;
  long long inventoryHashError = 0;
  long long inventoryStoreItemError = 0;
  long long importCount = 0;
  long long importSuccess = 0;
  long long importFail = 0;
  // These are the outcomes for event and inventory reports, kept as sent, error, dedup, dropped
  // and in-queue counts.
  long long inventoryReportSent = 0;
  long long inventoryReportError = 0;
  long long eventReportSent = 0;
  long long eventReportError = 0;
  long long eventReportDedup = 0;
  long long eventReportDropped = 0;
  long long eventReportInQueue = 0;
  long long evtPreCreateProcess = 0;
  long long evtPreCreateProcessEx = 0;
  long long evtPreCreateProcessHandled = 0;
  long long evtPreMmapProcess = 0;
  long long evtPreMmapProcessHandled = 0;
  long long evtPreCreateProcessWithCmdLine = 0;
  // The acProcess group here and the acFile group below share the outcome names Allow, AllowCache,
  // AllowBuilding, AllowImportingRuleset and Block, and each group ends with error counts and a
  // HashCount.
  long long acProcessAllowCache = 0;
  long long acProcessAllowBuilding = 0;
  long long acProcessAllowImportingRuleset = 0;
  long long acProcessAllow = 0;
  long long acProcessBlock = 0;
  long long acProcessBlockUnrecognized = 0;
  long long acProcessAllowUnrecognizedDetectOnly = 0;
  long long acProcessErrorHash = 0;
  long long acProcessErrorSid = 0;
  long long acProcessErrorFileInfo = 0;
  long long acProcessErrorLongPath = 0;
  long long acProcessHashCount = 0;
  long long evtFilePreCreate = 0;
  long long evtFilePreCreateHandled = 0;
  long long evtFilePostClose = 0;
  long long evtFilePostChmod = 0;
  long long evtFileRename = 0;
  long long evtFileCloudFileIgnore = 0;
  long long evtFileRemoteFileIgnore = 0;
  long long evtFileCloudFileExecution = 0;
  long long evtFileRemoteFileExecution = 0;
  long long evtFileNotInterestedFile = 0;
  long long acFileAllowCache = 0;
  long long acFileAllowBuilding = 0;
  long long acFileAllowImportingRuleset = 0;
  long long acFileAllow = 0;
  long long acFileBlock = 0;
  long long acFileUnrecognizedLockdown = 0;
  long long acFileUnrecognizedDetectOnly = 0;
  long long acFileDrift = 0;
  long long acFileErrorHash = 0;
  long long acFileProcessImgPath = 0;
  long long acFileErrorFileInfo = 0;
  long long acFileHashCount = 0;
  // The six FromContainer counters parallel evtFilePreCreate, evtFilePostClose, evtFilePostChmod,
  // evtFileRename, evtPreCreateProcess and evtPreMmapProcess.
  long long evtFilePreCreateFromContainer = 0;
  long long evtFilePostCloseFromContainer = 0;
  long long evtFilePostChmodFromContainer = 0;
  long long evtFilePostRenameFromContainer = 0;
  long long evtPreCreateProcessFromContainer = 0;
  long long evtPreMmapProcessFromContainer = 0;
  long long ctrlInterpreterMatched = 0;
  long long ctrlMsiInstallationMatched = 0;
  long long ctrlNotInFixedDriveForWL = 0;
  long long ctrlDropFileEvtReportQueueFull = 0;
  long long ctrlDropProcessEvtReportQueueFull = 0;
  wxString acengine;
  // Covers ten engine operations, from Start through FlushDbBuffer, each with a count followed by
  // its Error count. A new pair should go here and in the same place in the constructor, so the
  // binding order still mirrors this list.
  long long engStart = 0;
  long long engStartError = 0;
  long long engStop = 0;
  long long engStopError = 0;
  long long engStoreItem = 0;
  long long engStoreItemError = 0;
  long long engAppCtl = 0;
  long long engAppCtlError = 0;
  long long engGetInventory = 0;
  long long engGetInventoryError = 0;
  long long engSetRuleset = 0;
  long long engSetRulesetError = 0;
  long long engGetMetrics = 0;
  long long engGetMetricsError = 0;
  long long engSetConfig = 0;
  long long engSetConfigError = 0;
  long long engPurgeDb = 0;
  long long engPurgeDbError = 0;
  long long engFlushDbBuffer = 0;
  long long engFlushDbBufferError = 0;
  // acScanSuccess is a flag, not a count; the two long long values after it close both the member
  // list and the binding list.
  bool acScanSuccess = false;
  long long acScanRetries = 0;
  long long acScanFailedDirs = 0;
};

// Holds CAcMetricsEvent records under the element name AcMetricsEvents.
class CAcMetricsEvents : public WoxaCore::XMLObjectList {
 public:
  WOXA_XML_ELEMENT("AcMetricsEvents")
  WOXA_XML_LIST_OF(CAcMetricsEvent)
  CAcMetricsEvents() : WoxaCore::XMLObjectList(false, false) {}
};

}  // namespace WoxaPluginAm
