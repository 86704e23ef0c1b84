// The application handle: what back-end code needs of the running
// application to reach the web front end. `Emit` sends one named event
// with a JSON text as its payload to every front-end window and answers
// whether it went out; a failure is described in words and has no other
// effect. The desktop host implements it; handles are shared pointers,
// cheap to copy and safe to use from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::common {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends `event` with `json_payload` (a complete JSON text).
  virtual std::expected<void, std::string> Emit(std::string_view event,
                                                std::string_view json_payload) = 0;
};

using AppHandleRef = std::shared_ptr<AppHandle>;

}  // namespace corvane::common
