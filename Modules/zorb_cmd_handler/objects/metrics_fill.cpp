/*
 * Builds the metrics report from a metrics dispatch result and from the daemon's own state.
 * FillMetricsEvent checks the result and views its payload through MetricsRecordView. It then
 * hands that view to one helper per report branch. Each helper reads 64-bit words, 32-bit ints,
 * single bytes or bounded inline texts at fixed record offsets, and marks each value it sets
 * present. Pointer texts in the record are set only when non-null, except the two engine texts.
 * Times, process status, thread pools and command-thread figures come from the daemon state rather
 * than from the record.
 */
#include "metrics_fill.h"

#include <initializer_list>

#include "am_text.h"
#include "metrics_record.h"
#include "zorb_log.h"

namespace WoxaPluginAm {

namespace {

// Record offsets of the texts held inline, with the bytes reserved for each.
constexpr size_t kMetaInvEngineVersion = 456, kMetaInvEngineVersionBytes = 32;
constexpr size_t kProcessTableVersion = 576, kProcessTableVersionBytes = 32;
// The schedule field runs up to where the next text starts, so 18685 - 18516 = 169 bytes are
// reserved for it.
constexpr size_t kScanSchedule = 18516, kScanScheduleBytes = 18685 - 18516;
constexpr size_t kOvkcprVer = 18685, kOvkcprVerBytes = 32;
constexpr size_t kOvkbmfLocalVer = 18717, kOvkbmfLocalVerBytes = 32;

// Consecutive 64-bit words from first on, one per member, each marked present.
template <class C>
void SetWords(C& element, const MetricsRecordView& record, size_t first,
              std::initializer_list<long long C::*> members) {
  // Members are read from back-to-back words in list order, so the list order must match the
  // record layout. For example, FillIm's 15 members starting at 328 read offsets 328, 336 and so
  // on, up to 328 + 14 * 8 = 440.
  size_t offset = first;
  for (long long C::*member : members) {
    // element.*member names the field inside element, so SetPresent both stores the word and marks
    // that attribute of element present.
    SetPresent(element, element.*member, record.Word(offset));
    offset += sizeof(long long);
  }
}

void FillIm(CIMMetricsEvent& im, const MetricsRecordView& r) {
  using C = CIMMetricsEvent;
  SetWords(im, r, 328,
           {&C::evtPostClose, &C::evtPostRename, &C::evtPostDelete, &C::evtPostCHOWN, &C::evtPostCHMOD,
            &C::evtQFullDropped, &C::evtDedupDropped, &C::filterExtension, &C::filterFolder,
            &C::filterExclusion, &C::ctrlSendReport, &C::ctrlSendReportError, &C::scanSuccess,
            &C::scanRetries, &C::scanFailedDirs});
  // When the record carries no engine text, the IM engine attribute is not set at all.
  if (r.Record().im_engine != nullptr) im.SetIMEngine(r.Record().im_engine);
}

void FillMetaInv(CMetaInvMetricsEvent& m, const MetricsRecordView& r) {
  using C = CMetaInvMetricsEvent;
  // The engine version is read only up to its first NUL within its 32 bytes (456..487), so an
  // unterminated field yields at most 32 characters.
  m.SetEngineVersion(r.InlineText(kMetaInvEngineVersion, kMetaInvEngineVersionBytes).c_str());
  SetWords(m, r, 488,
           {&C::numOfCacheQuery, &C::numOfCacheMiss, &C::numOfCacheHit, &C::numOfCachePartialHit,
            &C::numOfCacheOutOfDate, &C::numOfCacheNodeWipeOut});
  // These two counters sit at 768, right after the 20 process words (608 + 20 * 8 = 768), not next
  // to the cache block that ends at 528.
  SetWords(m, r, 768, {&C::numOfHelpFuncCalled, &C::numOfWaitInHashCalculation});
  // The five file-type counters from 536 end at 536 + 5 * 8 = 576, where the process table version
  // text begins.
  SetWords(m, r, 536,
           {&C::numOfFileTypeCacheHit, &C::numOfFileTypeCacheMiss, &C::numOfFileTypeCacheOutOfDate,
            &C::numOfFileTypeCacheNodeWipeOut, &C::numOfFileTypeHelpFuncCalled});
  m.SetProcessTableVersion(r.InlineText(kProcessTableVersion, kProcessTableVersionBytes).c_str());
  // Twenty words start at 608, just past the 32-byte version text at 576.
  SetWords(m, r, 608,
           {&C::numOfProcessClone, &C::numOfProcessCreate, &C::numOfProcessNode, &C::numOfProcessQuery,
            &C::numOfProcessQueryMiss, &C::numOfProcessMemError, &C::numOfProcessTerminateNotRecv,
            &C::numOfProcessTerminateNotFound, &C::numOfProcessEventBypass, &C::numOfProcessActive,
            &C::numOfProcessTerminate, &C::numOfProcessMaxHashBucketDepth,
            &C::numOfProcessAvgHashBucketDepth, &C::numOfProcessTerminateCacheHits,
            &C::numOfProcessTerminateCacheMisses, &C::numOfProcessTerminateCacheEvictions,
            &C::numOfProcessTerminateCacheCurrentSize, &C::procTableConfiguredHashSize,
            &C::procTableConfiguredTerminateCacheSize, &C::procTableConfiguredCapacity});
}

void FillSensor(CSensorMetricsEvent& sensor, const MetricsRecordView& r) {
  // The sensor report is a pointer held in the record, not an inline field.
  const char* report = r.Record().sensor_report;
  // Without a report the sensor element is left unset, and only the level-3 message is logged.
  if (report == nullptr) {
    ZORB_LOG(3, "No Sensor Metrics");
    return;
  }
  sensor.SetMetricsReport(report);
  ZORB_LOG(6, "Got Sensor Metrics");
  // The full report text is logged at level 6.
  ZORB_LOG(6, "sensor_metrics_data: %s", report);
}

void FillAc(CAcMetricsEvent& ac, const MetricsRecordView& r) {
  using C = CAcMetricsEvent;
  // Only the low half of the build status word.
  SetPresent(ac, ac.inventoryBuildStatus, static_cast<int>(static_cast<uint32_t>(r.Word(17688))));
  // Scan start and end occupy 17696..17711, and the block after them starts at 17720.
  SetWords(ac, r, 17696, {&C::inventoryScanTimeStart, &C::inventoryScanTimeEnd});
  // From here on the blocks are contiguous. The 21 words here end at 17720 + 21 * 8 = 17888. The
  // next 7 end at 17944, 8 more at 18008, 21 more at 18176, 9 more at 18248 and 20 more at 18408,
  // where the scan-success byte sits.
  SetWords(ac, r, 17720,
           {&C::inventoryDriveVisited, &C::inventoryAdsVisited, &C::inventoryCloudFileVisited,
            &C::inventoryFolderVisited, &C::inventoryItemsVisited, &C::inventoryItemsInventoried,
            &C::inventoryBytesInventoried, &C::inventoryAborted, &C::inventoryHashError,
            &C::inventoryStoreItemError, &C::importCount, &C::importSuccess, &C::importFail,
            &C::inventoryReportSent, &C::inventoryReportError, &C::eventReportSent, &C::eventReportError,
            &C::eventReportDedup, &C::eventReportDropped, &C::eventReportInQueue, &C::evtPreCreateProcess});
  SetWords(ac, r, 17888,
           {&C::evtPreCreateProcessHandled, &C::evtPreMmapProcess, &C::evtPreMmapProcessHandled,
            &C::evtPreCreateProcessWithCmdLine, &C::acProcessAllowCache, &C::acProcessAllowBuilding,
            &C::acProcessAllowImportingRuleset});
  SetWords(ac, r, 17944,
           {&C::acProcessErrorHash, &C::acProcessErrorSid, &C::acProcessErrorFileInfo,
            &C::acProcessErrorLongPath, &C::acProcessAllow, &C::acProcessBlock,
            &C::acProcessAllowUnrecognizedDetectOnly, &C::acProcessBlockUnrecognized});
  SetWords(ac, r, 18008,
           {&C::evtFilePreCreate, &C::evtFilePreCreateHandled, &C::evtFilePostClose, &C::evtFilePostChmod,
            &C::evtFileRename, &C::evtFileCloudFileIgnore, &C::evtFileRemoteFileIgnore,
            &C::evtFileCloudFileExecution, &C::evtFileRemoteFileExecution, &C::evtFileNotInterestedFile,
            &C::acFileAllowCache, &C::acFileAllowBuilding, &C::acFileAllowImportingRuleset, &C::acFileAllow,
            &C::acFileBlock, &C::acFileUnrecognizedLockdown, &C::acFileUnrecognizedDetectOnly,
            &C::acFileDrift, &C::acFileErrorHash, &C::acFileProcessImgPath, &C::acFileErrorFileInfo});
  SetWords(ac, r, 18176,
           {&C::evtFilePreCreateFromContainer, &C::evtFilePostCloseFromContainer,
            &C::evtFilePostChmodFromContainer, &C::evtFilePostRenameFromContainer,
            &C::evtPreCreateProcessFromContainer, &C::evtPreMmapProcessFromContainer,
            &C::ctrlInterpreterMatched, &C::ctrlMsiInstallationMatched, &C::ctrlNotInFixedDriveForWL});
  SetWords(ac, r, 18248,
           {&C::engStart, &C::engStartError, &C::engStop, &C::engStopError, &C::engStoreItem,
            &C::engStoreItemError, &C::engAppCtl, &C::engAppCtlError, &C::engGetInventory,
            &C::engGetInventoryError, &C::engSetRuleset, &C::engSetRulesetError, &C::engGetMetrics,
            &C::engGetMetricsError, &C::engSetConfig, &C::engSetConfigError, &C::engPurgeDb,
            &C::engPurgeDbError, &C::engFlushDbBuffer, &C::engFlushDbBufferError});
  // This is a single byte, and any non-zero value reports true.
  SetPresent(ac, ac.acScanSuccess, r.Byte(18408) != 0);
  // The retry and failed-dir words start at 18416, the next 8-byte boundary after the byte at
  // 18408.
  SetWords(ac, r, 18416, {&C::acScanRetries, &C::acScanFailedDirs});
  if (r.Record().ac_engine != nullptr) ac.SetACEngine(r.Record().ac_engine);
}

void FillScanConfiguration(CRTScanConfigurationMetrics& rt, const MetricsRecordView& r) {
  // Four flag bytes sit at 18512..18515, and the schedule text follows immediately at 18516.
  SetPresent(rt, rt.scanEnabled, r.Byte(18515) != 0);
  rt.SetScanSchedule(r.InlineText(kScanSchedule, kScanScheduleBytes).c_str());
  CMLConfigurationMetrics& ml = rt.machineLearning;
  SetPresent(ml, ml.moxelFileScanEnabled, r.Byte(18512) != 0);
  CBMConfigurationMetrics& bm = rt.behaviorMonitor;
  SetPresent(bm, bm.sellanEnabled, r.Byte(18513) != 0);
  SetPresent(bm, bm.sellanReportEnabled, r.Byte(18514) != 0);
}

// Unlike the other helpers, this one takes the raw record, because the top-N texts are pointers;
// each is set only when non-null.
void FillTelemetry(CTelemetryMetricsEvent& t, const EventDispatchResultMetrics& record) {
  if (record.topn_scanned_files != nullptr) t.SetTopNScannedFiles(record.topn_scanned_files);
  if (record.topn_busy_process != nullptr) t.SetTopNBusyProcess(record.topn_busy_process);
  if (record.topn_dir_path != nullptr) t.SetTopNDirPath(record.topn_dir_path);
}

void FillOdsScan(CODScanLinuxMetricsEvent& ods, const MetricsRecordView& r) {
  // The ODS figures fill bytes 312..327, right before the IM words at 328: one flag byte, then
  // three 32-bit ints from 316.
  SetPresent(ods, ods.mtOdsEnabled, r.Byte(312) != 0);
  SetPresent(ods, ods.numOfThreadScanCount, r.Int(316));
  SetPresent(ods, ods.numOfQueuedTask, r.Int(320));
  SetPresent(ods, ods.numOfBypassScan, r.Int(324));
}

void FillEngineState(CTolviEngineMetrics& engine, const MetricsRecordView& r) {
  // Two ints sit at 18784 and 18788, then a byte at 18792 that is widened to an int in 0..255.
  SetPresent(engine, engine.scanFlag, r.Int(18784));
  SetPresent(engine, engine.disableReason, r.Int(18788));
  SetPresent(engine, engine.telemetryEnable, static_cast<int>(r.Byte(18792)));
  // Both texts are reported even when the engine gave none.
  engine.SetMetrics(r.Record().engine_metrics);
  engine.SetTelemetry(r.Record().engine_telemetry);
}

void FillPatternVersions(CPatternVersionMetrics& versions, const MetricsRecordView& r) {
  // Both versions are 32-byte inline fields: the ovkcpr one at 18685..18716, then the ovkbmf local
  // one at 18717.
  versions.SetOvkbmfLocalVer(r.InlineText(kOvkbmfLocalVer, kOvkbmfLocalVerBytes).c_str());
  versions.SetOvkcprVer(r.InlineText(kOvkcprVer, kOvkcprVerBytes).c_str());
}

}  // namespace

bool FillMetricsEvent(CMetricsEvent& report, const EventDispatchResult* result,
                      const MetricsDaemonState& state) {
  // The check runs before anything is written, so a rejected result leaves report unchanged.
  if (!IsValidEventDispatchResult(result, ZORB_DISPATCH_RESULT_TYPE_METRICS)) return false;
  // Only after validation is payload taken to be an EventDispatchResultMetrics.
  const auto& record = *static_cast<const EventDispatchResultMetrics*>(result->payload);
  // Every offset read below goes through this view, so an offset past the record yields 0 or an
  // empty text instead of reading beyond it.
  const MetricsRecordView r(record);

  // Start and current times come from the daemon state, not from the record.
  SetPresent(report, report.startTimeInUs, state.startTimeInUs);
  SetPresent(report, report.currentTimeInUs, state.currentTimeInUs);
  FillIm(report.im, r);
  FillMetaInv(report.metaInv, r);
  FillSensor(report.sensor, r);
  CPlatformSpecifiedMetricsEvent& platform = report.platform;
  // The provider branch is filled from the raw record, not through the offset view.
  FillProviderMetrics(platform.eventProvider, record);
  FillAc(report.ac, r);

  FillProcessStatus(platform.processStatus, state.process);
  // Without thread-pool data the whole ThreadPoolEvent element stays unset.
  if (state.threadPools) FillThreadPools(platform.threadPoolEvent, *state.threadPools);
  FillIpcStatus(platform.ipcStatus, state.ipc);
  // WoxspState is always reported as 0.
  SetPresent(report, report.WoxspState, 0LL);

  FillScanConfiguration(report.am.scanConfiguration.realtimeScan, r);
  FillTelemetry(platform.telemetry, record);
  FillOdsScan(platform.am.odsScan, r);
  FillEngineState(report.am.tolvi.tolviEngine, r);
  FillPatternVersions(report.am.scanConfiguration.patternVersion, r);
  return true;
}

}  // namespace WoxaPluginAm
