// Whole documents of every tree: print order, round trips, presence.
#include <gtest/gtest.h>

#include <sstream>

#include "am_global_config.h"
#include "am_status.h"
#include "am_vm_config.h"
#include "document_checks.h"
#include "support/xml_test_support.h"

using namespace WoxaPluginAm;
using woxa_test::TreesEqual;
using woxa_test::Utf8;
using am_test::Print;

namespace {

// Each document class is run through the shared tree check against its named table.
TEST(AmDocuments, GlobalConfiguration) { am_test::CheckTree<CAmGlobalConfig>("am_global_config"); }
TEST(AmDocuments, MachineConfiguration) { am_test::CheckTree<CAmVmConfig>("am_vm_config"); }
TEST(AmDocuments, ScanStatus) { am_test::CheckTree<CAmStatus>("am_status"); }
TEST(AmDocuments, ApplianceStatus) { am_test::CheckTree<CWoxvaStatus>("woxva_status"); }
TEST(AmDocuments, ScanRequest) { am_test::CheckTree<CAmRequest>("am_request"); }
TEST(AmDocuments, ScanSettings) { am_test::CheckTree<CAmScanSetting>("am_scan_setting"); }

TEST(AmDocuments, PresenceSurvivesTheRoundTrip) {
  CAmGlobalConfig config;
  config.scanOptionSetting.enableDeleteActionBackup = true;  // its default, set explicitly
  // Marking a value present makes it print even when it equals the default, as the check on
  // printed shows.
  config.scanOptionSetting.SetAttributeNull(&config.scanOptionSetting.enableDeleteActionBackup, false);
  config.hostId = 0;
  config.SetAttributeNull(&config.hostId, false);
  // Assigned but not marked, so it must not appear in printed.
  config.hostName = "written but not marked";
  const std::string printed = Print(config);
  EXPECT_NE(printed.find("<AmGlobalConfig hostId=\"0\">"), std::string::npos) << printed;
  EXPECT_NE(printed.find("<ScanOptionSetting enableDeleteActionBackup=\"true\"/>"), std::string::npos);
  EXPECT_EQ(printed.find("hostName"), std::string::npos);

  CAmGlobalConfig back;
  ASSERT_EQ(back.FromXML(wxString::FromUTF8(printed)), 0);
  // Only attributes that were in the parsed text count as parsed.
  EXPECT_TRUE(back.AttributeWasParsed(&back.hostId));
  EXPECT_FALSE(back.AttributeWasParsed(&back.hostName));
  EXPECT_TRUE(back.scanOptionSetting.AttributeWasParsed(&back.scanOptionSetting.enableDeleteActionBackup));
  EXPECT_FALSE(back.scanOptionSetting.AttributeWasParsed(&back.scanOptionSetting.skipFileSystemTypeListForRTScan));
  EXPECT_EQ(back.hostName, "") << "an unmarked value is not written, so it does not come back";
  // Clears the value that the print dropped, so the tree comparison matches the parsed copy.
  config.hostName.clear();
  EXPECT_TRUE(TreesEqual(config, back, false));
}

TEST(AmDocuments, DirectoryListPrintsItsItemsOnce) {
  CAmVmConfig config;
  const char doc[] =
      "<AmSecurityConfig><ScanDirectoryLists><ScanDirectoryList id=\"4\" name=\"dirs\" items=\"/tmp;/var\"/>"
      "</ScanDirectoryLists></AmSecurityConfig>";
  // The length excludes the terminating NUL of the array.
  ASSERT_EQ(config.FromXML(doc, sizeof doc - 1), 0);
  const auto lists = config.scanDirectoryLists.ChildrenAs<CAmScanDirectoryList>();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]->items, "/tmp;/var");
  const std::string printed = Print(*lists[0]);
  // The item list text must come out exactly once and unchanged.
  EXPECT_EQ(printed, "<ScanDirectoryList id=\"4\" name=\"dirs\" items=\"/tmp;/var\"/>");
  EXPECT_EQ(woxa_test::XmllintStatus(Print(config)), 0);
}

