// The block solver's parallel loop.
//
// Contract: `BlockLmParallelFor(threads, n, f)` calls f(task, worker) for
// every task 0..n-1 exactly once and returns when all have run. Without a
// pool (or with one task) everything runs on the calling thread in task
// order with worker 0. Results must not depend on which worker ran a task:
// callers write per-task slots and reduce them in task order, which keeps
// every sum independent of the thread count.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "sfmkit/util/threading.h"

namespace sfmkit {

// The solve's threads: a pool when more than one thread is used, else none.
struct BlockLmThreads {
  ThreadPool* pool = nullptr;
  int NumThreads() const { return pool == nullptr ? 1 : pool->NumThreads(); }
};

// Seconds of the steady clock since `start`, from nanoseconds.
inline double BlockLmSecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start)
             .count() /
         1e9;
}

void BlockLmParallelFor(BlockLmThreads* threads, int64_t num_tasks,
                        const std::function<void(int64_t task, int worker)>& func);

}  // namespace sfmkit
