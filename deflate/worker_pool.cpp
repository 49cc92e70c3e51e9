#include "deflate/worker_pool.h"

#include <utility>

namespace surfex::deflate {

TWorkerPool::TWorkerPool(unsigned threads) : size_(threads != 0 ? threads : 1) {}

TWorkerPool::~TWorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::future<void> TWorkerPool::Submit(std::function<void()> job, bool urgent) {
  std::packaged_task<void()> task(std::move(job));
  std::future<void> done = task.get_future();
  {
    const std::lock_guard lock(mutex_);
    if (urgent) {
      jobs_.push_front(std::move(task));
    } else {
      jobs_.push_back(std::move(task));
    }
    if (threads_.empty()) {
      threads_.reserve(size_);
      for (unsigned i = 0; i < size_; ++i) threads_.emplace_back([this] { Work(); });
    }
  }
  wake_.notify_one();
  return done;
}

unsigned TWorkerPool::ThreadCount() {
  const std::lock_guard lock(mutex_);
  return static_cast<unsigned>(threads_.size());
}

void TWorkerPool::Work() {
  for (;;) {
    std::packaged_task<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      task = std::move(jobs_.front());
      jobs_.pop_front();
    }
    task();
  }
}

}  // namespace surfex::deflate
