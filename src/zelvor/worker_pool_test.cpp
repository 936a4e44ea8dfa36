#include "zelvor/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "zelvor/error.hpp"
#include "zelvor/log.hpp"

namespace zelvor {
namespace {

std::string thread_name() {
  std::array<char, 16> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  return name.data();
}

std::unique_ptr<WorkerPool> make_pool(std::size_t threads, std::string prefix = "test-pool-") {
  auto pool = WorkerPool::create(threads, [prefix](std::size_t i) { return fmt::format("{}{}", prefix, i); });
  EXPECT_TRUE(pool.has_value()) << pool.error();
  return std::move(*pool);
}

TEST(WorkerPoolTest, ZeroThreadsIsAnError) {
  auto pool = WorkerPool::create(0, nullptr);
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error(), "a worker pool needs at least one thread");
}

TEST(WorkerPoolTest, FailingNameFunctionIsReportedAsText) {
  auto pool = WorkerPool::create(2, [](std::size_t) -> std::string { throw std::runtime_error("no names left"); });
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error(), "no names left");
}

class OrderedMapTest : public testing::TestWithParam<std::size_t> {};

TEST_P(OrderedMapTest, ResultsComeBackInIndexOrder) {
  auto pool = make_pool(GetParam());
  auto result = pool->ordered_map<std::string, std::string>(
      1000, [](std::size_t i) -> std::expected<std::string, std::string> { return fmt::format("item {}", i); });
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 1000U);
  for (std::size_t i = 0; i < result->size(); ++i) EXPECT_EQ((*result)[i], fmt::format("item {}", i));
}

TEST_P(OrderedMapTest, LowestFailingIndexWins) {
  auto pool = make_pool(GetParam());
  // Failures at 700 and 300: the later index may finish first on another worker, but the error of
  // index 300 is returned every time.
  for (int round = 0; round < 20; ++round) {
    std::atomic_size_t calls{0};
    auto result = pool->ordered_map<int, std::string>(1000, [&](std::size_t i) -> std::expected<int, std::string> {
      calls.fetch_add(1);
      if (i == 700 || i == 300) return std::unexpected(fmt::format("failed at {}", i));
      return static_cast<int>(i);
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "failed at 300");
    EXPECT_GE(calls.load(), 301U);
  }
}

TEST_P(OrderedMapTest, EmptyInputGivesEmptyResult) {
  auto pool = make_pool(GetParam());
  auto result = pool->ordered_map<int, std::string>(
      0, [](std::size_t) -> std::expected<int, std::string> { return std::unexpected("never called"); });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());
}

