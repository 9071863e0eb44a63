// Configuration storage and reload: requests 1 (global configuration) and 2
// (machine configuration) store what the agent sent and apply it; the reload
// applies the stored files again at start and after every scan engine load.
//
// Files, relative to the working directory:
//   amgblcfg.xml                the global configuration as re-printed, its
//                               secrets in stored form (cmd_config_secrets.h)
//   ../guests/<id>/amvmcfg.xml  a machine configuration, the body byte for byte
// Each is replaced whole through a unique temporary file beside it.
//
// Locks: the store mutex serialises every rewrite of these files and every
// apply: requests 1 and 2 hold it from the new file's write through the
// conversion, the rename and the apply, the reload for its whole run and
// request 11 while it removes a machine's file, so the configuration in
// force is always the stored one and the reload never takes a file being
// written for a crash's leftover. Inside it, the global-configuration mutex
// is held while a global configuration is applied (events included), the
// machine-configuration mutex while a machine configuration is.
#pragma once

#include <stdint.h>

#include "am_global_config.h"
#include "am_vm_config.h"
#include "cmd_request.h"

namespace cmd {

constexpr const char* kGlobalConfigFile = "amgblcfg.xml";
constexpr const char* kGuestsDir = "../guests";

// Request 1. A body that does not parse, whose secrets cannot be enciphered,
// that the gate or the conversion refuses, or that cannot be stored (a full
// disk) is refused (-1) with nothing stored or applied: the configuration in
// force and the one a restart applies stay the previous one. Otherwise it is
// stored, then applied (0); the reply text is "UpdateComponent" when the
// agent must update its components.
int32_t do_rq_set_global_config(const CmdRequest& rq, CmdReply& reply);

// Request 2. The machine's directory is created when missing (0700). A body
// that does not parse, that the gate or the conversion refuses, or that
// cannot be stored is refused (-1) with nothing stored or applied. Otherwise
// the body is stored and applied as by am_set_vm_config.
int32_t do_rq_set_vm_config(const CmdRequest& rq, CmdReply& reply);

// Applies a global configuration (secrets plain). update, when given, becomes
// 1 when the cloud scan switch or the agent version changed. origin: 1 from
// the agent, 0 reloaded. 0, or -1 when refused by the stop gate or when the
// conversion fails.
int32_t am_set_global_config(const WoxaPluginAm::CAmGlobalConfig& config, int32_t* update, int32_t origin);

// Applies a machine configuration. 0, or -1 when refused, when the conversion
// fails or when its event cannot be allocated.
int32_t am_set_vm_config(const char* vm_id, const WoxaPluginAm::CAmVmConfig& config, int32_t origin);

// Sets timeoutEpsecScanRequest from an applied configuration (570 below 1).
void SetEpsecScanTimeout(const WoxaPluginAm::CAmGlobalConfig& config);

}  // namespace cmd

namespace cmd {

// Applies the stored files: the global configuration, then every machine
// directory under ../guests. Returns 0.
int32_t woxam_reload();

// Request 11's part here: removes ../guests/<vm_id>/amvmcfg.xml (and the
// machine's directory when nothing else is left in it), so no reload or
// restart applies the machine again. vm_id has passed the request's id
// check. True when no stored configuration is left (none was there
// counts); false, logged, when it could not be removed.
bool forget_stored_vm_config(const char* vm_id);

}  // namespace cmd
