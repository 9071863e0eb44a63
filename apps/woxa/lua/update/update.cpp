// The Lua module "update": drives the update relay from scripts.
//
// Lua errors unwind with longjmp, which skips C++ destructors: every
// function that owns C++ objects does its work in an *Impl function that
// returns -1 with the message on the stack, and its thin wrapper raises the
// error once those objects are gone.
#include "component_id.h"
#include "lua_tables.h"
#include "zumrelay.h"

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

// Gives luaopen_update default visibility and C linkage, so Lua's loader can find it by that exact
// symbol name in the shared object.
#define UPDATE_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
// These four globals have C linkage and default visibility, so they are exported from the module
// under these exact names; RelayStart writes the last three, and L_set_mode writes g_zum_mode.
__attribute__((visibility("default"))) int g_zum_mode = 0;
__attribute__((visibility("default"))) unsigned char g_zum_startup = 0;
__attribute__((visibility("default"))) int g_zum_startup_count = 0;
__attribute__((visibility("default"))) int g_zum_starup_status = 0;
}

namespace update {
namespace {

constexpr char kSemaphoreFile[] = "/dev/shm/sem.zumrelay";
constexpr size_t kStatusTextChars = 64;

// The index of each name is the relay's event number: ParseOptions subscribes event e for the
// option named kEventNames[e], and EventTrampoline maps the number back to a handler name.
const char* const kEventNames[] = {"download", "progress", "removebegin",
                                   "removefailed", "downloadbegin", "downloadend"};
constexpr int kEventCount = sizeof kEventNames / sizeof kEventNames[0];

// Maps an option key in the script's options table to the relay option id passed to
// ZUMRELAY_SetOption, and fixes the Lua type the value must have.
struct TypedOption {
  char type;  // 'i' integer, 'b' boolean
  const char* name;
  int id;
};
const TypedOption kOptions[] = {
    {'i', "maxbandwidth", 0}, {'b', "buildpatch", 9}, {'i', "maxmerge", 10},
    {'i', "diffcount", 11},   {'i', "keepcount", 12}, {'i', "httpslevel", 15},
    {'b', "dupdigisign", 19},
};

// ---- strings -------------------------------------------------------------

std::wstring AtoW(const char* s) {
  // Each byte is widened on its own, so a multi-byte UTF-8 sequence becomes several wide
  // characters; a null s yields an empty string.
  std::wstring w;
  for (; s && *s; ++s) w.push_back(wchar_t(static_cast<unsigned char>(*s)));
  return w;
}

// Any character outside 0..127 becomes '?', and a null pointer pushes nil instead of a string; the
// *w < 0 test covers platforms where wchar_t is signed.
void pushstringWtoA(lua_State* L, const wchar_t* w) {
  if (!w) {
    lua_pushnil(L);
    return;
  }
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (; *w; ++w) luaL_addchar(&b, (*w >= 128 || *w < 0) ? '?' : char(*w));
  luaL_pushresult(&b);
}

// The status and the relay's text for it.
void PushStatus(lua_State* L, int status) {
  lua_pushinteger(L, status);
  // The buffer is zero-filled, so the pushed text stays terminated even if the relay writes
  // nothing into it.
  wchar_t text[kStatusTextChars] = {};
  ZUMRELAY_GetStatusMessage(status, text, kStatusTextChars);
  pushstringWtoA(L, text);
}

// Pushes true (status > 0) or nil, then the status and its text, and always returns the count 3
// for a Lua function to return.
int PushTriple(lua_State* L, int status) {
  if (status > 0) lua_pushboolean(L, 1);
  else lua_pushnil(L);
  PushStatus(L, status);
  return 3;
}

// Applies the -1 convention described above: raises the message on top of the stack, otherwise
// passes the result count through.
int RaiseIfFailed(lua_State* L, int n) { return n < 0 ? lua_error(L) : n; }

// ---- relay start and contexts --------------------------------------------

void RelayStart() {
  // Each call bumps the start counter; g_zum_startup is 1 only for statuses 1 and 2, and the raw
  // status is kept for get_mode and set_mode.
  const int status = ZUMRELAY_Startup(0);
  ++g_zum_startup_count;
  g_zum_startup = (status == 1 || status == 2) ? 1 : 0;
  g_zum_starup_status = status;
}

// Owns one relay context. The destructor closes it on every C++ return path; callers still call
// Close() before raising a Lua error, because longjmp would skip the destructor.
class Context {
 public:
  ~Context() { Close(); }
  int Open(const char* repository) {
    const std::wstring w = AtoW(repository);
    int status = ZUMRELAY_CreateContext(&ctx_, w.c_str());
    // A failed create leaves ctx_ null, so Close() becomes a no-op; the semaphore file is unlinked
    // on this path as it is on Close().
    if (status <= 0) {
      ctx_ = nullptr;
      unlink(kSemaphoreFile);
    }
    return status;
  }
  void Close() {
    if (!ctx_) return;
    ZUMRELAY_DestroyContext(ctx_);
    ctx_ = nullptr;
    unlink(kSemaphoreFile);
  }
  ZUMRELAY_Context* get() const { return ctx_; }

