#include "zumrelay.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "file_text.h"
#include "scratch_dir.h"

namespace {

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A source repository with one product, a pattern and an engine.
void MakeSource(const ScratchDir& dir, const std::string& name) {
  auto root = dir.dir(name);
  std::filesystem::create_directories(root / "components");
  WriteFile(root / "catalog.ini",
            "[All_Product]\nP1=3,1,-1,-1,-1,-1,1,0,0,0\n"
            "[PATTERN]\nC1=P1,3,4,1,-1,-1,-1,1234567,0,0,0,tolvi_1234567.zip\n"
            "[ENGINE]\nC2=P1,2,0x48000132,-1,-1,-1,-1,12,5000,1003,0,engine_12.zip\n");
  WriteFile(root / "components/tolvi_1234567.zip", std::string(200000, 'p'));
  WriteFile(root / "components/engine_12.zip", "engine bytes");
}

struct Relay : ::testing::Test {
  Relay() { ZUMRELAY_Startup(0); }
  ~Relay() override { ZUMRELAY_Shutdown(); }
  ScratchDir dir{"zumrelay_test."};
};

struct Event {
  int number;
  std::string info;
  uint64_t total, finished;
};

int Record(int event, const ZUMRELAY_EventData* data, void* user) {
  std::string info;
  if (data->information)
    for (const wchar_t* w = data->information; *w; ++w) info.push_back(char(*w));
  static_cast<std::vector<Event>*>(user)->push_back({event, info, data->total, data->finished});
  return 0;
}

TEST(RelayStart, StartupShutdownStatuses) {
  EXPECT_EQ(ZUMRELAY_Startup(0), 1);
  EXPECT_EQ(ZUMRELAY_Startup(1), 2);
  EXPECT_EQ(ZUMRELAY_Shutdown(), 1);
  EXPECT_EQ(ZUMRELAY_Shutdown(), ZUMRELAY_E_NOT_STARTED);
  ZUMRELAY_Context* ctx = nullptr;
  EXPECT_EQ(ZUMRELAY_CreateContext(&ctx, L"/tmp"), ZUMRELAY_E_NOT_STARTED);
  wchar_t text[64];
  ASSERT_EQ(ZUMRELAY_GetStatusMessage(ZUMRELAY_E_NOT_STARTED, text, 64), 1);
  EXPECT_EQ(std::wstring(text), L"Relay not started");
  wchar_t tiny[4];
  ZUMRELAY_GetStatusMessage(1, tiny, 4);
  EXPECT_EQ(std::wstring(tiny), L"Suc");
  ZUM_Version v{};
  EXPECT_EQ(ZUMRELAY_GetVersion(&v), 1);
  EXPECT_EQ(v.major, 1u);
}

TEST_F(Relay, ContextOpensTheNamedSemaphoreAndKnowsItsOptions) {
  ZUMRELAY_Context* ctx = nullptr;
  const std::string repo = (dir.path() / "local").string();
  ASSERT_EQ(ZUMRELAY_CreateContext(&ctx, W(repo).c_str()), 1);
  EXPECT_TRUE(std::filesystem::is_directory(repo));
  EXPECT_TRUE(std::filesystem::exists("/dev/shm/sem.zumrelay"));
  for (int id : {0, 9, 10, 11, 12, 15, 19}) EXPECT_EQ(ZUMRELAY_SetOption(ctx, id, 1), 1) << id;
  EXPECT_EQ(ZUMRELAY_SetOption(ctx, 3, 1), ZUMRELAY_E_OPTION);
  EXPECT_EQ(ZUMRELAY_SubscribeEvent(ctx, 6, Record, nullptr), ZUMRELAY_E_ARGUMENT);
  EXPECT_EQ(ZUMRELAY_DestroyContext(ctx), 1);
}

TEST_F(Relay, InformationOfASourceAndOfTheRepository) {
  MakeSource(dir, "src");
  ZUMRELAY_Context* ctx = nullptr;
  ASSERT_EQ(ZUMRELAY_CreateContext(&ctx, W((dir.path() / "local").string()).c_str()), 1);
  ZUMRELAY_Information* info = nullptr;
  EXPECT_EQ(ZUMRELAY_GetInformation(ctx, nullptr, 0, nullptr, 0, &info), ZUMRELAY_E_REPOSITORY);
  std::wstring url = W("file://" + (dir.path() / "src").string());
  ZUMRELAY_Source source{url.data(), 0, 0, nullptr};
  ZUMRELAY_Product want{};
  want.entity = {3, 1, -1, -1, -1, -1, 0, 0, 0, 0};
  ASSERT_EQ(ZUMRELAY_GetInformation(ctx, &want, 1, &source, 1, &info), 1);
  ASSERT_EQ(info->count, 1u);
  EXPECT_EQ(info->products[0].count, 2u);
  EXPECT_EQ(info->products[0].components[0].major, 1234567u);
  ZUMRELAY_DestroyData(info);
  want.entity.type = 99;
  ASSERT_EQ(ZUMRELAY_GetInformation(ctx, &want, 1, &source, 1, &info), 1);
  EXPECT_EQ(info->count, 0u);
  ZUMRELAY_DestroyData(info);
  std::wstring http = L"http://127.0.0.1/";
  ZUMRELAY_Source remote{http.data(), 0, 0, nullptr};
  EXPECT_EQ(ZUMRELAY_GetInformation(ctx, nullptr, 0, &remote, 1, &info), ZUMRELAY_E_SOURCE);
  ZUMRELAY_DestroyContext(ctx);
}

TEST_F(Relay, DuplicateCopiesPackagesWithEventsAndExportsThem) {
  MakeSource(dir, "src");
  const std::string local = (dir.path() / "local").string();
  ZUMRELAY_Context* ctx = nullptr;
  ASSERT_EQ(ZUMRELAY_CreateContext(&ctx, W(local).c_str()), 1);
  std::vector<Event> events;
  for (int e = 0; e < ZUMRELAY_EVENT_COUNT; ++e) ZUMRELAY_SubscribeEvent(ctx, e, Record, &events);
  std::wstring url = W((dir.path() / "src").string());
  ZUMRELAY_Source source{url.data(), 0, 0, nullptr};
  ZUMRELAY_EntityItem onlyPattern{3, 4, -1, -1, -1, -1, 0, 0, 0, 0};
  ZUMRELAY_Product want{{3, 1, -1, -1, -1, -1, 0, 0, 0, 0}, &onlyPattern, 1};
  ZUMRELAY_Information* info = nullptr;
  ASSERT_EQ(ZUMRELAY_Duplicate(ctx, &want, 1, &source, 1, &info), 1);
  ASSERT_EQ(info->count, 1u);
  EXPECT_EQ(info->products[0].count, 1u);
  ZUMRELAY_DestroyData(info);
  EXPECT_EQ(ReadFile(local + "/components/tolvi_1234567.zip"), std::string(200000, 'p'));
  EXPECT_FALSE(std::filesystem::exists(local + "/components/engine_12.zip"));
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().number, ZUMRELAY_EVENT_DOWNLOADBEGIN);
  EXPECT_EQ(events.front().info, "tolvi_1234567.zip");
  EXPECT_EQ(events[events.size() - 2].number, ZUMRELAY_EVENT_DOWNLOAD);
  EXPECT_EQ(events[events.size() - 2].finished, 200000u);
  EXPECT_EQ(events.back().number, ZUMRELAY_EVENT_DOWNLOADEND);
  EXPECT_EQ(events.back().total, 1u);

