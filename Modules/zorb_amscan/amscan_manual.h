// The large-file action policy of a synchronous manual scan. Action codes:
// 0 deny, 2 quarantine, 3 clean, 4 delete, 25 bypass, 255 undefined.
#pragma once

#include <stdint.h>

#include "zorb_config_records.h"

// Sets the configuration's actions for a file too large to scan; 0.
int SetODSActionForLargeFile(zorb_am_config* config, uint8_t action);
// Makes action the first action of every rule (255 changes nothing); 0, or
// -2 without a configuration.
int SetScanSyncCustomAction(zorb_am_config* config, uint8_t action);
// Turns every first action other than deny and bypass into deny; 0, or -2.
int SetODSLargerFileActionFromPolicy(zorb_am_config* config);
// Fills undefined actions so that a large file is denied or bypassed; 0.
int AdjustLargeFileAction(zorb_am_config* config);