 private:
  ZUMRELAY_Context* ctx_ = nullptr;
};

// ---- arguments -----------------------------------------------------------

using ProductList = std::vector<ZUMRELAY_Product>;

// A non-string value is passed on as null, leaving it to ParseComponentId to report the error; on
// success one product with that entity and no components is appended.
bool ParseProduct(lua_State* L, int idx, ProductList& out, std::string& err) {
  ZUMRELAY_Product p{};
  const char* e = ParseComponentId(lua_type(L, idx) == LUA_TSTRING ? lua_tostring(L, idx) : nullptr,
                                   p.entity);
  if (e) {
    err = e;
    return false;
  }
  out.push_back(p);
  return true;
}

// Accepts a single id string or an array of them. The array is read with raw access up to its raw
// length, and parsing stops at the first bad entry, leaving any earlier products in out.
bool LuaToProducts(lua_State* L, int idx, ProductList& out, std::string& err) {
  if (lua_type(L, idx) == LUA_TSTRING) return ParseProduct(L, idx, out, err);
  if (!lua_istable(L, idx)) {
    err = "expected products";
    return false;
  }
  const size_t n = lua_rawlen(L, idx);
  out.reserve(n);
  for (size_t i = 1; i <= n; ++i) {
    lua_rawgeti(L, idx, int(i));
    bool ok = ParseProduct(L, lua_gettop(L), out, err);
    lua_pop(L, 1);
    if (!ok) return false;
  }
  return true;
}

// Holds everything the ZUMRELAY_Source records point into, so it must outlive every relay call
// given sources.items.data().
struct SourceList {
  std::deque<std::wstring> strings;  // deque: pointers stay valid as it grows
  std::deque<ZUMRELAY_Proxy> proxies;
  std::vector<ZUMRELAY_Source> items;

