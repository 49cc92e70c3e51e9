#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace surfex::deflate {

// A fixed number of threads taking submitted jobs from one queue: ordinary
// jobs join its back and run in the order given; an urgent job goes to its
// front and is taken next, before every job already waiting (so urgent jobs
// among themselves run last-submitted first). Jobs run side by side on the
// threads, so "in order" is the order they start, not that they finish.
// Threads start with the first job. Destruction drops the jobs not
// yet started (their futures report a broken promise) and waits for the
// running ones, so nothing a job uses may go before the pool.
class TWorkerPool {
 public:
  explicit TWorkerPool(unsigned threads);
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  // An exception the job throws comes out of the future's get().
  std::future<void> Submit(std::function<void()> job, bool urgent = false);

  // Threads started so far: none before the first job, then all of them.
  unsigned ThreadCount();

 private:
  void Work();

  unsigned size_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace surfex::deflate
