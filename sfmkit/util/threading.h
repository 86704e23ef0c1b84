// Worker thread base class and a fixed-size thread pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sfmkit/util/timer.h"

namespace sfmkit {

// Base class of long-running workers. A derived class implements Run(),
// polls IsStopped() and returns early once a stop was requested. The owner
// drives it with Start/Stop/Pause/Resume/Wait and must call Wait() before
// destroying a started thread.
//
// Set-up handshake: the owner calls CheckValidSetup() after Start(); Run()
// calls exactly one of SignalValidSetup()/SignalInvalidSetup() once it has
// initialised (and returns after signalling invalid).
class Thread {
 public:
  static constexpr int kThreadStartedCallbackId = std::numeric_limits<int>::min();
  static constexpr int kThreadFinishedCallbackId = std::numeric_limits<int>::min() + 1;

  Thread();
  virtual ~Thread() = default;

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Begins a new run on a new native thread. Fails the check
  // "!started_ || finished_" while a run is still going.
  virtual void Start();
  // Requests a stop and resumes a paused worker; does not wait.
  virtual void Stop();
  // Requests a pause.
  virtual void Pause();
  // Clears a pause request and wakes the pause condition.
  virtual void Resume();
  // Joins the native thread when it is joinable.
  virtual void Wait();

  bool IsStopped();

  // Blocks until the worker signalled its set-up; true when it was valid.
  bool CheckValidSetup();

  // Adds `id` with an empty callback list unless it is registered already.
  void RegisterCallbackId(int id);
  // Appends a callable to the list of a registered id. Callbacks run on the
  // worker without the mutex, so they are added before Start().
  void AddCallback(int id, std::function<void()> func);
  // Calls the callables of a registered id in order.
  void InvokeCallbacks(int id);

  // The duration of the last run (paused when Run() returned).
  Timer GetTimer();

 protected:
  // The worker's body.
  virtual void Run() = 0;

  void SignalValidSetup();
  void SignalInvalidSetup();

 private:
  void ThreadMain();

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable pause_condition_;
  std::condition_variable setup_condition_;

  Timer timer_;

  bool started_;
  bool stopped_;
  bool paused_;
  bool finished_;
  bool setup_;
  bool setup_valid_;

  std::unordered_map<int, std::list<std::function<void()>>> callbacks_;
};

// `num_threads` when it is positive; otherwise the number of hardware
// threads, at least 1.
int GetEffectiveNumThreads(int num_threads);

// A fixed pool of workers with one FIFO task queue. Tasks run outside the
// pool's mutex; a task's result or exception is delivered through its future.
// Stop() (and the destructor) discard queued tasks, let running ones finish
// and join the workers; it must not be called from one of the workers.
class ThreadPool {
 public:
  static constexpr int kMaxNumThreads = -1;

  // 0 or fewer threads means one per hardware thread.
  explicit ThreadPool(int num_threads = kMaxNumThreads);
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int NumThreads() const { return static_cast<int>(workers_.size()); }

  // Queues func(args...). Throws std::runtime_error
  // "Cannot add task to stopped thread pool." once the pool is stopped.
  template <class Func, class... Args>
  auto AddTask(Func&& func, Args&&... args)
      -> std::future<std::invoke_result_t<std::decay_t<Func>, std::decay_t<Args>...>>;

  // Ends the pool; safe to call more than once.
  void Stop();

  // Blocks until the queue is empty and no task is running.
  void Wait();

  // Index 0 to NumThreads()-1 of the calling worker; std::out_of_range on
  // any other thread.
  int GetThreadIndex();

 private:
  void WorkerFunc(int index);

  std::vector<std::thread> workers_;
  std::queue<std::function<void()>> tasks_;

  std::mutex mutex_;
  std::condition_variable task_condition_;
  std::condition_variable finished_condition_;

  bool stopped_;
  int num_active_workers_;

  std::unordered_map<std::thread::id, int> thread_id_to_index_;
};

////////////////////////////////////////////////////////////////////////////////
// Implementation
////////////////////////////////////////////////////////////////////////////////

template <class Func, class... Args>
auto ThreadPool::AddTask(Func&& func, Args&&... args)
    -> std::future<std::invoke_result_t<std::decay_t<Func>, std::decay_t<Args>...>> {
  using ReturnType = std::invoke_result_t<std::decay_t<Func>, std::decay_t<Args>...>;

  auto task = std::make_shared<std::packaged_task<ReturnType()>>(
      [func = std::forward<Func>(func),
       ... args = std::forward<Args>(args)]() mutable -> ReturnType {
        return std::invoke(std::move(func), std::move(args)...);
      });

  std::future<ReturnType> result = task->get_future();

  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_) {
      throw std::runtime_error("Cannot add task to stopped thread pool.");
    }
    tasks_.emplace([task]() { (*task)(); });
  }

  task_condition_.notify_one();

  return result;
}

}  // namespace sfmkit
