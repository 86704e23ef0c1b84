// The runner of child tools: starts one tool through the process registry,
// reads its output line by line while it runs, hands the lines that carry
// the run's marker to a line handler, sends the handler's progress updates
// to the front end, waits for the tool and turns the result into success or
// a `SubprocessError`.
//
// Contract:
// - A run blocks its calling thread; the child joins the thread's current
//   job (or the ambient job), so a cancel of that job terminates it and the
//   run answers `Cancelled` (also when the tool then exits with 0).
// - The parsed stream (standard output or standard error) is read on the
//   calling thread; the other one, or both when neither is parsed, is read
//   by the reader threads below, so both pipes are always drained at once.
// - Lines end at a line feed; one carriage return right before it goes with
//   it; a final line without a line feed is a line. A line that is not UTF-8
//   is a read error for that line alone: its bytes are consumed and reading
//   resumes at the next line.
// - The handler and the update sending run on the calling thread, in line
//   order; an update is sent before the next line is read. Handler answers
//   never end a run.
// - Every log line goes to "corvane_lib::common::subprocess_runner" and
//   starts with the run's tag in square brackets.
// - A failed run keeps the last 20 lines of the parsed stream that carried no
//   marker (or that its handler did not recognise, without a marker) and logs
//   them at error level after a non-zero exit, so the tool's own error text
//   reaches the file log; the failure's `stderr_output` holds them, one per
//   line, so its text says what the tool said last.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/process/process.h"
#include "src/common/app_handle.h"
#include "src/process/process_registry.h"

namespace corvane::process {

inline constexpr std::string_view kRunnerTarget = "corvane_lib::common::subprocess_runner";

// Which output stream the calling thread reads and hands to the handler.
enum class ParsedStream : std::uint8_t { kStdout = 0, kStderr = 1, kNeither = 2 };

// One progress update: the event payload and its text for the trace log.
struct Update {
  nlohmann::ordered_json payload;
  std::string debug_text;
};

// A line handler's answer.
struct LineAnswer {
  enum class Kind { kUpdate, kRecognised, kNotRecognised, kParseError };
  Kind kind = Kind::kNotRecognised;
  Update update;        // kUpdate
  std::string message;  // kParseError

  static LineAnswer MakeUpdate(Update update) {
    return LineAnswer{Kind::kUpdate, std::move(update), ""};
  }
  static LineAnswer Recognised() { return LineAnswer{Kind::kRecognised, {}, ""}; }
  static LineAnswer NotRecognised() { return LineAnswer{Kind::kNotRecognised, {}, ""}; }
  static LineAnswer ParseError(std::string message) {
    return LineAnswer{Kind::kParseError, {}, std::move(message)};
  }
};

// Called with the text of each line after the marker. A handler with a
// context holds it in its closure; the run releases it when it returns.
using LineHandler = std::function<LineAnswer(std::string_view text)>;

// The failure of a run.
struct SubprocessError {
  enum class Kind { kSpawnError, kProcessFailed, kIoError, kEmitError, kCancelled };
  Kind kind;
  IoError io;                                   // kSpawnError, kIoError
  ::platform::process::ExitStatus exit_status;  // kProcessFailed
  std::string stderr_output;                    // kProcessFailed
  std::string stdout_output;                    // kProcessFailed
  std::string emit_message;                     // kEmitError

  // "Failed to spawn subprocess: {}", "Process failed with status {}: {}",
  // "I/O error: {}", "Failed to emit event: {}",
  // "Operation cancelled by the user".
  std::string text() const;
};

// The settings of one run, built by the caller for every run.
struct SubprocessRunner {
  std::string event_name;  // progress event; "<event_name>_error" for errors
  std::string log_tag;
  std::optional<std::string> line_marker;
  // A user-facing error record (its JSON object), sent unchanged as
  // "<event_name>_error" after a non-zero exit.
  std::optional<nlohmann::ordered_json> error_template;
  ParsedStream parsed_stream = ParsedStream::kStderr;
  common::AppHandleRef app;  // none: nothing is sent

  // A copy without the application handle.
  SubprocessRunner clone() const;

  // Runs `command` to its end (see the file comment).
  std::expected<void, SubprocessError> run(::platform::process::Command command,
                                           LineHandler handler) const;
  // Sends one update under `event_name`; a failure is only logged.
  void emit_update(const Update& update) const;
};

// Reader-thread bodies; each reads its pipe to the end and closes it.
// Standard error beside a parsed standard output: debug "[T] stderr: ...",
// read errors warned.
void drain_stderr_lines(std::string tag, ::platform::process::Fd pipe);
// Standard output beside a parsed standard error.
void drain_stdout_lines(std::string tag, ::platform::process::Fd pipe);
// Standard output when neither stream is parsed; read errors dropped.
void log_stdout_lines(SubprocessRunner settings, ::platform::process::Fd pipe);
// Standard error when neither stream is parsed: answers every line, each
// followed by a line feed; read errors dropped.
std::string collect_stderr_lines(std::string tag, ::platform::process::Fd pipe);

// Reads lines from a pipe through one 8192-byte buffer.
class LineReader {
 public:
  enum class Result { kLine, kError, kEnd };
  explicit LineReader(::platform::process::Fd pipe) : pipe_(std::move(pipe)) {}
  // The next line in `line`, or the read error's text in `error` (a line
  // that is not UTF-8 gives "stream did not contain valid UTF-8").
  Result Next(std::string& line, std::string& error);
  // The bytes up to and including the next line feed (or to the end of the
  // stream), unchecked.
  Result NextBytes(std::string& bytes, std::string& error);

 private:
  ::platform::process::Fd pipe_;
  char buffer_[8192];
  std::size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
};

// The settings of the engine runs (each parses standard error, has no error
// template and sends through `app`).
// Geo model refinement ("geo_model_refiner").
SubprocessRunner geo_model_refiner_runner(common::AppHandleRef app);
// Ground classification ("classify_ground").
SubprocessRunner classify_ground_runner(common::AppHandleRef app);
// Surface model and orthophoto: `engine_command` is "generate_dsm" or
// "generate_ortho".
SubprocessRunner raster_runner(common::AppHandleRef app, std::string engine_command);
// Ground-control steps ("gcp_georegistration", "gcp_error_estimation",
// "gcp_triangulation_report", "gcp_visibility_filter"); their handler is
// `not_recognised_handler`.
SubprocessRunner ground_control_runner(common::AppHandleRef app, std::string engine_command);
// A handler that recognises nothing: the run only logs the tool's output.
LineHandler not_recognised_handler();

}  // namespace corvane::process