  // Returns null for null input, so optional proxy fields such as user and password stay null in
  // the record.
  wchar_t* Keep(const char* s) {
    if (!s) return nullptr;
    strings.push_back(AtoW(s));
    return strings.back().data();
  }
};

const char* FieldString(lua_State* L, int table, const char* key) {
  lua_getfield(L, table, key);
  const char* s = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
  lua_pop(L, 1);  // the string stays alive in the table
  return s;
}

// Accepts nil (no sources), one URL string, or an array of tables like {url=..., proxy={host=...,
// type=..., port=..., user=..., password=...}}; an entry without a string url fails the whole
// list.
bool LuaToSources(lua_State* L, int idx, SourceList& out, std::string& err) {
  if (lua_isnoneornil(L, idx)) return true;
  if (lua_type(L, idx) == LUA_TSTRING) {
    out.items.push_back(ZUMRELAY_Source{out.Keep(lua_tostring(L, idx)), 0, 0, nullptr});
    return true;
  }
  if (!lua_istable(L, idx)) {
    err = "expected sources";
    return false;
  }
  const size_t n = lua_rawlen(L, idx);
  for (size_t i = 1; i <= n; ++i) {
    lua_rawgeti(L, idx, int(i));
    const int entry = lua_gettop(L);
    const char* url = lua_istable(L, entry) ? FieldString(L, entry, "url") : nullptr;
    if (!url) {
      lua_pop(L, 1);
      err = "expected sources";
      return false;
    }
    ZUMRELAY_Source source{out.Keep(url), 0, 0, nullptr};
    lua_getfield(L, entry, "proxy");
    const int proxy = lua_gettop(L);
    // A proxy is recorded only when it has a string host; type becomes 1 for any nonzero number,
    // otherwise 0, and port becomes -1 unless it is a number.
    if (lua_istable(L, proxy)) {
      const char* host = FieldString(L, proxy, "host");
      if (host) {
        ZUMRELAY_Proxy record{};
        lua_getfield(L, proxy, "type");
        record.type = (lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) != 0) ? 1 : 0;
        lua_pop(L, 1);
        lua_getfield(L, proxy, "port");
        record.port = lua_type(L, -1) == LUA_TNUMBER ? int32_t(lua_tointeger(L, -1)) : -1;
        lua_pop(L, 1);
        record.host = out.Keep(host);
        record.user = out.Keep(FieldString(L, proxy, "user"));
        record.password = out.Keep(FieldString(L, proxy, "password"));
        out.proxies.push_back(record);
        // The pointer stays valid because proxies is a deque, which does not move its elements
        // when more are pushed at the back.
        source.proxy = &out.proxies.back();
      }
    }
    // Pops the proxy field and the array entry, leaving the stack as it was before this iteration.
    lua_pop(L, 2);
    out.items.push_back(source);
  }
  return true;
}

// ---- options and events --------------------------------------------------

int EventTrampoline(int event, const ZUMRELAY_EventData* data, void* user) {
  // The Lua state comes through the user pointer registered in ParseOptions. Handlers are looked
  // up in the table at stack index 4, which DriverImpl's lua_settop(L, 5) keeps in place as the
  // options argument.
  auto* L = static_cast<lua_State*>(user);
  // Events outside the table's range go to the handler named "unknown", which ParseOptions accepts
  // for this reason.
  const char* name = (event >= 0 && event < kEventCount) ? kEventNames[event] : "unknown";
  const int top = lua_gettop(L);
  if (!lua_istable(L, 4)) return 1;
  lua_getfield(L, 4, name);
  if (!lua_isfunction(L, -1)) {
    lua_settop(L, top);
    return 1;
  }
  lua_newtable(L);
  lua_pushstring(L, name);
  lua_setfield(L, -2, "type");
  if (data) {
    lua_pushnumber(L, lua_Number(data->total));
    lua_setfield(L, -2, "total");
    lua_pushnumber(L, lua_Number(data->finished));
    lua_setfield(L, -2, "finished");
    if (data->information) {
      pushstringWtoA(L, data->information);
      lua_setfield(L, -2, "information");
    }
  }
  // Protected call: an error in a script handler is swallowed here instead of unwinding through
  // the relay's C code. The callback returns 0 only when the handler ran and returned a true
  // value, and 1 otherwise.
  int rc = lua_pcall(L, 1, 1, 0);
  const int result = (rc == LUA_OK && lua_toboolean(L, -1)) ? 0 : 1;
  lua_settop(L, top);
  return result;
}

// Walks the options table with lua_next. Event names subscribe EventTrampoline, kOptions entries
// set relay options, and "au" and "removeau" adjust prune. prune starts at 1, and DriverImpl
// prunes only when it is at least 1.
bool ParseOptions(lua_State* L, int idx, ZUMRELAY_Context* ctx, int& prune, std::string& err) {
  if (lua_isnoneornil(L, idx)) return true;
  if (!lua_istable(L, idx)) {
    err = "not a table of options";
    return false;
  }
  // Pops the key and value of the walk, so a failure leaves the stack as it was before the walk
  // began.
  auto fail = [&](std::string message) {
    lua_pop(L, 2);  // key and value of the walk
    err = std::move(message);
    return false;
  };
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    // Only string keys are read; calling lua_tostring on a number key would convert it in place
    // and break lua_next.
    if (lua_type(L, -2) != LUA_TSTRING) return fail("options must be named");
    const std::string name = lua_tostring(L, -2);
    bool handled = false;
    for (int e = 0; e < kEventCount && !handled; ++e) {
      if (name != kEventNames[e]) continue;
      if (!lua_isfunction(L, -1)) return fail(name + " must be a function");
      ZUMRELAY_SubscribeEvent(ctx, e, EventTrampoline, L);
      handled = true;
    }
    for (const auto& opt : kOptions) {
      if (handled || name != opt.name) continue;
      int64_t value = 0;
      if (opt.type == 'b') {
        if (!lua_isboolean(L, -1)) return fail(name + " must be a boolean");
        value = lua_toboolean(L, -1);
      } else {
        int isnum = 0;
        value = lua_tointegerx(L, -1, &isnum);
        if (!isnum) return fail(name + " must be a integer");
      }
      ZUMRELAY_SetOption(ctx, opt.id, value);
      handled = true;
    }
    if (handled) {
    } else if (name == "au") {
      if (!lua_isboolean(L, -1)) return fail("au must be boolean");
      // The result does not depend on walk order. {au=false, removeau=f} ends at 2 in either order
      // (1 -> 1 -> 2, or 1 -> 2 -> 2). With au=true the result is 0 or -2, and neither prunes.
      prune = lua_toboolean(L, -1) ? 0 : std::abs(prune);
    } else if (name == "removeau") {
      if (!lua_isfunction(L, -1)) return fail("removeau must be a function");
      prune = prune != 0 ? 2 : -2;
    } else if (name == "unknown") {
      if (!lua_isfunction(L, -1)) return fail("unknown must be a function");
    } else {
      return fail(name + " is not a valid option");
    }
    // Pops only the value; the key stays on the stack for the next lua_next call.
    lua_pop(L, 1);
  }
  return true;
}

