// The HTML entity table and groups, the entity encoder's index, and the
// base64 and UTF-7 tables.
#include <atomic>
#include <mutex>

#include "bt_tables.h"

namespace {

// "&#X" is read like "&#x": an upper-case hexadecimal reference must not fall
// back to the decimal keyword "&#" and come out as U+0000.
const bt_keyword_entry kEntities[] = {
    {"&amp", 4, 0},    {"&AMP", 4, 0},       {"&lt", 3, 1},      {"&LT", 3, 1},      {"&gt", 3, 2},
    {"&GT", 3, 2},     {"&quot", 5, 3},      {"&QUOT", 5, 3},    {"&apos", 5, 4},    {"&equals", 7, 5},
    {"&lpar", 5, 6},   {"&rpar", 5, 7},      {"&excl", 5, 8},    {"&quest", 6, 9},   {"&percnt", 7, 10},
    {"&Tab", 4, 11},   {"&NewLine", 8, 12},  {"&colon", 6, 13},  {"&sol", 4, 14},    {"&semi", 5, 15},
    {"&comma", 6, 16}, {"&plus", 5, 17},     {"&ast", 4, 18},    {"&midast", 7, 18}, {"&num", 4, 19},
    {"&#x", 3, bt::kEntityHexRef}, {"&#X", 3, bt::kEntityHexRef}, {"&#", 2, bt::kEntityDecRef},
};

// Named forms and values by entity id 0-19.
struct NamedEntity {
  const char* form;
  uint8_t value;
};
const NamedEntity kNamed[20] = {
    {"&amp;", '&'},   {"&lt;", '<'},    {"&gt;", '>'},   {"&quot;", '"'},     {"&apos;", '\''},
    {"&equals;", '='}, {"&lpar;", '('}, {"&rpar;", ')'}, {"&excl;", '!'},     {"&quest;", '?'},
    {"&percnt;", '%'}, {"&Tab;", '\t'}, {"&NewLine;", '\n'}, {"&colon;", ':'}, {"&sol;", '/'},
    {"&semi;", ';'},  {"&comma;", ','}, {"&plus;", '+'}, {"&ast;", '*'},      {"&num;", '#'},
};

std::mutex g_build_mutex;
// Readers check the flag without the mutex: the groups are read-only once built.
std::atomic<bool> g_built{false};
bt_gstrs g_entity_groups[3];

constexpr uint32_t kModeFlags[3] = {0, BT_FLAG_MODE_LE16, BT_FLAG_MODE_BE16};

}  // namespace

extern "C" int bt_decode_init(void) {
  std::lock_guard<std::mutex> lock(g_build_mutex);
  if (g_built) return 0;
  for (int mode = 0; mode < 3; ++mode) {
    if (bt_gstrs_init(&g_entity_groups[mode], kEntities, sizeof kEntities / sizeof kEntities[0], kModeFlags[mode]) !=
        0) {
      for (int m = 0; m < mode; ++m) bt_gstrs_fini(&g_entity_groups[m]);
      return -1;
    }
  }
  g_built.store(true, std::memory_order_release);
  return 0;
}

extern "C" void bt_decode_fini(void) {
  std::lock_guard<std::mutex> lock(g_build_mutex);
  if (!g_built) return;
  g_built.store(false, std::memory_order_release);
  for (bt_gstrs& group : g_entity_groups) bt_gstrs_fini(&group);
}

namespace bt {

const bt_gstrs* EntityGroup(uint32_t mode) {
  if (mode > 2) return nullptr;
  // Built on first use too, so a decoder called before the scanner starts
  // still knows the entities instead of copying every '&' literally.
  if (!g_built.load(std::memory_order_acquire) && bt_decode_init() != 0) return nullptr;
  return &g_entity_groups[mode];
}

uint32_t EntityValue(int id) { return id >= 0 && id < 20 ? kNamed[id].value : 0; }

const char* EntityForm(uint32_t value) {
  for (const NamedEntity& named : kNamed)
    if (named.value == value) return named.form;
  return nullptr;
}

const char kBase64Alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {
constexpr auto kBase64Values = [] {
  struct Table {
    int8_t value[256];
  } t{};
  for (int c = 0; c < 256; ++c) t.value[c] = -1;
  for (int i = 0; i < 64; ++i) t.value[uint8_t("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i])] = int8_t(i);
  return t;
}();
}  // namespace

int Base64Value(uint32_t c) { return c < 256 ? kBase64Values.value[c] : -1; }

uint8_t Utf7Class(uint32_t c) {
  if (c >= 0x80) return 8;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return 16;
  switch (c) {
    case '\'': case '(': case ')': case ',': case '-': case '.': case '/': case ':': case '?':
      return 16;
    case '!': case '"': case '#': case '$': case '%': case '&': case '*': case ';': case '<': case '=':
    case '>': case '@': case '[': case ']': case '^': case '_': case '`': case '{': case '|': case '}':
      return 32;
    default:
      return 8;
  }
}

}  // namespace bt
