/*
 * Tests a lazily filled cell. Under concurrent first use it computes its value once and hands
 * every thread the same stored object. An initializer that throws leaves the cell empty, so a
 * later caller, or a thread that was waiting, runs its own initializer. The resettable variant's
 * copies carry the value they had, and reset empties only the copy it is called on.
 */
#include "zelvor/once_cell.hpp"

#include <atomic>
#include <barrier>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelvor {
namespace {

TEST(OnceCellTest, ConcurrentFirstUseComputesOnce) {
  // The race is repeated 20 times because a single run may not make the threads overlap.
  for (int round = 0; round < 20; ++round) {
    OnceCell<std::string> cell;
    std::atomic_int calls{0};
    // The barrier of 16 releases all threads together, so their calls to get_or_init collide.
    std::barrier start(16);
    std::vector<const std::string*> seen(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        seen[t] = &cell.get_or_init([&] {
          calls.fetch_add(1);
          // The sleep keeps the first initializer running while the other threads arrive, so they
          // must wait for it rather than compute again.
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          return std::string("computed");
        });
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(calls.load(), 1);
    for (const std::string* value : seen) {
      // Every thread got a reference to the one stored string that get() points at, not a copy of
      // it.
      EXPECT_EQ(value, cell.get());
      EXPECT_EQ(*value, "computed");
    }
  }
}

TEST(OnceCellTest, FailedInitLeavesTheCellEmptyForTheNextCaller) {
  OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  // The exception passes out of get_or_init to its caller, and the cell stores nothing.
  EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("first attempt"); }), std::runtime_error);
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(cell.get_or_init([] { return 7; }), 7);
  // The cell already holds 7, so this initializer is never called.
  EXPECT_EQ(cell.get_or_init([] { return 8; }), 7);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), 7);
}

// The first attempt sleeps and then throws while the other 15 threads wait. Exactly one failure
// reaches a caller, one waiting thread then computes 42, and the remaining 14 receive it, so there
// are 2 attempts.
TEST(OnceCellTest, WaitersTakeOverAfterAFailedInit) {
  OnceCell<int> cell;
  std::atomic_int attempts{0};
  std::atomic_int failures{0};
  std::barrier start(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      try {
        cell.get_or_init([&] {
          if (attempts.fetch_add(1) == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            throw std::runtime_error("first attempt fails");
          }
          return 42;
        });
      } catch (const std::runtime_error&) {
        failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(attempts.load(), 2);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), 42);
}

TEST(ResettableCellTest, CopiesKeepValuesAndResetEmpties) {
  int calls = 0;
  auto compute = [&] { return ++calls; };

  ResettableCell<int> empty;
  // Copying an empty cell gives an empty cell.
  ResettableCell<int> empty_copy = empty;
  EXPECT_EQ(empty_copy.get(), nullptr);

  ResettableCell<int> filled;
  EXPECT_EQ(filled.get_or_init(compute), 1);
  ResettableCell<int> filled_copy = filled;
  ASSERT_NE(filled_copy.get(), nullptr);
  EXPECT_EQ(filled_copy.get_or_init(compute), 1);  // the copy keeps the value, no new computation
  EXPECT_EQ(calls, 1);

  filled_copy.reset();
  EXPECT_EQ(filled_copy.get(), nullptr);
  EXPECT_EQ(filled.get_or_init(compute), 1);  // the original is untouched
  EXPECT_EQ(filled_copy.get_or_init(compute), 2);
  // empty_copy computes on its own, taking calls to 3, while empty stays empty, so copies share no
  // state.
  EXPECT_EQ(empty_copy.get_or_init(compute), 3);
  EXPECT_EQ(empty.get(), nullptr);

  // Copy assignment takes the value 2 that filled_copy computed after its reset.
  empty = filled_copy;
  EXPECT_EQ(*empty.get(), 2);
}

}  // namespace
}  // namespace zelvor
