// Helpers shared by the geometry tests: a scratch directory per test and a
// log sink that records the messages logged while it is alive.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

namespace sfmkit {
namespace testing_utils {

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("geometry_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" +
            info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::string WriteText(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
    return Path(name);
  }

  static std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream ss;
    ss << file.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
};

// Records (severity, message) of every log record while alive.
class CapturingLogSink : public google::LogSink {
 public:
  CapturingLogSink() { google::AddLogSink(this); }
  ~CapturingLogSink() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int,
            const google::LogMessageTime&, const char* message, size_t message_len) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.emplace_back(severity, std::string(message, message_len));
  }
  std::vector<std::pair<google::LogSeverity, std::string>> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  // True when some record of the severity has exactly this text.
  bool Has(google::LogSeverity severity, const std::string& text) {
    for (const auto& [s, m] : records()) {
      if (s == severity && m == text) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<google::LogSeverity, std::string>> records_;
};

}  // namespace testing_utils
}  // namespace sfmkit
