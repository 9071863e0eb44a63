/*
 * Runs the agent process. The constructor does process-wide OpenSSL setup once and creates the
 * dom_ settings store; Main then parses the command line, and OnInit and OnCmdLineParsed fill dom_
 * with paths, names, trace lists and values merged from the global and local settings files. Main
 * then installs the crash handler from those values, and OnRun configures OpenSSL providers from
 * them before running a script or the background loop. dom_ is the shared state each later step
 * reads, so this order is required. The destructor releases the interpreter and dom_ before the
 * single global OpenSSL and SQLite teardown.
 */
#include "agent_app.h"

#include "agent_settings.h"
#include "build_config.h"

#include <woxa_core/agent_event.h>
#include <woxa_core/log.h>
#include <woxa_core/process_util.h>
#include <woxa_core/ssl_util.h>

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <typeinfo>

namespace woxa {
namespace {

namespace fs = std::filesystem;
using WoxaCore::Log;
using WoxaCore::LogLevel;

// The trace list used in default-name mode when the settings have no "Trace" entry.
constexpr char kDefaultTrace[] = "Appl,Cmd,Srvc,woxa.Heartbeat,woxa.ListenThread,woxa.PluginUtils";
constexpr int kRandPolls = 100;

// Process-wide flags, so initialisation and teardown each run at most once however many instances
// are made or however often ShutdownOnce is called.
std::once_flag g_opensslInit;
std::once_flag g_shutdown;

std::string HomeExpanded(const std::string& p) {
  // Only "~" and "~/..." are expanded, for example "~/w" with HOME=/home/a gives "/home/a/w";
  // "~user" and an unset HOME leave the path unchanged.
  if (p == "~" || p.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    if (home) return home + p.substr(1);
  }
  return p;
}

// Dots, tilde and relative paths resolved, without following links.
std::string Normalize(const std::string& p) {
  fs::path path(HomeExpanded(p));
  std::error_code ec;
  if (path.is_relative()) path = fs::current_path(ec) / path;
  // With /opt as the current directory, "work/../w/" becomes "/opt/w"; the trailing-slash loop
  // never shortens "/" itself.
  std::string s = path.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string ExecutablePath(const char* argv0) {
  // A path containing a slash is normalised as given; a bare name (found through PATH) is resolved
  // through /proc/self/exe, falling back to the name itself or "wox_agent".
  if (argv0 && std::strchr(argv0, '/')) return Normalize(argv0);
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? Normalize(argv0 ? argv0 : "wox_agent") : self.string();
}

std::string Dirname(const std::string& p) {
  // "/a/b" gives "/a", "/x" gives "/", and a name with no slash gives ".".
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string Basename(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool ParseInteger(const std::string& s, long long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0: "0x10" is read as hex, "010" as octal. out is written whenever s is non-empty, even
  // when false is returned for trailing text or overflow.
  out = std::strtoll(s.c_str(), &end, 0);
  return errno == 0 && *end == '\0';
}

}  // namespace

CAgentApp::CAgentApp() {
  std::call_once(g_opensslInit, [] {
    OPENSSL_init_ssl(0x8008C, nullptr);
    WoxaCore::OpenSSLThreadSetup();
    for (int i = 0; i < kRandPolls; ++i) {
      RAND_poll();
      if (RAND_status() == 1) break;
    }
  });
  // dom_ must exist before OnInit and OnCmdLineParsed, which write into it.
  dom_.reset(WoxaCore::CDom::New(nullptr, nullptr, nullptr, false));
  startMillis_ = WoxaCore::TimeNowMillis();
  dom_->Set("app.startTime", int64_t(startMillis_));
}

CAgentApp::~CAgentApp() {
  // The interpreter is released before dom_, and the global teardown runs only after both are
  // gone.
  interpreter_.reset();
  dom_.reset();
  ShutdownOnce();
}

// Also called just before exit(1) in SetUpOpenSSL; the once flag makes the destructor's later call
// a no-op.
void CAgentApp::ShutdownOnce() {
  std::call_once(g_shutdown, [] {
    WoxaCore::OpenSSLThreadShutdown();
    CONF_modules_unload(1);
    OPENSSL_cleanup();
    WoxaCore::CSqliteDatabase::ShutdownSQLite();
  });
}

int CAgentApp::Main(int argc, char** argv) {
  argc_ = argc;
  argv_ = argv;
  CommandLine cl;
  std::string error;
  // Help prints usage and returns 0, while a parse error or failed init returns 255.
  switch (ParseCommandLine(argc, argv, cl, error)) {
    case ParseResult::Help:
      std::fputs(Usage(argv[0]).c_str(), stdout);
      return 0;
    case ParseResult::Error:
      std::fprintf(stderr, "%s\n%s", error.c_str(), Usage(argv[0]).c_str());
      return 255;
    case ParseResult::Ok:
      break;
  }
  if (!OnInit(argc, argv) || !OnCmdLineParsed(cl)) return 255;
  const std::string name = AppName();
  bool full = false;
  dom_->Get("app.fulldump", full);
  // Installed after OnCmdLineParsed, because both the dump kind and the diag directory come from
  // values it stores in dom_.
  WoxaCore::InitCrashHandler(dom_->GetPluginWorkdirWx("diag") + "/" + name + ".mdmp", name, full);
  const int rc = OnRun();
  OnExit();
  return rc;
}

bool CAgentApp::OnInit(int, char** argv) {
  const std::string exe = ExecutablePath(argv[0]);
  const std::string bin = Dirname(exe);
  dom_->Set("app.path.bin", bin);
  // Library and key paths are derived from the executable's directory, not from the current
  // directory.
  dom_->Set("app.path.lib", bin + "/lib");
  dom_->Set("app.path.ovk", OvkPath(bin));
  dom_->Set("app.version", WOXA_VERSION);
  return true;
}

bool CAgentApp::OnCmdLineParsed(const CommandLine& cl) {
  const std::string exe = ExecutablePath(argv_[0]);
  const std::string bin = Dirname(exe);
  dom_->Set("app.path.exe", exe);

  // The name becomes part of the pid, log and dump file names.
  if (cl.Get("appname").find('/') != std::string::npos) {
    std::fprintf(stderr, "Invalid application name '%s': a name may not contain '/'\n",
                 cl.Get("appname").c_str());
    return false;
  }
  const AgentNames names = MapNames(Basename(exe), cl.Get("appname"));
  dom_->Set("app.name.effective", names.effective);
  dom_->Set("app.name.effective.short", names.effectiveShort);
  dom_->Set("app.name", names.name);
  dom_->Set("app.log.name", names.display);
  defaultNameMode_ = names.defaultNameMode;

  if (cl.Has("background")) {
    dom_->Set("app.background", true);
    background_ = true;
  }
  installPlugins_ = cl.Has("install_plugins");
  extdir_ = cl.Get("extdir");
  const std::string plugins = cl.Get("plugins");
  if (cl.Has("plugins")) dom_->Set("app.plugins", plugins);
  if (cl.Has("lua_cpath")) dom_->Set("app.lua.cpath", ExpandPluginPaths(cl.Get("lua_cpath"), plugins));
  if (cl.Has("lua_path")) dom_->Set("app.lua.path", ExpandPluginPaths(cl.Get("lua_path"), plugins));
  zipPath_ = ExpandPluginPaths(cl.Get("zippath"), plugins);

  // The working directory: 0700, since nothing could be made in a 0600 one.
  const std::string work =
      cl.Has("workdir") ? Normalize(ExpandEnvVars(cl.Get("workdir"))) : bin + "/work";
  std::error_code ec;
  // Created and secured only when missing; an existing directory keeps whatever permissions it
  // has.
  if (!fs::exists(work, ec)) {
    fs::create_directories(work, ec);
    chmod(work.c_str(), 0700);
    WoxaCore::SecureFileOrDirectory(wxString::FromUTF8(work), false);
  }
  dom_->Set("app.path.work", work);
  WoxaCore::CLog2Disk::Open(work + "/" + names.display + ".log");
  const std::string ini = work + "/" + names.effective + ".ini";
  // The global settings file lives in /etc and is named after the effective name, next to the
  // per-workdir .ini.
  const std::string globalIni = "/etc/" + names.effective + ".conf";
  dom_->Set("app.path.ini", ini);
  dom_->Set("app.path.ini.global", globalIni);

  if (cl.Has("trace")) dom_->Set("app.trace", StripQuotes(cl.Get("trace")));
  if (cl.Has("domain_var")) {
    const std::string assignment = cl.Get("domain_var");
    // An assignment that is not name=value is reported on stderr and ignored, and start-up
    // continues.
    if (auto kv = SplitDomainVar(assignment)) {
      dom_->Set(kv->first, kv->second);
    } else {
      std::fprintf(stderr,
                   "Ignoring invalid domain variable specification '%s': expected name=value format\n",
                   assignment.c_str());
    }
  }
  if (cl.Has("unittest")) {
    const std::string script = cl.Get("unittest");
    // A pattern containing * or ? is accepted without a check; any other script must be a readable
    // file, or it is reported and unit-test mode stays off.
    if (script.find_first_of("*?") != std::string::npos || access(script.c_str(), R_OK) == 0) {
      unitTest_ = script;
      dom_->Set("app.mode.unittest", true);
    } else {
      std::fprintf(stderr, "%s: not found", script.c_str());
    }
  }
  if (cl.Has("test")) dom_->Set("app.mode.unittest", true);

  // Global file first: the local file's entries win.
  SettingsFile global, local, merged;
  // A file that is too large is skipped with a warning; other read outcomes are not reported here.
  for (auto [path, file] : {std::pair{&globalIni, &global}, std::pair{&ini, &local}})
    if (ReadSettingsFile(*path, *file) == SettingsRead::TooLarge)
      Log(LogLevel::Warning, "Ignoring settings file %s: larger than %zu bytes", path->c_str(),
          kMaxSettingsBytes);
  merged = global;
  // Overrides one key at a time: global DumpLevel=1 with local DumpLevel=0 gives 0, while keys
  // found only in the global file stay.
  for (const auto& [k, v] : local.root) merged.root[k] = v;
  auto setting = [&](const std::string& key, const std::string& fallback) {
    auto it = merged.root.find(key);
    return it == merged.root.end() ? fallback : it->second;
  };
  const std::string traceList =
      defaultNameMode_ ? setting("Trace", kDefaultTrace) : setting(names.name + ".Trace", "");
  if (merged.root.count("FIPSMode")) dom_->Set("app.fipsmode", merged.root["FIPSMode"]);
  dom_->Set("app.trace+", traceList);
  long long dump = 0;
  // A missing DumpLevel gives "0"; any nonzero parse turns on full dumps for the crash handler
  // installed in Main.
  ParseInteger(setting("DumpLevel", "0"), dump);
  dom_->Set("app.fulldump", dump != 0);
  for (const auto& [key, value] : merged.root) {
    long long n = 0;
    // Only keys that start with sqlite.config and have whole-number values are passed on, as
    // 64-bit integers, before SQLite is initialised.
    if (key.rfind("sqlite.config", 0) == 0 && ParseInteger(value, n)) dom_->Set(key, int64_t(n));
  }
  WoxaCore::SetTraceLists(dom_->GetWxString("app.trace"), dom_->GetWxString("app.trace+"));
  WoxaCore::CSqliteDatabase::InitializeSQLite(dom_.get());
  return true;
}

void CAgentApp::SetUpOpenSSL() {
  const std::string lib = dom_->Get("app.path.lib");
  OSSL_PROVIDER_set_default_search_path(nullptr, lib.c_str());
  const std::string fips = dom_->Get("app.fipsmode");
  // FIPS stays off when FIPSMode is unset or "0"; the default config is optional, and a failure to
  // load it only logs a warning.
  if (fips.empty() || strcasecmp(fips.c_str(), "0") == 0) {
    const std::string conf = lib + "/openssl-default.cnf";
    if (access(conf.c_str(), R_OK) == 0 && OSSL_LIB_CTX_load_config(nullptr, conf.c_str()) != 1)
      Log(LogLevel::Warning, "Unable to load %s", conf.c_str());
    WOXA_TRACE("Appl", "FIPS provider is not loaded");
    return;
  }
  // With FIPS requested, a missing provider library, a missing config or a failed load all end the
  // process with status 1 after the global teardown.
  if (access((lib + "/fips.so").c_str(), F_OK) != 0) {
    Log(LogLevel::Error, "FIPS library doesn't exist");
    ShutdownOnce();
    std::exit(1);
  }
  const std::string conf = lib + "/openssl-fips.cnf";
  if (access(conf.c_str(), F_OK) != 0) {
    Log(LogLevel::Error, "FIPS configuration file doesn't exist");
    ShutdownOnce();
    std::exit(1);
  }
  if (OSSL_LIB_CTX_load_config(nullptr, conf.c_str()) != 1 ||
      EVP_default_properties_enable_fips(nullptr, 1) != 1) {
    // Refuse to go on without the FIPS mode the settings ask for.
    Log(LogLevel::Error, "Unable to load the FIPS configuration %s", conf.c_str());
    ShutdownOnce();
    std::exit(1);
  }
  WOXA_TRACE("Appl", "FIPS provider is loaded");
}

int CAgentApp::OnRun() {
  SetUpOpenSSL();
  // OpenSSL is configured before either mode, so both the script run and the background run use
  // the chosen providers.
  if (!background_) return ScriptProcessRun();
  return BackgroundRun();
}

int CAgentApp::OnExit() {
  if (defaultNameMode_) {
    // The run time is logged only in default-name mode; for example 90061001 ms prints "1d
    // 01:01:01.001".
    const long long ms = WoxaCore::TimeNowMillis() - startMillis_;
    const long long s = ms / 1000;
    char text[64];
    std::snprintf(text, sizeof text, "%lldd %02lld:%02lld:%02lld.%03lld", s / 86400, (s / 3600) % 24,
                  (s / 60) % 60, s % 60, ms % 1000);
    Log(LogLevel::Verbose, "Run time was %s", text);
  }
  return 0;
}

// Must be called from within a catch handler, since it rethrows the exception being handled; text
// longer than the 512-byte buffer is truncated.
std::string DescribeCurrentException() {
  char buf[512];
  try {
    throw;
  } catch (const std::exception& e) {
    std::snprintf(buf, sizeof buf, "std::exception of type \"%s\", what() = \"%s\"", typeid(e).name(),
                  e.what());
  } catch (const char* s) {
    std::snprintf(buf, sizeof buf, "char * exception '%s'", s);
  } catch (const wchar_t* s) {
    std::snprintf(buf, sizeof buf, "wchar_t * exception '%ls'", s);
  } catch (int v) {
    std::snprintf(buf, sizeof buf, "int exception %d", v);
  } catch (unsigned int v) {
    std::snprintf(buf, sizeof buf, "unsigned int exception %u", v);
  } catch (long v) {
    std::snprintf(buf, sizeof buf, "long exception %ld", v);
  } catch (unsigned long v) {
    std::snprintf(buf, sizeof buf, "unsigned long exception %lu", v);
  } catch (long long v) {
    std::snprintf(buf, sizeof buf, "long long exception %lld", v);
  } catch (unsigned long long v) {
    std::snprintf(buf, sizeof buf, "unsigned long long exception %llu", v);
  } catch (...) {
    std::snprintf(buf, sizeof buf, "<unknown exception>");
  }
  return buf;
}

}  // namespace woxa
