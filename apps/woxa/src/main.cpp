// wox_agent: hosts the agent's Lua application.
#include "agent_app.h"

#include <woxa_core/log.h>

int main(int argc, char** argv) {
  // An exception escaping construction or Main is traced with its description, and the process
  // then returns status 255.
  try {
    woxa::CAgentApp app;
    return app.Main(argc, argv);
  } catch (...) {
    WOXA_TRACE("Appl", "OnUnhandledException()");
    const std::string what = woxa::DescribeCurrentException();
    WOXA_TRACE("Appl", "OnUnhandledException() - caught unhandled %s, terminating app.", what.c_str());
    return 255;
  }
}
