/*
 * Checks the event record on its own: allocation with a zeroed header and payload, reference
 * counting where the last release runs the payload and result destructors or free(), release of
 * null, retain and release racing across threads, and the per-code destructor registry that merges
 * the slots it is given.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <thread>
#include <vector>

#include "event_test_support.h"

TEST(EventRecord, AllocTable) {
  for (unsigned long size : {0ul, 1ul, 64ul, 4096ul}) {
    _zorb_event* e = zorb_event_alloc(size);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ref_count, 1);
    EXPECT_EQ(e->data_size, size);
    // A payload buffer exists only for a non-zero size.
    EXPECT_EQ(e->data == nullptr, size == 0);
    EXPECT_EQ(e->data_free, nullptr);
    EXPECT_EQ(e->result, nullptr);
    // The OR of all header fields is zero only if each of them is zero.
    EXPECT_EQ(e->to | e->from | e->type | e->seq | e->sync | e->flags | e->dispatch_flags, 0u);
    std::vector<unsigned char> zeros(size, 0);
    if (size) {
      EXPECT_EQ(memcmp(e->data, zeros.data(), size), 0);
    }
    EXPECT_EQ(zorb_event_release(e), 0);
  }
}

TEST(EventRecord, LastReleaseFreesPayloadAndResultWithTheirDestructors) {
  struct Row {
    bool data_destructor, result_destructor;
    int want_calls;
  } rows[] = {{false, false, 0}, {true, false, 1}, {false, true, 1}, {true, true, 2}};
  for (const Row& r : rows) {
    FreeCounter::Calls() = 0;
    _zorb_event* e = zorb_event_alloc(32);
    if (r.data_destructor) e->data_free = FreeCounter::Free;
    e->result = malloc(8);
    e->result_size = 8;
    if (r.result_destructor) e->result_free = FreeCounter::Free;

    // Two retains make three references; each release returns the count left.
    zorb_event_retain(e);
    zorb_event_retain(e);
    EXPECT_EQ(zorb_event_release(e), 1);
    EXPECT_EQ(zorb_event_release(e), 1);
    EXPECT_EQ(FreeCounter::Calls(), 0);  // nothing freed while referenced
    EXPECT_EQ(zorb_event_release(e), 0);
    // Without a destructor free() runs; the sanitizer build reports any leak.
    EXPECT_EQ(FreeCounter::Calls(), r.want_calls);
  }
}

TEST(EventRecord, ReleaseOfNullIsAccepted) { EXPECT_EQ(zorb_event_release(nullptr), 0); }

TEST(EventRecord, ReferencesFromManyThreads) {
  _zorb_event* e = zorb_event_alloc(8);
  e->data_free = FreeCounter::Free;
  FreeCounter::Calls() = 0;
  std::vector<std::thread> threads;
  // Eight threads each retain and release 10000 times while this thread holds one reference, so
  // every release leaves at least one.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([e] {
      for (int i = 0; i < 10000; ++i) {
        zorb_event_retain(e);
        EXPECT_EQ(zorb_event_release(e), 1);
      }
    });
  for (auto& th : threads) th.join();
  // Back to the single allocation reference after 80000 paired calls.
  EXPECT_EQ(e->ref_count, 1);
  EXPECT_EQ(zorb_event_release(e), 0);
  EXPECT_EQ(FreeCounter::Calls(), 1);
}

namespace {
void DestructorF(void*) {}
void DestructorG(void*) {}
}  // namespace

TEST(EventRecord, DestructorRegistryMergesSlots) {
  const uint32_t code = 0x47d00c;
  EXPECT_EQ(get_zorb_event_destructor(code), nullptr);
  EXPECT_EQ(set_zorb_event_destructor(code, DestructorF, nullptr), 0);
  // A null slot in a later set keeps the earlier value, so F and G end up in one entry.
  EXPECT_EQ(set_zorb_event_destructor(code, nullptr, DestructorG), 0);
  zorb_event_destructor* entry = get_zorb_event_destructor(code);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->code, code);
  EXPECT_EQ(entry->first, DestructorF);
  EXPECT_EQ(entry->second, DestructorG);

  EXPECT_EQ(set_zorb_event_destructor(code, nullptr, nullptr), 0);  // keeps both
  EXPECT_EQ(get_zorb_event_destructor(code)->first, DestructorF);
  // Only the exact code matches; its neighbour has no entry.
  EXPECT_EQ(get_zorb_event_destructor(code + 1), nullptr);

  EXPECT_EQ(clear_zorb_event_destructor(code), 0);
  EXPECT_EQ(get_zorb_event_destructor(code), nullptr);
  EXPECT_EQ(clear_zorb_event_destructor(code), 0);  // clearing nothing is fine
}
