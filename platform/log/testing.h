// Test helper: collects the log records of a scope.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.h"

namespace platform::log {

struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
  bool operator==(const CapturedRecord&) const = default;
};

// While alive, every record up to `max_level` is kept here instead of going
// to the installed logger; both are restored afterwards.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level max_level = Level::kTrace)
      : sink_(std::make_shared<Sink>()),
        previous_level_(MaxLevel()),
        previous_(detail::ReplaceLogger(sink_)) {
    SetMaxLevel(max_level);
  }
  ~ScopedCapture() {
    detail::ReplaceLogger(previous_);
    SetMaxLevel(previous_level_);
  }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->records;
  }
  // The messages of the records at `level`, in order.
  std::vector<std::string> messages(Level level) const {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.level == level) out.push_back(r.message);
    return out;
  }

 private:
  struct Sink : Logger {
    std::mutex mutex;
    std::vector<CapturedRecord> records;
    void Log(const Record& r) override {
      std::lock_guard lock(mutex);
      records.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
  };
  std::shared_ptr<Sink> sink_;
  Level previous_level_;
  std::shared_ptr<Logger> previous_;
};

}  // namespace platform::log
