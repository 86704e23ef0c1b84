// Base of the controllers that run one job to completion on the calling
// thread (bundle adjustment, and the mapper, undistortion, stereo and fusion
// controllers built on it).
//
// A controller owns a table of callbacks (lists of functions without
// arguments, keyed by an id the derived controller defines) and an optional
// stop query. Run() does the whole job; a long job polls CheckIfStopped()
// and ends early once it is true.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>

namespace sfmkit {

class BaseController {
 public:
  BaseController();
  virtual ~BaseController() = default;

  // Runs the controller's whole job.
  virtual void Run() = 0;

  // Appends a callback to the list of `id`.
  void AddCallback(int32_t id, std::function<void()> func);
  // Calls the callbacks of `id` in the order they were added.
  void Callback(int32_t id) const;

  // Sets the function that says whether the job should stop.
  void SetCheckIfStoppedFunc(std::function<bool()> func);
  // True only when a stop query is set and it returns true.
  bool CheckIfStopped() const;

 private:
  std::unordered_map<int32_t, std::list<std::function<void()>>> callbacks_;
  std::function<bool()> check_if_stopped_fn_;
};

}  // namespace sfmkit
