// The compiler over arbitrary bodies of a type definition, a payload filter
// and a context, wrapped in a document that is good around them, so that the
// mutations land in the type language and the payload elements rather than
// in the document's frame. Whatever the bytes, it compiles or reports.
#include <string>

#include "woxc_fuzz_compile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WoxcFuzzSetUpOnce();
  if (size < 1 || size > (1u << 16)) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string doc =
      "<fset><SystemSetting name=\"agentPort\" value=\"4118\"/>"
      "<conType ctype=\"5\" port=\"80\" tcp=\"1\" name=\"web\"><event name=\"e0\"/>"
      "<var name=\"g:x\" scope=\"global\"/><type name=\"p:a\"><byte/></type>";
  switch (data[0] % 3) {
    case 0:
      doc += "<type name=\"p:t\">" + body + "</type></conType>";
      break;
    case 1:
      doc += "</conType><filter ctype=\"5\" name=\"f\">" + body + "</filter>";
      break;
    default:
      doc += "</conType><context id=\"1\" name=\"c\">" + body + "</context>";
      break;
  }
  doc += "</fset>";
  WoxcFuzzCompile(doc.data(), doc.size());
  return 0;
}
