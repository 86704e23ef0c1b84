/*
 * Sends each line past one process-wide threshold, through a logger kept per target, into one
 * shared sink that hands it to the attached sinks. The loggers filter nothing themselves, so after
 * the threshold only a sink's own level can hold a line back. Capture uses the same path: its sink
 * appends to a record store that both share, and its queries work on copies of that store. Because
 * threshold and sink list are global, a living Capture changes what all threads log.
 */
#include "src/common/log.h"

#include <atomic>
#include <map>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace corvane::log {
namespace {

spdlog::level::level_enum ToSpdlog(Level level) {
  switch (level) {
    case Level::kTrace: return spdlog::level::trace;
    case Level::kDebug: return spdlog::level::debug;
    case Level::kInfo: return spdlog::level::info;
    case Level::kWarn: return spdlog::level::warn;
    case Level::kError: return spdlog::level::err;
  }
  return spdlog::level::err;
}

Level FromSpdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::kTrace;
    case spdlog::level::debug: return Level::kDebug;
    case spdlog::level::info: return Level::kInfo;
    case spdlog::level::warn: return Level::kWarn;
    // spdlog's critical and off have no counterpart here and become errors.
    default: return Level::kError;
  }
}

// Holds a Level as its integer; Enabled compares these numbers, so the enumerators must stay
// ordered from least to most severe.
std::atomic<int> threshold{static_cast<int>(Level::kInfo)};

// Every target's logger writes to this one sink, which hands each line on
// to the attached sinks. It and the loggers are never destroyed, so threads
// that still log while the process ends find them.
const std::shared_ptr<spdlog::sinks::sink>& Console() {
  static auto* console = new std::shared_ptr<spdlog::sinks::sink>([] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    // A second filter behind the threshold: lowering the threshold to trace, as Capture does,
    // still brings no debug lines to standard error.
    sink->set_level(spdlog::level::info);
    sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v");
    return sink;
  }());
  return *console;
}

const std::shared_ptr<spdlog::sinks::dist_sink_mt>& Sinks() {
  static auto* sinks = new std::shared_ptr<spdlog::sinks::dist_sink_mt>([] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(Console());
    return dist;
  }());
  return *sinks;
}

// The lock covers only the lookup. The reference stays good afterwards because loggers are held by
// pointer and none is ever erased; each distinct target therefore costs one logger for the life of
// the process.
spdlog::logger& LoggerFor(std::string_view target) {
  static auto* mutex = new std::mutex;
  // The transparent std::less<> lets find take the string_view without building a string for every
  // line.
  static auto* loggers = new std::map<std::string, std::unique_ptr<spdlog::logger>, std::less<>>;
  std::lock_guard lock(*mutex);
  auto found = loggers->find(target);
  if (found == loggers->end()) {
    auto logger = std::make_unique<spdlog::logger>(std::string(target), Sinks());
    // A new spdlog logger starts at info and would drop debug and trace lines that the threshold
    // lets through.
    logger->set_level(spdlog::level::trace);
    found = loggers->emplace(std::string(target), std::move(logger)).first;
  }
  return *found->second;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  return "error";
}

void SetThreshold(Level level) { threshold.store(static_cast<int>(level)); }

bool Enabled(Level level) { return static_cast<int>(level) >= threshold.load(); }

void Write(std::string_view target, Level level, std::string_view message) {
  // Log has already asked this before formatting; the test here covers direct calls to Write.
  if (!Enabled(level)) return;
  LoggerFor(target).log(ToSpdlog(level), message);
}

void Flush() { Sinks()->flush(); }

// The sink is found by pointer identity, which works because Console() returns the same object
// that Sinks() attached.
void DetachConsole() { Sinks()->remove_sink(Console()); }

void AddSink(std::shared_ptr<spdlog::sinks::sink> sink) { Sinks()->add_sink(std::move(sink)); }

void RemoveSink(const std::shared_ptr<spdlog::sinks::sink>& sink) { Sinks()->remove_sink(sink); }

// ---------------------------------------------------------------------------

struct Capture::State {
  // Taken for each added record and for each copy, since other threads may log while a test reads.
  mutable std::mutex mutex;
  std::vector<Record> records;
};

namespace {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(std::shared_ptr<Capture::State> state) : state_(std::move(state)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  // Records go straight to memory, so there is nothing to write out.
  void flush_() override {}

 private:
  std::shared_ptr<Capture::State> state_;
};

}  // namespace

void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::lock_guard lock(state_->mutex);
  // The message only views its name and text, which need not outlive this call, so both are copied
  // into strings.
  state_->records.push_back(Record{std::string(msg.logger_name.data(), msg.logger_name.size()),
                                   FromSpdlog(msg.level),
                                   std::string(msg.payload.data(), msg.payload.size())});
}

// Members are set in declared order: state_ exists before the sink takes it, and previous_ is read
// before the threshold is overwritten below.
Capture::Capture()
    : state_(std::make_shared<State>()),
      sink_(std::make_shared<CaptureSink>(state_)),
      previous_(static_cast<Level>(threshold.load())) {
  sink_->set_level(spdlog::level::trace);
  AddSink(sink_);
  SetThreshold(Level::kTrace);
}

// Captures that overlap must end in reverse order. If the outer one ended first, the inner would
// lose its trace level and later leave the threshold at trace.
Capture::~Capture() {
  RemoveSink(sink_);
  SetThreshold(previous_);
}

// Returns a copy made under the lock, so the queries below loop without holding it and see one
// fixed moment.
std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<std::string> Capture::Messages(Level level, std::string_view target) const {
  std::vector<std::string> out;
  for (const Record& record : records()) {
    if (record.level == level && (target.empty() || record.target == target)) {
      out.push_back(record.message);
    }
  }
  return out;
}

int Capture::Count(Level level, std::string_view message) const {
  int count = 0;
  for (const Record& record : records()) {
    if (record.level == level && record.message == message) ++count;
  }
  return count;
}

bool Capture::Contains(Level level, std::string_view part) const {
  for (const Record& record : records()) {
    // Matches any part of the message, where Count wants the whole of it; an empty `part` matches
    // every line at the level.
    if (record.level == level && record.message.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace corvane::log
