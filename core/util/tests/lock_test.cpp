#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "zorb_lock.h"

TEST(ScopeLock, SerialisesWritersAndAcceptsNull) {
  LockMutex lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ScopeLock guard(&lock);
        ++counter;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 8 * 20000);

  ScopeLock nothing(nullptr);  // must neither crash nor lock anything
  ScopeLock again(&lock);      // the mutex is free after every scope ended
}
