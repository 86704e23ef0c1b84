/*
 * Turns progress records into JSON lines on standard output and into readable log lines for each
 * stage. ProgressHandler asks ProgressFilter about a record, writes it if it passes, and then
 * hands it to StageLogger even when the filter dropped it; only a failed write stops it before the
 * logger. Filter and logger remember earlier records without locking and take the time as an
 * argument, so records must arrive in order from one caller at a time.
 */
#include "apps/marrel-cli/progress.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/log/log.h"

namespace marrel::cli {
namespace {

constexpr const char* kTarget = "marrel_cli";

std::recursive_mutex& StdoutLock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace

std::string WriteProgressLine(const process::ProgressUpdate& update) {
  return "VELMORA: " + process::SerializeProgress(update);
}

std::string DurationText(uint64_t seconds, uint32_t nanos) {
  if (seconds == 0 && nanos == 0) return "0s";
  std::string out;
  // Zero parts are left out, even between others: 3605 seconds gives "1h 5s". That is why a total
  // of zero has to be answered before this point.
  auto part = [&](uint64_t value, std::string_view unit, bool plural) {
    if (value == 0) return;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}{}", value, unit, plural && value > 1 ? "s" : "");
  };
  // A year counts as 365.25 days and a month as 30.44, so the remainder of a year holds at most 11
  // months.
  const uint64_t years = seconds / 31557600;
  uint64_t rest = seconds % 31557600;
  const uint64_t months = rest / 2630016;
  rest %= 2630016;
  part(years, "year", true);
  part(months, "month", true);
  part(rest / 86400, "day", true);
  rest %= 86400;
  part(rest / 3600, "h", false);
  part(rest % 3600 / 60, "m", false);
  part(rest % 60, "s", false);
  part(nanos / 1000000, "ms", false);
  part(nanos / 1000 % 1000, "us", false);
  part(nanos % 1000, "ns", false);
  return out;
}

std::string CutDurationText(uint64_t seconds, uint32_t nanos) {
  return seconds >= 60 ? DurationText(seconds, 0) : DurationText(seconds, nanos / 1000000 * 1000000);
}

std::string ShortDurationText(std::chrono::nanoseconds duration) {
  // A negative duration becomes zero here; cast to unsigned it would turn into a huge one.
  const uint64_t ns = static_cast<uint64_t>(std::max<int64_t>(duration.count(), 0));
  return CutDurationText(ns / 1000000000, static_cast<uint32_t>(ns % 1000000000));
}

Result<void> StdoutWriter::WriteLine(std::string_view line) {
  std::lock_guard lock(StdoutLock());
  // A short write need not set errno, so it is cleared first and EIO stands in if it is still
  // zero. The value is saved before clearerr, which drops the stream's sticky error flag.
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                       std::fputc('\n', stdout) != EOF;
  if (written && std::fflush(stdout) == 0) return {};
  const int error = errno != 0 ? errno : EIO;
  std::clearerr(stdout);
  return std::unexpected(Error(std::strerror(error)));
}

bool ProgressFilter::ShouldWrite(const process::ProgressUpdate& update, Clock::time_point now) {
  if (last_) {
    // Comparisons are with the last record written, not the last one seen. With writes tried at 0
    // s, 0.5 s and 1 s, the second is dropped and the third passes, since its second runs from 0
    // s.
    if (*last_ == update) return false;
    if (last_->stage == update.stage && update.steps < update.total_steps &&
        now - last_time_ < std::chrono::seconds(1))
      return false;
  }
  last_ = update;
  last_time_ = now;
  return true;
}

void StageLogger::Update(const process::ProgressUpdate& update, Clock::time_point now) {
  const std::string_view name = process::StageName(update.stage);
  if (!stage_ || *stage_ != update.stage) {
    platform::log::Info(kTarget, "{}: started ({}/{})", name, update.steps, update.total_steps);
    stage_ = update.stage;
    stage_start_ = now;
    rate_time_ = now;
    rate_steps_ = update.steps;
  }
  if (update.steps < update.total_steps) {
    const bool training = update.stage == process::ProgressStage::kTraining ||
                          update.stage == process::ProgressStage::kLodTraining;
    // A line is due when the step count enters a new hundred, not after 100 steps: from 150, step
    // 199 is silent and 200 logs. Passing this test also means steps grew, so the rate below is
    // positive.
    if (!training || update.steps / 100 <= rate_steps_ / 100) return;
    const double elapsed = std::chrono::duration<double>(now - rate_time_).count();
    std::string rate_text = "0.00", eta = "?";
    if (elapsed > 0) {
      const double rate = (static_cast<double>(update.steps) - rate_steps_) / elapsed;
      rate_text = fmt::format("{:.2f}", rate);
      const double remaining = (update.total_steps - update.steps) / rate;
      // The bound is 2^64: converting a larger double to uint64_t is undefined, so such an ETA
      // stays "?".
      if (rate > 0 && remaining < 18446744073709551616.0) {
        const double whole = std::floor(remaining);
        const uint64_t seconds = static_cast<uint64_t>(whole);
        const auto nanos = static_cast<uint32_t>(std::min((remaining - whole) * 1e9, 999999999.0));
        eta = CutDurationText(seconds, nanos);
      }
    }
    platform::log::Info(kTarget, "{}: {}/{} ({} it/s, ETA {})", name, update.steps,
                        update.total_steps, rate_text, eta);
    rate_steps_ = update.steps;
    rate_time_ = now;
    return;
  }
  platform::log::Info(kTarget, "{}: done in {}", name, ShortDurationText(now - stage_start_));
}

Result<void> ProgressHandler::Handle(const process::ProgressUpdate& update,
                                     Clock::time_point now) {
  if (filter_.ShouldWrite(update, now)) {
    auto written = out_.WriteLine(WriteProgressLine(update));
    if (!written) return std::unexpected(std::move(written.error()).Context("Writing progress to stdout"));
  }
  stages_.Update(update, now);
  return {};
}

}  // namespace marrel::cli
