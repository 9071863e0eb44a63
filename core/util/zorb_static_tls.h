// Thread-locals of the core library in the static TLS block.
//
// The core library is linked by the daemon and its tools and loaded with
// them, so its thread-locals can sit at a fixed offset from the thread
// pointer. In the default model of a shared library every access calls
// __tls_get_addr: a synchronous send, a stop question or a hung-call label
// each reach a thread-local several times per scanned file. A program that
// opens the library later (a script loading a probe through its C
// interface) draws on the small room the C library keeps for that, so the
// core's thread-locals stay few and small. This header is the core's own:
// modules are opened later and keep the default model.
#pragma once

#define ZORB_STATIC_TLS __attribute__((tls_model("initial-exec")))
