// Agent event records: names and order, defaults, setters, identifier flags
// and the clean-up items' owner id.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "ac_event.h"
#include "ac_metrics.h"
#include "adc_event.h"
#include "am_event.h"
#include "document_checks.h"
#include "halcy_event.h"
#include "im_event.h"
#include "support/xml_test_support.h"
#include "tree_table.h"

using namespace WoxaPluginAm;
using am_test::Print;
using woxa_test::Utf8;

namespace {

// Each event list is run through the shared tree check against its named table.
TEST(AmEvents, AntiMalwareEvents) { am_test::CheckTree<CSqlAmEvents>("am_events"); }
TEST(AmEvents, BehaviourEvents) { am_test::CheckTree<CSqlHalcyEvents>("halcy_events"); }
TEST(AmEvents, CleanupEventsWithTheirItems) { am_test::CheckTree<CSqlAdcEvents>("adc_events"); }
TEST(AmEvents, ApplicationControlEvents) { am_test::CheckTree<CSqlAcEvents>("ac_events"); }
TEST(AmEvents, IntegrityMonitoringEvents) { am_test::CheckTree<CSqlImEvents>("im_events"); }

// Each list reads its item elements into records of the item class.
template <class List, class Item>
void ExpectItemsOfClass() {
  // Two items with eventId 1 and 2 inside the list's element.
  const std::string item = Utf8(Item::ElementName());
  const std::string doc = "<" + Utf8(List::ElementName()) + "><" + item + " eventId=\"1\"/><" + item +
                          " eventId=\"2\"/></" + Utf8(List::ElementName()) + ">";
  List list;
  ASSERT_EQ(list.FromXML(doc.data(), doc.size()), 0) << doc;
  ASSERT_EQ(list.Count(), 2u);
  // typeid of the dereferenced child gives its dynamic type, so a list that built a base-class
  // record instead of Item fails here.
  for (const auto& child : list.Children()) EXPECT_EQ(typeid(*child), typeid(Item)) << item;
  // The template keyword is needed because ChildrenAs is called on a dependent type; index 1
  // having eventId 2 shows that document order is kept.
  EXPECT_EQ(list.template ChildrenAs<Item>()[1]->eventId, 2);
}

// Covers the top-level lists, the clean-up event's item list and the metrics list.
TEST(AmEvents, ListItemsAreRecordsOfTheirClass) {
  ExpectItemsOfClass<CSqlAmEvents, CSqlAmEvent>();
  ExpectItemsOfClass<CSqlHalcyEvents, CSqlHalcyEvent>();
  ExpectItemsOfClass<CSqlAdcEvents, CSqlAdcEvent>();
  ExpectItemsOfClass<CSqlAcEvents, CSqlAcEvent>();
  ExpectItemsOfClass<CSqlImEvents, CSqlImEvent>();
  ExpectItemsOfClass<CSqlAdcEventItems, CSqlAdcEventItem>();
  ExpectItemsOfClass<CAcMetricsEvents, CAcMetricsEvent>();
}

// Every number of a default record is 0 except those listed (-1); texts are
// empty, flags false; nothing is present.
void ExpectDefaults(const WoxaCore::XMLObject& record, const std::set<std::string>& minusOne) {
  // Failures then report which record's element they came from.
  SCOPED_TRACE(Utf8(record.GetElementName()));
  // Counts the listed names that were found as numeric attributes. The check at the end fails if a
  // listed name is misspelled or is not numeric. For CSqlAmEvent seen must reach 4.
  size_t seen = 0;
  for (const auto& a : woxa_test::Attributes(record)) {
    const std::string name = Utf8(a.name), text = Utf8(a.text);
    EXPECT_FALSE(a.present) << name;
    // String defaults must be empty and flags "false"; every other type is taken as numeric.
    switch (a.type) {
      case WoxaCore::AttributeType::String: EXPECT_EQ(text, "") << name; break;
      case WoxaCore::AttributeType::Bool: EXPECT_EQ(text, "false") << name; break;
      default:
        EXPECT_EQ(text, minusOne.count(name) ? "-1" : "0") << name;
        seen += minusOne.count(name);
    }
  }
  EXPECT_EQ(seen, minusOne.size());
}

TEST(AmEvents, DefaultsAreZeroExceptTheTypeAndLevelFields) {
  ExpectDefaults(CSqlAmEvent(), {"virusMajorType", "infectedFileTrueType", "infectedFileSubTrueType",
                                 "objProcessIntegrityLevel"});
  ExpectDefaults(CSqlHalcyEvent(), {"targetFileTrueType", "targetFileSubTrueType", "objProcessIntegrityLevel",
                                    "virusMajorType"});
  ExpectDefaults(CSqlAdcEvent(), {"targetFileTrueType", "targetFileSubTrueType", "objProcessIntegrityLevel",
                                  "virusMajorType"});
  ExpectDefaults(CSqlAcEvent(), {});
  ExpectDefaults(CSqlImEvent(), {});
  ExpectDefaults(CSqlAdcEventItem(), {});
}

// isKey must be true for the named attribute and false for every other one.
void ExpectKeys(const WoxaCore::XMLObject& record, const std::string& key) {
  for (const auto& a : woxa_test::Attributes(record))
    EXPECT_EQ(a.isKey, Utf8(a.name) == key) << Utf8(record.GetElementName()) << "@" << Utf8(a.name);
}

TEST(AmEvents, RecordIdentifiersCarryTheIdentifierFlag) {
  ExpectKeys(CAmObject(), "eventId");
  ExpectKeys(CSqlAmEvent(), "eventId");
  ExpectKeys(CSqlHalcyEvent(), "eventId");
  ExpectKeys(CSqlAdcEvent(), "eventId");
  ExpectKeys(CSqlAcEvent(), "eventId");
  ExpectKeys(CSqlImEvent(), "eventId");
  ExpectKeys(CAcMetricsEvent(), "eventId");
  ExpectKeys(CSqlAdcEventItem(), "itemId");
}

// One setter and the attribute it must write.
template <class Record>
struct SetterCase {
  // The attribute name that the setter must write.
  const char* attribute;
  // Calls the setter under test with a C string.
  std::function<void(Record&, const char*)> set;
};

// Each setter writes its own attribute alone and marks it present; for the
// C-string setters (utf8), NULL and bytes that are not UTF-8 store the empty
// text, still present.
template <class Record>
void ExpectSetters(const std::vector<SetterCase<Record>>& cases, bool utf8 = true) {
  // Inputs after which a C-string setter must store empty text.
  const char* const kRefused[] = {nullptr, "\xff\xfe", "ab\xc3", "\xed\xa0\x80" /* surrogate */,
                                  "\xc0\xaf" /* overlong */};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attribute);
    // The value contains the attribute name, so each case differs, and contains & and <, so the
    // stored text must stay raw and unescaped.
    const std::string value = std::string("v-") + c.attribute + " \xc3\xa9 & <x>";
    Record record;
    c.set(record, value.c_str());
    size_t present = 0;
    for (const auto& a : woxa_test::Attributes(record)) {
      if (!a.present) continue;
      ++present;
      EXPECT_EQ(Utf8(a.name), c.attribute);
      EXPECT_EQ(Utf8(a.text), value);
    }
    // Exactly one attribute is present, and it is the setter's own.
    EXPECT_EQ(present, 1u);
    for (const char* refused : kRefused) {
      // Setters that take wxString are not run with raw bytes, so the whole refused loop is
      // skipped for them.
      if (!utf8) break;
      Record other;
      c.set(other, refused);
      for (const auto& a : woxa_test::Attributes(other))
        if (Utf8(a.name) == c.attribute) {
          // A refused input still leaves the attribute marked present, with empty text.
          EXPECT_TRUE(a.present);
          EXPECT_EQ(Utf8(a.text), "");
        }
    }
  }
}

