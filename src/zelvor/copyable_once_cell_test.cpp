/*
 * Exercises CopyableOnceCell: sixteen threads racing on the first get_or_init must run the
 * initializer once and all see the one stored value, copies must carry a computed value but
 * neither an empty nor a pending one, and reset must empty only the cell it is called on.
 */
#include "zelvor/copyable_once_cell.hpp"

#include <atomic>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelvor {
namespace {

TEST(CopyableOnceCellTest, SixteenThreadsComputeOnce) {
  // Repeated 20 times because a single round may not interleave the threads at all.
  for (int round = 0; round < 20; ++round) {
    CopyableOnceCell<std::string> cell;
    std::atomic_int calls{0};
    // The barrier releases all 16 threads together so their first calls overlap; the 200 µs sleep
    // inside init widens that window.
    std::barrier start(16);
    std::vector<const std::string*> seen(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        seen[t] = &cell.get_or_init([&] {
          calls.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          return std::string("computed");
        });
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(calls.load(), 1);
    // Comparing addresses shows every thread got a reference to the same stored string.
    for (const std::string* value : seen) EXPECT_EQ(value, cell.get());
  }
}

TEST(CopyableOnceCellTest, CopiesKeepComputedValuesAndResetEmpties) {
  CopyableOnceCell<int> empty;
  CopyableOnceCell<int> empty_copy = empty;
  EXPECT_EQ(empty_copy.get(), nullptr);
  EXPECT_EQ(empty_copy.get_or_init([] { return 1; }), 1);
  // Filling the copy leaves the original empty, and resetting full_copy below leaves full at 7.
  EXPECT_EQ(empty.get(), nullptr);  // the copy is independent

  CopyableOnceCell<int> full;
  full.get_or_init([] { return 7; });
  CopyableOnceCell<int> full_copy(full);
  EXPECT_EQ(full_copy.get_or_init([] { return 8; }), 7);
  full_copy.reset();
  EXPECT_EQ(full_copy.get(), nullptr);
  EXPECT_EQ(full_copy.get_or_init([] { return 9; }), 9);
  EXPECT_EQ(*full.get(), 7);
  empty_copy = full_copy;
  EXPECT_EQ(*empty_copy.get(), 9);
}

TEST(CopyableOnceCellTest, APendingCellCopiesAsEmpty) {
  CopyableOnceCell<int> cell;
  std::atomic_bool started{false};
  std::atomic_bool release{false};
  std::thread computing([&] {
    cell.get_or_init([&] {
      started = true;
      while (!release) std::this_thread::yield();
      return 3;
    });
  });
  while (!started) std::this_thread::yield();
  CopyableOnceCell<int> copy(cell);
  release = true;
  computing.join();
  // The copy stays empty even after the original finishes computing.
  EXPECT_EQ(copy.get(), nullptr);
  EXPECT_EQ(*cell.get(), 3);
}

}  // namespace
}  // namespace zelvor
