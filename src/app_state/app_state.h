// The application's managed state: the start-up hardware probe and its
// classification. Set-up builds it once and registers it with the
// application handle before the first command is served; afterwards it is
// only read. Readers lock, copy what they need and unlock at once.
#pragma once

#include <memory>
#include <mutex>

#include "src/common/app_handle.h"
#include "src/common/hardware_classification.h"
#include "src/common/hardware_info.h"

namespace corvane::app_state {

class AppState {
 public:
  AppState(common::HardwareInfo hardware_info, common::HardwareCapability capability)
      : hardware_info_(std::move(hardware_info)), capability_(capability) {}

  common::HardwareInfo hardware_info() const {
    std::lock_guard lock(mutex_);
    return hardware_info_;
  }
  common::HardwareCapability hardware_capability() const {
    std::lock_guard lock(mutex_);
    return capability_;
  }

 private:
  mutable std::mutex mutex_;
  const common::HardwareInfo hardware_info_;
  const common::HardwareCapability capability_;
};

// The state registered with `app`; set-up has run before any caller, so a
// missing state is an internal fault and aborts.
std::shared_ptr<AppState> Get(const common::AppHandle& app);

}  // namespace corvane::app_state
