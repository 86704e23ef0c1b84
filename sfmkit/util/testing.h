// Helpers for the engine's tests: a scratch folder that is removed again,
// whole-file reads and writes, the message of a thrown exception, and a
// capture of the log lines written while a test runs.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

namespace sfmkit::testutil {

// The bytes of a file ("" when it cannot be read).
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Replaces the file's content with `bytes`.
inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The message of the exception of type E that `call` throws, or
// "(nothing thrown)" when it returns normally. Exceptions of other types
// pass through, so the test fails on them.
template <typename E = std::invalid_argument, typename F>
std::string ThrownMessage(F&& call) {
  try {
    std::forward<F>(call)();
  } catch (const E& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

// The message of any std::exception that `call` throws (see ThrownMessage).
template <typename F>
std::string AnyThrownMessage(F&& call) {
  return ThrownMessage<std::exception>(std::forward<F>(call));
}

// A fresh, empty folder under the system's temporary folder, removed with
// everything in it when the object goes. The folder's name holds `tag`, the
// running test's name, the process id and a counter, so tests running at the
// same time (also in other processes) never share one.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag = "sfmkit") {
    static std::atomic<int> counter{0};
    std::string name = tag;
    if (const ::testing::TestInfo* info =
            ::testing::UnitTest::GetInstance()->current_test_info()) {
      name += std::string("_") + info->test_suite_name() + "_" + info->name();
    }
    for (char& c : name) {
      if (c == '/') c = '_';  // Parameterised test names hold slashes.
    }
    name += "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    path_ = std::filesystem::canonical(path_);
  }
  ~ScratchDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The path of `name` inside the folder.
  std::filesystem::path Path(const std::string& name) const { return path_ / name; }

  // Writes `text` to `name` inside the folder and returns its path.
  std::string WriteText(const std::string& name, const std::string& text) const {
    WriteFile(Path(name), text);
    return Path(name).string();
  }

 private:
  std::filesystem::path path_;
};

// A test fixture with its own scratch folder `dir_`.
class ScratchDirTest : public ::testing::Test {
 protected:
  std::filesystem::path Path(const std::string& name) const { return scratch_.Path(name); }
  std::string WriteText(const std::string& name, const std::string& text) const {
    return scratch_.WriteText(name, text);
  }
  static std::string ReadText(const std::string& path) { return ReadFile(path); }

 private:
  ScratchDir scratch_;

 protected:
  const std::filesystem::path dir_ = scratch_.path();
};

// Records the severity and text of every log line written while it is
// alive, from any thread.
class LogCapture : public google::LogSink {
 public:
  using Record = std::pair<google::LogSeverity, std::string>;

  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void send(google::LogSeverity severity, const char*, const char*, int,
            const google::LogMessageTime&, const char* message, size_t message_len) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.emplace_back(severity, std::string(message, message_len));
  }

  // Every line, in order.
  std::vector<Record> Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

  // The texts of all lines, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> texts;
    for (const auto& [s, text] : Records()) texts.push_back(text);
    return texts;
  }

  // The texts of the lines of one severity, in order.
  std::vector<std::string> Messages(google::LogSeverity severity) const {
    std::vector<std::string> texts;
    for (const auto& [s, text] : Records()) {
      if (s == severity) texts.push_back(text);
    }
    return texts;
  }
  std::vector<std::string> Warnings() const { return Messages(google::GLOG_WARNING); }
  std::vector<std::string> Errors() const { return Messages(google::GLOG_ERROR); }

  // The severities of all lines, in order.
  std::vector<google::LogSeverity> Severities() const {
    std::vector<google::LogSeverity> severities;
    for (const auto& [s, text] : Records()) severities.push_back(s);
    return severities;
  }

  // True when a line of the severity has exactly this text.
  bool Has(google::LogSeverity severity, const std::string& text) const {
    for (const auto& [s, m] : Records()) {
      if (s == severity && m == text) return true;
    }
    return false;
  }

  // True when some line contains `text`.
  bool Contains(const std::string& text) const {
    for (const auto& [s, m] : Records()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The texts of the lines that begin with `prefix`, in order; forgets all
  // lines recorded so far.
  std::vector<std::string> Take(const std::string& prefix = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> taken;
    for (const auto& [s, text] : records_) {
      if (text.compare(0, prefix.size(), prefix) == 0) taken.push_back(text);
    }
    records_.clear();
    return taken;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace sfmkit::testutil
