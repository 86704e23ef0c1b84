// The engine's progress objects read straight from its output: a progress
// line holds the tag "QUENDAR:" anywhere (behind the engine's log prefix)
// followed by one JSON object. Two reader threads read a child's pipes,
// forward every progress object over a channel and keep the last 200 other
// lines of each stream; the streamed splat conversion runs on that road and
// turns the engine's chunk progress into splat generation status events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process/process.h"
#include "src/common/app_handle.h"
#include "src/process/process_registry.h"

namespace corvane::quendar {

inline constexpr std::string_view kProgressTarget = "corvane_lib::quendar::quendar_progress";

// An unbounded channel of progress objects with any number of senders and
// one receiver. Sending never blocks; the channel closes when the last
// sender has gone, and a send after the receiver has gone is dropped.
class ProgressChannel {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<nlohmann::json> queue;
    std::size_t senders = 0;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state);
    Sender(const Sender& other);
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender();
    // False when the receiver has gone.
    bool send(nlohmann::json object) const;

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    ~Receiver();
    // The next object, or nothing once the channel is closed and empty.
    std::optional<nlohmann::json> receive();

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> Make();
};

// The JSON object after the first "QUENDAR:" of the line (white space
// around it allowed), or nothing: no tag, a value that is not an object, or
// text that is not one JSON value (with a warning naming the line).
std::optional<nlohmann::json> parse_progress_line(std::string_view line);

// The body of one reader thread: reads `pipe` to its end, sends every
// progress object and keeps the other non-blank lines (at most 200, oldest
// first), which it returns. Bytes that are not UTF-8 are replaced.
std::vector<std::string> read_child_stream(ProgressChannel::Sender sender, std::string label,
                                           std::string stream_name, ::platform::process::Fd pipe);

// What the streamed conversion reports to: the application handle (none:
// no event), the splat's number of blocks and the conversion's start.
struct SogProgressContext {
  common::AppHandleRef app;
  std::uint32_t block_count = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

struct StreamedSogResult {
  // Retained standard-error lines, then standard-output lines, joined by
  // line feeds.
  std::string output;
  std::uint32_t exit_code = 0;
};

// Runs the engine's streamed splat conversion in the calling thread's
// current job, sending a "converting" status per chunk object, and answers
// its retained output and exit code (a cancel gives 1). A start or wait
// failure is the I/O error.
std::expected<StreamedSogResult, process::IoError> run_streamed_sog(
    ::platform::process::Command& command, std::string_view label,
    const SogProgressContext& context);

}  // namespace corvane::quendar
