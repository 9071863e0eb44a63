/*
 * Applies the plug-in packages found in app.path.bin. UninstallOldPlugins opens each "*.woxu"
 * archive to walk its entries and deletes the matching files. InstallNewPlugins first prunes
 * conflicting relay packages and extensions, then extracts each "*.woxp" archive into that
 * directory. Both handle packages in sorted name order, report each outcome through one reused
 * EventWriter that writes agent events to the document, and set woxa.HeartbeatNow when they
 * handled packages. A removal package is deleted only after all its files are gone. An installed
 * package is renamed with a ".done" suffix so the "*.woxp" match no longer finds it.
 */
#include "plugins.h"

#include "agent_app.h"
#include "agent_settings.h"

#include <woxa_core/agent_event.h>
#include <woxa_core/log.h>
#include <woxa_core/path_below.h>
#include <woxa_core/process_util.h>
#include <woxa_core/unzip.h>

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace woxa {
namespace {

using WoxaCore::Log;
using WoxaCore::LogLevel;

// Event numbers written for each package outcome. Write receives level 2 for failures and level 5
// for successes, which ToSeverity converts.
constexpr int kInstalled = 5101;
constexpr int kInstallFailed = 5102;
constexpr int kRemoved = 5105;
constexpr int kRemoveFailed = 5106;
// While this marker file is absent, InstallNewPlugins deletes the package of one specific plug-in
// name instead of installing it.
constexpr char kVmwareMarker[] = "/etc/woxva-bld";

// Plain files of dir whose names match pattern, ascending.
std::vector<std::string> ListFiles(const std::string& dir, const char* pattern) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      // fnmatch without FNM_PERIOD lets "*" match a leading dot. stat follows links, so a link to
      // a regular file is listed as well.
      if (fnmatch(pattern, e->d_name, 0) != 0) continue;
      struct stat st {};
      const std::string path = dir + "/" + e->d_name;
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(path);
    }
    closedir(d);
  }
  // Sorting fixes the processing order, since the order readdir returns entries in is unspecified.
  std::sort(out.begin(), out.end());
  return out;
}

