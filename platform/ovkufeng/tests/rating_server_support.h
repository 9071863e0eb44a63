// The loopback rating service of the tests (rating_server.py) and the
// self-signed certificates it serves, made by the openssl tool.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "background_process.h"
#include "command_output.h"

namespace ratingsrv {

namespace fs = std::filesystem;

// Writes <stem>.pem and <stem>.key into dir: a self-signed certificate for
// the addresses (IP) and names (DNS) given.
inline bool MakeCertificate(const fs::path& dir, const std::string& stem, const std::string& san) {
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                          " -subj /CN=rating-test -addext " + ShellQuote("subjectAltName=" + san) +
                          " -keyout " + ShellQuote((dir / (stem + ".key")).string()) +
                          " -out " + ShellQuote((dir / (stem + ".pem")).string()) + " 2>&1";
  return RunCommand(cmd).status == 0;
}

// Starts the server with the arguments; nullptr when it did not come up.
inline std::unique_ptr<BackgroundProcess> Start(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", ZORB_RATING_SERVER});
  auto p = std::make_unique<BackgroundProcess>(args);
  if (p->FirstLine().empty()) return nullptr;
  return p;
}

inline std::unique_ptr<BackgroundProcess> StartTls(const fs::path& dir, const std::string& stem,
                                                   std::vector<std::string> args = {}) {
  args.insert(args.end(), {"--tls", (dir / (stem + ".pem")).string(), (dir / (stem + ".key")).string()});
  return Start(args);
}

inline uint32_t Port(const BackgroundProcess& p) { return static_cast<uint32_t>(std::stoul(p.FirstLine())); }

}  // namespace ratingsrv