// Builds a case whose lambda calls the named member setter of Record.
#define SETTER(Record, attribute, Setter) \
  SetterCase<Record> { attribute, [](Record& r, const char* v) { r.Setter(v); } }

const std::vector<SetterCase<CSqlAmEvent>>& AmEventSetters() {
  // Built once and shared by the setter test and by the filled-detection print test.
  static const std::vector<SetterCase<CSqlAmEvent>> cases = {
      SETTER(CSqlAmEvent, "malwareName", SetMalwareName),
      SETTER(CSqlAmEvent, "containerId", SetContainerId),
      SETTER(CSqlAmEvent, "quarantineFileId", SetQuarantineFileId),
      SETTER(CSqlAmEvent, "quarantineFileSHA256", SetQuarantineFileSHA256),
      SETTER(CSqlAmEvent, "quarantineFilePath", SetQuarantineFilePath),
      SETTER(CSqlAmEvent, "fileSHA1", SetFileSHA1),
      SETTER(CSqlAmEvent, "fileSHA256", SetFileSHA256),
      SETTER(CSqlAmEvent, "detectionAggressivenessLevel", SetDetectionAggressivenessLevel),
      SETTER(CSqlAmEvent, "processChainInfo", SetProcessChainInfo),
      SETTER(CSqlAmEvent, "processImagePath", SetProcessImagePath),
      SETTER(CSqlAmEvent, "engineVersion", SetEngineVersion),
      SETTER(CSqlAmEvent, "infectedFileBaseName", SetInfectedFileBaseName),
      SETTER(CSqlAmEvent, "patternVersion", SetPatternVersion),
      SETTER(CSqlAmEvent, "operation", SetOperation),
      SETTER(CSqlAmEvent, "objHashId", SetObjHashId),
      SETTER(CSqlAmEvent, "fileMD5", SetFileMD5),
  };
  return cases;
}

