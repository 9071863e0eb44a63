// The handler's library loaded, initialised, deinitialised and unloaded
// again and again, as the daemon does at every engine update: what it
// allocated goes with it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <filesystem>

#include "nubra_handler.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// One load of a private copy of the library (the test's own, linked one
// stays loaded, so its path would only count a reference up and down).
void LoadInitDeinitUnload(const fs::path& copy) {
  void* lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto defaults = reinterpret_cast<decltype(&NubraLoadDefaultGlobalConfigEx)>(
      dlsym(lib, "NubraLoadDefaultGlobalConfigEx"));
  auto init = reinterpret_cast<decltype(&NubraHandlerInitializeEx)>(dlsym(lib, "NubraHandlerInitializeEx"));
  auto deinit = reinterpret_cast<decltype(&NubraHandlerDeinitialize)>(dlsym(lib, "NubraHandlerDeinitialize"));
  ASSERT_TRUE(defaults && init && deinit);
  NUBRA_GLOBAL_CONFIG g;
  ASSERT_EQ(defaults(8, 0, &g), 0);
  ASSERT_EQ(init(&g), 0);
  ASSERT_EQ(deinit(), 0);
  ASSERT_EQ(dlclose(lib), 0);
}

}  // namespace

// Measured on the heap in use (a sanitizer's leak check at the test's end
// sees the same); a handler's state is some 25 KiB.
TEST(NubraHandlerUnload, TwentyLoadsAndUnloadsLoseNothing) {
  ScratchDir scratch("nubra_unload_");
  const fs::path copy = scratch.path() / "libNUBRAHdler-copy.so";
  fs::copy_file(NUBRAHDLER_PATH, copy);
  LoadInitDeinitUnload(copy);  // what a first load keeps for the process
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 20; ++i) LoadInitDeinitUnload(copy);
  const size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + 20 * 1024) << "in use before " << before << ", after " << after;
}
