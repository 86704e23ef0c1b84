// Progress lines on standard output and the per-stage log lines.
//
// A progress line is "VELMORA: " and the record's JSON object, ended by a
// line feed and flushed at once. The filter writes the first record, never
// the same record twice in a row, and at most one unfinished record per
// second per stage; a change of stage and a finished stage are written at
// once. The stage logger writes "started", a rate line at most once per
// hundred steps of the two training stages, and "done in".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crates/marrel-error/error.h"
#include "crates/marrel-process/messages.h"

namespace marrel::cli {

using Clock = std::chrono::steady_clock;

// "VELMORA: {...}" without the line end.
std::string WriteProgressLine(const process::ProgressUpdate& update);

// A duration as "12s 345ms", "1h 2m", "2days 4h 10m 5s"; zero is "0s".
std::string DurationText(uint64_t seconds, uint32_t nanos);
// The duration cut to whole milliseconds when its whole seconds are below
// 60, to whole seconds otherwise.
std::string CutDurationText(uint64_t seconds, uint32_t nanos);
std::string ShortDurationText(std::chrono::nanoseconds duration);

// Where progress lines go.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // Writes `line` and "\n" and flushes; the operating system's error on
  // failure.
  virtual Result<void> WriteLine(std::string_view line) = 0;
};

// Standard output under the process-wide standard-output lock.
class StdoutWriter : public LineWriter {
 public:
  Result<void> WriteLine(std::string_view line) override;
};

class ProgressFilter {
 public:
  // Whether to write `update` now; remembers it as written when so.
  bool ShouldWrite(const process::ProgressUpdate& update, Clock::time_point now);

 private:
  std::optional<process::ProgressUpdate> last_;
  Clock::time_point last_time_{};
};

class StageLogger {
 public:
  void Update(const process::ProgressUpdate& update, Clock::time_point now);

 private:
  std::optional<process::ProgressStage> stage_;
  Clock::time_point stage_start_{};
  uint32_t rate_steps_ = 0;
  Clock::time_point rate_time_{};
};

// Filter, maybe write, then the stage logger. A failed write is the error
// "Writing progress to stdout" with the system error as its cause.
class ProgressHandler {
 public:
  explicit ProgressHandler(LineWriter& out) : out_(out) {}
  Result<void> Handle(const process::ProgressUpdate& update, Clock::time_point now);

 private:
  LineWriter& out_;
  ProgressFilter filter_;
  StageLogger stages_;
};

}  // namespace marrel::cli