std::string BaseName(const std::string& path) {
  // Without a '/', rfind gives npos and npos + 1 wraps to 0, so the whole string is kept. Only the
  // last extension is dropped, so "a.b.woxp" gives "a.b".
  std::string name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class EventWriter {
 public:
  explicit EventWriter(WoxaCore::CDom* dom) : dom_(dom) {}
  // The text is "plugin|base|path", so "/b/Agent-Core-1.2.woxp" gives
  // "Core|Agent-Core-1.2|/b/Agent-Core-1.2.woxp". The timestamps are taken when the package is
  // picked up, not when its outcome is written.
  void Prepare(const std::string& path) {
    const std::string base = BaseName(path);
    event_.text = WoxaCore::CAgentEvent::TextFromBytes(PluginNameOf(base) + "|" + base + "|" + path);
    event_.timeMillis = WoxaCore::TimeNowMillis();
    event_.timeSeconds = event_.timeMillis / 1000;
  }
  // Clears the null flag on the five fields filled by Prepare and by this method, then hands the
  // event to the document.
  void Write(int number, int level) {
    event_.eventNumber = number;
    event_.severity = WoxaCore::CAgentEvent::ToSeverity(level);
    for (const void* f : {(const void*)&event_.text, (const void*)&event_.timeMillis,
                          (const void*)&event_.timeSeconds, (const void*)&event_.eventNumber,
                          (const void*)&event_.severity})
      event_.SetAttributeNull(f, false);
    dom_->AgentEventWrite(event_);
  }

 private:
  WoxaCore::CDom* dom_;
  WoxaCore::CAgentEvent event_;  // one object for every package of a run
};

// Only traces each entry. A null context returns false and a null entry returns true, whereas the
// removal callback below returns false after doing its own deletion.
bool InstallPluginZipCB(void* context, const WoxaCore::UnzipEntry* entry, const wxString&) {
  if (!context) return false;
  if (!entry) return true;
  WOXA_TRACE("Appl", "  extracting: %s (%lu bytes)", entry->name.utf8_string().c_str(), entry->size);
  return true;
}

// A removal whose files could not all be deleted is not reported as done:
// the package stays and is applied again at the next start.
struct RemovalWalk {
  CAgentApp* app;
  std::string root;  // the program directory
  bool failed = false;
};

bool UninstallPluginZipCB(void* context, const WoxaCore::UnzipEntry* entry, const wxString& target) {
  if (!context) return false;
  if (!entry) return true;
  WOXA_TRACE("Appl", "  removing: %s (%lu bytes)", entry->name.utf8_string().c_str(), entry->size);
  // Directory entries are not deleted, so directories left empty by a removal stay in place.
  if (entry->isDirectory) return false;
  // Reached without following links, as installs place files: a linked
  // directory inside the program directory must not lead a removal out.
  auto* walk = static_cast<RemovalWalk*>(context);
  const std::string path = target.utf8_string();
  // Cuts the target down to the part after root and its slash: root "/opt/b" and target
  // "/opt/b/lib/x.so" give "lib/x.so". min keeps substr in range when the target is shorter than
  // that.
  const std::string relative = path.substr(std::min(path.size(), walk->root.size() + 1));
  if (const int err = WoxaCore::UnlinkBelow(walk->root, relative)) {
    // UnlinkBelow returns an error number, which is copied into errno before LogSysError logs it.
    errno = err;
    WoxaCore::LogSysError("Unable to delete %s", path.c_str());
    walk->failed = true;
  }
  return false;
}

// A failed unlink is logged and reported through the return value; nothing is thrown.
bool Delete(const std::string& path) {
  if (unlink(path.c_str()) == 0) return true;
  WoxaCore::LogSysError("Unable to delete %s", path.c_str());
  return false;
}

}  // namespace

void UninstallOldPlugins(CAgentApp& app) {
  WoxaCore::CDom* dom = app.Dom();
  const std::string bin = dom->Get("app.path.bin");
  const auto packages = ListFiles(bin, "*.woxu");
  // With no removal packages, the heartbeat flag is left alone.
  if (packages.empty()) return;
  EventWriter events(dom);
  for (const auto& path : packages) {
    events.Prepare(path);
    // Readability is checked first, so an unreadable package gets a failure event without an unzip
    // attempt.
    if (access(path.c_str(), R_OK) != 0) {
      Log(LogLevel::Warning, "Plugin file '%s' isn't readable", path.c_str());
      events.Write(kRemoveFailed, 2);
      continue;
    }
    WOXA_TRACE("Appl", "Removing files from %s", path.c_str());
    // Unzip refuses archives with entries outside the destination before
    // any callback runs, so such a package deletes nothing.
    RemovalWalk walk{&app, bin};
    // Either Unzip failing or any file that could not be deleted counts as a failure, and the
    // .woxu file stays for the next start.
    if (!WoxaCore::Unzip(path, wxString::FromUTF8(bin), UninstallPluginZipCB, &walk) || walk.failed) {
      events.Write(kRemoveFailed, 2);
      continue;
    }
    WOXA_TRACE("Appl", "Successfully removed files for plugin '%s'. Deleting '%s'",
               PluginNameOf(BaseName(path)).c_str(), path.c_str());
    // The package is deleted before its success event is written, and the success event is written
    // even if this delete fails.
    Delete(path);
    events.Write(kRemoved, 5);
  }
  dom->Set("woxa.HeartbeatNow", true);
}