  // The local repository now answers on its own and exports the package.
  ASSERT_EQ(ZUMRELAY_GetInformation(ctx, nullptr, 0, nullptr, 0, &info), 1);
  EXPECT_EQ(info->count, 1u);
  ZUMRELAY_DestroyData(info);
  const std::string out = (dir.path() / "out").string();
  EXPECT_EQ(ZUMRELAY_ExportComponent(ctx, &onlyPattern, W(out).c_str()), 1);
  EXPECT_EQ(ReadFile(out + "/tolvi_1234567.zip"), std::string(200000, 'p'));
  ZUMRELAY_EntityItem engine{2, 0x48000132, -1, -1, -1, -1, 0, 0, 0, 0};
  EXPECT_EQ(ZUMRELAY_ExportComponent(ctx, &engine, W(out).c_str()), ZUMRELAY_E_NO_COMPONENT);

  // A newer package of the same component replaces the old one.
  WriteFile(dir.path() / "src/catalog.ini",
            "[All_Product]\nP1=3,1,-1,-1,-1,-1,1,0,0,0\n"
            "[PATTERN]\nC1=P1,3,4,1,-1,-1,-1,1234568,0,0,0,tolvi_1234568.zip\n");
  WriteFile(dir.path() / "src/components/tolvi_1234568.zip", "new");
  events.clear();
  ASSERT_EQ(ZUMRELAY_Duplicate(ctx, nullptr, 0, &source, 1, &info), 1);
  EXPECT_EQ(info->count, 0u);  // no products: nothing copied
  ZUMRELAY_DestroyData(info);
  ZUMRELAY_Product all{{3, 1, -1, -1, -1, -1, 0, 0, 0, 0}, nullptr, 0};
  ASSERT_EQ(ZUMRELAY_Duplicate(ctx, &all, 1, &source, 1, &info), 1);
  ZUMRELAY_DestroyData(info);
  EXPECT_FALSE(std::filesystem::exists(local + "/components/tolvi_1234567.zip"));
  EXPECT_EQ(ReadFile(local + "/components/tolvi_1234568.zip"), "new");
  bool removed = false;
  for (auto& e : events) removed |= e.number == ZUMRELAY_EVENT_REMOVEBEGIN && e.info == "tolvi_1234567.zip";
  EXPECT_TRUE(removed);
  EXPECT_EQ(ZUMRELAY_Duplicate(ctx, nullptr, 0, nullptr, 0, &info), ZUMRELAY_E_NO_SOURCE);
  ZUMRELAY_DestroyContext(ctx);
}

}  // namespace
