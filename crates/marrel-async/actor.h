// Actors: named threads that run queued jobs one at a time.
//
// SpawnActorThread(name) starts a detached OS thread bearing `name` (2 MiB
// stack) and returns its handle. Actor::Run(make_job) queues a job and
// returns an ActorTask for its result at once; the job runs on the actor
// thread to completion before the next one starts, so jobs never interleave
// and need not be thread-safe. Handles may be copied and used from any
// thread; the actor ends when its last handle is gone: the running job
// finishes, jobs still queued are dropped.
//
// A result cell ends in one of four states, and awaiting gives:
//   output     -> the output;
//   fault      -> the job's exception, rethrown in the awaiter (its message
//                 was written to standard error as "internal fault in thread
//                 '{name}': {what}" when it happened; the actor goes on);
//   cancelled  -> InternalFault "marrel-async: actor task was cancelled"
//                 (the job threw TaskCancelled);
//   abandoned  -> InternalFault "marrel-async: actor dropped before task
//                 completed" (the job was dropped unrun).
// Dropping an ActorTask detaches the job: it still runs, its outcome is
// discarded.
//
// There is no cooperative runtime: YieldOnce() returns at once; long loops
// call it where a runtime would let other jobs move on.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>

#include "crates/marrel-error/error.h"

namespace marrel::async {

// Thrown by a job to end as cancelled.
struct TaskCancelled {};

namespace detail {

struct Done {};  // the output of a job without result
struct Cancelled {};
struct Abandoned {};

template <typename T>
struct Cell {
  using Value = std::conditional_t<std::is_void_v<T>, Done, T>;
  std::mutex mutex;
  std::condition_variable done;
  std::variant<std::monostate, Value, std::exception_ptr, Cancelled, Abandoned> state;
  bool filled = false;

  template <typename V>
  void Fill(V&& value) {
    std::lock_guard lock(mutex);
    if (filled) return;
    state = std::forward<V>(value);
    filled = true;
    done.notify_all();
  }
};

class Queue;

}  // namespace detail

template <typename T>
class ActorTask {
 public:
  explicit ActorTask(std::shared_ptr<detail::Cell<T>> cell) : cell_(std::move(cell)) {}

  // Blocks until the job has ended; see the header comment for the results.
  T Await() {
    std::unique_lock lock(cell_->mutex);
    cell_->done.wait(lock, [&] { return cell_->filled; });
    auto& state = cell_->state;
    if (auto* fault = std::get_if<std::exception_ptr>(&state)) std::rethrow_exception(*fault);
    if (std::holds_alternative<detail::Cancelled>(state))
      Fault("marrel-async: actor task was cancelled");
    if (std::holds_alternative<detail::Abandoned>(state))
      Fault("marrel-async: actor dropped before task completed");
    if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(state));
  }

 private:
  std::shared_ptr<detail::Cell<T>> cell_;
};

class Actor {
 public:
  template <typename MakeJob>
  auto Run(MakeJob make_job) const -> ActorTask<std::invoke_result_t<MakeJob>> {
    using T = std::invoke_result_t<MakeJob>;
    auto cell = std::make_shared<detail::Cell<T>>();
    // The request fills the cell when it runs and abandons it when it is
    // dropped unrun.
    struct Request {
      MakeJob job;
      std::shared_ptr<detail::Cell<T>> cell;
      Request(MakeJob j, std::shared_ptr<detail::Cell<T>> c) : job(std::move(j)), cell(std::move(c)) {}
      Request(Request&&) = default;
      ~Request() {
        if (cell) cell->Fill(detail::Abandoned{});
      }
    };
    auto request = std::make_shared<Request>(std::move(make_job), cell);
    Push([request](const std::string& thread_name) {
      auto& cell = request->cell;
      try {
        if constexpr (std::is_void_v<T>) {
          request->job();
          cell->Fill(detail::Done{});
        } else {
          cell->Fill(request->job());
        }
      } catch (const TaskCancelled&) {
        cell->Fill(detail::Cancelled{});
      } catch (...) {
        ReportFault(thread_name, std::current_exception());
        cell->Fill(std::current_exception());
      }
    });
    return ActorTask<T>(std::move(cell));
  }

  const std::string& name() const;

 private:
  friend Actor SpawnActorThread(const std::string& name);
  explicit Actor(std::shared_ptr<detail::Queue> queue) : queue_(std::move(queue)) {}
  void Push(std::function<void(const std::string&)> request) const;
  static void ReportFault(const std::string& thread_name, std::exception_ptr fault);

  // Shared by the handles; its destruction closes the queue.
  std::shared_ptr<detail::Queue> queue_;
};

// Starts the actor thread; requests submitted at once are queued. Failing to
// create the thread is an internal fault "marrel-async: spawn actor thread: {}".
Actor SpawnActorThread(const std::string& name);

// The stack reserved for an actor thread.
inline constexpr size_t kActorStackBytes = 2 * 1024 * 1024;

inline void YieldOnce() {}

}  // namespace marrel::async
