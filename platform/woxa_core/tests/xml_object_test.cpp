/*
 * Tests XMLObject binding on a small tree: Root binds four attributes and the children Inner,
 * Items and Events, and both lists hold Item elements. Construction gives defaults but prints no
 * attribute until it is marked present. Documents round-trip through parse and print. Refused
 * documents leave the object exactly as it was and give a reason. Depth, element, list, attribute
 * and size limits accept their limit and refuse one more. Other tests cover boolean spellings,
 * document type declarations, escaping of characters XML cannot carry, presence marks by member,
 * deep copies, and the framework objects CSchedules and CProxyConfiguration.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>


#include <woxa_core/common_settings.h>
#include <woxa_core/id_objects.h>
#include <woxa_core/xml_object_list.h>

#include "support/xml_test_support.h"

using namespace WoxaCore;
using woxa_test::TreesEqual;
using woxa_test::Utf8;
using woxa_test::XmllintStatus;

namespace {

// weight is bound with default 7, so an Item parsed without weight reads 7, not the field
// initializer's 0.
class Item : public CIdNameObject {
 public:
  WOXA_XML_ELEMENT("Item")
  Item() : CIdNameObject(true) { WOXA_ATTR(weight, 7); }
  int weight = 0;
};

// Printed even while empty, as the <Items/> in every expected Root output shows; its items are
// Item elements.
class Items : public XMLObjectList {
 public:
  WOXA_XML_ELEMENT("Items")
  WOXA_XML_LIST_OF(Item)
  Items() : XMLObjectList(true, false) {}
};

class Events : public XMLObjectList {  // not printed while empty
 public:
  WOXA_XML_ELEMENT("Events")
  WOXA_XML_LIST_OF(Item)
  Events() : XMLObjectList(false, false) {}
};

// flag defaults to true and label to empty; neither prints until marked present, so a fresh Inner
// prints as <Inner/>.
class Inner : public XMLObject {
 public:
  WOXA_XML_ELEMENT("Inner")
  Inner() : XMLObject(false, true) {
    WOXA_ATTR(flag, true);
    WOXA_ATTR(label);
  }
  bool flag = false;
  wxString label;
};

// Attributes are bound in the order on, count, big, text, and children in the order inner, items,
// events; printing follows this order whatever order a document used.
class Root : public XMLObject {
 public:
  WOXA_XML_ELEMENT("Root")
  Root() : XMLObject(false, true) {
    WOXA_ATTR(on);
    WOXA_ATTR(count, -1);
    WOXA_ATTR(big, 5);
    WOXA_ATTR(text);
    // Parsing fills these member objects themselves, which the tests then read directly as
    // r.inner, r.items and r.events.
    AddChild(inner);
    AddChild(items);
    AddChild(events);
  }
  Inner inner;
  Items items;
  Events events;
  // The constructor's bindings replace these initializers: after construction count reads -1 and
  // big reads 5.
  bool on = false;
  int count = 0;
  long long big = 0;
  wxString text;
};

// Exercises each bound kind at its edge: INT32_MIN, INT64_MAX, all five predefined entities,
// character references for tab, newline and carriage return, and multibyte UTF-8. The second Item
// omits weight so that the default is tested, and the Item in Events has no id.
const char kFull[] =
    "<Root on=\"true\" count=\"-2147483648\" big=\"9223372036854775807\" text=\"a &amp; b &lt;c&gt; "
    "&quot;d&quot; &apos;e&apos;&#9;&#10;&#13; \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\">"
    "<Inner flag=\"false\" label=\"\"/>"
    "<Items><Item id=\"1\" name=\"one\" weight=\"0\"/><Item id=\"2\"/></Items>"
    "<Events><Item name=\"e\"/></Events>"
    "</Root>";

// Compact unless pretty. EXPECT records a failed ToXML without stopping the test, and whatever the
// stream holds is still returned.
std::string Print(const XMLObject& o, bool pretty = false) {
  std::ostringstream out;
  EXPECT_TRUE(o.ToXML(out, 0, pretty));
  return out.str();
}

TEST(XMLObject, ConstructionGivesDefaultsButPrintsNoAttribute) {
  Root r;
  EXPECT_FALSE(r.on);
  EXPECT_EQ(r.count, -1);
  EXPECT_EQ(r.big, 5);
  EXPECT_TRUE(r.inner.flag);
  for (const auto& a : woxa_test::Attributes(r)) EXPECT_FALSE(a.present) << Utf8(a.name);
  // Inner and Items print with no attributes, and the empty Events is left out.
  EXPECT_EQ(Print(r), "<Root><Inner/><Items/></Root>");
}

TEST(XMLObject, ExplicitlySetDefaultsArePrintedAndAbsentOnesAreNot) {
  Root r;
  ASSERT_TRUE(r.SetAttributeNull(&r.count, false));  // still -1, its default
  ASSERT_TRUE(r.inner.SetAttributeNull(&r.inner.flag, false));
  r.text = "x";  // written directly without a mark: stays absent
  EXPECT_EQ(Print(r), "<Root count=\"-1\"><Inner flag=\"true\"/><Items/></Root>");
  // Marking count null again hides it, although its value is still -1.
  ASSERT_TRUE(r.SetAttributeNull(&r.count, true));
  EXPECT_EQ(Print(r), "<Root><Inner flag=\"true\"/><Items/></Root>");
  EXPECT_FALSE(r.SetAttributeNull(&r.inner.flag, false)) << "not bound on Root itself";
}

TEST(XMLObject, FullDocumentRoundTripsUnchanged) {
  Root first;
  wxString error;
  // sizeof counts the terminating NUL, hence the minus one.
  ASSERT_EQ(first.FromXML(kFull, sizeof kFull - 1, &error), 0) << Utf8(error);
  EXPECT_TRUE(first.on);
  EXPECT_EQ(first.count, INT32_MIN);
  EXPECT_EQ(first.big, INT64_MAX);
  EXPECT_EQ(Utf8(first.text), "a & b <c> \"d\" 'e'\t\n\r \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  ASSERT_EQ(first.items.Count(), 2u);
  auto items = first.items.ChildrenAs<Item>();
  EXPECT_EQ(items[0]->name, "one");
  EXPECT_EQ(items[1]->id, 2);
  EXPECT_EQ(items[1]->weight, 7) << "absent attribute keeps its default";
  // Parse marks separate an attribute read from the document from one that only holds its default;
  // weight="0" on the first Item counts as parsed.
  EXPECT_FALSE(items[1]->AttributeWasParsed(&items[1]->weight));
  EXPECT_TRUE(items[0]->AttributeWasParsed(&items[0]->weight));

  const std::string printed = Print(first);
  // An xmllint exit status of 0 shows that a separate parser finds the printed text well-formed.
  EXPECT_EQ(XmllintStatus(printed), 0) << printed;
  Root second;
  ASSERT_EQ(second.FromXML(printed.data(), printed.size(), &error), 0) << Utf8(error);
  // Parse marks are compared too, so the reparse must mark the same attributes as parsed.
  EXPECT_TRUE(TreesEqual(first, second));
  EXPECT_EQ(Print(second), printed);

  // The formatted form carries the same document.
  const std::string pretty = Print(first, true);
  // The pretty form puts each child on a new line, indented by two spaces.
  EXPECT_NE(pretty.find("\n  <Inner"), std::string::npos) << pretty;
  Root third;
  ASSERT_EQ(third.FromXML(pretty.data(), pretty.size(), &error), 0) << Utf8(error);
  // Whitespace added by formatting must not reach any value, so reparsing the pretty form prints
  // the compact text again.
  EXPECT_EQ(Print(third), printed);
}

TEST(XMLObject, PrintsAttributesAndChildrenInBindingOrder) {
  Root r;
  const std::string swapped =
      "<Root text=\"t\" big=\"1\" on=\"false\"><Events><Item/></Events><Items/><Inner label=\"l\"/></Root>";
  ASSERT_EQ(r.FromXML(swapped.data(), swapped.size()), 0);
  // Document order is ignored: the attributes come out as on, big, text and the children as Inner,
  // Items, Events, matching Root's constructor.
  EXPECT_EQ(Print(r),
            "<Root on=\"false\" big=\"1\" text=\"t\"><Inner label=\"l\"/><Items/><Events><Item/></Events></Root>");
}

TEST(XMLObject, ParsingAgainStartsFromDefaults) {
  Root r;
  ASSERT_EQ(r.FromXML(kFull, sizeof kFull - 1), 0);
  // A second parse starts from the constructed state, so nothing from kFull survives: the list is
  // emptied, text is empty and inner.flag is back to true.
  ASSERT_EQ(r.FromXML(wxString("<Root count=\"3\"/>")), 0);
  EXPECT_EQ(Print(r), "<Root count=\"3\"><Inner/><Items/></Root>");
  EXPECT_TRUE(r.inner.flag);
  EXPECT_EQ(r.text, "");
}

TEST(XMLObject, UnknownAttributesAndElementsAreSkipped) {
  Root r;
  const char doc[] = "<Root newer=\"1\" count=\"4\"><Later><Inner/></Later><Items><Other/><Item id=\"9\"/></Items>"
                     "text<!-- comment --><?pi x?><![CDATA[z]]></Root>";
  wxString error;
  ASSERT_EQ(r.FromXML(doc, sizeof doc - 1, &error), 0) << Utf8(error);
  // The unknown attribute newer, the unknown elements Later and Other with everything inside them,
  // character data, a comment, a processing instruction and CDATA leave no trace. The Inner nested
  // in Later is not taken as Root's Inner.
  EXPECT_EQ(Print(r), "<Root count=\"4\"><Inner/><Items><Item id=\"9\"/></Items></Root>");
}

// Root counts as level one: Nested(3) gives <Root><n><n></n></n></Root>, three levels.
std::string Nested(int depth) {
  std::string doc = "<Root>";
  for (int i = 1; i < depth; ++i) doc += "<n>";
  for (int i = 1; i < depth; ++i) doc += "</n>";
  return doc + "</Root>";
}

// count copies of element inside <Root><Items>...</Items></Root>.
std::string Repeated(const std::string& element, size_t count) {
  std::string doc = "<Root><Items>";
  // Reserving once avoids repeated reallocation when building 100000 or two million copies.
  doc.reserve(doc.size() + element.size() * count + 16);
  for (size_t i = 0; i < count; ++i) doc += element;
  return doc + "</Items></Root>";
}

// An element named name with count distinct attributes, inside <Root>
// unless it is the root.
std::string WithAttributes(const std::string& name, size_t count) {
  std::string element = "<" + name;
  // Names a0, a1, ... keep every attribute distinct, so the count limit refuses the element rather
  // than the duplicate check; each value is empty.
  for (size_t i = 0; i < count; ++i) element += " a" + std::to_string(i) + "=\"\"";
  element += "/>";
  return name == "Root" ? element : "<Root>" + element + "</Root>";
}

// The document in UTF-16, little-endian with its byte order mark (ASCII
// text only).
std::string Utf16Le(const std::string& ascii) {
  // FF FE is the little-endian byte order mark, and each ASCII byte is followed by a zero high
  // byte, so 'R' becomes 52 00.
  std::string out = "\xff\xfe";
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// A refused document leaves the object as it was: values, presence, parse
// marks and list items all stay.
TEST(XMLObject, BadValuesAndBrokenDocumentsAreRefusedWithAReason) {
  // reasonPart is a substring the error text must contain, not the whole message.
  struct Case {
    std::string doc;
    const char* reasonPart;
  };
  // One byte over the attribute limit; the expected message gives that limit as 1048576.
  const std::string hugeText(kMaxXmlAttributeBytes + 1, 'x');
  // The cases cover failed value conversions, malformed XML, a foreign root, a list whose second
  // item fails after the first parsed, and each size limit. The limit cases are built from the k
  // constants while their messages spell out the numbers, so constants and expected text must
  // change together.
  const Case cases[] = {
      {"<Root count=\"12x\"/>", "\"count\": \"12x\" is not a 32-bit integer"},
      {"<Root count=\"2147483648\"/>", "not a 32-bit integer"},
      {"<Root count=\"\"/>", "not a 32-bit integer"},
      {"<Root count=\" 1\"/>", "not a 32-bit integer"},
      {"<Root big=\"9223372036854775808\"/>", "not a 64-bit integer"},
      {"<Root on=\"yes\"/>", "\"on\": \"yes\" is not a boolean"},
      {"<Root><Items><Item weight=\"w\"/></Items></Root>", "<Item>"},
      {"<Root>", "malformed XML at line 1"},
      {"<Root></Toor>", "malformed XML"},
      {"<Root on=\"true\" on=\"false\"/>", "malformed XML"},
      {"<Root text=\"\xff\xfe\"/>", "malformed XML"},
      {"", "malformed XML"},
      {"<Root/><Root/>", "malformed XML"},
      {"<Root text=\"&undefined;\"/>", "malformed XML"},
      {"<Other/>", "root element is <Other>, expected <Root>"},
      {"<Root count=\"5\"><Items><Item id=\"3\"/><Item id=\"x\"/></Items></Root>", "\"id\": \"x\""},
      {Nested(kMaxXmlDepth + 1), "elements nested deeper than 64 levels"},
      {Nested(300), "malformed XML"},  // libxml2's own depth guard
      {"<Root><Inner label=\"" + hugeText + "\"/></Root>", "attribute \"label\" holds 1048577 bytes, more than 1048576"},
      {"<Root><Unknown a=\"" + hugeText + "\"/></Root>", "<Unknown>: attribute \"a\""},
      {Repeated("<Item/>", 100000), "document holds more than 50000 elements"},
      {Repeated("<x/>", 100000), "document holds more than 50000 elements"},
      {Repeated("<Item/>", kMaxXmlListItems + 1), "<Items>: list holds more than 10000 <Item> items"},
      {WithAttributes("Root", kMaxXmlAttributes + 1), "line 1: element holds more than 1024 attributes"},
      {"\n" + WithAttributes("Unknown", 20000), "line 2: element holds more than 1024 attributes"},
      // libxml2 compares each attribute of a tag with every earlier one:
      // this many is refused before it reads the document.
      {WithAttributes("Unknown", 200000), "element holds more than 1024 attributes"},
      {Utf16Le(WithAttributes("Root", kMaxXmlAttributes + 1)), "element holds more than 1024 attributes"},
      {std::string("\x4c\x6f\xa7\x94", 4) + "<Root/>", "EBCDIC"},
  };
  // before holds kFull plus two states a parse never produces: a value set without a mark, and
  // text marked null. A failed parse that reset or overwrote anything would therefore show.
  Root before;
  ASSERT_EQ(before.FromXML(kFull, sizeof kFull - 1), 0);
  before.inner.label = "set directly";  // a value the parse did not give, still absent
  before.SetAttributeNull(&before.text, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc.substr(0, 80));
    // Each case starts from its own copy, so damage from one case cannot hide another.
    Root r;
    ASSERT_TRUE(r.CopyFrom(before));
    wxString error;
    // Any negative return counts as a refusal; the specific codes -6 and -2 are checked in their
    // own tests.
    EXPECT_LT(r.FromXML(c.doc.data(), c.doc.size(), &error), 0);
    EXPECT_NE(Utf8(error).find(c.reasonPart), std::string::npos) << Utf8(error);
    EXPECT_TRUE(TreesEqual(before, r));
    EXPECT_EQ(r.inner.label, "set directly");
    // count was read from kFull and must still be marked parsed after the refused parse.
    EXPECT_TRUE(r.AttributeWasParsed(&r.count));
    EXPECT_FALSE(r.AttributeWasParsed(&r.inner.label));
    EXPECT_TRUE(r.IsAttributeNull(&r.text));
    EXPECT_EQ(r.items.Count(), 2u);
    EXPECT_EQ(Print(r), Print(before));
  }
  // The stream overload must also leave the object untouched when the document is truncated.
  std::istringstream broken("<Root");
  Root r;
  ASSERT_TRUE(r.CopyFrom(before));
  EXPECT_LT(r.FromXML(broken), 0);
  EXPECT_TRUE(TreesEqual(before, r));
}

TEST(XMLObject, DocumentsAtTheLimitsAreRead) {
  Root r;
  // Exactly kMaxXmlDepth levels, one fewer than the refused case.
  const std::string deep = Nested(kMaxXmlDepth);
  wxString error;
  EXPECT_EQ(r.FromXML(deep.data(), deep.size(), &error), 0) << Utf8(error);
  // The raw value is kMaxXmlAttributeBytes + 5 bytes (limit - 5 'y' plus the 10 bytes of
  // &amp;&lt;), but it decodes to limit - 3 characters. It is accepted, so the limit applies to
  // the decoded value.
  const std::string big = "<Root text=\"" + std::string(kMaxXmlAttributeBytes - 5, 'y') + "&amp;&lt;\"/>";
  ASSERT_EQ(r.FromXML(big.data(), big.size(), &error), 0) << Utf8(error);
  EXPECT_EQ(r.text.length(), kMaxXmlAttributeBytes - 3);
}

TEST(XMLObject, CountBudgetsRefuseWithTheLimitCodeAndAcceptTheirLimit) {
  Root r;
  wxString error;
  // The root and <Items> count too.
  const std::string atBudget = Repeated("<x/>", kMaxXmlElements - 2);
  // kMaxXmlElements - 2 copies of <x/>, plus Root and Items, make exactly the limit.
  EXPECT_EQ(r.FromXML(atBudget.data(), atBudget.size(), &error), 0) << Utf8(error);
  const std::string overBudget = Repeated("<x/>", kMaxXmlElements - 1);
  // One element over returns -6, the code each count limit gives in this test.
  EXPECT_EQ(r.FromXML(overBudget.data(), overBudget.size(), &error), -6);
  const std::string fullList = Repeated("<Item/>", kMaxXmlListItems);
  ASSERT_EQ(r.FromXML(fullList.data(), fullList.size(), &error), 0) << Utf8(error);
  EXPECT_EQ(r.items.Count(), kMaxXmlListItems);
  const std::string overList = Repeated("<Item/>", kMaxXmlListItems + 1);
  EXPECT_EQ(r.FromXML(overList.data(), overList.size(), &error), -6);
  EXPECT_EQ(r.items.Count(), kMaxXmlListItems);  // unchanged
  // Signs inside quoted values, comments and character data are no attributes.
  std::string quoted = "<Root>";
  // kMaxXmlAttributes copies, so a counter that took the = and quotes inside comments or CDATA for
  // attributes would go over the limit.
  for (size_t i = 0; i < kMaxXmlAttributes; ++i) quoted += "<!-- a=b --><![CDATA[ <x a=\"b\"> ]]>";
  quoted += "<Unknown";
  // Each single-quoted value holds =, a double quote and >, yet the element has exactly
  // kMaxXmlAttributes attributes.
  for (size_t i = 0; i < kMaxXmlAttributes; ++i) quoted += " a" + std::to_string(i) + "='x=\"y\" > z=1'";
  quoted += "/></Root>";
  EXPECT_EQ(r.FromXML(quoted.data(), quoted.size(), &error), 0) << Utf8(error);
  // At the limit, UTF-16 input reads; one more in UTF-16 is refused among the broken-document
  // cases.
  const std::string wide = Utf16Le(WithAttributes("Unknown", kMaxXmlAttributes));
  EXPECT_EQ(r.FromXML(wide.data(), wide.size(), &error), 0) << Utf8(error);
  // Root, a bound child and an unknown element each accept the limit and refuse one more, so the
  // limit applies whether or not the element is bound.
  for (const char* element : {"Root", "Inner", "Unknown"}) {
    const std::string fullElement = WithAttributes(element, kMaxXmlAttributes);
    EXPECT_EQ(r.FromXML(fullElement.data(), fullElement.size(), &error), 0) << element << ": " << Utf8(error);
    const std::string overElement = WithAttributes(element, kMaxXmlAttributes + 1);
    EXPECT_EQ(r.FromXML(overElement.data(), overElement.size(), &error), -6) << element;
  }
}

TEST(XMLObject, ManySmallElementsDoNotGrowMemoryWithTheDocument) {
  // 8 MB of empty elements: two million nodes had the tree take gigabytes.
  const std::string doc = Repeated("<x/>", 2000000);
  // The measurement runs in a forked child. -1 means it could not be taken, and that fails the
  // test rather than passing it.
  const long growth = woxa_test::ParseGrowthKiB<Root>(doc);
  ASSERT_GE(growth, 0);
  // A 64 MiB bound for an 8 MB document of two million elements.
  EXPECT_LT(growth, 64 * 1024) << "KiB";
}

TEST(XMLObject, BooleansAcceptTheUsualSpellings) {
  const struct {
    const char* text;
    bool value;
  } cases[] = {{"true", true}, {"TRUE", true}, {"1", true}, {"false", false}, {"False", false}, {"0", false}};
  for (const auto& c : cases) {
    Root r;
    ASSERT_EQ(r.FromXML(wxString::Format("<Root on=\"%s\"/>", c.text)), 0) << c.text;
    EXPECT_EQ(r.on, c.value) << c.text;
    EXPECT_EQ(Print(r), std::string("<Root on=\"") + (c.value ? "true" : "false") + "\"><Inner/><Items/></Root>");
  }
}

TEST(XMLObject, DocumentTypeDeclarationsAreRefusedAndNothingIsExpanded) {
  // The file's marker text is looked for in the output afterwards, to prove it was never read in.
  const std::string secretPath = ::testing::TempDir() + "xxe-secret.txt";
  { std::ofstream(secretPath) << "TOP-SECRET-CONTENT"; }
  const std::string external = "<?xml version=\"1.0\"?><!DOCTYPE Root [<!ENTITY xxe SYSTEM \"file://" + secretPath +
                               "\">]><Root text=\"&xxe;\"/>";
  // Ten levels of entities, each defined as ten copies of the one before, so l9 would expand to
  // 10^9 copies of "lol".
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE Root [<!ENTITY l0 \"lol\">";
  for (int i = 1; i < 10; ++i)
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      std::string s;
      for (int k = 0; k < 10; ++k) s += "&l" + std::to_string(i - 1) + ";";
      return s;
    }() + "\">";
  laughs += "]><Root text=\"&l9;\"/>";
  // An external DTD with no internal subset.
  const std::string externalDtd = "<!DOCTYPE Root SYSTEM \"file://" + secretPath + "\"><Root/>";
  for (const std::string& doc : {external, laughs, externalDtd}) {
    Root r;
    wxString error;
    // All three documents get -2 and the same message, and neither text nor the printed output
    // carries the file's contents.
    EXPECT_EQ(r.FromXML(doc.data(), doc.size(), &error), -2) << doc;
    EXPECT_EQ(Utf8(error), "document type declarations are not accepted");
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(Print(r).find("TOP-SECRET"), std::string::npos);
  }
  std::remove(secretPath.c_str());
}

TEST(XMLObject, StreamsAndTextFormsAgree) {
  Root r;
  std::istringstream in(kFull);
  ASSERT_EQ(r.FromXML(in), 0);
  wxString text;
  ASSERT_TRUE(r.ToXML(text));
  // The wxString, toString, ToUtf8 and stream forms must give the same bytes, and ToUtf8(true)
  // must match the pretty stream form.
  EXPECT_EQ(Utf8(text), Print(r));
  EXPECT_EQ(r.toString(), text);
  EXPECT_EQ(r.ToUtf8(), Print(r));
  EXPECT_EQ(r.ToUtf8(true), Print(r, true));
}

// A text holding characters XML cannot carry (control characters, a NUL,
// U+FFFE, U+FFFF, a lone surrogate) prints in its escaped form: every
// document is well-formed, and its value reads back as the escaped text,
// which reads back to the stored characters' bytes. A text XML carries
// prints as it is, backslashes included.
TEST(XMLObject, CharactersXmlCannotCarryPrintEscaped) {
  // Builds from wchar_t values so that a NUL and a lone surrogate can be placed in the text.
  const auto wide = [](std::initializer_list<wchar_t> chars) { return wxString(std::wstring(chars)); };
  // Escapes are a backslash and three octal digits for each UTF-8 byte: ESC 0x1b becomes \033, and
  // U+FFFE's bytes EF BF BE become \357\277\276. A backslash is doubled only in a text that also
  // needs escaping, while DEL, tab and newline pass unescaped.
  struct Case {
    wxString text;
    std::string value;  // as the document's reader gives it back
  } cases[] = {
      {wxString::FromUTF8("bell\x07"), "bell\\007"},
      {wxString::FromUTF8("a\x1b[31mred"), "a\\033[31mred"},
      {wxString::FromUTF8("a\x01" "b"), "a\\001b"},
      {wxString::FromUTF8("vt\x0b ff\x0c us\x1f del\x7f"), "vt\\013 ff\\014 us\\037 del\x7f"},
      {wxString::FromUTF8("\xef\xbf\xbe|\xef\xbf\xbf"), "\\357\\277\\276|\\357\\277\\277"},
      {wide({L'b', L'e', L'f', L'o', L'r', L'e', L'\0', L'a', L'f', L't', L'e', L'r'}), "before\\000after"},
      {wide({L's', wchar_t(0xD800), L'!'}), "s\\355\\240\\200!"},
      {wxString::FromUTF8("C:\\dir\x01<&\"\t\n>"), "C:\\\\dir\\001<&\"\t\n>"},
      {wxString::FromUTF8("C:\\dir & \\001"), "C:\\dir & \\001"},
  };
  for (const Case& c : cases) {
    Root r;
    r.text = c.text;
    // Marking text present is what makes it print.
    r.SetAttributeNull(&r.text, false);
    const std::string printed = Print(r);
    // xmllint accepting each output shows that none of the forbidden characters reach the
    // document.
    EXPECT_EQ(XmllintStatus(printed), 0) << printed;
    EXPECT_EQ(r.ToUtf8(), printed);
    EXPECT_EQ(Utf8(r.toString()), printed);
    Root back;
    ASSERT_EQ(back.FromXML(printed.data(), printed.size()), 0) << printed;
    // The reader gives back the escaped text, not the original characters.
    EXPECT_EQ(Utf8(back.text), c.value) << printed;
  }
}

// Presence set member by member in any order (forwards, backwards, jumps
// both ways) marks exactly the member named, and nothing for a member bound
// elsewhere; a name bound as text reads and prints like a literal one.
class Wide : public XMLObject {
 public:
  WOXA_XML_ELEMENT("Wide")
  Wide() : XMLObject(false, true) {
    // Names are built at run time with wxString::Format, so binding by a computed name must read
    // and print like a literal one.
    for (int i = 0; i < 12; ++i) AddAttribute(wxString::Format("v%d", i), v[i]);
  }
  int v[12] = {};
};

TEST(XMLObject, PresenceByMemberInAnyOrder) {
  // The last order repeats members, checking that setting a mark twice keeps it and touches no
  // other member.
  const std::vector<std::vector<int>> orders = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
      {5, 4, 6, 3, 7, 0, 11, 1, 10, 2, 9, 8}, {11, 0, 11, 0, 6, 6, 5}};
  for (const auto& order : orders) {
    Wide w;
    std::vector<bool> want(12, false);
    for (int i : order) {
      ASSERT_TRUE(w.SetAttributeNull(&w.v[i], false)) << i;
      want[static_cast<size_t>(i)] = true;
      // After each step all twelve marks are compared, so a step that marks a neighbour shows at
      // once.
      for (int j = 0; j < 12; ++j) EXPECT_EQ(!w.IsAttributeNull(&w.v[j]), want[static_cast<size_t>(j)]) << i << " " << j;
    }
    int other = 0;
    // A variable not bound on w is refused.
    EXPECT_FALSE(w.SetAttributeNull(&other, false));
    EXPECT_TRUE(w.SetAttributeNull(&w.v[3], true));
    EXPECT_TRUE(w.IsAttributeNull(&w.v[3]));
  }
  Wide w;
  const std::string doc = "<Wide v2=\"-7\" v11=\"4\"/>";
  ASSERT_EQ(w.FromXML(doc.data(), doc.size()), 0);
  EXPECT_EQ(w.v[2], -7);
  EXPECT_EQ(w.v[11], 4);
  // Only v2 and v11 are present, so the output matches the input exactly.
  EXPECT_EQ(w.ToUtf8(), doc);
}

TEST(XMLObject, CopyFromIsDeep) {
  Root original;
  ASSERT_EQ(original.FromXML(kFull, sizeof kFull - 1), 0);
  Root copy;
  copy.SetAttributeNull(&copy.big, false);
  ASSERT_TRUE(copy.CopyFrom(original));
  EXPECT_TRUE(TreesEqual(original, copy));
  EXPECT_EQ(Print(copy), Print(original));

  // The copy owns its own items: changing it leaves the original alone.
  copy.items.ChildrenAs<Item>()[0]->name = "changed";
  copy.items.DeleteChildren();
  copy.inner.label = "other";
  copy.SetAttributeNull(&copy.text, true);
  EXPECT_EQ(original.items.ChildrenAs<Item>()[0]->name, "one");
  EXPECT_EQ(original.inner.label, "");
  EXPECT_FALSE(original.IsAttributeNull(&original.text));

  Item other;
  // CopyFrom refuses a source of another class and returns false.
  EXPECT_FALSE(copy.CopyFrom(other));
}

TEST(XMLObject, HasChildElementsFollowsWhatWouldPrint) {
  Inner leaf;
  EXPECT_FALSE(leaf.HasChildElements());
  Root r;
  EXPECT_TRUE(r.HasChildElements());
  // An empty Events has nothing that would print.
  EXPECT_FALSE(r.events.HasChildElements());
  // CreateListElement makes this list's item element, so Append accepts it.
  EXPECT_NE(r.events.Append(r.events.CreateListElement()), nullptr);
  EXPECT_TRUE(r.events.HasChildElements());
  EXPECT_EQ(r.events.Append(std::make_unique<Inner>()), nullptr) << "not this list's item element";
  // FindChildElement looks only at Root's own bound children by element name; Item sits under
  // Items, not under Root.
  EXPECT_EQ(r.FindChildElement("Items"), &r.items);
  EXPECT_EQ(r.FindChildElement("Item"), nullptr);
}

TEST(XMLObject, SetAttributeTakesThePrintedForm) {
  Root r;
  wxString error;
  // Takes the value in printed form, converts it as parsing does and marks the attribute present,
  // which is why big prints afterwards.
  EXPECT_TRUE(r.SetAttribute("big", "-42", &error));
  EXPECT_EQ(r.big, -42);
  // A failed conversion leaves big at -42, as the print below shows.
  EXPECT_FALSE(r.SetAttribute("big", "4x", &error));
  EXPECT_FALSE(r.SetAttribute("missing", "1", &error));
  EXPECT_EQ(Utf8(error), "no attribute \"missing\"");
  EXPECT_EQ(Print(r), "<Root big=\"-42\"><Inner/><Items/></Root>");
  // SetToDefaults restores the bound value and clears the presence mark.
  r.SetToDefaults();
  EXPECT_EQ(r.big, 5);
  EXPECT_TRUE(r.IsAttributeNull(&r.big));
}

TEST(XMLObject, SqlSlotsReportThatTheyAreNotAvailable) {
  Root r;
  // Each SQL entry point returns false or empty text.
  EXPECT_FALSE(r.SQLInsert(nullptr));
  EXPECT_FALSE(r.items.SQLLoad(nullptr, 1));
  EXPECT_TRUE(r.GetSQLInsertStatement().empty());
}

TEST(FrameworkObjects, ScheduleMaskMustCoverTheWeek) {
  CSchedules schedules;
  // 168 is the number of hours in a week, and the mask needs one character per hour.
  const std::string week(168, '1');
  wxString error;
  ASSERT_EQ(schedules.FromXML(wxString("<Schedules><Schedule id=\"3\" hourOfWeek=\"" + week + "\"/></Schedules>"),
                              &error), 0) << Utf8(error);
  EXPECT_EQ(schedules.ChildrenAs<CSchedule>()[0]->id, 3);
  // A four-character mask is refused, and the message names both counts.
  EXPECT_LT(schedules.FromXML(wxString("<Schedules><Schedule hourOfWeek=\"0101\"/></Schedules>"), &error), 0);
  EXPECT_NE(Utf8(error).find("holds 4 characters, not 168"), std::string::npos) << Utf8(error);
}

TEST(FrameworkObjects, ProxyPasswordSetterMarksPresent) {
  CProxyConfiguration proxy;
  // SetPassword marks psw present, unlike writing the member directly.
  proxy.SetPassword("pw");
  EXPECT_EQ(Print(proxy), "<ProxyConfiguration psw=\"pw\"/>");
  proxy.SetAttributeNull(&proxy.psw, true);
  // psw="pw" printed again shows that passing the member itself keeps the value and restores the
  // mark.
  proxy.SetPassword(proxy.psw);  // same object: only marks it
  EXPECT_EQ(Print(proxy), "<ProxyConfiguration psw=\"pw\"/>");
}

}  // namespace
