/*
 * Runs a loop over numbered tasks, inline when there is one thread or one task and otherwise on
 * pool workers that draw from a shared counter.
 */
#include "sfmkit/optim/block_lm/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <vector>

namespace sfmkit {

void BlockLmParallelFor(BlockLmThreads* threads, int64_t num_tasks,
                        const std::function<void(int64_t task, int worker)>& func) {
  if (num_tasks <= 0) return;
  const int num_threads = threads == nullptr ? 1 : threads->NumThreads();
  if (num_threads <= 1 || num_tasks == 1) {
    for (int64_t t = 0; t < num_tasks; ++t) func(t, 0);
    return;
  }
  // Workers pull tasks from a shared counter; each worker has its own index
  // so that per-worker scratch is never shared.
  std::atomic<int64_t> next{0};
  const int num_workers = static_cast<int>(std::min<int64_t>(num_threads, num_tasks));
  std::vector<std::future<void>> done;
  done.reserve(num_workers);
  for (int w = 0; w < num_workers; ++w) {
    done.push_back(threads->pool->AddTask([&next, &func, num_tasks, w]() {
      for (int64_t t = next++; t < num_tasks; t = next++) func(t, w);
    }));
  }
  std::exception_ptr error;
  // The queued lambdas refer to next and func by reference, so every future is waited for before
  // an exception may leave. A throwing worker stops pulling while others continue; the first error
  // in worker order is rethrown.
  for (auto& d : done) {
    try {
      d.get();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace sfmkit