void InstallNewPlugins(CAgentApp& app) {
  WoxaCore::CDom* dom = app.Dom();
  const std::string bin = dom->Get("app.path.bin");
  // Files matching "Agent-*Core*" are unlinked before anything else; unlink failures here are not
  // checked.
  for (const auto& path : ListFiles(bin, "Agent-*Core*")) unlink(path.c_str());

  std::string relay, edgeRelay;
  // Relay and edge-relay packages are found by lower-cased plug-in name. If several match, the
  // last one in sorted order is kept.
  for (const auto& path : ListFiles(bin, "*.woxp")) {
    const std::string plugin = Lower(PluginNameOf(BaseName(path)));
    if (plugin == "relay") relay = path;
    if (plugin == "edgerelay") edgeRelay = path;
  }
  // When both kinds are present, both packages are deleted, so neither is installed in this run.
  if (!relay.empty() && !edgeRelay.empty()) {
    Log(LogLevel::Warning, "Deleting %s and %s", edgeRelay.c_str(), relay.c_str());
    Delete(edgeRelay);
    Delete(relay);
  }
  std::string version;
  const std::string db = dom->GetPluginFile("woxa_core", "wox_agent.db").utf8_string();
  // When the core database exists and a "woxa_version_new" setting is stored, any relay package is
  // deleted, even a lone one. relay and edgeRelay keep their paths after these deletions and still
  // steer the extension clean-up below.
  if (access(db.c_str(), F_OK) == 0 && dom->SettingRetrieve("woxa_version_new", version)) {
    if (!relay.empty()) Delete(relay);
    if (!edgeRelay.empty()) Delete(edgeRelay);
  }
  if (!app.ExtensionFolder().empty()) {
    std::string folder = app.ExtensionFolder();
    // A relative extension folder is taken below the program directory.
    if (folder[0] != '/') folder = bin + "/" + folder;
    for (const auto& path : ListFiles(folder, "*relay.woxe*")) {
      const std::string base = path.substr(path.rfind('/') + 1);
      // An extension whose name starts with "relay" is removed only when an edge-relay package was
      // found and no relay package was. One starting with "erelay" is removed only in the reverse
      // case. For example, with only Agent-EdgeRelay-1.woxp in bin, "relay.woxe" is deleted.
      const bool isRelay = base.rfind("relay", 0) == 0 && !edgeRelay.empty() && relay.empty();
      const bool isEdge = base.rfind("erelay", 0) == 0 && !relay.empty() && edgeRelay.empty();
      if (isRelay || isEdge) {
        Log(LogLevel::Warning, "Deleting %s", path.c_str());
        unlink(path.c_str());
      }
    }
  }

  EventWriter events(dom);
  bool any = false;
  for (const auto& path : ListFiles(bin, "*.woxp")) {
    const std::string plugin = PluginNameOf(BaseName(path));
    // This plug-in is installed only when the marker file exists. Otherwise its package is
    // unlinked and no event is written for it.
    if (plugin == "VMWARE" && access(kVmwareMarker, F_OK) != 0) {
      Log(LogLevel::Info, "Skip to install vmware plugin in agent mode.");
      unlink(path.c_str());
      continue;
    }
    // any is set before the readability check, so even a failed install triggers a heartbeat.
    any = true;
    events.Prepare(path);
    if (access(path.c_str(), R_OK) != 0) {
      Log(LogLevel::Warning, "Plugin file '%s' isn't readable", path.c_str());
      events.Write(kInstallFailed, 2);
      continue;
    }
    WOXA_TRACE("Appl", "Extracting files from %s", path.c_str());
    if (!WoxaCore::Unzip(path, wxString::FromUTF8(bin), InstallPluginZipCB, &app)) {
      events.Write(kInstallFailed, 2);
      continue;
    }
    WOXA_TRACE("Appl", "Successfully extracted files for plugin '%s'. Deleting '%s'", plugin.c_str(),
               path.c_str());
    // The rename takes the package out of the "*.woxp" match for later starts. A failed rename is
    // logged, and the success event is still written.
    if (std::rename(path.c_str(), (path + ".done").c_str()) != 0)
      WoxaCore::LogSysError("Unable to delete %s", path.c_str());
    events.Write(kInstalled, 5);
  }
  if (any) dom->Set("woxa.HeartbeatNow", true);
}

}  // namespace woxa
