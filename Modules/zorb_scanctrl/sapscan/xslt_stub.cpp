// No XSLT processor in this build: see xslt.h.
#include "xslt.h"

extern "C" {

int xslt_init(void) { return 0; }

int xslt_transform(const char*, const char*, int32_t*, xslt_result_sink, xslt_result_final, void*) { return 0; }

void xslt_fini(void) {}

}  // extern "C"
