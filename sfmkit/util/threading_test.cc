/*
 * Exercises the restartable worker and the pool through real threads. Most orderings are forced
 * with promises, set-up signals, joins or a barrier, so the assertions do not depend on scheduling
 * luck; short sleeps serve only to give a run measurable length or to keep tasks busy. Worker
 * tests supply their body as a callable, and expected failures are compared by their exact message
 * text.
 */
#include "sfmkit/util/threading.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sfmkit {
namespace {

using ::testing::ElementsAre;

// A worker whose body is supplied by the test.
class FunctionThread : public Thread {
 public:
  explicit FunctionThread(std::function<void(FunctionThread*)> body) : body_(std::move(body)) {}
  using Thread::SignalInvalidSetup;
  using Thread::SignalValidSetup;

 protected:
  // Handing the body its own thread object lets it poll IsStopped and, through the using
  // declarations above, send the otherwise protected set-up signals.
  void Run() override { body_(this); }

 private:
  std::function<void(FunctionThread*)> body_;
};

// Turns a throwing call into its message for comparison; something not derived from std::exception
// passes through.
std::string ExceptionText(const std::function<void()>& func) {
  try {
    func();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Thread, StartWhileRunningFailsTheCheck) {
  // The body blocks on this promise, so the first run cannot have finished when the second Start
  // is tried.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FunctionThread thread([released](FunctionThread*) { released.wait(); });
  thread.Start();
  EXPECT_EQ(ExceptionText([&] { thread.Start(); }), "Check failed: !started_ || finished_ ");
  release.set_value();
  thread.Wait();
  // Wait on a joined thread does nothing.
  thread.Wait();
}

TEST(Thread, RestartClearsTheRunState) {
  // Needs no lock although the worker writes it: each run is joined before the next starts and
  // before the final check reads it.
  std::vector<bool> stopped_at_start;
  std::atomic<int> runs = 0;
  FunctionThread thread([&](FunctionThread* self) {
    stopped_at_start.push_back(self->IsStopped());
    // A second signal in the same run would fail; every run may signal once.
    self->SignalValidSetup();
    runs += 1;
  });
  for (int i = 0; i < 3; ++i) {
    thread.Start();
    EXPECT_TRUE(thread.CheckValidSetup());
    thread.Wait();
    // Leaves the pause and stop flags set after the run has ended. The next Start has to clear the
    // stop flag, or the following run would record true.
    thread.Pause();
    thread.Stop();
    EXPECT_TRUE(thread.IsStopped());
  }
  EXPECT_EQ(runs, 3);
  EXPECT_THAT(stopped_at_start, ElementsAre(false, false, false));
}

TEST(Thread, StartJoinsAFinishedRunItself) {
  std::atomic<int> runs = 0;
  FunctionThread thread([&](FunctionThread* self) {
    runs += 1;
    self->SignalValidSetup();
  });
  thread.Start();
  EXPECT_TRUE(thread.CheckValidSetup());
  // Poll for the finished state by retrying Start, which joins the old run.
  while (true) {
    // A received set-up signal does not prove that the run is over, so Start can still throw here.
    // A refused attempt launches nothing, which is why the total stays at exactly two runs.
    try {
      thread.Start();
      break;
    } catch (const std::invalid_argument&) {
      std::this_thread::yield();
    }
  }
  thread.Wait();
  EXPECT_EQ(runs, 2);
}

TEST(Thread, SetupHandshake) {
  struct Case {
    bool valid;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    std::string second_signal_error;
    FunctionThread thread([&](FunctionThread* self) {
      if (c.valid) {
        self->SignalValidSetup();
      } else {
        self->SignalInvalidSetup();
      }
      // Caught inside the body, because an exception leaving a native thread's function would
      // terminate the process. The string is read only after Wait has joined the thread.
      second_signal_error = ExceptionText([&] { self->SignalValidSetup(); });
    });
    thread.Start();
    EXPECT_EQ(thread.CheckValidSetup(), c.valid);
    // Asking again answers at once.
    EXPECT_EQ(thread.CheckValidSetup(), c.valid);
    thread.Wait();
    EXPECT_EQ(second_signal_error, "Check failed: !setup_ ");
  }
}

TEST(Thread, StopIsSeenByTheRun) {
  FunctionThread thread([&](FunctionThread* self) {
    self->SignalValidSetup();
    while (!self->IsStopped()) {
      std::this_thread::yield();
    }
  });
  thread.Start();
  ASSERT_TRUE(thread.CheckValidSetup());
  // Stop has to clear this pending pause as well as set the flag that the loop polls.
  thread.Pause();
  thread.Stop();
  thread.Wait();
  EXPECT_TRUE(thread.IsStopped());
}

TEST(Thread, CallbacksRunAroundTheRunInOrder) {
  std::vector<std::string> events;
  std::mutex mutex;
  // The started, run and finished events are recorded on the worker thread; the test reads the
  // list after joining it.
  auto record = [&](const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  };
  FunctionThread thread([&](FunctionThread*) { record("run"); });
  thread.AddCallback(Thread::kThreadStartedCallbackId, [&] { record("started 1"); });
  thread.AddCallback(Thread::kThreadStartedCallbackId, [&] { record("started 2"); });
  thread.AddCallback(Thread::kThreadFinishedCallbackId, [&] { record("finished"); });
  // Registering an id again keeps its callables.
  thread.RegisterCallbackId(Thread::kThreadStartedCallbackId);
  thread.Start();
  thread.Wait();
  EXPECT_THAT(events, ElementsAre("started 1", "started 2", "run", "finished"));

  // Ids other than the two built-in ones work too, and can be invoked from the calling thread. Id
  // 7 has an empty list and does nothing, while id 8 was never registered and fails the check.
  thread.RegisterCallbackId(7);
  thread.InvokeCallbacks(7);
  EXPECT_EQ(ExceptionText([&] { thread.InvokeCallbacks(8); }),
            "Check failed: callbacks_.count(id) > 0 (0 vs. 0) Callback not registered");
  EXPECT_EQ(ExceptionText([&] { thread.AddCallback(8, [] {}); }),
            "Check failed: callbacks_.count(id) > 0 (0 vs. 0) Callback not registered");
}

TEST(Thread, NoCallbacksRegisteredDoNothing) {
  bool ran = false;
  FunctionThread thread([&](FunctionThread*) { ran = true; });
  // The constructor registered both ids, so invoking them with no callables passes the check.
  thread.InvokeCallbacks(Thread::kThreadStartedCallbackId);
  thread.InvokeCallbacks(Thread::kThreadFinishedCallbackId);
  thread.Start();
  thread.Wait();
  EXPECT_TRUE(ran);
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, so the minimum cannot
  // be spelled as one negated int literal.
  EXPECT_EQ(Thread::kThreadStartedCallbackId, -2147483647 - 1);
  EXPECT_EQ(Thread::kThreadFinishedCallbackId, -2147483647);
}

TEST(Thread, TimerHoldsTheLastRun) {
  FunctionThread thread([](FunctionThread*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  EXPECT_EQ(thread.GetTimer().ElapsedSeconds(), 0.0);
  thread.Start();
  thread.Wait();
  // The sleep in the body gives the lower bound of 2 ms. The second reading must match exactly,
  // since the timer was paused when the body returned and later time no longer counts.
  const double seconds = thread.GetTimer().ElapsedSeconds();
  EXPECT_GE(seconds, 0.002);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(thread.GetTimer().ElapsedSeconds(), seconds);
}

TEST(GetEffectiveNumThreads, Counts) {
  // Mirrors the fallback to one thread when the hardware count is reported as 0.
  const int hardware = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  EXPECT_EQ(GetEffectiveNumThreads(1), 1);
  EXPECT_EQ(GetEffectiveNumThreads(7), 7);
  EXPECT_EQ(GetEffectiveNumThreads(0), hardware);
  EXPECT_EQ(GetEffectiveNumThreads(-1), hardware);
  EXPECT_EQ(GetEffectiveNumThreads(-100), hardware);
}

TEST(ThreadPool, NumberOfWorkers) {
  const int hardware = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  for (const int requested : {0, -1}) {
    ThreadPool pool(requested);
    EXPECT_EQ(pool.NumThreads(), hardware);
  }
  ThreadPool pool(3);
  EXPECT_EQ(pool.NumThreads(), 3);
}

TEST(ThreadPool, ResultsAndExceptionsThroughFutures) {
  ThreadPool pool(2);
  // Wait with nothing queued returns.
  pool.Wait();

  int value = 5;
  // Binds a copy of 5, so the result is 5 + 3 = 8 even though the variable changes before the task
  // may run.
  auto sum = pool.AddTask([](int a, int b) { return a + b; }, value, 3);
  value = 100;  // arguments are bound at submission
  // A move-only argument works because AddTask moves it into the packaged task and passes it on as
  // an rvalue; the shared pointer around that task keeps the queued std::function copyable.
  auto moved = pool.AddTask([](std::unique_ptr<int> p) { return *p * 2; },
                            std::make_unique<int>(21));
  auto failing = pool.AddTask([]() -> int { throw std::logic_error("task failed"); });
  auto after = pool.AddTask([] { return std::string("still running"); });
  EXPECT_EQ(sum.get(), 8);
  EXPECT_EQ(moved.get(), 42);
  EXPECT_THROW(
      {
        try {
          failing.get();
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "task failed");
          // Rethrown so that the outer macro can check the type after the text has been compared
          // here.
          throw;
        }
      },
      std::logic_error);
  EXPECT_EQ(after.get(), "still running");
}

TEST(ThreadPool, OneWorkerRunsTasksInOrder) {
  ThreadPool pool(1);
  // Unlocked on purpose: the single worker is the only writer, and Wait returns after the last
  // task has been counted as done.
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    pool.AddTask([&order, i] { order.push_back(i); });
  }
  pool.Wait();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, WaitCoversTasksAddedWhileWaiting) {
  ThreadPool pool(2);
  std::atomic<int> done = 0;
  for (int i = 0; i < 4; ++i) {
    pool.AddTask([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Queued while the outer task still counts as active, so Wait never sees an empty queue and
      // no active worker in between. Four outer and four inner tasks give the 8 checked below.
      pool.AddTask([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done += 1;
      });
      done += 1;
    });
  }
  pool.Wait();
  EXPECT_EQ(done, 8);
}

TEST(ThreadPool, StopDropsQueuedTasksAndRefusesNewOnes) {
  ThreadPool pool(1);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto blocking = pool.AddTask([&started, released] {
    started.set_value();
    released.wait();
    return 1;
  });
  // Once this returns, the only worker is held by the blocking task, so the five tasks added next
  // must stay in the queue.
  started.get_future().wait();

  std::atomic<int> ran = 0;
  std::vector<std::future<void>> queued;
  for (int i = 0; i < 5; ++i) queued.push_back(pool.AddTask([&ran] { ran += 1; }));

  // Stop joins the worker, which is still waiting for the release. Calling it on this thread would
  // block before the release could be sent.
  std::thread stopper([&pool] { pool.Stop(); });
  // Dropping a queued task breaks its promise; once that happened, let the
  // running task finish.
  queued.front().wait();
  release.set_value();
  stopper.join();

  EXPECT_EQ(blocking.get(), 1);
  EXPECT_EQ(ran, 0);
  for (auto& future : queued) {
    try {
      future.get();
      ADD_FAILURE() << "a dropped task delivered a result";
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
  }

  EXPECT_EQ(ExceptionText([&] { pool.AddTask([] {}); }), "Cannot add task to stopped thread pool.");
  EXPECT_THROW(pool.AddTask([] {}), std::runtime_error);
  // A repeated Stop returns early, and Wait returns because the queue is empty and no task is
  // active.
  pool.Stop();
  pool.Wait();
}

TEST(ThreadPool, ThreadIndexPerWorker) {
  constexpr int kNumThreads = 4;
  ThreadPool pool(kNumThreads);
  // Every task holds its worker until all workers run one, so each worker
  // reports exactly once.
  std::barrier sync(kNumThreads);
  std::vector<std::future<int>> indices;
  for (int i = 0; i < kNumThreads; ++i) {
    indices.push_back(pool.AddTask([&] {
      const int index = pool.GetThreadIndex();
      sync.arrive_and_wait();
      return index;
    }));
  }
  std::set<int> seen;
  for (auto& index : indices) seen.insert(index.get());
  // Four tasks on four different workers have to yield each index once; a repeated index would
  // leave the set smaller.
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3}));
  // The test's own thread is not a worker and has no entry in the index map.
  EXPECT_THROW(pool.GetThreadIndex(), std::out_of_range);
}

}  // namespace
}  // namespace sfmkit
