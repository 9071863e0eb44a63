// Parsing of documents into XMLObject trees over libxml2.
//
// The parser never reads a DTD: a document type declaration stops the parse
// before its internal subset is read, so no entity is declared and none can
// be expanded. Network access is off; well-formedness (matching tags, unique
// attributes, valid UTF-8, declared entities) is libxml2's.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "woxa_core/xml_object.h"
#include "woxa_core/xml_object_list.h"
#include "xml_snapshot.h"
#include "xml_tag_scan.h"
#include "xml_values.h"

namespace WoxaCore {
namespace {

// Largest document read; configuration documents are a few hundred KiB.
constexpr size_t kMaxDocumentBytes = 64u << 20;

enum ParseResult : int {
  kOk = 0,
  kMalformed = -1,
  kDoctypeRefused = -2,
  kWrongRoot = -3,
  kBadContent = -4,
  kUnreadable = -5,
  kOverLimit = -6,
};

// One parse's own handler table with what its callbacks report beside it.
// xmlCtxtReadMemory resets the context's private pointer, so the callbacks
// find this through the context's handler pointer, which the parse keeps;
// no per-thread state, which a library loaded and unloaded at run time
// should not carry.
struct ParseHandler {
  xmlSAXHandler sax;  // first: the context points here
  bool doctypeSeen = false;
  size_t elementsSeen = 0;
  wxString overBudget;  // the element refused for its attribute count
  startElementNsSAX2Func buildElement = nullptr;

  // Takes the context's handler table over for one parse; the context gets
  // its own back before it is freed.
  explicit ParseHandler(xmlParserCtxtPtr ctxt) : sax(*ctxt->sax), ctxt_(ctxt), own_(ctxt->sax) { ctxt->sax = &sax; }
  ~ParseHandler() { ctxt_->sax = own_; }
  ParseHandler(const ParseHandler&) = delete;
  ParseHandler& operator=(const ParseHandler&) = delete;

  static ParseHandler& Of(void* ctx) {
    return *reinterpret_cast<ParseHandler*>(static_cast<xmlParserCtxtPtr>(ctx)->sax);
  }

  xmlParserCtxtPtr ctxt_;
  xmlSAXHandler* own_;
};
static_assert(offsetof(ParseHandler, sax) == 0);

wxString FromXmlChars(const xmlChar* text) {
  return text ? wxString::FromUTF8(reinterpret_cast<const char*>(text)) : wxString();
}

void RefuseSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  ParseHandler::Of(ctx).doctypeSeen = true;
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

// Counts elements as libxml2 reads them and stops the parse at the budget,
// so a document of many small elements never grows a tree of that size;
// an element over the attribute budget stops it before its attribute list
// is built.
void CountElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                  int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                  const xmlChar** attributes) {
  ParseHandler& handler = ParseHandler::Of(ctx);
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  if (++handler.elementsSeen > kMaxXmlElements) {
    xmlStopParser(ctxt);
    return;
  }
  if (nbAttributes < 0 || size_t(nbAttributes) > kMaxXmlAttributes) {
    handler.overBudget = wxString::Format("line %d, <%s>: element holds %d attributes, more than %zu",
                                          ctxt->input ? ctxt->input->line : 0, FromXmlChars(localname),
                                          nbAttributes, kMaxXmlAttributes);
    xmlStopParser(ctxt);
    return;
  }
  handler.buildElement(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes, nbDefaulted, attributes);
}

// libxml2 reports some input faults (encoding conversion) on its generic
// error channel even with XML_PARSE_NOERROR; they reach the caller through
// the context's last error instead.
void SilentError(void*, const char*, ...) {}

// Silences the thread's generic error channel for one parse.
class QuietGenericErrors {
 public:
  QuietGenericErrors() : handler_(xmlGenericError), context_(xmlGenericErrorContext) {
    xmlSetGenericErrorFunc(nullptr, SilentError);
  }
  ~QuietGenericErrors() { xmlSetGenericErrorFunc(context_, handler_); }