TEST_P(OrderedMapTest, ThrowingCallsFailWithTheExceptionText) {
  auto pool = make_pool(GetParam());
  auto result = pool->ordered_map<int, std::string>(100, [](std::size_t i) -> std::expected<int, std::string> {
    if (i == 60) return std::unexpected("failed at 60");
    if (i == 40) throw std::runtime_error("thrown at 40");
    if (i == 80) throw 7;
    return static_cast<int>(i);
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "thrown at 40");

  auto unknown = pool->ordered_map<int, zelvor::Error>(3, [](std::size_t i) -> std::expected<int, zelvor::Error> {
    if (i == 1) throw 7;
    return 0;
  });
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown exception");
}

INSTANTIATE_TEST_SUITE_P(Workers, OrderedMapTest, testing::Values(1, 8));

TEST(WorkerPoolTest, SingleWorkerStopsAtFirstError) {
  auto pool = make_pool(1);
  std::atomic_size_t calls{0};
  auto result = pool->ordered_map<int, std::string>(100, [&](std::size_t i) -> std::expected<int, std::string> {
    calls.fetch_add(1);
    if (i == 10) return std::unexpected("stop");
    return 0;
  });
  ASSERT_FALSE(result.has_value());
  // One worker goes through the indices in order, so nothing after the failure runs.
  EXPECT_EQ(calls.load(), 11U);
}

TEST(WorkerPoolTest, WorkRunsOnNamedWorkersOnly) {
  auto pool = make_pool(4, "a-very-long-pool-name-");
  std::string const caller = thread_name();
  std::mutex mutex;
  std::set<std::string> names;
  pool->run([&] {
    std::lock_guard lock(mutex);
    names.insert(thread_name());
  });
  pool->parallel_for(2000, [&](std::size_t) {
    std::string name = thread_name();
    std::lock_guard lock(mutex);
    names.insert(name);
  });
  ASSERT_FALSE(names.empty());
  std::set<std::string> allowed;
  for (int i = 0; i < 4; ++i) allowed.insert(fmt::format("a-very-long-pool-name-{}", i).substr(0, 15));
  for (const auto& name : names) EXPECT_TRUE(allowed.contains(name)) << name;
  EXPECT_EQ(thread_name(), caller);
}

TEST(WorkerPoolTest, NestedUseRunsInline) {
  auto pool = make_pool(2);
  std::atomic_int inner_calls{0};
  std::thread::id outer_thread;
  std::thread::id inner_thread;
  pool->run([&] {
    outer_thread = std::this_thread::get_id();
    pool->run([&] {
      inner_thread = std::this_thread::get_id();
      // A parallel loop from inside the pool uses the pool's workers without waiting on itself.
      pool->parallel_for(100, [&](std::size_t) { inner_calls.fetch_add(1); });
    });
  });
  EXPECT_EQ(outer_thread, inner_thread);
  EXPECT_EQ(inner_calls.load(), 100);
}

TEST(WorkerPoolTest, ExceptionsReachTheCaller) {
  auto pool = make_pool(2);
  EXPECT_THROW(pool->run([] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_THROW(pool->parallel_for(50,
                                  [](std::size_t i) {
                                    if (i == 25) throw std::runtime_error("boom");
                                  }),
               std::runtime_error);
  // The pool stays usable afterwards.
  std::atomic_int calls{0};
  pool->parallel_for(10, [&](std::size_t) { calls.fetch_add(1); });
  EXPECT_EQ(calls.load(), 10);
}

TEST(WorkerPoolTest, PoolsWaitingOnEachOtherMakeProgress) {
  // A worker of one pool waiting for another pool still holds its thread; both still finish.
  auto outer = make_pool(8, "outer-");
  auto inner = make_pool(8, "inner-");
  std::atomic_int calls{0};
  outer->parallel_for(16, [&](std::size_t) { inner->parallel_for(16, [&](std::size_t) { calls.fetch_add(1); }); });
  EXPECT_EQ(calls.load(), 256);
}

TEST(WorkerPoolTest, WorkersCallingIntoOtherPoolsFinishWhateverTheirSizes) {
  // Workers of one pool call into a second pool and into the process-wide one, with loops nested
  // inside; with few processors the called pools' workers are mostly busy elsewhere.
  for (std::size_t const threads : {1, 2, 4}) {
    auto outer = make_pool(threads, "outer-");
    auto inner = make_pool(threads, "inner-");
    auto sums =
        outer->ordered_map<std::size_t, std::string>(12, [&](std::size_t i) -> std::expected<std::size_t, std::string> {
          auto parts = inner->ordered_map<std::size_t, std::string>(
              20, [&](std::size_t j) -> std::expected<std::size_t, std::string> {
                std::atomic_size_t sum{0};
                WorkerPool::shared_default().parallel_for(10, [&](std::size_t k) { sum.fetch_add(i * j * k); });
                return sum.load();
              });
          if (!parts) return std::unexpected(parts.error());
          std::atomic_size_t more{0};
          outer->parallel_for(5, [&](std::size_t k) { WorkerPool::shared_default().run([&] { more.fetch_add(k); }); });
          return std::accumulate(parts->begin(), parts->end(), more.load());
        });
    ASSERT_TRUE(sums.has_value()) << sums.error();
    // Per i: i * (0 + ... + 19) * (0 + ... + 9) + (0 + ... + 4).
    for (std::size_t i = 0; i < sums->size(); ++i) EXPECT_EQ((*sums)[i], i * 190 * 45 + 10) << threads;
  }
}

TEST(WorkerPoolTest, WorkerCallingABusyPoolRunsTheWorkItself) {
  // The called pool's only worker is held until the caller is done: work handed to it and waited
  // for would never finish.
  auto caller = make_pool(1, "caller-");
  auto busy = make_pool(1, "busy-");
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  std::thread holder([&] {
    busy->run([&] {
      std::unique_lock lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  std::atomic_int calls{0};
  std::vector<std::uint32_t> const roots{0};
  caller->run([&] {
    busy->run([&] { calls.fetch_add(1); });
    busy->parallel_for(10, [&](std::size_t) { calls.fetch_add(1); });
    auto mapped = busy->ordered_map<int, std::string>(
        10, [&](std::size_t i) -> std::expected<int, std::string> { return static_cast<int>(i); });
    EXPECT_TRUE(mapped.has_value());
    busy->parallel_for_each_fed(roots, [&](std::uint32_t item, WorkerPool::Feeder& feeder) {
      calls.fetch_add(1);
      if (item < 9) feeder.add(item + 1);
    });
  });
  EXPECT_EQ(calls.load(), 21);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  holder.join();
}

TEST(WorkerPoolTest, FedItemsRunOnceEach) {
  // A tree of items, each adding its children: every item runs exactly once, from outside the
  // pool and from one of its workers.
  constexpr std::uint32_t items = 5000;
  for (std::size_t const threads : {1, 8}) {
    auto pool = make_pool(threads);
    for (bool const nested : {false, true}) {
      std::vector<std::atomic_int> runs(items);
      std::vector<std::uint32_t> const roots{0, 1};
      auto const feed = [&] {
        pool->parallel_for_each_fed(roots, [&](std::uint32_t item, WorkerPool::Feeder& feeder) {
          runs[item].fetch_add(1);
          for (std::uint32_t const child : {2 * item + 2, 2 * item + 3}) {
            if (child < items) feeder.add(child);
          }
        });
      };
      if (nested) {
        pool->run(feed);
      } else {
        feed();
      }
      for (std::uint32_t i = 0; i < items; ++i) ASSERT_EQ(runs[i].load(), 1) << i << (nested ? " nested" : "");
    }
    EXPECT_THROW(pool->parallel_for_each_fed(std::vector<std::uint32_t>{0},
                                             [](std::uint32_t item, WorkerPool::Feeder& feeder) {
                                               if (item == 50) throw std::runtime_error("boom");
                                               feeder.add(item + 1);
                                             }),
                 std::runtime_error);
  }
}

TEST(WorkerPoolTest, ChunksCoverEveryIndexOnce) {
  auto pool = make_pool(4);
  for (std::size_t const count : {0, 1, 15, 16, 17, 1000}) {
    std::vector<std::atomic_int> seen(count);
    std::atomic_bool empty_chunk{false};
    auto const chunks = [&] {
      pool->for_chunks(count, 16, [&](std::size_t begin, std::size_t end) {
        if (end <= begin) empty_chunk.store(true);
        for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
      });
    };
    chunks();
    pool->run(chunks);
    EXPECT_FALSE(empty_chunk.load()) << count;
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 2) << count << " " << i;
  }
}

// Each loop of the pool as one shape: `call(i)` for every i in [0, count), a call's exception or
// error leaving the loop as an exception. The fed loop feeds a tree (item i adds 2i + 1 and 2i + 2).
struct Loop {
  const char* name;
  std::function<void(WorkerPool&, std::size_t, const std::function<void(std::size_t)>&)> run;
};

void PrintTo(const Loop& loop, std::ostream* out) { *out << loop.name; }

const std::vector<Loop>& loops() {
  static const std::vector<Loop> all = {
      {"parallel_for", [](WorkerPool& pool, std::size_t count,
                          const std::function<void(std::size_t)>& call) { pool.parallel_for(count, call); }},
      {"ordered_map",
       [](WorkerPool& pool, std::size_t count, const std::function<void(std::size_t)>& call) {
         auto mapped = pool.ordered_map<std::size_t, std::string>(
             count, [&](std::size_t i) -> std::expected<std::size_t, std::string> {
               call(i);
               return i;
             });
         if (!mapped) throw std::runtime_error(mapped.error());
         for (std::size_t i = 0; i < count; ++i) EXPECT_EQ((*mapped)[i], i);
       }},
      {"for_chunks",
       [](WorkerPool& pool, std::size_t count, const std::function<void(std::size_t)>& call) {
         pool.for_chunks(count, 7, [&](std::size_t begin, std::size_t end) {
           for (std::size_t i = begin; i < end; ++i) call(i);
         });
       }},
      {"parallel_for_each_fed",
       [](WorkerPool& pool, std::size_t count, const std::function<void(std::size_t)>& call) {
         std::vector<std::uint32_t> const roots{0};
         pool.parallel_for_each_fed(roots, [&](std::uint32_t item, WorkerPool::Feeder& feeder) {
           call(item);
           for (std::uint32_t const child : {2 * item + 1, 2 * item + 2}) {
             if (child < count) feeder.add(child);
           }
         });
       }},
  };
  return all;
}

class PoolLoopTest : public testing::TestWithParam<Loop> {};

// A loop nested in a loop whose other call throws meanwhile runs every call and returns normally;
// the enclosing loop reports its own failure.
TEST_P(PoolLoopTest, NestedBesideAThrowingCallRunsWhole) {
  for (std::size_t const threads : {2, 4}) {
    auto pool = make_pool(threads);
    std::vector<std::atomic_int> calls(400);
    std::atomic_bool nested_started{false};
    std::atomic_bool nested_returned{false};
    EXPECT_THROW(pool->parallel_for(2,
                                    [&](std::size_t i) {
                                      if (i == 0) {
                                        while (!nested_started.load()) std::this_thread::yield();
                                        std::this_thread::sleep_for(std::chrono::milliseconds(30));
                                        throw std::runtime_error("sibling failed");
                                      }
                                      GetParam().run(*pool, calls.size(), [&](std::size_t k) {
                                        nested_started.store(true);
                                        std::this_thread::sleep_for(std::chrono::microseconds(500));
                                        calls[k].fetch_add(1);
                                      });
                                      nested_returned.store(true);
                                    }),
                 std::runtime_error);
    EXPECT_TRUE(nested_returned.load()) << threads;
    for (std::size_t k = 0; k < calls.size(); ++k) ASSERT_EQ(calls[k].load(), 1) << threads << " workers, call " << k;
  }
}

// A loop whose calls throw reports the failure of the lowest failing index, from outside the pool
// and from one of its workers, and every index below it has run.
TEST_P(PoolLoopTest, ThrowingCallsReportTheLowestFailingIndex) {
  for (std::size_t const threads : {1, 4}) {
    auto pool = make_pool(threads);
    for (bool const nested : {false, true}) {
      for (int round = 0; round < 10; ++round) {
        std::vector<std::atomic_int> calls(400);
        std::string error;
        auto const loop = [&] {
          try {
            GetParam().run(*pool, calls.size(), [&](std::size_t i) {
              calls[i].fetch_add(1);
              if (i == 300 || i == 100 || i == 200) throw std::runtime_error(fmt::format("failed at {}", i));
            });
          } catch (const std::runtime_error& e) {
            error = e.what();
          }
        };
        if (nested) {
          pool->run(loop);
        } else {
          loop();
        }
        ASSERT_EQ(error, "failed at 100") << threads << " workers" << (nested ? ", nested" : "");
        for (std::size_t i = 0; i <= 100; ++i) ASSERT_EQ(calls[i].load(), 1) << i;
      }
    }
  }
}

// The events of a loop's calls arrive in index order up to and including the lowest failing
// index, the same on every run, also when the loop throws.
TEST_P(PoolLoopTest, EventsArriveInIndexOrderThroughTheLowestFailure) {
  struct Case {
    std::vector<std::size_t> failing;
    std::size_t last;  // the last index whose events arrive
  };
  std::vector<Case> const cases = {{{}, 199}, {{20}, 20},   {{20, 120, 180}, 20}, {{180, 120, 20}, 20},
                                   {{0}, 0},  {{199}, 199}, {{150, 60}, 60}};
  auto pool = make_pool(4);
  for (const Case& c : cases) {
    std::vector<std::string> expected;
    for (std::size_t i = 0; i <= c.last; ++i) expected.push_back(fmt::format("call {}", i));
    for (int round = 0; round < 20; ++round) {
      log::Capture capture("trace");
      bool threw = false;
      try {
        GetParam().run(*pool, 200, [&](std::size_t i) {
          ZELVOR_EVENT(log::Level::Info, "zelvor::test", "call", {"index", i});
          if (std::ranges::find(c.failing, i) != c.failing.end()) throw std::runtime_error("failed");
        });
      } catch (const std::runtime_error&) {
        threw = true;
      }
      EXPECT_EQ(threw, !c.failing.empty());
      std::vector<std::string> seen;
      for (const log::CapturedEvent& event : capture.events()) {
        if (event.target == "zelvor::test") seen.push_back(event.message + " " + event.field("index"));
      }
      ASSERT_EQ(seen, expected) << "failing " << fmt::format("{}", fmt::join(c.failing, ",")) << ", round " << round;
    }
  }
}

// A worker of one pool calling a loop on another takes part in it with the other pool's workers;
// none of its own pool's other workers run the calls.
TEST_P(PoolLoopTest, WorkersCallingAnotherPoolRunItWithThatPoolsWorkers) {
  auto caller = make_pool(3, "caller-");
  auto callee = make_pool(3, "callee-");
  std::mutex mutex;
  std::set<std::string> names;
  std::string calling;
  caller->run([&] {
    calling = thread_name();
    GetParam().run(*callee, 300, [&](std::size_t) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      std::string name = thread_name();
      std::lock_guard lock(mutex);
      names.insert(name);
    });
  });
  for (const std::string& name : names) {
    EXPECT_TRUE(name == calling || name.starts_with("callee-")) << name << " (caller " << calling << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, PoolLoopTest, testing::ValuesIn(loops()),
                         [](const testing::TestParamInfo<Loop>& loop) { return std::string(loop.param.name); });

TEST(WorkerPoolTest, SharedDefaultIsOneProcessWidePool) {
  WorkerPool& pool = WorkerPool::shared_default();
  EXPECT_EQ(&pool, &WorkerPool::shared_default());
  EXPECT_GE(pool.threads(), 1U);
  auto result = pool.ordered_map<std::size_t, std::string>(
      100, [](std::size_t i) -> std::expected<std::size_t, std::string> { return i * i; });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)[99], 99U * 99U);
}

// Workers that wait for threads of their own which split work into chunks: the chunks of a thread
// outside every pool must not wait for a worker, since every worker may be the one waiting.
TEST(WorkerPoolTest, ChunksOfAThreadThatWorkersWaitForFinishWithoutThem) {
  WorkerPool& pool = WorkerPool::shared_default();
  std::atomic<std::size_t> covered{0};
  pool.parallel_for(2 * pool.threads(), [&](std::size_t) {
    std::thread([&] {
      pool.for_chunks(64, 4, [&](std::size_t begin, std::size_t end) { covered += end - begin; });
    }).join();
  });
  EXPECT_EQ(covered.load(), 2 * pool.threads() * 64);
}

// Events logged by a pool's work come out in the order of the loop's indices and inside the spans
// of the thread that called, whatever thread ran them, also for loops nested in loops, for loops on
// another pool and for the work of `run`.
TEST(WorkerPoolTest, EventsOfPoolWorkComeInIndexOrderInsideTheCallersSpans) {
  for (std::size_t threads : {1, 2, 8}) {
    auto outer = WorkerPool::create(threads, nullptr).value();
    log::Capture capture("trace");
    {
      log::Span span("txu_codegen.package.phase", {{"phase", "lower_exchanges"}});
      outer->parallel_for(40, [&](std::size_t i) {
        ZELVOR_EVENT(log::Level::Info, "zelvor::test", "outer", {"index", i});
        WorkerPool::shared_default().parallel_for(3, [&](std::size_t k) {
          ZELVOR_EVENT(log::Level::Debug, "zelvor::test", "inner", {"index", i * 3 + k});
        });
      });
      outer->run([] { ZELVOR_EVENT(log::Level::Info, "zelvor::test", "run"); });
      outer->for_chunks(100, 7, [](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) ZELVOR_EVENT(log::Level::Info, "zelvor::test", "chunk", {"index", i});
      });
    }
    std::vector<std::string> seen;
    for (const log::CapturedEvent& event : capture.events()) {
      if (event.target != "zelvor::test") continue;
      EXPECT_EQ(event.spans, std::vector<std::string>{"txu_codegen.package.phase"}) << event.message;
      seen.push_back(event.message + " " + event.field("index"));
    }
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < 40; ++i) {
      expected.push_back(fmt::format("outer {}", i));
      for (std::size_t k = 0; k < 3; ++k) expected.push_back(fmt::format("inner {}", i * 3 + k));
    }
    expected.push_back("run ");
    for (std::size_t i = 0; i < 100; ++i) expected.push_back(fmt::format("chunk {}", i));
    EXPECT_EQ(seen, expected) << threads << " threads";
  }
}

}  // namespace
}  // namespace zelvor