// ---- relay operations ----------------------------------------------------

using Predicate = bool (*)(const ZUMRELAY_EntityItem& c, const ProductList& selection);

bool PatternPredicate(const ZUMRELAY_EntityItem& c, const ProductList&) {
  return c.klass == 3 || (c.klass == 22 && c.type == 2213);
}
bool PatternExceptTolviPredicate(const ZUMRELAY_EntityItem& c, const ProductList&) {
  return (c.klass == 3 && c.type != 4) || (c.klass == 22 && c.type == 2213);
}
bool SelectionPredicate(const ZUMRELAY_EntityItem& c, const ProductList& selection) {
  for (const auto& s : selection)
    if (s.entity.klass == c.klass && s.entity.type == c.type) return true;
  return false;
}

// Fetches the information, keeps each product's components that satisfy keep, and duplicates only
// those. products is rewritten in place, so the caller's list changes. For example, two products
// with 3 and 2 components where 1 and 0 pass end as slots = 1, products[0] = {first entity, start,
// 1}. A product with nothing kept is dropped.
int SelectiveDuplicate(ZUMRELAY_Context* ctx, ProductList& products, const SourceList& sources,
                       Predicate keep, const ProductList& selection, ZUMRELAY_Information** out) {
  ZUMRELAY_Information* info = nullptr;
  int status = ZUMRELAY_GetInformation(ctx, products.data(), products.size(),
                                       sources.items.data(), sources.items.size(), &info);
  if (status <= 0) return status;
  uint64_t total = 0;
  for (uint64_t p = 0; p < info->count; ++p) total += info->products[p].count;
  auto* room = static_cast<ZUMRELAY_EntityItem*>(
      std::malloc(size_t(total ? total : 1) * sizeof(ZUMRELAY_EntityItem)));
  if (!room) {
    ZUMRELAY_DestroyData(info);
    // The allocation failure is reported to the caller as status -4, after the information has
    // been released.
    return -4;
  }
  size_t used = 0, slots = 0;
  for (uint64_t p = 0; p < info->count; ++p) {
    const ZUMRELAY_Product& product = info->products[p];
    ZUMRELAY_EntityItem* start = room + used;
    uint64_t kept = 0;
    for (uint64_t c = 0; c < product.count; ++c)
      if (keep(product.components[c], selection)) start[kept++] = product.components[c];
    if (kept > 0 && slots < products.size()) {
      products[slots++] = ZUMRELAY_Product{product.entity, start, kept};
      used += kept;
    }
  }
  ZUMRELAY_DestroyData(info);
  status = ZUMRELAY_Duplicate(ctx, products.data(), slots, sources.items.data(),
                              sources.items.size(), out);
  std::free(room);
  return status;
}

}  // namespace
// Declared outside the anonymous namespace, so DriverImpl can push it as a C function and
// kFunctions can export it as "removeau".
int RemoveAu(lua_State* L);
namespace {

enum class Op { List, Everything, Patterns, PatternsExceptTolvi, Components };

// Fixes the stack at five slots: 1 repository, 2 products, 3 sources, 4 options, 5 selection, with
// nil for any that is missing. Returns 3 (information table or nil, status, text), or -1 with an
// error message.
int DriverImpl(lua_State* L, Op op) {
  lua_settop(L, 5);
  const char* repo = lua_tostring(L, 1);
  Context ctx;
  const int opened = ctx.Open(repo);
  if (opened <= 0) {
    lua_pushnil(L);
    PushStatus(L, opened);
    return 3;
  }
  ProductList products, selection;
  SourceList sources;
  std::string err;
  int prune = 1;
  bool ok = LuaToProducts(L, 2, products, err) && LuaToSources(L, 3, sources, err) &&
            ParseOptions(L, 4, ctx.get(), prune, err);
  // Only components reads argument 5; with nil there, the selection stays empty and
  // SelectionPredicate keeps nothing.
  if (ok && op == Op::Components && !lua_isnil(L, 5)) ok = LuaToProducts(L, 5, selection, err);
  if (!ok) {
    // Closes the context before returning -1, because Driver then raises a Lua error.
    ctx.Close();
    lua_pushlstring(L, err.data(), err.size());
    return -1;
  }
  ZUMRELAY_Information* info = nullptr;
  int status = 0;
  switch (op) {
    case Op::List:
      status = ZUMRELAY_GetInformation(ctx.get(), products.data(), products.size(),
                                       sources.items.data(), sources.items.size(), &info);
      break;
    case Op::Everything:
      status = ZUMRELAY_Duplicate(ctx.get(), products.data(), products.size(),
                                  sources.items.data(), sources.items.size(), &info);
      break;
    case Op::Patterns:
      status = SelectiveDuplicate(ctx.get(), products, sources, PatternPredicate, selection, &info);
      break;
    case Op::PatternsExceptTolvi:
      status = SelectiveDuplicate(ctx.get(), products, sources, PatternExceptTolviPredicate,
                                  selection, &info);
      break;
    case Op::Components:
      status = SelectiveDuplicate(ctx.get(), products, sources, SelectionPredicate, selection, &info);
      break;
  }
  if (status > 0 && info) InformationToLua(L, info);
  else lua_pushnil(L);
  // The information is released after InformationToLua has built the Lua tables from it.
  if (info) ZUMRELAY_DestroyData(info);
  PushStatus(L, status);
  // The context is closed before any pruning, so RemoveAu works on the repository after the relay
  // has let go of it.
  ctx.Close();
  // Prune only after a good copy: a failed one must leave the repository's
  // packages as they were, or the host is left with nothing to update from.
  if (op != Op::List && op != Op::Components && prune >= 1 && status > 0) {
    lua_pushcfunction(L, RemoveAu);
    lua_pushvalue(L, 1);
    int nargs = 1;
    if (prune == 2) {
      lua_getfield(L, 4, "removeau");
      nargs = 2;
    }
    // RemoveAu gets the repository and, when prune is 2, the script's removeau function as its
    // keep filter. Any error is dropped, so the three results already pushed are what the script
    // receives.
    if (lua_pcall(L, nargs, 0, 0) != LUA_OK) lua_pop(L, 1);
  }
  return 3;
}

int Driver(lua_State* L, Op op) {
  // Checked in the wrapper, where raising is allowed, since the Impl cannot raise while it owns
  // objects.
  if (lua_type(L, 1) != LUA_TSTRING) return luaL_argerror(L, 1, "expected repository path");
  return RaiseIfFailed(L, DriverImpl(L, op));
}

}  // namespace