 private:
  xmlGenericErrorFunc handler_;
  void* context_;
};

struct XmlFree {
  void operator()(xmlChar* p) const { xmlFree(p); }
  void operator()(xmlDoc* p) const { xmlFreeDoc(p); }
  void operator()(xmlParserCtxt* p) const { xmlFreeParserCtxt(p); }
};

size_t AttributeValueBytes(const xmlAttr* attr) {
  size_t bytes = 0;
  for (const xmlNode* part = attr->children; part; part = part->next)
    if (part->content) bytes += static_cast<size_t>(xmlStrlen(part->content));
  return bytes;
}

// Checked on the whole tree before the object is touched, so a refused
// document changes nothing; unknown elements count too.
bool WithinLimits(xmlNode* top, wxString* error) {
  xmlNode* node = top;
  int depth = 1;
  for (;;) {
    if (node->type == XML_ELEMENT_NODE) {
      if (depth > kMaxXmlDepth) {
        *error = wxString::Format("line %ld, <%s>: elements nested deeper than %d levels", xmlGetLineNo(node),
                                  FromXmlChars(node->name), kMaxXmlDepth);
        return false;
      }
      for (const xmlAttr* attr = node->properties; attr; attr = attr->next) {
        const size_t bytes = AttributeValueBytes(attr);
        if (bytes > kMaxXmlAttributeBytes) {
          *error = wxString::Format("line %ld, <%s>: attribute \"%s\" holds %zu bytes, more than %zu",
                                    xmlGetLineNo(node), FromXmlChars(node->name), FromXmlChars(attr->name), bytes,
                                    kMaxXmlAttributeBytes);
          return false;
        }
      }
      if (node->children) {
        node = node->children;
        ++depth;
        continue;
      }
    }
    while (node != top && !node->next) {
      node = node->parent;
      --depth;
    }
    if (node == top) return true;
    node = node->next;
  }
}

}  // namespace

class XmlReader {
 public:
  static int Parse(XMLObject& root, const char* data, size_t length, wxString* error);

 private:
  static int ParseElement(XMLObject& object, xmlNode* node, wxString* error);
};

