// Module ids and event codes the command handler sends or receives.
#pragma once

#include <stdint.h>

namespace cmd {

// Modules.
constexpr uint32_t kCmdHandlerId = 0x132000;
constexpr uint32_t kMainLoopId = 0x100400;
constexpr uint32_t kDispatcherId = 0x119000;
constexpr uint32_t kFullScanId = 0x232000;
constexpr uint32_t kOdsTaskId = 0x319000;
constexpr uint32_t kScanCtrlId = 0x47d000;
constexpr uint32_t kAmScanId = 0x500400;
constexpr uint32_t kAppControlId = 0x525800;
constexpr uint32_t kIntegrityId = 0x596000;
constexpr uint32_t kSensorId = 0x57d000;
constexpr uint32_t kSapAdapterId = 0x564000;
constexpr uint32_t kKernelHookId = 0x332000;
constexpr uint32_t kRecommendScanId = 0x54b000;
constexpr uint32_t kIpcTestId = 0x600400;

// Events this module receives.
constexpr uint32_t kEvScanEngineLoadedDispatched = 0x11900c;  // ZORB_EVENT_DISPATCHER_SCANENGINE_LOADED
constexpr uint32_t kEvStateReady = 0x119016;                  // ZORB_EVENT_DISPATCHER_STATE_READY
constexpr uint32_t kEvScanStarted = 0x132001;
constexpr uint32_t kEvScanPaused = 0x132002;
constexpr uint32_t kEvScanResumed = 0x132003;
constexpr uint32_t kEvScanStopped = 0x132004;
constexpr uint32_t kEvScanStalled = 0x132005;
constexpr uint32_t kEvScanResult = 0x132006;
constexpr uint32_t kEvScanDirDepthExceeded = 0x132009;
constexpr uint32_t kEvQtnFull = 0x13200a;
constexpr uint32_t kEvHcCategoryCommon = 0x13200b;
constexpr uint32_t kEvNubraConnection = 0x13200c;
constexpr uint32_t kEvGetNotifications = 0x13200d;
constexpr uint32_t kEvReloadConfig = 0x13200e;
constexpr uint32_t kEvAcNotifications = 0x13200f;
constexpr uint32_t kEvAcInventoryReport = 0x132010;
constexpr uint32_t kEvRtimReport = 0x132011;
constexpr uint32_t kEvBmReport = 0x132012;
constexpr uint32_t kEvCheckCmdThreadStatus = 0x132013;
constexpr uint32_t kEvImBaselineScanCompleted = 0x132014;
constexpr uint32_t kEvImScanForChangesComplete = 0x132015;
constexpr uint32_t kEvImEventFq = 0x132016;
constexpr uint32_t kEvImPartialBaselineScanCompleted = 0x132017;
constexpr uint32_t kEvSuspicious = 0x132018;
constexpr uint32_t kEvAdcReport = 0x132019;
constexpr uint32_t kEvCommonScanEngineLoaded = 0x0ffffc07;

// Events this module sends.
constexpr uint32_t kEvMainExit = 0x100401;
constexpr uint32_t kEvMainReloadModule = 0x100402;
constexpr uint32_t kEvManualScanStart = 0x232001;
constexpr uint32_t kEvManualScanStop = 0x232002;
constexpr uint32_t kEvDispatcherDeleteVm = 0x11900a;
constexpr uint32_t kEvDispatcherVmotionSave = 0x11900b;
constexpr uint32_t kEvDispatcherPatternUpdate = 0x11900f;
constexpr uint32_t kEvDispatcherRtsScheduleCheck = 0x119011;
constexpr uint32_t kEvCommonStopVm = 0x0ffffc06;
constexpr uint32_t kEvCommonVmotionRestore = 0x0ffffc03;
constexpr uint32_t kEvQuarantineRestore = 0x47d009;
constexpr uint32_t kEvQuarantineDelete = 0x47d011;
constexpr uint32_t kEvAmScanMsSync = 0x500401;
constexpr uint32_t kEvSapSetSapscanAbility = 0x564002;
constexpr uint32_t kEvHookSetSelfProtection = 0x33200f;
constexpr uint32_t kEvIpcHangTest = 0x600401;
constexpr uint32_t kEvEpsecScan = 0x54b001;
constexpr uint32_t kEvAcBuildInventory = 0x525801;
constexpr uint32_t kEvAcSetRulesets = 0x525802;
constexpr uint32_t kEvAcSetConfig = 0x525803;
constexpr uint32_t kEvAcGetStatus = 0x525804;
constexpr uint32_t kEvAcGetInventory = 0x525805;
constexpr uint32_t kEvAcGetMetrics = 0x525806;
constexpr uint32_t kEvAcCheckRunningProcessStatus = 0x525807;
constexpr uint32_t kEvImRtimSetConfig = 0x596001;
constexpr uint32_t kEvImBuildBaseline = 0x596002;
constexpr uint32_t kEvImScanForChanges = 0x596003;
constexpr uint32_t kEvImSetRuleset = 0x596004;
constexpr uint32_t kEvImGetStatus = 0x596005;
constexpr uint32_t kEvImMigrateBaseline = 0x596006;
constexpr uint32_t kEvImGetBaseline = 0x596007;
constexpr uint32_t kEvRuvoGetSensorIndicator = 0x57d001;
constexpr uint32_t kEvRuvoGetSensorActivity = 0x57d002;
constexpr uint32_t kEvRuvoSetXdrConfig = 0x57d004;
constexpr uint32_t kEvRuvoHandleCommand = 0x57d005;

// The host's own machine id.
constexpr const char* kHostVmId = "0000-0000-0000";

}  // namespace cmd
