// The metrics report the agent asks for: the tree rooted at "MetricsEvent",
// with the integrity monitoring, sensor, application control, anti-malware,
// platform and metadata inventory branches. Every child lives by value in
// its parent; only list items are allocated. metrics_fill.h fills the tree.
#pragma once

#include <woxa_core/xml_object_list.h>

#include "ac_metrics.h"
#include "am_metrics.h"
#include "platform_metrics.h"

namespace WoxaPluginAm {

// Fifteen 64-bit counters and one text field. Only the text field has a setter.
class CIMMetricsEvent : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("IM")
  CIMMetricsEvent();
  // The text is taken as UTF-8, and *this is returned so that fill code can chain further setters.
  CIMMetricsEvent& SetIMEngine(const char* utf8);

  long long evtPostClose = 0;
  long long evtPostRename = 0;
  long long evtPostDelete = 0;
  long long evtPostCHOWN = 0;
  long long evtPostCHMOD = 0;
  long long evtQFullDropped = 0;
  long long evtDedupDropped = 0;
  long long filterExtension = 0;
  long long filterFolder = 0;
  long long filterExclusion = 0;
  long long ctrlSendReport = 0;
  long long ctrlSendReportError = 0;
  long long scanSuccess = 0;
  long long scanRetries = 0;
  long long scanFailedDirs = 0;
  wxString imengine;
};

// Two version texts, each with a chained setter. All the other fields are 64-bit counters that
// start at 0.
class CMetaInvMetricsEvent : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("MetaInv")
  CMetaInvMetricsEvent();
  CMetaInvMetricsEvent& SetEngineVersion(const char* utf8);
  CMetaInvMetricsEvent& SetProcessTableVersion(const char* utf8);

  wxString engineVersion;
  long long numOfCacheQuery = 0;
  long long numOfCacheMiss = 0;
  long long numOfCacheHit = 0;
  long long numOfCachePartialHit = 0;
  long long numOfCacheOutOfDate = 0;
  long long numOfCacheNodeWipeOut = 0;
  long long numOfFileTypeCacheHit = 0;
  long long numOfFileTypeCacheMiss = 0;
  long long numOfFileTypeCacheOutOfDate = 0;
  long long numOfFileTypeCacheNodeWipeOut = 0;
  long long numOfFileTypeHelpFuncCalled = 0;
  // Set through SetProcessTableVersion, like engineVersion is through SetEngineVersion.
  wxString processTableVersion;
  long long numOfProcessClone = 0;
  long long numOfProcessCreate = 0;
  long long numOfProcessNode = 0;
  long long numOfProcessQuery = 0;
  long long numOfProcessQueryMiss = 0;
  long long numOfProcessMemError = 0;
  long long numOfProcessTerminateNotRecv = 0;
  long long numOfProcessTerminateNotFound = 0;
  long long numOfProcessEventBypass = 0;
  long long numOfProcessActive = 0;
  long long numOfProcessTerminate = 0;
  long long numOfProcessMaxHashBucketDepth = 0;
  long long numOfProcessAvgHashBucketDepth = 0;
  long long numOfProcessTerminateCacheHits = 0;
  long long numOfProcessTerminateCacheMisses = 0;
  long long numOfProcessTerminateCacheEvictions = 0;
  long long numOfProcessTerminateCacheCurrentSize = 0;
  long long procTableConfiguredHashSize = 0;
  long long procTableConfiguredTerminateCacheSize = 0;
  long long procTableConfiguredCapacity = 0;
  long long numOfHelpFuncCalled = 0;
  long long numOfWaitInHashCalculation = 0;
};

// Holds one report string, set through SetMetricsReport.
class CSensorMetricsEvent : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("Sensor")
  CSensorMetricsEvent();
  CSensorMetricsEvent& SetMetricsReport(const char* utf8);

  wxString metricsReport;
};

// Owns all six branches by value, so one CMetricsEvent holds the whole report. Only CMetricsEvents
// allocates its items.
class CMetricsEvent : public WoxaCore::XMLObject {
 public:
  WOXA_XML_ELEMENT("MetricsEvent")
  CMetricsEvent();

  // Declared in this order; printed IM, Sensor, AC, AM, Platform, MetaInv.
  CIMMetricsEvent im;
  // Declared second, but the constructor adds it last, which is where it prints.
  CMetaInvMetricsEvent metaInv;
  CSensorMetricsEvent sensor;
  // CAcMetricsEvent, CAmMetricsEvent and CPlatformSpecifiedMetricsEvent come from the included ac,
  // am and platform headers.
  CAcMetricsEvent ac;
  CAmMetricsEvent am;
  CPlatformSpecifiedMetricsEvent platform;
  // The name is used as it stands and is bound as a root attribute beside the two times.
  long long WoxspState = 0;
  long long startTimeInUs = 0;
  long long currentTimeInUs = 0;
};

// Passes false as its first base flag, as the event lists do.
class CMetricsEvents : public WoxaCore::XMLObjectList {
 public:
  WOXA_XML_ELEMENT("MetricsEvents")
  WOXA_XML_LIST_OF(CMetricsEvent)
  CMetricsEvents() : WoxaCore::XMLObjectList(false, false) {}
};

}  // namespace WoxaPluginAm
