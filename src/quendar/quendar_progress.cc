/*
 * Runs a child process with both outputs piped and turns its tagged lines into status events while
 * it works. One reader thread per pipe sorts lines into progress objects, which go to a
 * mutex-guarded queue, and ordinary text, which it keeps. The calling thread drains the queue
 * until the last sender is gone, then joins the readers and only then waits for the child. That
 * order keeps the pipes being read for as long as the child can write to them.
 */
#include "src/quendar/quendar_progress.h"

#include <array>
#include <thread>

#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/process/subprocess_runner.h"
#include "src/velmora/velmora_generate.h"

namespace corvane::quendar {
namespace {

namespace pp = ::platform::process;

constexpr std::string_view kTag = "QUENDAR:";
constexpr std::size_t kRetainedLines = 200;
constexpr int kMaxNesting = 128;

// Length of the Unicode white-space character encoded at the start (or the
// end, with `at_end`) of `text`, 0 when there is none.
std::size_t SpaceLength(std::string_view text, bool at_end) {
  // Whole encodings are compared, so the last byte of E2 80 85 is not mistaken for the end of C2
  // 85.
  static constexpr std::array<std::string_view, 25> kSpaces = {
      " ",
      "\t",
      "\n",
      "\v",
      "\f",
      "\r",
      "\xC2\x85",
      "\xC2\xA0",
      "\xE1\x9A\x80",
      "\xE2\x80\x80",
      "\xE2\x80\x81",
      "\xE2\x80\x82",
      "\xE2\x80\x83",
      "\xE2\x80\x84",
      "\xE2\x80\x85",
      "\xE2\x80\x86",
      "\xE2\x80\x87",
      "\xE2\x80\x88",
      "\xE2\x80\x89",
      "\xE2\x80\x8A",
      "\xE2\x80\xA8",
      "\xE2\x80\xA9",
      "\xE2\x80\xAF",
      "\xE2\x81\x9F",
      "\xE3\x80\x80",
  };
  for (const std::string_view space : kSpaces) {
    if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

// Strips one character at a time from each end until none matches. The result views the caller's
// buffer, and text made only of white space gives an empty view.
std::string_view TrimUnicodeSpace(std::string_view text) {
  while (std::size_t n = SpaceLength(text, false)) text.remove_prefix(n);
  while (std::size_t n = SpaceLength(text, true)) text.remove_suffix(n);
  return text;
}

// Whether arrays and objects nest deeper than the limit, outside strings.
bool NestsTooDeep(std::string_view text) {
  // Counts brackets without parsing, so the depth is known before the parser sees the text.
  // Unbalanced closers can take the count below zero; rejecting such text is left to the parser.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string. After a
        // trailing backslash the index passes the end and the loop stops.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The 128th open bracket is accepted and the 129th is refused.
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A JSON integer from 0 to 2^32 - 1.
std::optional<std::uint32_t> U32Field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // as well, so the unsigned case has to come first. 4294967295 passes; 4294967296, -1 and 2.0 all
  // give nothing.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value <= UINT32_MAX) return static_cast<std::uint32_t>(value);
  } else if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    if (value >= 0 && value <= INT64_C(4294967295)) return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

// Runs a reader body on a thread of its own and hands its lines over when
// joined (none when the body threw).
class ReaderThread {
 public:
  // The thread writes to lines_ through this, so the object must stay at one address; that is why
  // copying is deleted and the owner uses emplace. Exceptions are caught inside the thread because
  // one that escaped would end the process.
  ReaderThread(ProgressChannel::Sender sender, std::string label, std::string stream, pp::Fd pipe)
      : thread_([this, sender = std::move(sender), label = std::move(label),
                 stream = std::move(stream), pipe = std::move(pipe)]() mutable {
          try {
            lines_ = read_child_stream(std::move(sender), std::move(label), std::move(stream),
                                       std::move(pipe));
          } catch (...) {
            lines_.clear();
          }
        }) {}
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;
  ~ReaderThread() {
    // Covers the path where join() was not called, such as unwinding: destroying a joinable
    // std::thread terminates the program.
    if (thread_.joinable()) thread_.join();
  }

  // May be called once, since joining a second time throws. The join also orders the thread's
  // writes before this read, so lines_ needs no lock.
  std::vector<std::string> join() {
    thread_.join();
    return std::move(lines_);
  }

 private:
  // Declared before thread_ so that it is constructed before the thread starts and can write to
  // it.
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace

ProgressChannel::Sender::Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

ProgressChannel::Sender::Sender(const Sender& other) : state_(other.state_) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

ProgressChannel::Sender::~Sender() {
  // A moved-from sender has no state and was not counted again by the move, so it must not lower
  // the count.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (--state_->senders == 0) state_->changed.notify_all();
}

// Needs a sender that still has its state, so not one that was moved from.
bool ProgressChannel::Sender::send(nlohmann::json object) const {
  std::lock_guard lock(state_->mutex);
  if (state_->receiver_gone) return false;
  state_->queue.push_back(std::move(object));
  state_->changed.notify_all();
  return true;
}

ProgressChannel::Receiver::~Receiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // Later sends see this flag and drop their object, so nothing piles up in a queue nobody reads.
  state_->receiver_gone = true;
  state_->queue.clear();
}

std::optional<nlohmann::json> ProgressChannel::Receiver::receive() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  // The queue is looked at before the closing counts: if the last sender leaves with three objects
  // queued, three calls return them and the fourth returns nothing.
  if (state_->queue.empty()) return std::nullopt;
  nlohmann::json object = std::move(state_->queue.front());
  state_->queue.pop_front();
  return object;
}

std::pair<ProgressChannel::Sender, ProgressChannel::Receiver> ProgressChannel::Make() {
  auto state = std::make_shared<State>();
  // The returned sender already counts as one, so the receiver cannot see the end until that
  // sender is destroyed too.
  return {Sender(state), Receiver(state)};
}

std::optional<nlohmann::json> parse_progress_line(std::string_view line) {
  const std::size_t tag = line.find(kTag);
  if (tag == std::string_view::npos) return std::nullopt;
  const std::string_view text = TrimUnicodeSpace(line.substr(tag + kTag.size()));
  nlohmann::json value;
  try {
    // Thrown into the handler below so that excessive nesting gets the same warning as malformed
    // JSON.
    if (NestsTooDeep(text)) throw std::runtime_error("recursion limit exceeded");
    value = nlohmann::json::parse(text);
  } catch (const std::exception& error) {
    log::Warn(kProgressTarget, "Unparseable progress line '{}': {}", line, error.what());
    return std::nullopt;
  }
  // A valid value such as 5 is turned down without a warning. The reader then treats the line as
  // ordinary output.
  if (!value.is_object()) return std::nullopt;
  return value;
}

std::vector<std::string> read_child_stream(ProgressChannel::Sender sender, std::string label,
                                           std::string stream_name, pp::Fd pipe) {
  std::deque<std::string> retained;
  process::LineReader reader(std::move(pipe));
  std::string bytes;
  std::string error;
  for (;;) {
    const process::LineReader::Result result = reader.NextBytes(bytes, error);
    if (result == process::LineReader::Result::kError) {
      log::Warn(kProgressTarget, "[{}] error reading {}: {}", label, stream_name, error);
      // A read error ends the loop but not the result: lines kept so far are still returned.
      break;
    }
    if (result == process::LineReader::Result::kEnd) break;
    std::string line = common::ToValidUtf8Lossy(bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (log::Enabled(log::Level::kDebug)) {
      log::Debug(kProgressTarget, "[{}] {}: {}", label, stream_name, line);
    }
    if (std::optional<nlohmann::json> object = parse_progress_line(line)) {
      // The result is ignored on purpose of the loop: even with the receiver gone, reading goes on
      // so that the child does not block on a full pipe.
      sender.send(std::move(*object));
      continue;
    }
    if (TrimUnicodeSpace(line).empty()) continue;
    retained.push_back(std::move(line));
    // The 201st kept line pushes out the oldest.
    if (retained.size() > kRetainedLines) retained.pop_front();
  }
  return {std::make_move_iterator(retained.begin()), std::make_move_iterator(retained.end())};
}

std::expected<StreamedSogResult, process::IoError> run_streamed_sog(
    pp::Command& command, std::string_view label, const SogProgressContext& context) {
  command.stdout_mode = pp::Stdio::kPipe;
  command.stderr_mode = pp::Stdio::kPipe;
  log::Debug(kProgressTarget, "[{}] command: {}", label, command.DebugText());
  std::expected<process::ManagedChild, process::IoError> child = process::spawn_managed(command);
  if (!child) return std::unexpected(child.error());

  std::optional<ReaderThread> out_thread;
  std::optional<ReaderThread> err_thread;
  {
    // This scope destroys the receiver before the joins below. A pipe that is not valid gets no
    // reader and later counts as having no lines.
    auto [sender, receiver] = ProgressChannel::Make();
    if (child->child().stdout_pipe().valid()) {
      out_thread.emplace(sender, std::string(label), "stdout",
                         std::move(child->child().stdout_pipe()));
    }
    if (child->child().stderr_pipe().valid()) {
      err_thread.emplace(sender, std::string(label), "stderr",
                         std::move(child->child().stderr_pipe()));
    }
    { ProgressChannel::Sender dropped = std::move(sender); }
    // The local sender was destroyed just above; had it stayed alive, the sender count would not
    // reach zero and this loop would not end. It now ends when both readers have finished.
    while (std::optional<nlohmann::json> object = receiver.receive()) {
      const auto stage = object->find("stage");
      if (stage == object->end() || !stage->is_string() || *stage != "chunk") continue;
      const std::optional<std::uint32_t> level = U32Field(*object, "level");
      const std::optional<std::uint32_t> block = U32Field(*object, "block");
      const std::optional<std::uint32_t> done = U32Field(*object, "done");
      const std::optional<std::uint32_t> total = U32Field(*object, "total");
      // All four numbers must be present and in range, level included, although only block, done
      // and total are passed on.
      if (!level || !block || !done || !total) continue;
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - context.started).count();
      velmora::emit_generation_status(context.app, "converting",
                                      velmora::BlockRef{*block, context.block_count}, *done, *total,
                                      elapsed);
    }
  }
  const std::vector<std::string> out_lines =
      out_thread ? out_thread->join() : std::vector<std::string>();
  const std::vector<std::string> err_lines =
      err_thread ? err_thread->join() : std::vector<std::string>();

  std::expected<pp::ExitStatus, process::IoError> status = child->wait();
  // Runs before the status is checked, so a failed wait passes through it too.
  child->mark_exited();
  if (!status) return std::unexpected(status.error());

  StreamedSogResult result;
  result.exit_code = static_cast<std::uint32_t>(status->code);
  for (const std::vector<std::string>* lines : {&err_lines, &out_lines}) {
    for (const std::string& line : *lines) {
      // Kept lines are never blank, so a non-empty output means a line came before. Errors "a" and
      // output "b" give "a", a line feed, then "b".
      if (!result.output.empty()) result.output += '\n';
      result.output += line;
    }
  }
  return result;
}

}  // namespace corvane::quendar