// ---- removeau ------------------------------------------------------------

// Only Lua values live here, so Lua errors may unwind through it.
int RemoveAu(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING) return luaL_argerror(L, 1, "expected repository path");
  const bool haveKeep = !lua_isnoneornil(L, 2);
  if (haveKeep && !lua_isfunction(L, 2)) return luaL_argerror(L, 2, "expected function");
  lua_settop(L, 2);
  const char* repo = lua_tostring(L, 1);
  const size_t len = std::strlen(repo);
  // Avoids a doubled slash: "/srv/repo" and "/srv/repo/" both give "/srv/repo/server.ini".
  const char* sep = (len > 0 && repo[len - 1] == '/') ? "" : "/";
  const char* ini = lua_pushfstring(L, "%s%sserver.ini", repo, sep);  // 3
  // Through the script's io library, as the script itself would.
  lua_getglobal(L, "io");
  lua_getfield(L, -1, "open");
  lua_pushvalue(L, 3);
  lua_pushstring(L, "r");
  lua_call(L, 2, 1);
  // The repository test is only whether server.ini opens for reading; nil with a message is
  // returned to the caller.
  if (lua_isnil(L, -1)) {
    lua_pushnil(L);
    lua_pushfstring(L, "%s is not a repository", repo);
    return 2;
  }
  lua_getfield(L, -1, "close");
  lua_insert(L, -2);
  lua_call(L, 1, 0);
  lua_getfield(L, -1, "open");  // io is on top again
  lua_pushstring(L, ini);
  lua_pushstring(L, "w");
  lua_call(L, 2, 1);
  // If server.ini cannot be opened for writing, it is left alone and the package removal still
  // goes ahead.
  if (!lua_isnil(L, -1)) {
    lua_getfield(L, -1, "write");
    lua_pushvalue(L, -2);
    lua_pushstring(L, "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n");
    lua_call(L, 2, 0);
    lua_getfield(L, -1, "close");
    lua_insert(L, -2);
    lua_call(L, 1, 0);
  } else {
    lua_pop(L, 1);
  }
  lua_pop(L, 1);  // io
  const char* packages = lua_pushfstring(L, "%s%spackages", repo, sep);  // 4
  lua_newtable(L);                                                      // 5: names
  // Names are collected first and deleted afterwards, so the directory is already closed when the
  // keep function runs; an error raised by that function therefore leaves no DIR open.
  if (DIR* dir = opendir(packages)) {
    int n = 0;
    while (struct dirent* entry = readdir(dir)) {
      const size_t l = std::strlen(entry->d_name);
      // A name needs at least 11 characters and must end in ".zip": "abcdef.zip" (10) is skipped,
      // "abcdefg.zip" is listed, and "x_merged.zip" is skipped by the next test.
      if (l <= 10 || std::strcmp(entry->d_name + l - 4, ".zip") != 0) continue;
      if (l >= 11 && std::strcmp(entry->d_name + l - 11, "_merged.zip") == 0) continue;
      lua_pushstring(L, entry->d_name);  // cannot fail short of memory
      lua_rawseti(L, 5, ++n);
    }
    closedir(dir);
  }
  const int count = int(lua_rawlen(L, 5));
  // Stack during each pass: 6 is the name and 7 the full path; both are popped at the end of the
  // pass.
  for (int i = 1; i <= count; ++i) {
    lua_rawgeti(L, 5, i);
    const char* path = lua_pushfstring(L, "%s%s%s", packages, "/", lua_tostring(L, -1));
    bool keep = false;
    if (haveKeep) {
      lua_pushvalue(L, 2);
      lua_pushstring(L, path);
      // lua_call, not lua_pcall: an error in the keep function is raised to whoever called
      // removeau, which DriverImpl catches with its pcall.
      lua_call(L, 1, 1);
      keep = lua_toboolean(L, -1);
      lua_pop(L, 1);
    }
    if (!keep) unlink(path);
    lua_pop(L, 2);
  }
  lua_pushboolean(L, 1);
  return 1;
}

