// Plug-in packages next to the executable: "*.woxu" removal packages and
// "*.woxp" installation packages.
#pragma once

#include <string>

namespace woxa {

class CAgentApp;

void UninstallOldPlugins(CAgentApp& app);
void InstallNewPlugins(CAgentApp& app);

}  // namespace woxa