// A template because CSqlHalcyEvent and CSqlAdcEvent both expose these setters.
template <class Record>
std::vector<SetterCase<Record>> HalcyEventSetters() {
  return {
      SETTER(Record, "malwareName", SetMalwareName),
      SETTER(Record, "target", SetTarget),
      SETTER(Record, "fileSHA1", SetFileSHA1),
      SETTER(Record, "detectionAggressivenessLevel", SetDetectionAggressivenessLevel),
      SETTER(Record, "sectionId", SetSectionId),
      SETTER(Record, "policyId", SetPolicyId),
      SETTER(Record, "patternVersion", SetPatternVersion),
      SETTER(Record, "engineVersion", SetEngineVersion),
      SETTER(Record, "fileMD5", SetFileMD5),
      SETTER(Record, "fileSHA256", SetFileSHA256),
      SETTER(Record, "processName", SetProcessName),
      SETTER(Record, "infectedFilePath", SetInfectedFilePath),
      SETTER(Record, "commandLine", SetCommandLine),
      SETTER(Record, "targetMD5", SetTargetMD5),
      SETTER(Record, "targetSHA1", SetTargetSHA1),
      SETTER(Record, "targetSHA256", SetTargetSHA256),
      SETTER(Record, "targetFileBaseName", SetTargetFileBaseName),
      SETTER(Record, "objCommandLine", SetObjCommandLine),
      SETTER(Record, "objProcessUserName", SetObjProcessUserName),
      SETTER(Record, "cve", SetCVE),
      SETTER(Record, "mitre", SetMITRE),
      SETTER(Record, "userSid", SetUserSid),
      SETTER(Record, "groupId", SetGroupID),
      SETTER(Record, "userName", SetUserName),
      SETTER(Record, "groupName", SetGroupName),
      SETTER(Record, "processChainInfo", SetProcessChainInfo),
      SETTER(Record, "objHashId", SetObjHashId),
  };
}

TEST(AmEvents, EachSetterWritesItsOwnAttribute) {
  ExpectSetters(AmEventSetters());
  // These setters take wxString, so their lambdas convert through FromUTF8 and utf8 is false.
  ExpectSetters(std::vector<SetterCase<CSqlAmEvent>>{
      {"infectedFilePath", [](CSqlAmEvent& r, const char* v) { r.SetInfectedFilePath(wxString::FromUTF8(v)); }},
      {"detectedSHA1", [](CSqlAmEvent& r, const char* v) { r.SetDetectedSHA1(wxString::FromUTF8(v)); }}},
      false);
  ExpectSetters(HalcyEventSetters<CSqlHalcyEvent>());
  ExpectSetters(HalcyEventSetters<CSqlAdcEvent>());
}

// Attribute names of the first start tag of printed, in order. Printed
// values carry no raw quote, so the next quote ends a value.
std::vector<std::string> PrintedAttributeNames(const std::string& printed) {
  std::vector<std::string> names;
  // Skips the element name: at lands on the first space, slash or > after it.
  size_t at = printed.find_first_of(" />");
  // Only a space starts another attribute, so the loop stops at the slash or > that ends the first
  // tag and never reaches child elements.
  while (at < printed.size() && printed[at] == ' ') {
    const size_t eq = printed.find("=\"", at);
    if (eq == std::string::npos) break;
    names.push_back(printed.substr(at + 1, eq - at - 1));
    // Moves past the closing quote. For <A b="1" c="2"/> this gives "b" and then "c", and stops at
    // the slash. If no quote is found, npos + 1 wraps to 0, printed[0] is '<', and the loop ends.
    at = printed.find('"', eq + 2) + 1;
  }
  return names;
}

// The record prints well-formed XML whose attributes are the present ones,
// in the table's order.
void ExpectPrintFollowsTable(const WoxaCore::XMLObject& record, const am_test::TreeNode& table) {
  const std::string printed = Print(record);
  // The printed text must be well-formed according to the xmllint check.
  EXPECT_EQ(woxa_test::XmllintStatus(printed), 0) << printed;
  std::set<std::string> present;
  for (const auto& a : woxa_test::Attributes(record))
    if (a.present) present.insert(Utf8(a.name));
  std::vector<std::string> expected;
  // Keeps the table's order while dropping attributes that are not present.
  for (const auto& [name, type] : table.attributes)
    if (present.count(name)) expected.push_back(name);
  EXPECT_EQ(PrintedAttributeNames(printed), expected) << printed;
  // rfind with position 0 only matches at the start, so the text must begin with "<element ".
  EXPECT_EQ(printed.rfind("<" + table.element + " ", 0), 0u) << printed;
}

