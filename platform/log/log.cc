/*
 * Holds the process-wide logger and maximum level behind the logging calls. Formatted messages go
 * from DispatchFormatted to Dispatch, which passes them to the current logger. One mutex guards
 * reading, installing and replacing the logger, while the level is a separate atomic that needs no
 * lock.
 */
#include "platform/log/log.h"

#include <mutex>

namespace platform::log {
namespace detail {

std::atomic<int> max_level{static_cast<int>(Level::kOff)};

namespace {
std::mutex logger_mutex;
std::shared_ptr<Logger>& CurrentLogger() {
  static std::shared_ptr<Logger> logger;
  return logger;
}
}  // namespace

std::shared_ptr<Logger> ReplaceLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(logger_mutex);
  std::swap(CurrentLogger(), logger);
  return logger;
}

void Dispatch(Level level, std::string_view target, std::string_view message) {
  // The pointer is copied under the lock but used after it, so a slow logger does not hold up
  // other threads, one that logs itself does not deadlock, and a replaced one lives until its call
  // ends.
  std::shared_ptr<Logger> logger;
  {
    std::lock_guard lock(logger_mutex);
    logger = CurrentLogger();
  }
  if (logger) logger->Log(Record{level, target, message});
}

void DispatchFormatted(Level level, std::string_view target, fmt::string_view format,
                       fmt::format_args args) {
  const std::string message = fmt::vformat(format, args);
  Dispatch(level, target, message);
}

}  // namespace detail

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
    case Level::kOff:
      break;
  }
  return "OFF";
}

bool SetLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(detail::logger_mutex);
  if (detail::CurrentLogger()) return false;
  detail::CurrentLogger() = std::move(logger);
  return true;
}

void SetMaxLevel(Level level) {
  detail::max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

}  // namespace platform::log
