/*
 * Builds the metrics report tree. Each constructor binds its object's numeric and text members as
 * XML attributes. CMetricsEvent also registers its six branch members as child elements. The
 * chained UTF-8 setters let the filling code set a branch's text fields and keep calling on the
 * same object. All four classes pass the same (false, true) pair to XMLObject.
 */
#include "metrics_event.h"

#include "am_text.h"

namespace WoxaPluginAm {

// The pair (false, true) is the same for every metrics object in this file and differs from the
// (false, false) the event lists pass.
CIMMetricsEvent::CIMMetricsEvent() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(evtPostClose);
  WOXA_ATTR(evtPostRename);
  WOXA_ATTR(evtPostDelete);
  WOXA_ATTR(evtPostCHOWN);
  WOXA_ATTR(evtPostCHMOD);
  WOXA_ATTR(evtQFullDropped);
  WOXA_ATTR(evtDedupDropped);
  WOXA_ATTR(filterExtension);
  WOXA_ATTR(filterFolder);
  WOXA_ATTR(filterExclusion);
  WOXA_ATTR(ctrlSendReport);
  WOXA_ATTR(ctrlSendReportError);
  WOXA_ATTR(scanSuccess);
  WOXA_ATTR(scanRetries);
  WOXA_ATTR(scanFailedDirs);
  WOXA_ATTR(imengine);
}

// Defines SetIMEngine, which returns the object itself so that calls can follow one another on it.
AM_UTF8_CHAINED_SETTER(CIMMetricsEvent, SetIMEngine, imengine)

CMetaInvMetricsEvent::CMetaInvMetricsEvent() : WoxaCore::XMLObject(false, true) {
  WOXA_ATTR(engineVersion);
  WOXA_ATTR(numOfCacheQuery);
  WOXA_ATTR(numOfCacheMiss);
  WOXA_ATTR(numOfCacheHit);
  WOXA_ATTR(numOfCachePartialHit);
  WOXA_ATTR(numOfCacheOutOfDate);
  WOXA_ATTR(numOfCacheNodeWipeOut);
  WOXA_ATTR(numOfFileTypeCacheHit);
  WOXA_ATTR(numOfFileTypeCacheMiss);
  WOXA_ATTR(numOfFileTypeCacheOutOfDate);
  WOXA_ATTR(numOfFileTypeCacheNodeWipeOut);
  WOXA_ATTR(numOfFileTypeHelpFuncCalled);
  WOXA_ATTR(processTableVersion);
  WOXA_ATTR(numOfProcessClone);
  WOXA_ATTR(numOfProcessCreate);
  WOXA_ATTR(numOfProcessNode);
  WOXA_ATTR(numOfProcessQuery);
  WOXA_ATTR(numOfProcessQueryMiss);
  WOXA_ATTR(numOfProcessMemError);
  WOXA_ATTR(numOfProcessTerminateNotRecv);
  WOXA_ATTR(numOfProcessTerminateNotFound);
  WOXA_ATTR(numOfProcessEventBypass);
  WOXA_ATTR(numOfProcessActive);
  WOXA_ATTR(numOfProcessTerminate);
  WOXA_ATTR(numOfProcessMaxHashBucketDepth);
  WOXA_ATTR(numOfProcessAvgHashBucketDepth);
  WOXA_ATTR(numOfProcessTerminateCacheHits);
  WOXA_ATTR(numOfProcessTerminateCacheMisses);
  WOXA_ATTR(numOfProcessTerminateCacheEvictions);
  WOXA_ATTR(numOfProcessTerminateCacheCurrentSize);
  WOXA_ATTR(procTableConfiguredHashSize);
  WOXA_ATTR(procTableConfiguredTerminateCacheSize);
  WOXA_ATTR(procTableConfiguredCapacity);
  WOXA_ATTR(numOfHelpFuncCalled);
  WOXA_ATTR(numOfWaitInHashCalculation);
}

AM_UTF8_CHAINED_SETTER(CMetaInvMetricsEvent, SetEngineVersion, engineVersion)

AM_UTF8_CHAINED_SETTER(CMetaInvMetricsEvent, SetProcessTableVersion, processTableVersion)

CSensorMetricsEvent::CSensorMetricsEvent() : WoxaCore::XMLObject(false, true) { WOXA_ATTR(metricsReport); }

AM_UTF8_CHAINED_SETTER(CSensorMetricsEvent, SetMetricsReport, metricsReport)

CMetricsEvent::CMetricsEvent() : WoxaCore::XMLObject(false, true) {
  // The root carries just these three attributes. Everything else sits in the children.
  WOXA_ATTR(WoxspState);
  WOXA_ATTR(startTimeInUs);
  WOXA_ATTR(currentTimeInUs);
  // The members are already built when the body runs, because C++ constructs them before it. The
  // calls come in the printed order given in the header, which is not their declaration order.
  AddChild(im);
  AddChild(sensor);
  AddChild(ac);
  AddChild(am);
  AddChild(platform);
  AddChild(metaInv);
}

}  // namespace WoxaPluginAm
