/*
 * Drives an ExifTool process through a command file and turns its JSON replies into ImageMetadata
 * records. A session starts by cleaning the cache folder, creating and registering its command
 * file and spawning the child. Each batch is then appended to that file, and the pipe is read up
 * to the ready line before ParseReply sees the text. A session ends through shutdown, which waits
 * for a graceful exit, or through release alone, which kills a child that is still running.
 * Sessions in one process share the set of open command files, guarded by open_files_lock.
 */
#include "src/exif/exiftool_processor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "src/common/json_read.h"
#include "src/common/json_text.h"
#include "src/common/log.h"

namespace corvane::exif {
namespace {

constexpr std::size_t kReadBuffer = 8192;
// Sent again with every batch: JSON output, numeric values, family-1 group names in the keys, and
// UTF-8 file names. ParseReply and the tag keys depend on this output form.
constexpr std::string_view kBatchOptions = "-j\n-n\n-G1\n-charset\nfilename=utf8\n";
constexpr std::string_view kStopRequest = "-stay_open\nFalse\n";
constexpr std::string_view kClosedBeforeReady = "exiftool closed its output before {ready}";

// Reads errno, so it has to run straight after the failed call, before another call can overwrite
// it.
std::error_code LastError() { return std::error_code(errno, std::system_category()); }

std::string CauseText(std::error_code cause) { return process::IoError::FromSystem(cause).message; }

// The command files of the sessions open in this process: the start-up
// clean-up of another session leaves them alone.
std::mutex open_files_lock;
// Takes no lock itself: a caller holds open_files_lock for as long as it uses the reference.
std::set<std::filesystem::path>& OpenCommandFiles() {
  static std::set<std::filesystem::path> files;
  return files;
}

void RegisterOpen(const std::filesystem::path& path) {
  std::lock_guard lock(open_files_lock);
  OpenCommandFiles().insert(path);
}

void UnregisterOpen(const std::filesystem::path& path) {
  std::lock_guard lock(open_files_lock);
  OpenCommandFiles().erase(path);
}

// Compares paths by spelling, not by file. A match relies on the registered path and the listed
// one both being the cache folder joined with the file name.
bool IsOpen(const std::filesystem::path& path) {
  std::lock_guard lock(open_files_lock);
  return OpenCommandFiles().contains(path);
}

// Appends `text` to the existing file at `path` in one write (looping only
// over a partial write). The open's failure is reported apart from the
// write's, as the callers word them differently.
struct AppendFailure {
  // True when the file could not be opened, so nothing was written; false when the write or the
  // close failed, after which part of the text may be in the file.
  bool at_open;
  std::error_code cause;
};
std::expected<void, AppendFailure> AppendToFile(const std::filesystem::path& path,
                                                std::string_view text) {
  // Without O_CREAT a command file that has vanished is an error rather than silently replaced by
  // a new one that ExifTool is not reading. O_APPEND puts each write at the current end.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(AppendFailure{true, LastError()});
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may change errno.
      const std::error_code cause = LastError();
      close(fd);
      return std::unexpected(AppendFailure{false, cause});
    }
    done += static_cast<std::size_t>(n);
  }
  // An interrupted close is not retried and counts as success, since the descriptor may already be
  // released and its number reused by another thread.
  if (close(fd) != 0 && errno != EINTR) return std::unexpected(AppendFailure{false, LastError()});
  return {};
}

// "exifinput_<nanoseconds since the epoch>_<pid>.txt".
std::filesystem::path CommandFilePath(const std::filesystem::path& cache_dir) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch);
  // A clock set before 1970 gives a negative count, which is written as 0 so that the name holds
  // digits only.
  const long long count = nanoseconds.count() < 0 ? 0 : nanoseconds.count();
  return cache_dir / (std::string(kCommandFilePrefix) + std::to_string(count) + "_" +
                      std::to_string(getpid()) + std::string(kCommandFileSuffix));
}