namespace {

// ---- Lua functions -------------------------------------------------------

int L_startup(lua_State* L) {
  RelayStart();
  return PushTriple(L, g_zum_starup_status);
}

int L_shutdown(lua_State* L) { return PushTriple(L, ZUMRELAY_Shutdown()); }

// The returned table includes a "string" field built from major.minor.build, for example "5.2.10".
int L_version(lua_State* L) {
  ZUM_Version v{};
  const int status = ZUMRELAY_GetVersion(&v);
  if (status >= 1) {
    lua_createtable(L, 0, 5);
    lua_pushinteger(L, lua_Integer(v.major));
    lua_setfield(L, -2, "major");
    lua_pushinteger(L, lua_Integer(v.minor));
    lua_setfield(L, -2, "minor");
    lua_pushinteger(L, lua_Integer(v.build));
    lua_setfield(L, -2, "build");
    lua_pushinteger(L, lua_Integer(v.revision));
    lua_setfield(L, -2, "revision");
    lua_pushfstring(L, "%d.%d.%d", int(v.major), int(v.minor), int(v.build));
    lua_setfield(L, -2, "string");
  } else {
    lua_pushnil(L);
  }
  PushStatus(L, status);
  return 3;
}

// luaL_argerror raises and does not return, so reaching the return means the id parsed into e.
bool CheckId(lua_State* L, int idx, ZUMRELAY_EntityItem& e) {
  const char* err = ParseComponentId(lua_type(L, idx) == LUA_TSTRING ? lua_tostring(L, idx) : nullptr, e);
  if (err) luaL_argerror(L, idx, err);
  return true;
}

int L_tocomponent(lua_State* L) {
  ZUMRELAY_EntityItem e{};
  CheckId(L, 1, e);
  ComponentToLua(L, e);
  return 1;
}

int L_toproduct(lua_State* L) {
  ZUMRELAY_EntityItem e{};
  CheckId(L, 1, e);
  const std::string s = ProductToString(e);
  lua_pushlstring(L, s.data(), s.size());
  return 1;
}

int ExtractImpl(lua_State* L, const ZUMRELAY_EntityItem& e) {
  Context ctx;
  const int opened = ctx.Open(lua_tostring(L, 1));
  if (opened <= 0) return PushTriple(L, opened);
  const std::wstring dest = AtoW(lua_tostring(L, 3));
  const int status = ZUMRELAY_ExportComponent(ctx.get(), &e, dest.c_str());
  ctx.Close();
  return PushTriple(L, status);
}

int L_extract(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING) return luaL_argerror(L, 1, "expected repository path");
  if (lua_type(L, 3) != LUA_TSTRING) return luaL_argerror(L, 3, "expected destination directory");
  // Argument 2 may also be a table, whose "extract" field then stands in for the id string.
  if (lua_istable(L, 2)) {
    lua_getfield(L, 2, "extract");
    lua_replace(L, 2);
  }
  ZUMRELAY_EntityItem e{};
  CheckId(L, 2, e);
  return ExtractImpl(L, e);
}

