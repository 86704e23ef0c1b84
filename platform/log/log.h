// The trainer's logging layer.
//
// A log call names a level, a target (the module that logs, e.g.
// "marrel_cli") and a message. Calls above the process-wide maximum level
// return before their message is formatted, so disabled debug and trace calls
// cost one comparison. Records that pass go to the one installed Logger, which
// decides with its own filter whether to write them and how. Without a logger
// (tests, tools) records are dropped.
//
// The logger is installed once per process; any thread may log.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string_view>

namespace platform::log {

// From most to least severe; kOff lets nothing pass.
enum class Level { kOff = 0, kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for kOff).
std::string_view LevelName(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  // Writes the record if the logger's filter lets it pass. Called from any
  // thread; a record must be written as one unit.
  virtual void Log(const Record& record) = 0;
};

// Installs the process-wide logger. Returns false, installing nothing, when a
// logger is already installed.
bool SetLogger(std::shared_ptr<Logger> logger);

// The most verbose level that reaches the logger (kOff until set).
void SetMaxLevel(Level level);
namespace detail {
extern std::atomic<int> max_level;
void Dispatch(Level level, std::string_view target, std::string_view message);
void DispatchFormatted(Level level, std::string_view target, fmt::string_view format,
                       fmt::format_args args);
// Replaces the logger (and returns the old one) regardless of SetLogger's
// once-only rule; for test fixtures.
std::shared_ptr<Logger> ReplaceLogger(std::shared_ptr<Logger> logger);
}  // namespace detail

inline Level MaxLevel() { return static_cast<Level>(detail::max_level.load(std::memory_order_relaxed)); }
// Whether a record of `level` would reach the logger.
inline bool Enabled(Level level) {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

template <typename... Args>
void Log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!Enabled(level)) return;
  detail::DispatchFormatted(level, target, format, fmt::make_format_args(args...));
}

template <typename... Args>
void Error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Log(Level::kError, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Log(Level::kWarn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Log(Level::kInfo, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Log(Level::kDebug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Log(Level::kTrace, target, format, std::forward<Args>(args)...);
}

}  // namespace platform::log
