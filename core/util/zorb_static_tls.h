// Thread-locals of the core library in the static TLS block.
//
// The core library is linked by the program and loaded with it, never opened
// later, so its thread-locals can sit at a fixed offset from the thread
// pointer. In the default model of a shared library every access calls
// __tls_get_addr: a synchronous send, a stop question or a hung-call label
// each reach a thread-local several times per scanned file. Modules are
// opened later and keep the default model: this header is the core's own.
#pragma once

#define ZORB_STATIC_TLS __attribute__((tls_model("initial-exec")))