// A request body of many configuration items is refused before it can take
// memory in proportion, and the configuration held stays as it was.
TEST(AmDocuments, OversizedMachineConfigurationsAreRefusedAndChangeNothing) {
  // Builds a configuration document with the given number of empty items.
  auto machine = [](size_t items) {
    std::string doc = "<AmSecurityConfig><AntiMalwares>";
    for (size_t i = 0; i < items; ++i) doc += "<AntiMalware/>";
    return doc + "</AntiMalwares></AmSecurityConfig>";
  };
  CAmVmConfig config;
  const std::string one = "<AmSecurityConfig><AntiMalwares><AntiMalware id=\"1\"/></AntiMalwares></AmSecurityConfig>";
  // A single loaded item, so each refused parse can be shown to leave it in place.
  ASSERT_EQ(config.FromXML(one.data(), one.size()), 0);

  // Exceeds the document-wide element limit that the error message names.
  const std::string huge = machine(100000);  // about 1.4 MB
  wxString error;
  EXPECT_EQ(config.FromXML(huge.data(), huge.size(), &error), -6);
  EXPECT_NE(Utf8(error).find("more than 50000 elements"), std::string::npos) << Utf8(error);
  // One item over the list limit, but under the element limit, so only the list check can refuse
  // it.
  const std::string over = machine(CAmConfigs::kMaxConfigs + 1);
  EXPECT_EQ(config.FromXML(over.data(), over.size(), &error), -6);
  EXPECT_NE(Utf8(error).find("list holds more than 1000 <AntiMalware> items"), std::string::npos) << Utf8(error);
  // Both refusals returned -6 and left the single item with id 1.
  ASSERT_EQ(config.amConfigs.Count(), 1u);
  EXPECT_EQ(config.amConfigs.ChildrenAs<CAmConfig>()[0]->id, 1);

  // Exactly the maximum is accepted, which marks the boundary of the list limit.
  const std::string full = machine(CAmConfigs::kMaxConfigs);
  EXPECT_EQ(config.FromXML(full.data(), full.size(), &error), 0) << Utf8(error);
  EXPECT_EQ(config.amConfigs.Count(), CAmConfigs::kMaxConfigs);

  // Memory growth while parsing the huge document must stay under 100 MiB (100 * 1024 KiB).
  const long growth = woxa_test::ParseGrowthKiB<CAmVmConfig>(huge);
  ASSERT_GE(growth, 0);
  EXPECT_LT(growth, 100 * 1024) << "KiB";
}

TEST(AmDocuments, AssignmentOfUnknownTypePrintsUnchanged) {
  const std::string lists =
      "<AntiMalwareAssignments><AntiMalwareAssignment antiMalwareId=\"2\" antiMalwareType=\"7\"/>"
      "<AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"0\" antiMalwareRealTimePriority=\"3\" "
      "antiMalwareRealTimeScheduleId=\"5\"/></AntiMalwareAssignments>";
  CAmVmConfig config;
  ASSERT_EQ(config.FromXML(wxString::FromUTF8("<AmSecurityConfig>" + lists + "</AmSecurityConfig>")), 0);
  const auto items = config.amAssignments.ChildrenAs<CAmAssignment>();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->antiMalwareType, 7);
  EXPECT_EQ(items[1]->antiMalwareRealTimeScheduleId, 5);
  // The unknown type 7 and the attribute order both print back exactly as read.
  EXPECT_NE(Print(config).find(lists), std::string::npos);
}

// Targets prints before ProcessMemoryScan although it was set after it, so the class fixes the
// order and not the setting sequence.
TEST(AmDocuments, RequestPrintsTargetsBeforeProcessMemoryScan) {
  CAmRequest request;
  request.cmd = "scan";
  request.SetAttributeNull(&request.cmd, false);
  request.processMemoryScan.scanAll = true;
  request.processMemoryScan.SetAttributeNull(&request.processMemoryScan.scanAll, false);
  request.targets.pathlist = "/home";
  request.targets.SetAttributeNull(&request.targets.pathlist, false);
  EXPECT_EQ(Print(request),
            "<Request cmd=\"scan\"><Targets pathlist=\"/home\"/><ProcessMemoryScan scanAll=\"true\"/></Request>");
}

TEST(AmDocuments, StatusReplyPrintsInheritedAttributesFirst) {
  CAmStatus status;
  // Defaults are zero or false, and these members are not marked.
  for (int* member : {&status.moduleStatus, &status.imScanStatus, &status.imScanType, &status.rcScanStatus,
                      &status.driverOfflineReason})
    EXPECT_EQ(*member, 0);
  EXPECT_FALSE(status.sapAdapterOutOfDate);
  EXPECT_FALSE(status.driverFallback);
  status.scanStatus = 4;
  status.SetAttributeNull(&status.scanStatus, false);
  status.rcScanStatus = 5;
  status.SetAttributeNull(&status.rcScanStatus, false);
  status.driverFallback = true;
  status.SetAttributeNull(&status.driverFallback, false);
  // Only the three marked attributes print; the other members stay out even though they hold
  // values.
  EXPECT_EQ(Print(status), "<AmStatus scanStatus=\"4\" rcScanStatus=\"5\" driverFallback=\"true\"/>");
}

}  // namespace
