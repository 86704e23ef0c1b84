/*
 * Runs a child tool to its end: it spawns the tool with both output streams piped, drains the two
 * pipes at the same time, and maps the outcome to success or one kind of error. Bytes go from the
 * pipe through a fixed buffer, are cut into lines and checked as UTF-8, then reach a log call, a
 * text collector or the caller's handler. The order in a run matters: both pipes are read to their
 * end first, then the child is waited for, then cancellation is checked, and only then the exit
 * status. The small factories at the end only fill in settings.
 */
#include "src/process/subprocess_runner.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "src/common/frontend_error_message.h"
#include "src/common/json_text.h"
#include "src/common/log.h"

namespace corvane::process {
namespace {

namespace pp = ::platform::process;

constexpr std::size_t kKeptLines = 20;

// Reads `pipe` to its end, handing each line or read error on.
template <typename OnLine, typename OnError>
void ReadLines(pp::Fd pipe, OnLine on_line, OnError on_error) {
  LineReader reader(std::move(pipe));
  std::string line, error;
  for (;;) {
    switch (reader.Next(line, error)) {
      case LineReader::Result::kLine: on_line(line); break;
      case LineReader::Result::kError: on_error(error); break;
      case LineReader::Result::kEnd: return;
    }
  }
}

void Drain(const std::string& tag, pp::Fd pipe, std::string_view stream) {
  ReadLines(
      std::move(pipe), [&](const std::string& line) {
        log::Debug(kRunnerTarget, "[{}] {}: {}", tag, stream, line);
      },
      [&](const std::string& error) {
        log::Warn(kRunnerTarget, "[{}] Error reading {}: {}", tag, stream, error);
      });
}

// Runs `body` on a thread of its own; `join` gives its text, or an empty
// text when the body threw.
class ReaderThread {
 public:
  // The thread captures `this`, so the object must stay where it was built; callers therefore
  // construct it in place with `emplace`. The lambda is `mutable` so that a body can move out of
  // the pipe it owns.
  template <typename Body>
  explicit ReaderThread(Body body)
      : thread_([this, body = std::move(body)]() mutable {
          try {
            result_ = body();
          } catch (...) {
            result_.clear();
          }
        }) {}
  // Must be called once before destruction, since destroying a joinable `std::thread` terminates
  // the process. `result_` may be read only after the join, as the thread writes it without a
  // lock.
  std::string join() {
    thread_.join();
    return std::move(result_);
  }

