// Where an XSL transformation would run. This build has no XSLT processor:
// xslt_transform produces no output and never calls the sinks, so the HTML
// scanner never receives a transformation result.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Takes one piece of the result document; returns the bytes taken.
typedef int32_t (*xslt_result_sink)(const char* text, int32_t length, void* sink);
// Called once after the transformation; returns the sink.
typedef void* (*xslt_result_final)(void* sink);

int xslt_init(void);
// style_sheet: file name of the style sheet; document: the text to transform;
// result: in/out word of the caller. 0 (nothing produced).
int xslt_transform(const char* style_sheet, const char* document, int32_t* result, xslt_result_sink sink,
                   xslt_result_final final_sink, void* sink_ctx);
void xslt_fini(void);

#ifdef __cplusplus
}
#endif
