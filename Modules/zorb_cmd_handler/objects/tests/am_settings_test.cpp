// Defaults, setters and secrets of the configuration classes.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <woxa_core/crypt.h>
#include <woxa_core/hex.h>

#include "am_config.h"
#include "am_global_config.h"
#include "am_vm_config.h"
#include "support/xml_test_support.h"

using namespace WoxaPluginAm;
using woxa_test::Utf8;

namespace {

// "Element@attribute" -> printed default, for every attribute of the tree.
void CollectDefaults(const WoxaCore::XMLObject& o, std::map<std::string, std::string>& out) {
  // Each key is Element@attribute; a later element with the same name overwrites the earlier key.
  // Every attribute of a fresh tree must be unmarked.
  for (const auto& a : woxa_test::Attributes(o)) {
    out[Utf8(o.GetElementName()) + "@" + Utf8(a.name)] = Utf8(a.text);
    EXPECT_FALSE(a.present) << Utf8(a.name);
  }
  for (const auto* child : woxa_test::Children(o)) CollectDefaults(*child, out);
}

void ExpectDefaults(const WoxaCore::XMLObject& root, const std::map<std::string, std::string>& unusual) {
  std::map<std::string, std::string> all;
  CollectDefaults(root, all);
  for (const auto& [key, expected] : unusual) {
    // ASSERT stops the test at the first listed key that the tree does not have.
    ASSERT_TRUE(all.count(key)) << key;
    EXPECT_EQ(all[key], expected) << key;
  }
  for (const auto& [key, value] : all)
    if (!unusual.count(key)) {
      // Every key that is not listed must print as "0", "false" or empty.
      EXPECT_TRUE(value == "0" || value == "false" || value.empty()) << key << "=" << value;
    }
}

TEST(AmDefaults, GlobalConfiguration) {
  CAmGlobalConfig config;
  ExpectDefaults(config, {{"ScanOptionSetting@enableDeleteActionBackup", "true"},
                          {"NubraSetting@swiftorServerCheckTimes", "1"},
                          {"BSODLoopPreventionSetting@autoResetSecond", "1200"}});
  CAmBlpDriver driver;
  ExpectDefaults(driver, {{"Driver@threshold", "100"}, {"Driver@autoResetSecond", "1200"}});
}

TEST(AmDefaults, MachineConfiguration) {
  CAmVmConfig config;
  ExpectDefaults(config, {{"ProcessMemoryScanSetting@processMemoryScanDeferTimeInSecond", "-1"},
                          {"ProcessMemoryScanSetting@brenxProcessMemoryScanTimeoutInSecond", "-1"},
                          {"ProcessMemoryScanSetting@processMemoryScanScanIntervalInMilliSecond", "-1"},
                          {"ProcessMemoryScanSetting@processMemoryScanQueueSize", "-1"}});
}

TEST(AmDefaults, ScanConfigurationPrintsItsUnusualDefaultsOnceMarked) {
  CAmConfig config;
  std::map<std::string, std::string> unusual = {{"AntiMalware@processMemoryScan", "true"},
                                                {"AntiMalware@scanCustomActionForAmsiScriptScan", "1"}};
  // All ten level attributes default to -1.
  for (const char* level : {"detectionLevel", "preventionLevel", "mlDetectionLevel", "mlPreventionLevel",
                            "bmDetectionLevel", "bmPreventionLevel", "amsiDetectionLevel", "amsiPreventionLevel",
                            "pmsDetectionLevel", "pmsPreventionLevel"})
    unusual[std::string("AntiMalware@") + level] = "-1";
  ExpectDefaults(config, unusual);

  // With nothing marked, only the bare element prints.
  EXPECT_EQ(config.toString(), "<AntiMalware/>");
  config.SetAttributeNull(&config.processMemoryScan, false);
  config.SetAttributeNull(&config.scanCustomActionForAmsiScriptScan, false);
  config.SetAttributeNull(&config.pmsPreventionLevel, false);
  // The attributes print in class order, not in marking order, and the -1 default prints once
  // marked.
  EXPECT_EQ(Utf8(config.toString()),
            "<AntiMalware scanCustomActionForAmsiScriptScan=\"1\" processMemoryScan=\"true\" "
            "pmsPreventionLevel=\"-1\"/>");
}

TEST(AmDefaults, AbsentAttributeKeepsItsDefaultWhenParsed) {
  CAmConfig config;
  ASSERT_EQ(config.FromXML(wxString("<AntiMalware id=\"3\" detectionLevel=\"2\"/>")), 0);
  EXPECT_EQ(config.id, 3);
  EXPECT_EQ(config.detectionLevel, 2);
  EXPECT_EQ(config.preventionLevel, -1);
  EXPECT_TRUE(config.processMemoryScan);
  // An attribute absent from the text keeps its default, and it is not counted as parsed.
  EXPECT_FALSE(config.AttributeWasParsed(&config.processMemoryScan));
}

TEST(AmConfigIdentity, CopyWithSomeAttributesAbsentPrintsWithoutThem) {
  CAmConfig original;
  ASSERT_EQ(original.FromXML(wxString("<AntiMalware id=\"8\" name=\"rt\" cpuUsage=\"2\" scanAction=\"1\"/>")), 0);
  CAmConfig identity;
  ASSERT_TRUE(identity.CopyFrom(original));
  // Passing true unmarks id and name on the copy only.
  identity.SetAttributeNull(&identity.id, true);
  identity.SetAttributeNull(&identity.name, true);
  EXPECT_EQ(Utf8(identity.toString()), "<AntiMalware scanAction=\"1\" cpuUsage=\"2\"/>");
  // The original still prints all four, so unmarking the copy left it untouched.
  EXPECT_EQ(Utf8(original.toString()), "<AntiMalware id=\"8\" name=\"rt\" scanAction=\"1\" cpuUsage=\"2\"/>");
}

TEST(AmSecrets, StoredFormPrintsUnchangedAndOpensToThePlainValue) {
  const std::string plain = "s3cret \xc3\xa9";
  // The sealing call gets a writable copy, so plain stays available for the final comparison.
  std::string buffer = plain;
  std::ostringstream sealed;
  ASSERT_TRUE(WoxaCore::Crypt_SymmKeyOp_and_Cleanse(buffer.data(), buffer.size(), sealed, true, false, 2));
  // The stored form is the $crypto$ prefix followed by the sealed bytes in hex.
  const wxString stored = "$crypto$" + WoxaCore::toHexString(sealed.str());

  CAmGlobalConfig config;
  config.SetAgentHardenPassword(stored);
  config.SetDatabaseKey(stored);
  config.SetYELTHardcodeDeviceKey(stored);
  config.SetYELTDeviceKey(stored);
  config.SetYELTServerKey(stored);
  auto proxy = std::make_unique<WoxaCore::CProxyConfiguration>();
  proxy->SetPassword(stored);
  config.proxyConfigurations.Append(std::move(proxy));
  const std::string printed = Utf8(config.toString());
  for (const char* name : {" agentHardenPassword=\"", " databaseKey=\"", " yeltHardcodeDeviceKey=\"",
                           " yeltDeviceKey=\"", " yeltServerKey=\"", " psw=\""})
    EXPECT_NE(printed.find(name + Utf8(stored) + "\""), std::string::npos) << name;

  CAmGlobalConfig back;
  ASSERT_EQ(back.FromXML(wxString::FromUTF8(printed)), 0);
  for (const wxString* value : {&back.agentHardenPassword, &back.databaseKey, &back.yeltHardcodeDeviceKey,
                                &back.yeltDeviceKey, &back.yeltServerKey,
                                &back.proxyConfigurations.ChildrenAs<WoxaCore::CProxyConfiguration>()[0]->psw}) {
    ASSERT_TRUE(value->StartsWith("$crypto$"));
    std::string raw;
    // Mid(8) drops the eight-character $crypto$ prefix before the hex is decoded.
    ASSERT_TRUE(WoxaCore::fromHexString(value->Mid(8), raw));
    std::ostringstream opened;
    // Opening uses the same arguments as sealing, except for the third flag.
    ASSERT_TRUE(WoxaCore::Crypt_SymmKeyOp(raw.data(), raw.size(), opened, false, false, 2));
    EXPECT_EQ(opened.str(), plain);
  }
}

TEST(AmSecrets, SettersAcceptTheirOwnMember) {
  CAmGlobalConfig config;
  config.databaseKey = "k";
  // The setter receives a reference to the member it writes, and it must keep the value and mark
  // it present.
  config.SetDatabaseKey(config.databaseKey);
  EXPECT_EQ(config.databaseKey, "k");
  EXPECT_FALSE(config.IsAttributeNull(&config.databaseKey));
}

TEST(AmScanOptions, SkipListSetterTakesUtf8AndMarksPresent) {
  const struct {
    const char* input;
    const char* stored;
  } cases[] = {
      {nullptr, ""}, {"", ""}, {"nfs:cifs", "nfs:cifs"}, {"caf\xc3\xa9", "caf\xc3\xa9"}, {"bad\xff", ""},
  };
  for (const auto& c : cases) {
    CAmScanOptionSetting options;
    // Every case overwrites this earlier value, even when the input is null or refused.
    options.skipFileSystemTypeListForOnDemandScan = "previous";
    options.SetSkipODSFileSystemType(c.input);
    EXPECT_EQ(Utf8(options.skipFileSystemTypeListForOnDemandScan), c.stored);
    // The attribute is marked present in every case, including null and bytes that are not UTF-8.
    EXPECT_FALSE(options.IsAttributeNull(&options.skipFileSystemTypeListForOnDemandScan));
  }
  CAmGlobalConfig config;
  ASSERT_EQ(config.FromXML(wxString("<AmGlobalConfig><ScanOptionSetting skipFileSystemTypeListForOnDemandScan=\"\"/>"
                                    "</AmGlobalConfig>")), 0);
  // An empty attribute text still counts as parsed.
  EXPECT_TRUE(config.scanOptionSetting.AttributeWasParsed(&config.scanOptionSetting.skipFileSystemTypeListForOnDemandScan));
  ASSERT_EQ(config.FromXML(wxString("<AmGlobalConfig/>")), 0);
  // Parsing a document without the attribute clears its parsed flag on the same object.
  EXPECT_FALSE(config.scanOptionSetting.AttributeWasParsed(&config.scanOptionSetting.skipFileSystemTypeListForOnDemandScan));
}

}  // namespace
