/*
 * Builds a log sink that writes to a size-rotated file and flushes after each line, then puts it
 * in place of the console. make_file_log() creates the folder, wraps the rotating sink and sets
 * its layout and level. install_file_log() attaches the result before it detaches the console, so
 * when the file cannot be opened it returns early and logging stays as it was.
 */
#include "src/lib/file_log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "src/common/log.h"

namespace corvane::lib {
namespace {

// The level in capitals ("WARN", not spdlog's "warning").
class UpperLevel : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARN"; break;
      // Critical has no name of its own here: it lands in this branch and is written as ERROR.
      default: name = "ERROR"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperLevel>();
  }
};

// Hands each line to the file system as it is written, so a process that
// is killed or crashes keeps what it logged.
class LineFlushed : public spdlog::sinks::sink {
 public:
  explicit LineFlushed(std::shared_ptr<spdlog::sinks::sink> file) : file_(std::move(file)) {}
  void log(const spdlog::details::log_msg& msg) override {
    file_->log(msg);
    // The file sink takes its lock separately for log() and flush(). Another thread's line may
    // slip in between, and this flush then covers both.
    file_->flush();
  }
  void flush() override { file_->flush(); }
  void set_pattern(const std::string& pattern) override { file_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    file_->set_formatter(std::move(formatter));
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> file_;
};

}  // namespace

std::expected<std::shared_ptr<spdlog::sinks::sink>, std::string> make_file_log(
    const std::filesystem::path& folder) {
  try {
    std::filesystem::create_directories(folder);
    // With three older files kept beside the current one, the logs stay near 4 x 5,000,000 =
    // 20,000,000 bytes.
    auto sink = std::make_shared<LineFlushed>(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (folder / "corvane.log").string(), kLogFileMaxBytes, kLogFilesKept));
    auto formatter = std::make_unique<spdlog::pattern_formatter>(
        spdlog::pattern_time_type::local, std::string("\n"));
    // The flag has to be added before set_pattern(), which compiles the pattern and looks up '*'
    // at that moment.
    formatter->add_flag<UpperLevel>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%*][%n] %v");
    sink->set_formatter(std::move(formatter));
    // The level is set on the wrapper, since that is the sink a logger asks before it calls log().
    sink->set_level(spdlog::level::info);
    return sink;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<void, std::string> install_file_log(const std::filesystem::path& folder) {
  auto sink = make_file_log(folder);
  if (!sink) return std::unexpected(sink.error());
  log::AddSink(std::move(*sink));
  log::DetachConsole();
  log::SetThreshold(log::Level::kInfo);
  return {};
}

}  // namespace corvane::lib
