#include "crates/marrel-async/actor.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <deque>

namespace marrel::async {
namespace detail {

// The request queue. The handles share a Queue; when the last handle lets go
// its destructor closes the shared state, and the actor thread drops what is
// still queued and ends.
class Queue {
 public:
  struct State {
    std::string name;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void(const std::string&)>> requests;
    bool closed = false;
  };
  explicit Queue(std::string name) : state(std::make_shared<State>()) {
    state->name = std::move(name);
  }
  ~Queue() {
    std::lock_guard lock(state->mutex);
    state->closed = true;
    state->ready.notify_all();
  }
  std::shared_ptr<State> state;
};

}  // namespace detail

namespace {

void* ActorMain(void* raw) {
  std::unique_ptr<std::shared_ptr<detail::Queue::State>> owned(
      static_cast<std::shared_ptr<detail::Queue::State>*>(raw));
  const std::shared_ptr<detail::Queue::State> state = *owned;
  while (true) {
    std::function<void(const std::string&)> request;
    {
      std::unique_lock lock(state->mutex);
      state->ready.wait(lock, [&] { return state->closed || !state->requests.empty(); });
      if (state->closed) break;
      request = std::move(state->requests.front());
      state->requests.pop_front();
    }
    request(state->name);
  }
  // Closed: the queued requests are dropped unrun, which abandons their cells.
  std::deque<std::function<void(const std::string&)>> dropped;
  {
    std::lock_guard lock(state->mutex);
    dropped.swap(state->requests);
  }
  return nullptr;
}

}  // namespace

const std::string& Actor::name() const { return queue_->state->name; }

void Actor::Push(std::function<void(const std::string&)> request) const {
  std::lock_guard lock(queue_->state->mutex);
  if (queue_->state->closed) return;  // dropped at once: the cell ends abandoned
  queue_->state->requests.push_back(std::move(request));
  queue_->state->ready.notify_one();
}

void Actor::ReportFault(const std::string& thread_name, std::exception_ptr fault) {
  std::string what = "unknown fault";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  const std::string line = fmt::format("internal fault in thread '{}': {}\n", thread_name, what);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Actor SpawnActorThread(const std::string& name) {
  auto queue = std::make_shared<detail::Queue>(name);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kActorStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::shared_ptr<detail::Queue::State>(queue->state);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, ActorMain, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    Fault(fmt::format("marrel-async: spawn actor thread: {}", std::strerror(rc)));
  }
  // Linux keeps 15 bytes of a thread name.
  pthread_setname_np(thread, name.substr(0, 15).c_str());
  return Actor(std::move(queue));
}

}  // namespace marrel::async