int L_list(lua_State* L) { return Driver(L, Op::List); }
int L_everything(lua_State* L) { return Driver(L, Op::Everything); }
int L_patterns(lua_State* L) { return Driver(L, Op::Patterns); }
int L_patternsExceptTolvi(lua_State* L) { return Driver(L, Op::PatternsExceptTolvi); }
int L_components(lua_State* L) { return Driver(L, Op::Components); }

// True only for a positive whole number; numeric strings are converted, so 2 and "3" give true
// while 0, -1 and 1.5 give false.
int L_ok(lua_State* L) {
  bool ok = false;
  int isnum = 0;
  const lua_Number n = lua_tonumberx(L, 1, &isnum);
  if (isnum && n == std::floor(n) && n > 0) ok = true;
  lua_pushboolean(L, ok);
  return 1;
}

// Returns six values: started flag, mode, start count, then the success flag, status and text of
// the last start.
int L_get_mode(lua_State* L) {
  lua_pushboolean(L, g_zum_startup);
  lua_pushinteger(L, g_zum_mode);
  lua_pushinteger(L, g_zum_startup_count);
  return 3 + PushTriple(L, g_zum_starup_status);
}

int L_set_mode(lua_State* L) {
  if (lua_type(L, 1) == LUA_TNUMBER) {
    const lua_Number mode = lua_tonumber(L, 1);
    // Only 0 and 1 change the mode and restart the relay; any other value just reports the last
    // start's status.
    if (mode == 0 || mode == 1) {
      g_zum_mode = int(mode);
      RelayStart();
    }
  }
  return PushTriple(L, g_zum_starup_status);
}

const luaL_Reg kFunctions[] = {
    {"startup", L_startup},
    {"shutdown", L_shutdown},
    {"version", L_version},
    {"tocomponent", L_tocomponent},
    {"toproduct", L_toproduct},
    {"extract", L_extract},
    {"removeau", RemoveAu},
    {"list", L_list},
    {"everything", L_everything},
    {"patterns", L_patterns},
    {"patternsExceptTolvi", L_patternsExceptTolvi},
    {"components", L_components},
    {"ok", L_ok},
    {"get_mode", L_get_mode},
    {"set_mode", L_set_mode},
    {nullptr, nullptr},
};

}  // namespace
}  // namespace update

UPDATE_EXPORT int luaopen_update(lua_State* L) {
  // Raises an error if the module was built against a different Lua core than the one that loads
  // it.
  luaL_checkversion(L);
  luaL_newlib(L, update::kFunctions);
  return 1;
}
