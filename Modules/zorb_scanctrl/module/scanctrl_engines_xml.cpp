// "engines.xml": the versions of the engines in use, for the agent side.
// Only the version attribute of entries already in the file is updated.
#include <tinyxml2.h>

#include <cstring>
#include <map>
#include <string>

#include "plevo_util.h"
#include "scanctrl_internal.h"
#include "zorb_file_replace.h"

namespace {

constexpr const char* kFile = "engines.xml";
std::mutex g_versions_mutex;  // the table and every rewrite of the file
std::map<std::string, std::string> g_versions;

}  // namespace

const char* SetScanEngineVersion(const char* version) {
  if (version == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_versions_mutex);
  g_versions["libbrenx.so"] = version;
  return version;
}

void WriteEngineVersions(void) {
  std::lock_guard<std::mutex> lock(g_versions_mutex);
  std::string plevo;
  if (PlevoUtil::GetInstance()->GetVersion(plevo)) g_versions["libovkufe.so"] = plevo;
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  const tinyxml2::XMLError rc = doc.LoadFile(kFile);
  if (rc != tinyxml2::XML_SUCCESS) {
    SCAN_LOG(3, "Parse engines.xml failed, rc=%d", static_cast<int>(rc));
    return;
  }
  tinyxml2::XMLElement* root = doc.FirstChildElement();
  if (root == nullptr || strcmp(root->Name(), "Engines") != 0) {
    SCAN_LOG(3, "Invalid root element");
    return;
  }
  for (tinyxml2::XMLElement* e = root->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
    for (const tinyxml2::XMLAttribute* a = e->FirstAttribute(); a != nullptr; a = a->Next()) {
      if (strcmp(a->Name(), "soname") != 0) continue;
      auto it = g_versions.find(a->Value());
      if (it != g_versions.end()) e->SetAttribute("version", it->second.c_str());
      break;
    }
  }
  // A torn write must never lose the file: replaced whole, with the mode
  // creating it would give.
  tinyxml2::XMLPrinter printer(nullptr, false);
  doc.Print(&printer);
  // Under the mutex no rewrite is in flight: a temporary of the file still
  // there is what a crash or kill left.
  zorb_remove_replace_temporaries(kFile);
  if (zorb_replace_file(kFile, printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1), 0666,
                        ZorbReplaceMode::kLessUmask) != ZorbReplaceOutcome::kDone)
    SCAN_LOG(3, "save engines.xml failed");
}
