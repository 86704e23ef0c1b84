/*
 * Runs work on native threads in two ways: a restartable single worker whose state flags are
 * guarded by one mutex, and a pool whose workers take tasks from a shared queue. In the first,
 * control goes from Start to the started callbacks, the derived body and the finished callbacks.
 * In the second, each worker sleeps until a task or a stop arrives, and Wait watches the queue
 * together with the count of running tasks.
 */
#include "sfmkit/util/threading.h"

#include "sfmkit/util/logging.h"

namespace sfmkit {

////////////////////////////////////////////////////////////////////////////////
// Thread
////////////////////////////////////////////////////////////////////////////////

Thread::Thread()
    : started_(false),
      stopped_(false),
      paused_(false),
      finished_(false),
      setup_(false),
      setup_valid_(false) {
  // Both ids must exist before a run, since ThreadMain invokes them even when nobody added a
  // callback and InvokeCallbacks rejects an unknown id.
  RegisterCallbackId(kThreadStartedCallbackId);
  RegisterCallbackId(kThreadFinishedCallbackId);
}

void Thread::Start() {
  std::unique_lock<std::mutex> lock(mutex_);
  THROW_CHECK(!started_ || finished_);
  // The previous run has finished, so joining it under the mutex cannot
  // deadlock.
  Wait();
  timer_.Start();
  thread_ = std::thread(&Thread::ThreadMain, this);
  // The new thread may already be running, but the mutex is held until the flags are reset, so its
  // IsStopped or set-up signal cannot see or lose state to the previous run.
  started_ = true;
  stopped_ = false;
  paused_ = false;
  finished_ = false;
  setup_ = false;
  setup_valid_ = false;
}

void Thread::Stop() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  // Resume locks the same non-recursive mutex, so the scope above has to end first.
  Resume();
}

void Thread::Pause() {
  std::unique_lock<std::mutex> lock(mutex_);
  paused_ = true;
}

void Thread::Resume() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (paused_) {
    paused_ = false;
    pause_condition_.notify_all();
  }
}

void Thread::Wait() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool Thread::IsStopped() {
  std::unique_lock<std::mutex> lock(mutex_);
  return stopped_;
}

bool Thread::CheckValidSetup() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate makes the order irrelevant: a signal sent before this call is found in setup_
  // and the wait returns at once.
  setup_condition_.wait(lock, [this] { return setup_; });
  return setup_valid_;
}

void Thread::SignalValidSetup() {
  std::unique_lock<std::mutex> lock(mutex_);
  // One signal per run; Start clears the flag for the next.
  THROW_CHECK(!setup_);
  setup_ = true;
  setup_valid_ = true;
  setup_condition_.notify_all();
}

void Thread::SignalInvalidSetup() {
  std::unique_lock<std::mutex> lock(mutex_);
  THROW_CHECK(!setup_);
  setup_ = true;
  setup_valid_ = false;
  setup_condition_.notify_all();
}

// emplace leaves an existing list untouched, so registering an id twice keeps its callbacks.
void Thread::RegisterCallbackId(const int id) { callbacks_.emplace(id, std::list<std::function<void()>>()); }

void Thread::AddCallback(const int id, std::function<void()> func) {
  THROW_CHECK_GT(callbacks_.count(id), 0) << "Callback not registered";
  callbacks_.at(id).push_back(std::move(func));
}

void Thread::InvokeCallbacks(const int id) {
  THROW_CHECK_GT(callbacks_.count(id), 0) << "Callback not registered";
  for (const auto& callback : callbacks_.at(id)) {
    callback();
  }
}

Timer Thread::GetTimer() {
  std::unique_lock<std::mutex> lock(mutex_);
  return timer_;
}

void Thread::ThreadMain() {
  InvokeCallbacks(kThreadStartedCallbackId);
  Run();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Set together with the timer pause under the mutex, so whoever sees a finished run also reads
    // its final duration.
    finished_ = true;
    timer_.Pause();
  }
  InvokeCallbacks(kThreadFinishedCallbackId);
}

////////////////////////////////////////////////////////////////////////////////
// ThreadPool
////////////////////////////////////////////////////////////////////////////////

int GetEffectiveNumThreads(const int num_threads) {
  if (num_threads > 0) return num_threads;
  // hardware_concurrency may return 0 when the count is unknown.
  const int hardware = static_cast<int>(std::thread::hardware_concurrency());
  return hardware > 0 ? hardware : 1;
}

ThreadPool::ThreadPool(const int num_threads) : stopped_(false), num_active_workers_(0) {
  const int num_effective_threads = GetEffectiveNumThreads(num_threads);
  workers_.reserve(num_effective_threads);
  try {
    for (int index = 0; index < num_effective_threads; ++index) {
      workers_.emplace_back(&ThreadPool::WorkerFunc, this, index);
    }
  } catch (...) {
    // The destructor does not run for a failed constructor: join the workers
    // already started before the thread creation's std::system_error leaves.
    Stop();
    throw;
  }
}

ThreadPool::~ThreadPool() { Stop(); }

void ThreadPool::Stop() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Lets the destructor follow an explicit Stop without joining the workers twice.
    if (stopped_) return;
    stopped_ = true;
    // Dropped tasks release their packaged task, so their futures report a
    // broken promise.
    std::queue<std::function<void()>> empty_tasks;
    std::swap(tasks_, empty_tasks);
  }

  task_condition_.notify_all();

  for (auto& worker : workers_) {
    worker.join();
  }

  finished_condition_.notify_all();
}

void ThreadPool::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  finished_condition_.wait(lock, [this] { return tasks_.empty() && num_active_workers_ == 0; });
}

int ThreadPool::GetThreadIndex() {
  std::unique_lock<std::mutex> lock(mutex_);
  return thread_id_to_index_.at(std::this_thread::get_id());
}

void ThreadPool::WorkerFunc(const int index) {
  {
    // Recorded before the first task is taken, so a task can always look up its own worker's
    // index.
    std::lock_guard<std::mutex> lock(mutex_);
    thread_id_to_index_.emplace(std::this_thread::get_id(), index);
  }

  while (true) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      task_condition_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
      if (stopped_ && tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop();
      // Raised in the same locked section as the pop; otherwise Wait could find an empty queue and
      // no active worker while this task has yet to run.
      num_active_workers_ += 1;
    }

    // A packaged task stores an exception in its future, so a throwing task still reaches the
    // decrement below.
    task();

    {
      std::unique_lock<std::mutex> lock(mutex_);
      num_active_workers_ -= 1;
    }

    finished_condition_.notify_all();
  }
}

}  // namespace sfmkit