 private:
  // Declared before `thread_` so that it is constructed before the thread that writes to it
  // starts.
  std::string result_;
  std::thread thread_;
};

// Leaves `error_template` unset, so a failed engine run sends no error event and reports only
// through the log and the returned error.
SubprocessRunner EngineRunner(common::AppHandleRef app, std::string event, std::string tag,
                              std::string marker) {
  SubprocessRunner runner;
  runner.event_name = std::move(event);
  runner.log_tag = std::move(tag);
  runner.line_marker = std::move(marker);
  runner.parsed_stream = ParsedStream::kStderr;
  runner.app = std::move(app);
  return runner;
}

}  // namespace

// Unread bytes lie in `[begin_, end_)` and carry over between calls. If one read gives "ab\ncd",
// the first call returns "ab\n" and sets `begin_` to 3; the second takes "cd", reads again, meets
// the end and returns "cd"; the third returns `kEnd`. A line longer than the buffer is built up
// over several reads.
LineReader::Result LineReader::NextBytes(std::string& bytes, std::string& error) {
  bytes.clear();
  for (;;) {
    if (begin_ == end_) {
      if (eof_) break;
      ssize_t n = read(pipe_.get(), buffer_, sizeof buffer_);
      // A signal interrupted the read before any data came; the buffer is still empty, so the loop
      // simply reads again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::strerror(errno);
        // Marks the stream as finished, so the next call returns `kEnd` instead of reading the
        // closed pipe. Bytes already gathered for the unfinished line are cleared by that call.
        eof_ = true;
        pipe_.reset();
        return Result::kError;
      }
      if (n == 0) {
        eof_ = true;
        pipe_.reset();
        break;
      }
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const char* start = buffer_ + begin_;
    const void* found = std::memchr(start, '\n', end_ - begin_);
    if (found == nullptr) {
      bytes.append(start, end_ - begin_);
      begin_ = end_;
      continue;
    }
    const std::size_t length = static_cast<const char*>(found) - start + 1;
    bytes.append(start, length);
    begin_ += length;
    break;
  }
  return bytes.empty() ? Result::kEnd : Result::kLine;
}

LineReader::Result LineReader::Next(std::string& line, std::string& error) {
  const Result result = NextBytes(line, error);
  if (result != Result::kLine) return result;
  // `kLine` implies at least one byte, so `back()` is valid here. "ok\r\n" becomes "ok", while a
  // last line "ok\r" without a line feed keeps its carriage return.
  if (line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  // Checked on the whole line, not on each read, so a multi-byte character split across two buffer
  // fills is still accepted. `eof_` stays as it was, which lets the next call go on with the
  // following line.
  if (!common::IsValidUtf8(line)) {
    error = "stream did not contain valid UTF-8";
    return Result::kError;
  }
  return Result::kLine;
}

// ---------------------------------------------------------------------------

void drain_stderr_lines(std::string tag, pp::Fd pipe) { Drain(tag, std::move(pipe), "stderr"); }

void drain_stdout_lines(std::string tag, pp::Fd pipe) { Drain(tag, std::move(pipe), "stdout"); }

void log_stdout_lines(SubprocessRunner settings, pp::Fd pipe) {
  ReadLines(
      std::move(pipe), [&](const std::string& line) {
        log::Debug(kRunnerTarget, "[{}] stdout: {}", settings.log_tag, line);
      },
      [](const std::string&) {});
}

// Adds a line feed even after a last line that had none: "a\nb" gives "a\nb\n". Lines that are not
// UTF-8 are missing from the result.
std::string collect_stderr_lines(std::string tag, pp::Fd pipe) {
  std::string collected;
  ReadLines(
      std::move(pipe), [&](const std::string& line) {
        collected += line;
        collected += '\n';
        log::Debug(kRunnerTarget, "[{}] stderr: {}", tag, line);
      },
      [](const std::string&) {});
  return collected;
}

// ---------------------------------------------------------------------------

std::string SubprocessError::text() const {
  switch (kind) {
    case Kind::kSpawnError: return "Failed to spawn subprocess: " + io.message;
    case Kind::kProcessFailed:
      return "Process failed with status " + exit_status.DebugText() + ": " + stderr_output;
    case Kind::kIoError: return "I/O error: " + io.message;
    case Kind::kEmitError: return "Failed to emit event: " + emit_message;
    case Kind::kCancelled: return "Operation cancelled by the user";
  }
  return "";
}

// Used for settings handed to a reader thread, so that thread holds no reference to the
// application.
SubprocessRunner SubprocessRunner::clone() const {
  SubprocessRunner copy = *this;
  copy.app.reset();
  return copy;
}

void SubprocessRunner::emit_update(const Update& update) const {
  if (!app) return;
  auto sent = app->Emit(event_name, common::PrintJson(update.payload));
  if (!sent) log::Warn(kRunnerTarget, "[{}] Failed to emit GUI update: {}", log_tag, sent.error());
}

std::expected<void, SubprocessError> SubprocessRunner::run(pp::Command command,
                                                           LineHandler handler) const {
  const std::string& tag = log_tag;
  log::Debug(kRunnerTarget, "[{}] Starting subprocess", tag);
  log::Debug(kRunnerTarget, "[{}] Command: {}", tag, command.DebugText());
  // Overrides whatever modes the caller set, and must come before the spawn.
  command.stdout_mode = pp::Stdio::kPipe;
  command.stderr_mode = pp::Stdio::kPipe;

  auto spawned = spawn_managed(command);
  if (!spawned) {
    // An interrupted spawn means the job was cancelled before the tool started, so it is reported
    // as a cancel and not as a spawn failure.
    if (spawned.error().interrupted()) {
      log::Info(kRunnerTarget, "[{}] Not starting subprocess — operation was cancelled", tag);
      return std::unexpected(SubprocessError{SubprocessError::Kind::kCancelled, {}, {}, "", "", ""});
    }
    log::Error(kRunnerTarget, "[{}] Failed to spawn subprocess: {}", tag, spawned.error().message);
    return std::unexpected(
        SubprocessError{SubprocessError::Kind::kSpawnError, spawned.error(), {}, "", "", ""});
  }
  ManagedChild& child = *spawned;
  log::Debug(kRunnerTarget, "[{}] Subprocess spawned with PID: {}", tag, child.pid());
  pp::Fd out = std::move(child.child().stdout_pipe());
  pp::Fd err = std::move(child.child().stderr_pipe());

  std::string stderr_text, stdout_text;
  std::deque<std::string> kept;  // the last unmarked lines of the parsed stream
  if (parsed_stream == ParsedStream::kNeither) {
    std::optional<ReaderThread> out_thread, err_thread;
    if (out.valid()) {
      out_thread.emplace([settings = clone(), pipe = std::move(out)]() mutable {
        log_stdout_lines(std::move(settings), std::move(pipe));
        return std::string();
      });
    }
    if (err.valid()) {
      err_thread.emplace([tag, pipe = std::move(err)]() mutable {
        return collect_stderr_lines(tag, std::move(pipe));
      });
    }
    // Both threads are already draining, so the join order does not matter and neither pipe can
    // fill up and block the tool.
    if (out_thread) stdout_text = out_thread->join();
    if (err_thread) stderr_text = err_thread->join();
  } else {
    const bool parse_stdout = parsed_stream == ParsedStream::kStdout;
    const std::string_view stream = parse_stdout ? "stdout" : "stderr";
    pp::Fd& parsed = parse_stdout ? out : err;
    pp::Fd& other = parse_stdout ? err : out;
    std::optional<ReaderThread> other_thread;
    if (other.valid()) {
      // Started before the parsed stream is read: a tool that fills an unread pipe blocks, and the
      // loop below would then wait for lines that never come.
      other_thread.emplace([tag, parse_stdout, pipe = std::move(other)]() mutable {
        if (parse_stdout) {
          drain_stderr_lines(tag, std::move(pipe));
        } else {
          drain_stdout_lines(tag, std::move(pipe));
        }
        return std::string();
      });
    }
    auto keep = [&kept](const std::string& line) {
      kept.push_back(line);
      if (kept.size() > kKeptLines) kept.pop_front();
    };
    if (parsed.valid()) {
      ReadLines(
          std::move(parsed),
          [&](const std::string& line) {
            log::Debug(kRunnerTarget, "[{}] {}: {}", tag, stream, line);
            std::string_view text = line;
            if (line_marker) {
              // The marker may stand anywhere in the line and its first occurrence counts. With
              // "QUENDAR:", the line "x QUENDAR: 5" matches at 2, and the handler gets " 5" from
              // position 10, with the space left in.
              const std::size_t at = line.find(*line_marker);
              if (at == std::string::npos) {
                keep(line);
                return;
              }
              text = text.substr(at + line_marker->size());
            }
            LineAnswer answer = handler(text);
            switch (answer.kind) {
              case LineAnswer::Kind::kUpdate:
                log::Trace(kRunnerTarget, "[{}] Parsed GUI update: {}", tag,
                           answer.update.debug_text);
                emit_update(answer.update);
                break;
              case LineAnswer::Kind::kRecognised:
                log::Trace(kRunnerTarget, "[{}] Line recognized (no update): {}", tag, text);
                break;
              // With a marker set, a marked line is tool protocol and not error text, so it is not
              // kept even when the handler does not know it.
              case LineAnswer::Kind::kNotRecognised:
                if (!line_marker) keep(line);
                break;
              case LineAnswer::Kind::kParseError:
                log::Warn(kRunnerTarget, "[{}] Parse error for line '{}': {}", tag, text,
                          answer.message);
                break;
            }
          },
          [&](const std::string& error) {
            log::Warn(kRunnerTarget, "[{}] Error reading {}: {}", tag, stream, error);
          });
    }
    if (other_thread) other_thread->join();
  }

  // Comes after both pipes have ended; waiting earlier could hang on a tool that is blocked
  // writing its output.
  auto status = child.wait();
  if (!status) {
    log::Error(kRunnerTarget, "[{}] Failed to wait for subprocess: {}", tag,
               status.error().message);
    return std::unexpected(
        SubprocessError{SubprocessError::Kind::kIoError, status.error(), {}, "", "", ""});
  }
  // Tested before the exit status, because a terminated tool usually exits with a failure that
  // would otherwise be reported as `kProcessFailed`.
  if (current_job_cancelled()) {
    log::Info(kRunnerTarget, "[{}] Subprocess stopped because the operation was cancelled", tag);
    return std::unexpected(SubprocessError{SubprocessError::Kind::kCancelled, {}, {}, "", "", ""});
  }
  if (!status->success()) {
    log::Error(kRunnerTarget, "[{}] Subprocess failed with status: {}", tag, status->DebugText());
    const std::string_view stream =
        parsed_stream == ParsedStream::kStdout ? "stdout" : "stderr";
    for (const std::string& line : kept) {
      log::Error(kRunnerTarget, "[{}] {} before failure: {}", tag, stream, line);
    }
    // Needs both a template and an application handle. `detail` goes to the log only; the front
    // end receives the template as it stands.
    if (error_template && app) {
      const std::string detail = !stderr_text.empty()   ? stderr_text
                                 : !stdout_text.empty() ? stdout_text
                                                        : "Unknown error";
      const std::string text = common::PrintJson(*error_template);
      common::emit_error_payload(*app, event_name + "_error", text, text);
      log::Error(kRunnerTarget, "[{}] Error detail: {}", tag, detail);
    }
    // A parsed stream is not collected whole: its kept lines are what the
    // tool said last, and the failure carries them as its error output.
    if (parsed_stream != ParsedStream::kNeither) {
      // Line feeds go between lines, not after the last: kept lines "a" and "b" give "a\nb". For a
      // parsed standard output, these lines still land in `stderr_output`.
      for (const std::string& line : kept) {
        if (!stderr_text.empty()) stderr_text += '\n';
        stderr_text += line;
      }
    }
    return std::unexpected(SubprocessError{SubprocessError::Kind::kProcessFailed, {}, *status,
                                           std::move(stderr_text), std::move(stdout_text), ""});
  }
  log::Debug(kRunnerTarget, "[{}] Subprocess completed successfully", tag);
  return {};
}

// ---------------------------------------------------------------------------

SubprocessRunner geo_model_refiner_runner(common::AppHandleRef app) {
  // "QUENDAR-BUNDLE:" does not contain "QUENDAR:", so lines marked for this run would not match
  // the marker of the other engine runs.
  return EngineRunner(std::move(app), "georeference_bundle_adjustment_progress",
                      "geo_model_refiner", "QUENDAR-BUNDLE:");
}

SubprocessRunner classify_ground_runner(common::AppHandleRef app) {
  return EngineRunner(std::move(app), "pointcloud_classify_progress", "classify_ground",
                      "QUENDAR:");
}

// The event name is the same for every `engine_command`; only the log tag tells the runs apart.
SubprocessRunner raster_runner(common::AppHandleRef app, std::string engine_command) {
  return EngineRunner(std::move(app), "generate_orthophoto_progress", std::move(engine_command),
                      "QUENDAR:");
}

SubprocessRunner ground_control_runner(common::AppHandleRef app, std::string engine_command) {
  // Built before `engine_command` is moved into the tag: "gcp_visibility_filter" gives the event
  // "gcp_visibility_filter_progress".
  std::string event = engine_command + "_progress";
  return EngineRunner(std::move(app), std::move(event), std::move(engine_command), "QUENDAR:");
}

LineHandler not_recognised_handler() {
  return [](std::string_view) { return LineAnswer::NotRecognised(); };
}

}  // namespace corvane::process