int XmlReader::Parse(XMLObject& root, const char* data, size_t length, wxString* error) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  if (length > kMaxDocumentBytes || length > INT_MAX) {
    *error = wxString::Format("document of %zu bytes is larger than %zu", length, kMaxDocumentBytes);
    return kUnreadable;
  }
  int tagLine = 0;
  const size_t attributes = MostAttributesInATag(data, length, kMaxXmlAttributes, &tagLine);
  if (attributes == SIZE_MAX) {
    *error = "documents in EBCDIC are not read";
    return kUnreadable;
  }
  if (attributes > kMaxXmlAttributes) {
    *error = wxString::Format("line %d: element holds more than %zu attributes", tagLine, kMaxXmlAttributes);
    return kOverLimit;
  }
  std::unique_ptr<xmlParserCtxt, XmlFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) {
    *error = "out of memory";
    return kUnreadable;
  }
  ParseHandler handler(ctxt.get());
  QuietGenericErrors quiet;
  handler.sax.internalSubset = RefuseSubset;
  handler.sax.externalSubset = RefuseSubset;
  handler.buildElement = handler.sax.startElementNs;
  handler.sax.startElementNs = CountElement;
  std::unique_ptr<xmlDoc, XmlFree> doc(xmlCtxtReadMemory(
      ctxt.get(), length ? data : "", static_cast<int>(length), nullptr, nullptr,
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (handler.doctypeSeen) {
    *error = "document type declarations are not accepted";
    return kDoctypeRefused;
  }
  if (handler.elementsSeen > kMaxXmlElements) {
    *error = wxString::Format("document holds more than %zu elements", kMaxXmlElements);
    return kOverLimit;
  }
  if (!handler.overBudget.empty()) {
    *error = handler.overBudget;
    return kOverLimit;
  }
  if (!doc || !ctxt->wellFormed) {
    const xmlError* e = xmlCtxtGetLastError(ctxt.get());
    wxString why = e && e->message ? FromXmlChars(reinterpret_cast<const xmlChar*>(e->message)) : "not well-formed";
    why.Trim();
    *error = wxString::Format("malformed XML at line %d: %s", e ? e->line : 0, why);
    return kMalformed;
  }
  xmlNode* top = xmlDocGetRootElement(doc.get());
  if (!top) {
    *error = "document has no root element";
    return kMalformed;
  }
  const wxString name = FromXmlChars(top->name);
  if (!root.ElementNameMatches(name)) {
    *error = wxString::Format("root element is <%s>, expected <%s>", name, root.GetElementName());
    return kWrongRoot;
  }
  if (!WithinLimits(top, error)) return kOverLimit;
  // The object takes the document only when all of it is good.
  detail::ObjectSnapshot before;
  root.SaveState(before);
  root.SetToDefaults();
  const int rc = ParseElement(root, top, error);
  if (rc == kOk) return kOk;
  root.SetToDefaults();  // drops the items the failed parse made
  root.RestoreState(before);
  return rc;
}

int XmlReader::ParseElement(XMLObject& object, xmlNode* node, wxString* error) {
  const wxString elementName = FromXmlChars(node->name);
  wxString why;
  auto fail = [&](int rc = kBadContent) {
    *error = wxString::Format("line %ld, <%s>: %s", xmlGetLineNo(node), elementName, why);
    return rc;
  };
  auto* list = object.IsCollection() ? dynamic_cast<XMLObjectList*>(&object) : nullptr;
  const wxString itemName = list ? list->ChildElementName() : wxString();
  for (xmlAttr* attr = node->properties; attr; attr = attr->next) {
    const wxString name = FromXmlChars(attr->name);
    std::unique_ptr<xmlChar, XmlFree> raw(xmlNodeListGetString(node->doc, attr->children, 1));
    const wxString value = FromXmlChars(raw.get());
    if (detail::AttributeBinding* binding = object.FindBinding(name)) {
      if (!detail::ParseValue(*binding, value, &why)) return fail();
      binding->present = true;
      binding->parsed = true;
    } else if (!object.OnUnhandledAttribute(name, value, &why)) {
      return fail();
    }
  }
  if (!object.EndAttributes(&why)) return fail();
  for (xmlNode* child = node->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;  // whitespace, comments, text: not ours
    const wxString childName = FromXmlChars(child->name);
    // Refused before the item exists: items cost far more than elements.
    if (list && childName == itemName && list->Count() >= list->MaxItems()) {
      why = wxString::Format("list holds more than %zu <%s> items", list->MaxItems(), itemName);
      return fail(kOverLimit);
    }
    if (XMLObject* target = object.ChildForElement(childName)) {
      const int rc = ParseElement(*target, child, error);
      if (rc != kOk) return rc;
    } else if (!object.OnUnhandledChildElement(childName, &why)) {
      return fail();
    }
  }
  if (!object.EndElement(&why)) return fail();
  return kOk;
}

int XMLObject::FromXML(const char* data, size_t length, wxString* error) {
  wxString why;
  const int rc = XmlReader::Parse(*this, data, length, &why);
  if (rc != kOk && error) *error = why;
  return rc;
}

int XMLObject::FromXML(std::istream& in, wxString* error) {
  std::string text;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxDocumentBytes) break;
  }
  if (in.bad()) {
    if (error) *error = "the input stream could not be read";
    return kUnreadable;
  }
  return FromXML(text.data(), text.size(), error);
}

int XMLObject::FromXML(const wxString& text, wxString* error) {
  const std::string utf8 = text.utf8_string();
  return FromXML(utf8.data(), utf8.size(), error);
}

}  // namespace WoxaCore