bool HasControlCharacter(std::string_view text) {
  // The bytes are taken as unsigned: with a signed char, a UTF-8 byte such as 0xC3 would be -61,
  // fall below 0x20 and get an ordinary accented name refused.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The line written for `path`: absolute against the current folder without
// resolving links. Should that fail, a relative path still starts with "./"
// so that it cannot be read as an option.
std::string CommandFileLine(const std::filesystem::path& path) {
  std::error_code error;
  // In the folder /data, "-x.jpg" becomes "/data/-x.jpg", which ExifTool cannot take for an
  // option.
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path.is_absolute() ? path : std::filesystem::path(".") / path;
  return absolute.string() + "\n";
}

// Reads the reply text as a JSON array of records, each with exactly one
// string "SourceFile".
std::expected<std::vector<ImageMetadata>, std::string> ParseReply(const std::string& text) {
  std::string fault;
  int source_files = 0;
  // The parser would silently keep just one of two equal keys, so duplicates are counted while
  // parsing. The array is at depth 0, its records start at depth 1 and their keys come at depth 2;
  // a "SourceFile" nested deeper is not counted. For [{"SourceFile":"a","SourceFile":"b"}] the
  // count goes 0, 1, 2 and the fault is set.
  auto check = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (depth == 1 && event == Event::object_start) source_files = 0;
    if (depth == 2 && event == Event::key && parsed == "SourceFile" && ++source_files == 2 &&
        fault.empty()) {
      fault = common::DuplicateField("SourceFile");
    }
    // True keeps the value; a fault does not stop the parse, so a syntax error further on is
    // reported in its place.
    return true;
  };
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(text, check);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (!fault.empty()) return std::unexpected(fault);
  if (!reply.is_array()) return std::unexpected(common::InvalidType(reply, "a sequence"));
  std::vector<ImageMetadata> records;
  records.reserve(reply.size());
  for (nlohmann::json& element : reply) {
    if (!element.is_object()) return std::unexpected(common::InvalidType(element, "a map"));
    auto source = element.find("SourceFile");
    if (source == element.end()) return std::unexpected(common::MissingField("SourceFile"));
    auto path = common::ReadText(*source);
    if (!path) return std::unexpected(path.error());
    ImageMetadata record;
    record.source_file = std::move(*path);
    // Taken out before the move, so that tags holds the other keys only.
    element.erase(source);
    record.tags = std::move(element);
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

ExifToolError::ExifToolError(std::string message, std::error_code cause)
    : message(std::move(message)), cause(cause), cause_text(CauseText(cause)) {}

ExifToolError::ExifToolError(std::string message, const process::IoError& cause)
    : message(std::move(message)), cause(cause.code), cause_text(cause.message) {}

// Leaves cause at its default, which means no system error. An empty cause_text makes text()
// answer the message alone.
ExifToolError::ExifToolError(std::string message, std::string cause_text)
    : message(std::move(message)), cause_text(std::move(cause_text)) {}

std::string ExifToolError::text() const {
  if (message.empty()) return cause_text;
  if (cause_text.empty()) return message;
  return message + ": " + cause_text;
}

std::expected<ExifToolInvocation, std::string> ExifToolInvocation::from_dir(
    const std::filesystem::path& folder) {
  const std::filesystem::path program = folder / "exiftool";
  std::error_code error;
  // The status call fills error before the right-hand side is tested. It follows links, so a
  // dangling link counts as not found.
  if (!std::filesystem::exists(std::filesystem::status(program, error)) || error) {
    return std::unexpected("ExifTool executable not found at " + program.string());
  }
  return ExifToolInvocation{program.string(), {}};
}

::platform::process::Command exiftool_command(const ExifToolInvocation& invocation,
                                              const std::filesystem::path& command_file) {
  ::platform::process::Command command;
  command.program = invocation.program;
  command.args = invocation.leading_args;
  for (const char* arg : {"-stay_open", "True", "-charset", "filename=utf8", "-@"}) {
    command.args.emplace_back(arg);
  }
  // Has to come right after "-@", which takes the next argument as the file to read from.
  command.args.push_back(command_file.string());
  command.stdin_mode = ::platform::process::Stdio::kNull;
  command.stdout_mode = ::platform::process::Stdio::kPipe;
  command.stderr_mode = ::platform::process::Stdio::kNull;
  return command;
}

std::expected<void, ExifToolError> cleanup_leftover_inputs(
    const std::filesystem::path& cache_dir) {
  std::error_code error;
  // A folder whose metadata cannot be read holds nothing to clean.
  if (const auto found = std::filesystem::status(cache_dir, error); error) return {};
  std::filesystem::directory_iterator entries(cache_dir, error);
  if (error) return std::unexpected(ExifToolError("", error));
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) return std::unexpected(ExifToolError("", error));
    const std::filesystem::path& path = entries->path();
    const std::string name = path.filename().string();
    if (!common::IsValidUtf8(name) || name.size() < 10 || !name.starts_with(kCommandFilePrefix) ||
        !name.ends_with(kCommandFileSuffix) || IsOpen(path)) {
      continue;
    }
    log::Debug(kExifToolTarget, "Cleaning up leftover exif input file: {}", path.string());
    std::error_code removed;
    // A file that cannot be deleted is logged and passed over, so that it does not keep the rest
    // from being cleaned.
    std::filesystem::remove(path, removed);
    if (removed) {
      log::Warn(kExifToolTarget, "Failed to remove leftover exif input file {}: {}",
                path.string(), CauseText(removed));
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check and the error is picked up here.
  if (error) return std::unexpected(ExifToolError("", error));
  return {};
}

// ---------------------------------------------------------------------------
// The session.

ExifTool::ExifTool(process::ManagedChild child, std::filesystem::path command_file)
    : command_file_(std::move(command_file)) {
  // The pipe is taken out while child still owns it; after the next line child has been moved
  // from.
  stdout_ = std::move(child.child().stdout_pipe());
  child_.emplace(std::move(child));
  buffer_.reserve(kReadBuffer);
}

ExifTool::ExifTool(ExifTool&& other) noexcept
    : child_(std::move(other.child_)),
      command_file_(std::move(other.command_file_)),
      stdout_(std::move(other.stdout_)),
      buffer_(std::move(other.buffer_)) {
  // A moved-from optional still holds a value. Without the reset, the destructor of the old object
  // would kill the child and delete the file that now belong to the new one.
  other.child_.reset();
}

std::expected<ExifTool, ExifToolError> ExifTool::start(const ExifToolInvocation& invocation,
                                                       const std::filesystem::path& cache_dir) {
  std::error_code error;
  std::filesystem::create_directories(cache_dir, error);
  if (error) return std::unexpected(ExifToolError("Failed to create cache directory", error));
  // Leftovers do not hinder a new session, so a failed clean-up is only logged.
  if (auto cleaned = cleanup_leftover_inputs(cache_dir); !cleaned) {
    log::Warn(kExifToolTarget, "Failed to cleanup old exif input files: {}",
              cleaned.error().text());
  }
  const std::filesystem::path command_file = CommandFilePath(cache_dir);
  {
    // The file must exist before the child starts, as ExifTool opens it by name and AppendToFile
    // never creates it.
    const int fd = open(command_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(ExifToolError("Failed to create command file", LastError()));
    close(fd);
  }
  if (!common::IsValidUtf8(command_file.string())) {
    return std::unexpected(ExifToolError("Command file path is not valid UTF-8", std::string()));
  }
  // Registered before the start, so that a session starting meanwhile on
  // another thread spares it.
  RegisterOpen(command_file);
  ::platform::process::Command command = exiftool_command(invocation, command_file);
  auto child = process::spawn_managed(command);
  if (!child) {
    // No session object exists yet whose release would do this, so the failure paths undo the
    // registration and the file by hand.
    UnregisterOpen(command_file);
    std::filesystem::remove(command_file, error);
    return std::unexpected(
        ExifToolError("Failed to start exiftool (" + invocation.program + ")", child.error()));
  }
  if (!child->child().stdout_pipe().valid()) {
    UnregisterOpen(command_file);
    std::filesystem::remove(command_file, error);
    return std::unexpected(ExifToolError("Failed to get stdout", std::string()));
  }
  // From here the session owns the registration and the file; its release gives up both.
  return ExifTool(std::move(*child), command_file);
}

std::expected<std::vector<ImageMetadata>, ExifToolError> ExifTool::execute_batch(
    std::span<const std::filesystem::path> paths) {
  if (paths.empty()) return std::vector<ImageMetadata>{};
  // The batch is built in full before the file is touched, so a refused path leaves no
  // half-written request for the next batch to run into.
  std::string batch(kBatchOptions);
  for (const std::filesystem::path& path : paths) {
    if (HasControlCharacter(path.native())) {
      std::string shown;
      // Shown in JSON escapes, so that a line break in the path does not break up the message.
      common::AppendJsonString(shown, path.native());
      return std::unexpected(
          ExifToolError("Path contains a control character: " + shown, std::string()));
    }
    batch += CommandFileLine(path);
  }
  // Makes ExifTool act on the lines before it, so it comes last. For /data/a.jpg the batch reads
  // -j, -n, -G1, -charset, filename=utf8, /data/a.jpg, -execute, one per line.
  batch += "-execute\n";
  if (auto written = AppendToFile(command_file_, batch); !written) {
    return std::unexpected(ExifToolError(written.error().at_open
                                             ? "Failed to open command file for writing"
                                             : "Failed to write path to command file",
                                         written.error().cause));
  }

  // The reply: every line up to the one that reads "{ready}" once trimmed.
  std::string reply;
  // Each turn takes one line off the buffer. A read may end in mid-line or bring several lines, so
  // the inner loop reads only while the buffer holds no line break.
  for (;;) {
    std::size_t line_end = buffer_.find('\n');
    while (line_end == std::string::npos) {
      char chunk[kReadBuffer];
      const ssize_t n = read(stdout_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(ExifToolError("Failed to read from exiftool", LastError()));
      // End of output: ExifTool has exited or was killed. An unfinished last line is dropped.
      if (n == 0) {
        buffer_.clear();
        return std::unexpected(
            ExifToolError("Failed to read from exiftool", std::string(kClosedBeforeReady)));
      }
      // The old bytes are known to hold no line break. With 100 bytes buffered, the search starts
      // at index 100.
      const std::size_t searched = buffer_.size();
      buffer_.append(chunk, static_cast<std::size_t>(n));
      line_end = buffer_.find('\n', searched);
    }
    std::string_view line(buffer_.data(), line_end + 1);
    if (!common::IsValidUtf8(line)) {
      buffer_.erase(0, line_end + 1);
      return std::unexpected(
          ExifToolError("Failed to read from exiftool", "stream did not contain valid UTF-8"));
    }
    std::string_view trimmed = line;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) {
      trimmed.remove_prefix(1);
    }
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
      trimmed.remove_suffix(1);
    }
    // The line and its trimmed form are views into buffer_, so the comparison and the append both
    // come before the erase.
    const bool ready = trimmed == "{ready}";
    if (!ready) reply.append(line);
    buffer_.erase(0, line_end + 1);
    if (ready) break;
  }
  auto records = ParseReply(reply);
  if (!records) {
    return std::unexpected(ExifToolError("Failed to parse exiftool JSON output", records.error()));
  }
  // The two expected types differ in their error type, so the list is moved out by hand.
  return std::move(*records);
}

std::expected<ImageMetadata, ExifToolError> ExifTool::process_single(
    const std::filesystem::path& path) {
  // The span borrows the caller's path as a list of one; nothing is copied.
  auto records = execute_batch(std::span<const std::filesystem::path>(&path, 1));
  if (!records) return std::unexpected(std::move(records.error()));
  if (records->empty()) return std::unexpected(ExifToolError("No results returned", std::string()));
  return std::move(records->front());
}

std::expected<void, ExifToolError> ExifTool::shutdown() && {
  // The destructor of owned runs release on return, which drops the registration and closes the
  // pipe. On the early returns below it also ends the child, which is still running then.
  ExifTool owned = std::move(*this);  // released on every path below
  if (auto written = AppendToFile(owned.command_file_, kStopRequest); !written) {
    if (written.error().at_open) {
      return std::unexpected(
          ExifToolError("Failed to open command file for shutdown", written.error().cause));
    }
    return std::unexpected(ExifToolError("", written.error().cause));
  }
  const auto asked = std::chrono::steady_clock::now();
  process::ManagedChild& child = *owned.child_;
  for (;;) {
    // Three outcomes: an error, an empty value while ExifTool still runs, or a value once it has
    // exited.
    auto state = child.try_wait();
    if (!state) {
      log::Warn(kExifToolTarget, "Error checking exiftool status: {}, force killing",
                state.error().message);
      process::terminate_group(child.group());
      (void)child.wait();
      break;
    }
    if (state->has_value()) {
      // Keeps release from sending a stop request and terminating the group of a process that is
      // gone.
      child.mark_exited();
      log::Debug(kExifToolTarget, "ExifTool exited gracefully");
      break;
    }
    // With a poll every 50 ms and a grace of 2000 ms, the kill comes after about 40 polls.
    if (std::chrono::steady_clock::now() - asked > kShutdownGrace) {
      log::Warn(kExifToolTarget, "ExifTool did not exit gracefully within timeout, force killing");
      process::terminate_group(child.group());
      (void)child.wait();
      break;
    }
    std::this_thread::sleep_for(kShutdownPoll);
  }
  // Done here so that a failure is logged, though it does not fail the shutdown. The later removal
  // in release ignores errors and finds nothing left to delete.
  if (unlink(owned.command_file_.c_str()) != 0) {
    log::Warn(kExifToolTarget, "Failed to remove command file {}: {}",
              owned.command_file_.string(), CauseText(LastError()));
  }
  return {};
}

// Safe to repeat: the last step empties child_, and an empty child_ returns at once.
void ExifTool::release() {
  if (!child_) return;  // moved from
  if (!child_->exited()) {
    (void)AppendToFile(command_file_, kStopRequest);
    process::terminate_group(child_->group());
    (void)child_->wait();  // reaps the killed child; a failed wait is ignored
  }
  std::error_code ignored;
  // The file goes before its registration, so a session starting on another thread does not take
  // it for a leftover in between.
  std::filesystem::remove(command_file_, ignored);
  UnregisterOpen(command_file_);
  stdout_.reset();
  child_.reset();
}

ExifTool::~ExifTool() { release(); }

// ---------------------------------------------------------------------------
// Whole file lists.

std::expected<std::vector<ImageMetadata>, ExifToolError> ExifToolProcessor::process_files(
    std::span<const std::filesystem::path> paths) const {
  if (batch_size == 0) {  // a programming error of the caller
    std::fprintf(stderr, "chunk size must be non-zero\n");
    std::abort();
  }
  // An empty list still starts and ends a session and yields no records.
  auto session = ExifTool::start(invocation, cache_dir);
  if (!session) return std::unexpected(std::move(session.error()));
  std::vector<ImageMetadata> records;
  records.reserve(paths.size());
  for (std::size_t begin = 0; begin < paths.size(); begin += batch_size) {
    // The last batch may be short: 10 paths in batches of 4 give counts of 4, 4 and 2.
    const std::size_t count = std::min(batch_size, paths.size() - begin);
    auto batch = session->execute_batch(paths.subspan(begin, count));
    if (!batch) return std::unexpected(std::move(batch.error()));  // the session is released
    for (ImageMetadata& record : *batch) records.push_back(std::move(record));
  }
  // A failed stop request fails the whole call, and the records already read are dropped.
  if (auto ended = std::move(*session).shutdown(); !ended) {
    return std::unexpected(std::move(ended.error()));
  }
  return records;
}

}  // namespace corvane::exif
