#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "deflate/worker_pool.h"

namespace surfex::test {
namespace {

// N jobs that each wait for all N to have started finish only when N
// threads run them; many more jobs start no further thread.
TEST(WorkerPool, RunsExactlyItsThreadsWhateverTheJobs) {
  for (const unsigned n : {1u, 3u}) {
    deflate::TWorkerPool pool(n);
    EXPECT_EQ(pool.ThreadCount(), 0u) << "threads start with the first job";
    std::atomic<unsigned> arrived{0};
    std::atomic<unsigned> sawAll{0};  // jobs that saw every other one start beside them
    std::mutex idsMutex;
    std::set<std::thread::id> ids;
    auto record = [&] {
      const std::lock_guard lock(idsMutex);
      ids.insert(std::this_thread::get_id());
    };
    std::vector<std::future<void>> done;
    for (unsigned i = 0; i < n; ++i) {
      done.push_back(pool.Submit([&] {
        record();
        ++arrived;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (arrived < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (arrived == n) ++sawAll;
      }));
    }
    for (auto& d : done) d.get();
    EXPECT_EQ(sawAll, n);
    EXPECT_EQ(pool.ThreadCount(), n);
    done.clear();
    for (unsigned i = 0; i < 200; ++i) done.push_back(pool.Submit(record));
    for (auto& d : done) d.get();
    EXPECT_EQ(pool.ThreadCount(), n);
    EXPECT_EQ(ids.size(), n);
  }
}

TEST(WorkerPool, UrgentJobsGoFirstAndFailuresReachTheFuture) {
  deflate::TWorkerPool pool(1);
  std::promise<void> release;
  const std::shared_future<void> gate = release.get_future().share();
  std::vector<int> order;  // written by the pool's one thread only
  std::future<void> busy = pool.Submit([gate] { gate.wait(); });
  std::future<void> first = pool.Submit([&] { order.push_back(1); });
  std::future<void> failing = pool.Submit([] { throw std::runtime_error("job failed"); });
  std::future<void> urgent = pool.Submit([&] { order.push_back(3); }, true);
  release.set_value();
  busy.get();
  first.get();
  urgent.get();
  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_EQ(order, (std::vector<int>{3, 1}));
}

}  // namespace
}  // namespace surfex::test
