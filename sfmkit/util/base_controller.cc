/*
 * Keeps a list of functions per id and runs them in insertion order on the caller's thread; an id
 * without a list does nothing.
 */
#include "sfmkit/util/base_controller.h"

#include <utility>

namespace sfmkit {

BaseController::BaseController() : callbacks_(8) { callbacks_.max_load_factor(1.0f); }

void BaseController::AddCallback(int32_t id, std::function<void()> func) {
  callbacks_[id].push_back(std::move(func));
}

void BaseController::Callback(int32_t id) const {
  const auto it = callbacks_.find(id);
  if (it == callbacks_.end()) return;
  for (const auto& func : it->second) func();
}

void BaseController::SetCheckIfStoppedFunc(std::function<bool()> func) {
  check_if_stopped_fn_ = std::move(func);
}

bool BaseController::CheckIfStopped() const {
  // An unset std::function tests false, which keeps it from being called empty and throwing
  // std::bad_function_call.
  return check_if_stopped_fn_ && check_if_stopped_fn_();
}

}  // namespace sfmkit
