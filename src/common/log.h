// The desktop application's log: one call per line, a target naming the
// module that writes it ("corvane_lib::common::process_registry") and a
// level from trace to error, over spdlog.
//
// Lines below the threshold (info at start) are not formatted at all. The
// lines go to every attached sink: standard error at info level from the
// start, the file sink that the host adds, and the captures of tests.
// spdlog's record carries the target as its logger name (pattern %n).
//
// Every call is safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/sink.h>

namespace corvane::log {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError };

// The name of a level: "trace", "debug", "info", "warn", "error".
std::string_view LevelName(Level level);

// Lines at `level` and above are written; the threshold is info at start.
void SetThreshold(Level level);
bool Enabled(Level level);

// Writes one formatted line.
void Write(std::string_view target, Level level, std::string_view message);

// Writes out what the sinks hold (before the process ends).
void Flush();

// Stops writing to standard error (the desktop host logs to its file only).
void DetachConsole();

// Attaches or detaches a sink (the host's file sink, a test's capture).
void AddSink(std::shared_ptr<spdlog::sinks::sink> sink);
void RemoveSink(const std::shared_ptr<spdlog::sinks::sink>& sink);

template <typename... Args>
void Log(std::string_view target, Level level, fmt::format_string<Args...> format,
         Args&&... args) {
  if (!Enabled(level)) return;
  Write(target, level, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Log(target, Level::kTrace, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Log(target, Level::kDebug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Log(target, Level::kInfo, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Log(target, Level::kWarn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Log(target, Level::kError, format, std::forward<Args>(args)...);
}

// One written line.
struct Record {
  std::string target;
  Level level;
  std::string message;
};

// For tests: collects every line written while it lives, at every level
// (the threshold is lowered to trace meanwhile and restored afterwards).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // The messages at `level` (of any target when `target` is empty).
  std::vector<std::string> Messages(Level level, std::string_view target = "") const;
  // The number of lines at `level` whose message equals `message`.
  int Count(Level level, std::string_view message) const;
  // True when a line at `level` contains `part`.
  bool Contains(Level level, std::string_view part) const;

  struct State;  // the records, shared with the capture's sink

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
  Level previous_;
};

}  // namespace corvane::log
