/*
 * Exercises the runtime on real Lua states. Counter's alive count, raised by each construction and
 * lowered by each destruction, shows when Lua destroys owned objects and that it leaves references
 * alone. Further tests cover argument checking and wxString round trips through UTF-8.
 */
#include "slb3/slb3.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct Counter {
  // Shared across every test, so each test must leave its own Counters destroyed for the next
  // one's counts to hold.
  static int alive;
  int value = 7;
  Counter() { ++alive; }
  ~Counter() { --alive; }
};
int Counter::alive = 0;

int CounterValue(lua_State* L) {
  lua_pushinteger(L, SLB3::Check<Counter>(L, 1, "Test.Counter")->value);
  return 1;
}
const luaL_Reg kCounterMethods[] = {{"value", CounterValue}, {nullptr, nullptr}};

int MakeCounter(lua_State* L) {
  SLB3::PushOwned(L, "Test.Counter", new Counter);
  return 1;
}

struct LuaState {
  lua_State* L = luaL_newstate();
  LuaState() { luaL_openlibs(L); }
  ~LuaState() { lua_close(L); }
  // Returns the chunk's top result as text, "nil", or "error: " plus the message; a successful run
  // empties the stack.
  std::string Run(const char* code) {
    if (luaL_dostring(L, code) != 0) {
      std::string err = lua_tostring(L, -1);
      lua_pop(L, 1);
      return "error: " + err;
    }
    // lua_tostring gives null for values such as booleans, which show as "?".
    std::string out = lua_isnil(L, -1) ? "nil" : (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
    lua_settop(L, 0);
    return out;
  }
};

TEST(Slb3, OwnedObjectsAreCollectedOnce) {
  {
    LuaState lua;
    EXPECT_TRUE(SLB3::EnsureClass(lua.L, "Test.Counter", kCounterMethods));
    EXPECT_FALSE(SLB3::EnsureClass(lua.L, "Test.Counter", kCounterMethods));
    SLB3::RegisterFunction(lua.L, "SLB.test", "make", MakeCounter);
    EXPECT_EQ(lua.Run("local c = SLB.test.make(); return tostring(c:value())"), "7");
    EXPECT_EQ(lua.Run("return getmetatable(SLB.test.make()).__class"), "Test.Counter");
    // Full collections run __gc for the counters the earlier chunks no longer reference.
    lua.Run("collectgarbage(); collectgarbage()");
    EXPECT_EQ(Counter::alive, 0);
    // A global keeps this one Counter alive until lua_close at the end of the scope.
    lua.Run("keep = SLB.test.make()");
    EXPECT_EQ(Counter::alive, 1);
  }
  EXPECT_EQ(Counter::alive, 0);  // lua_close collects the rest
}

TEST(Slb3, ReferencesStayWithTheCaller) {
  Counter mine;
  {
    LuaState lua;
    SLB3::EnsureClass(lua.L, "Test.Counter", kCounterMethods);
    // Lua gets a pointer to a stack object; closing the state must not delete it.
    SLB3::PushRef(lua.L, "Test.Counter", &mine);
    lua_setglobal(lua.L, "ref");
    EXPECT_EQ(lua.Run("return tostring(ref:value())"), "7");
  }
  EXPECT_EQ(Counter::alive, 1);
}

TEST(Slb3, CheckRefusesOtherValues) {
  LuaState lua;
  SLB3::EnsureClass(lua.L, "Test.Counter", kCounterMethods);
  SLB3::EnsureClass(lua.L, "Test.Other", nullptr);
  // The pointer is never dereferenced, and only its metatable matters to the check.
  SLB3::PushRef(lua.L, "Test.Other", &lua);
  lua_setglobal(lua.L, "other");
  lua_pushcfunction(lua.L, CounterValue);
  lua_setglobal(lua.L, "value");
  // A userdata of another class and a plain number both fail luaL_checkudata with the same
  // message.
  EXPECT_NE(lua.Run("return value(other)").find("Test.Counter expected"), std::string::npos);
  EXPECT_NE(lua.Run("return value(42)").find("Test.Counter expected"), std::string::npos);
}

TEST(Slb3, WxStringTravelsAsUtf8WithItsLength) {
  LuaState lua;
  wxString text = wxString::FromUTF8("gr\xc3\xbc\xc3\x9f");
  // The NUL proves the length, not a terminator, bounds the bytes: 6 bytes, the NUL and "x" make
  // 8.
  text += wxUniChar(0);
  text += "x";
  SLB3::Value<wxString>::Push(lua.L, text);
  size_t len = 0;
  const char* s = lua_tolstring(lua.L, -1, &len);
  EXPECT_EQ(std::string(s, len), std::string("gr\xc3\xbc\xc3\x9f\0x", 8));
  EXPECT_EQ(SLB3::Value<wxString>::Get(lua.L, -1), text);
  // Lua would convert a number to a string, yet Get refuses it.
  lua_pushinteger(lua.L, 3);
  EXPECT_TRUE(SLB3::Value<wxString>::Get(lua.L, -1).empty());
}

}  // namespace
