// A bounded, blocking first-in-first-out queue that joins pipeline stages.
//
// Producers block while the queue is full, consumers while it is empty. Once
// stopped, the queue stays stopped: every Push returns false and every Pop an
// invalid job, and every blocked caller is released. Jobs are moved in and
// out, never copied.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

namespace sfmkit {

template <typename T>
class JobQueue {
 public:
  // The result of Pop: the job's data, valid unless the queue was stopped.
  class Job {
   public:
    Job() : data_(), valid_(false) {}
    explicit Job(T data) : data_(std::move(data)), valid_(true) {}

    bool IsValid() const { return valid_; }
    T& Data() { return data_; }
    const T& Data() const { return data_; }

   private:
    T data_;
    bool valid_;
  };

  // Unbounded: Push never waits for room.
  JobQueue() : JobQueue(std::numeric_limits<size_t>::max()) {}
  explicit JobQueue(size_t max_num_jobs) : max_num_jobs_(max_num_jobs) {}
  // Stops the queue, then destroys the jobs still queued.
  ~JobQueue() {
    Stop();
    Clear();
  }

  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Queues the job, waiting for room; false (the job is destroyed) when the
  // queue is stopped.
  bool Push(T data) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (jobs_.size() >= max_num_jobs_ && !stop_) {
      pop_condition_.wait(lock);
    }
    if (stop_) return false;
    jobs_.push_back(std::move(data));
    push_condition_.notify_one();
    return true;
  }

  // The oldest job, waiting for one; an invalid job when the queue is
  // stopped (queued jobs then stay queued).
  Job Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (jobs_.empty() && !stop_) {
      push_condition_.wait(lock);
    }
    if (stop_) return Job();
    Job job(std::move(jobs_.front()));
    jobs_.pop_front();
    pop_condition_.notify_one();
    if (jobs_.empty()) empty_condition_.notify_all();
    return job;
  }

  // Blocks until the queue is empty (stopped or not).
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!jobs_.empty()) {
      empty_condition_.wait(lock);
    }
  }

  // Sets the stop flag and wakes every blocked Push and Pop.
  void Stop() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      stop_ = true;
    }
    push_condition_.notify_all();
    pop_condition_.notify_all();
  }

  // Drops every queued job; wakes nobody.
  void Clear() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::deque<T> empty_jobs;
    std::swap(jobs_, empty_jobs);
    empty_jobs.clear();
  }

 private:
  const size_t max_num_jobs_;
  bool stop_ = false;
  std::deque<T> jobs_;
  std::mutex mutex_;
  std::condition_variable push_condition_;
  std::condition_variable pop_condition_;
  std::condition_variable empty_condition_;
};

}  // namespace sfmkit