TEST(AmEvents, FilledDetectionPrintsInTableOrder) {
  CSqlAmEvent event;
  // Every string setter is filled, so every string attribute is present.
  for (const auto& c : AmEventSetters()) c.set(event, ("v-" + std::string(c.attribute)).c_str());
  // The quotes must print as &quot;, as checked at the end of the test.
  event.SetInfectedFilePath(wxString::FromUTF8("/tmp/eicar \"q\".com"));
  event.SetDetectedSHA1("3395856ce81f2b7382dee72602f798b642f14140");
  event.eventId = 9;
  event.scanType = 2;
  // Set to 0 against its -1 default and marked, so 0 must print.
  event.virusMajorType = 0;
  event.quarantineFileSizeBytes = 68;
  event.remoteAccess = true;
  event.detectionTime = 1700000000;
  // The casts to void* let members of different types share one list; SetAttributeNull must return
  // true for each one.
  for (const void* member : {static_cast<const void*>(&event.eventId), static_cast<const void*>(&event.scanType),
                             static_cast<const void*>(&event.virusMajorType),
                             static_cast<const void*>(&event.quarantineFileSizeBytes),
                             static_cast<const void*>(&event.remoteAccess),
                             static_cast<const void*>(&event.detectionTime)})
    ASSERT_TRUE(event.SetAttributeNull(member, false));
  // Row 0 of the tree table is the event item's element; at throws if the table has no children.
  const am_test::TreeNode table = am_test::LoadTree("am_events").children.at(0);
  ExpectPrintFollowsTable(event, table);
  const std::string printed = Print(event);
  EXPECT_NE(printed.find(" virusMajorType=\"0\""), std::string::npos);
  EXPECT_NE(printed.find(" remoteAccess=\"true\""), std::string::npos);
  EXPECT_NE(printed.find(" infectedFilePath=\"/tmp/eicar &quot;q&quot;.com\""), std::string::npos);
}

TEST(AmEvents, FilledBehaviourAndCleanupPrintInTableOrder) {
  const am_test::TreeNode halcyTable = am_test::LoadTree("halcy_events").children.at(0);
  CSqlHalcyEvent halcy;
  for (const auto& c : HalcyEventSetters<CSqlHalcyEvent>()) c.set(halcy, ("h-" + std::string(c.attribute)).c_str());
  halcy.targetType = 3;
  halcy.SetAttributeNull(&halcy.targetType, false);
  ExpectPrintFollowsTable(halcy, halcyTable);

  const am_test::TreeNode adcTable = am_test::LoadTree("adc_events").children.at(0);
  CSqlAdcEvent adc;
  for (const auto& c : HalcyEventSetters<CSqlAdcEvent>()) c.set(adc, ("a-" + std::string(c.attribute)).c_str());
  // With no items, no item-list element is printed.
  const std::string withoutItems = Print(adc);
  EXPECT_EQ(withoutItems.find("AntiMalwareAdcEventItems"), std::string::npos) << "an empty item list is left out";
  // Propagating an id into an empty list leaves the printed text unchanged.
  adc.UpdateItemsEventId(5);
  EXPECT_EQ(Print(adc), withoutItems) << "no items, nothing to change";

  for (int i = 0; i < 3; ++i) {
    // CreateListElement yields the list's item type, which the static_cast relies on.
    auto* item = static_cast<CSqlAdcEventItem*>(adc.items.Append(adc.items.CreateListElement()));
    item->target = wxString::Format("/etc/item%d", i);
    item->SetAttributeNull(&item->target, false);
  }
  adc.eventId = 41;
  adc.SetAttributeNull(&adc.eventId, false);
  // Copies 41 into every item and marks it present, while each itemId stays unmarked.
  adc.UpdateItemsEventId(41);
  for (const CSqlAdcEventItem* item : adc.items.ChildrenAs<CSqlAdcEventItem>()) {
    EXPECT_EQ(item->eventId, 41);
    EXPECT_FALSE(item->IsAttributeNull(&item->eventId));
    EXPECT_TRUE(item->IsAttributeNull(&item->itemId));
  }
  ExpectPrintFollowsTable(adc, adcTable);
  const std::string printed = Print(adc);
  // The items print after the event's attributes, eventId before target, and inside the event
  // element.
  EXPECT_NE(printed.find("<AntiMalwareAdcEventItems><AntiMalwareAdcEventItem eventId=\"41\" target=\"/etc/item0\"/>"
                         "<AntiMalwareAdcEventItem eventId=\"41\" target=\"/etc/item1\"/>"
                         "<AntiMalwareAdcEventItem eventId=\"41\" target=\"/etc/item2\"/>"
                         "</AntiMalwareAdcEventItems></AntiMalwareAdcEvent>"),
            std::string::npos)
      << printed;
}

}  // namespace
