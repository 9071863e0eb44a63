// Scan telemetry: finished scans are queued and folded into counters by the
// service's worker threads; VSGetGenericData reads them as JSON.
#pragma once

namespace brenx {
void SetTelemetryEnabled(bool on);
bool TelemetryEnabled();
}  // namespace brenx
