/*
 * Binds the 98 members of the application-control metrics record as XML attributes of its AC
 * element, one binding per member in the header's order, and defines the record's only setter,
 * which fills its single text member from UTF-8. No binding passes a default, which matches the
 * header, where every member starts at zero, false or empty. Adding a counter takes both a field
 * in the header and a binding here, because a field missing from this list is not bound by the
 * constructor.
 */
#include "ac_metrics.h"

#include "am_text.h"

namespace WoxaPluginAm {

// The CAmObject base is constructed first, so anything it binds comes before these bindings.
CAcMetricsEvent::CAcMetricsEvent() : CAmObject() {
  WOXA_ATTR(inventoryBuildStatus);
  WOXA_ATTR(inventoryScanTimeStart);
  WOXA_ATTR(inventoryScanTimeEnd);
  WOXA_ATTR(inventoryDriveVisited);
  WOXA_ATTR(inventoryAdsVisited);
  WOXA_ATTR(inventoryCloudFileVisited);
  WOXA_ATTR(inventoryFolderVisited);
  WOXA_ATTR(inventoryItemsVisited);
  WOXA_ATTR(inventoryItemsInventoried);
  WOXA_ATTR(inventoryBytesInventoried);
  WOXA_ATTR(inventoryAborted);
  WOXA_ATTR(inventoryHashError);
  WOXA_ATTR(inventoryStoreItemError);
  WOXA_ATTR(importCount);
  WOXA_ATTR(importSuccess);
  WOXA_ATTR(importFail);
  WOXA_ATTR(inventoryReportSent);
  WOXA_ATTR(inventoryReportError);
  WOXA_ATTR(eventReportSent);
  WOXA_ATTR(eventReportError);
  WOXA_ATTR(eventReportDedup);
  WOXA_ATTR(eventReportDropped);
  WOXA_ATTR(eventReportInQueue);
  WOXA_ATTR(evtPreCreateProcess);
  WOXA_ATTR(evtPreCreateProcessEx);
  WOXA_ATTR(evtPreCreateProcessHandled);
  WOXA_ATTR(evtPreMmapProcess);
  WOXA_ATTR(evtPreMmapProcessHandled);
  WOXA_ATTR(evtPreCreateProcessWithCmdLine);
  WOXA_ATTR(acProcessAllowCache);
  WOXA_ATTR(acProcessAllowBuilding);
  WOXA_ATTR(acProcessAllowImportingRuleset);
  WOXA_ATTR(acProcessAllow);
  WOXA_ATTR(acProcessBlock);
  WOXA_ATTR(acProcessBlockUnrecognized);
  WOXA_ATTR(acProcessAllowUnrecognizedDetectOnly);
  WOXA_ATTR(acProcessErrorHash);
  WOXA_ATTR(acProcessErrorSid);
  WOXA_ATTR(acProcessErrorFileInfo);
  WOXA_ATTR(acProcessErrorLongPath);
  WOXA_ATTR(acProcessHashCount);
  WOXA_ATTR(evtFilePreCreate);
  WOXA_ATTR(evtFilePreCreateHandled);
  WOXA_ATTR(evtFilePostClose);
  WOXA_ATTR(evtFilePostChmod);
  WOXA_ATTR(evtFileRename);
  WOXA_ATTR(evtFileCloudFileIgnore);
  WOXA_ATTR(evtFileRemoteFileIgnore);
  WOXA_ATTR(evtFileCloudFileExecution);
  WOXA_ATTR(evtFileRemoteFileExecution);
  WOXA_ATTR(evtFileNotInterestedFile);
  WOXA_ATTR(acFileAllowCache);
  WOXA_ATTR(acFileAllowBuilding);
  WOXA_ATTR(acFileAllowImportingRuleset);
  WOXA_ATTR(acFileAllow);
  WOXA_ATTR(acFileBlock);
  WOXA_ATTR(acFileUnrecognizedLockdown);
  WOXA_ATTR(acFileUnrecognizedDetectOnly);
  WOXA_ATTR(acFileDrift);
  WOXA_ATTR(acFileErrorHash);
  WOXA_ATTR(acFileProcessImgPath);
  WOXA_ATTR(acFileErrorFileInfo);
  WOXA_ATTR(acFileHashCount);
  WOXA_ATTR(evtFilePreCreateFromContainer);
  WOXA_ATTR(evtFilePostCloseFromContainer);
  WOXA_ATTR(evtFilePostChmodFromContainer);
  WOXA_ATTR(evtFilePostRenameFromContainer);
  WOXA_ATTR(evtPreCreateProcessFromContainer);
  WOXA_ATTR(evtPreMmapProcessFromContainer);
  WOXA_ATTR(ctrlInterpreterMatched);
  WOXA_ATTR(ctrlMsiInstallationMatched);
  WOXA_ATTR(ctrlNotInFixedDriveForWL);
  WOXA_ATTR(ctrlDropFileEvtReportQueueFull);
  WOXA_ATTR(ctrlDropProcessEvtReportQueueFull);
  // acengine is the one text attribute among the numbers, and it is the member that SetACEngine
  // fills.
  WOXA_ATTR(acengine);
  WOXA_ATTR(engStart);
  WOXA_ATTR(engStartError);
  WOXA_ATTR(engStop);
  WOXA_ATTR(engStopError);
  WOXA_ATTR(engStoreItem);
  WOXA_ATTR(engStoreItemError);
  WOXA_ATTR(engAppCtl);
  WOXA_ATTR(engAppCtlError);
  WOXA_ATTR(engGetInventory);
  WOXA_ATTR(engGetInventoryError);
  WOXA_ATTR(engSetRuleset);
  WOXA_ATTR(engSetRulesetError);
  WOXA_ATTR(engGetMetrics);
  WOXA_ATTR(engGetMetricsError);
  WOXA_ATTR(engSetConfig);
  WOXA_ATTR(engSetConfigError);
  WOXA_ATTR(engPurgeDb);
  WOXA_ATTR(engPurgeDbError);
  WOXA_ATTR(engFlushDbBuffer);
  WOXA_ATTR(engFlushDbBufferError);
  // acScanSuccess is the one bool binding; the two acScan values after it are long long like the
  // rest.
  WOXA_ATTR(acScanSuccess);
  WOXA_ATTR(acScanRetries);
  WOXA_ATTR(acScanFailedDirs);
}

// Defines SetACEngine with the signature the header declares: it takes a UTF-8 C string for
// acengine and returns the event by reference, so the call can be chained.
AM_UTF8_CHAINED_SETTER(CAcMetricsEvent, SetACEngine, acengine)

}  // namespace WoxaPluginAm
