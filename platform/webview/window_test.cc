/*
 * Runs the webview test host as a child process and checks its exit status and output, once on a
 * virtual X display and once with no display. VirtualDisplay starts the X server and supplies its
 * name, and RunCommand collects what the host prints. The display object must outlive the command,
 * since its destructor stops the server.
 */
#include "platform/webview/window.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace platform::webview {
namespace {

namespace fs = std::filesystem;

// A virtual X display for the test's lifetime, when Xvfb is installed.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
      if (fs::exists(fs::path(dir) / "Xvfb")) xvfb_ = fs::path(dir) / "Xvfb";
    }
    if (xvfb_.empty()) return;
    // Starting from the process id makes parallel test runs tend towards different displays: pid
    // 12345 gives 60 + 145 = 205, then 206 and so on. A socket or a lock file marks a number as
    // taken.
    for (int number = 60 + ::getpid() % 200; number < 400; ++number) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
          fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
        continue;
      }
      name_ = ":" + std::to_string(number);
      break;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(xvfb_.c_str(), "Xvfb", name_.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
              "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once its socket exists (or gone if it failed).
    const fs::path socket = "/tmp/.X11-unix/X" + name_.substr(1);
    // waitpid with WNOHANG gives 0 while the child runs and its pid once it has exited, as after a
    // failed exec. Resetting pid_ makes ready() false and keeps the destructor from signalling a
    // reaped process.
    while (!fs::exists(socket)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      ::usleep(20'000);
    }
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return pid_ > 0; }
  const std::string& name() const { return name_; }

 private:
  fs::path xvfb_;
  std::string name_;
  pid_t pid_ = -1;
};

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  *status = ::pclose(pipe);
  return out;
}

TEST(WindowTest, TheTestPageGetsItsAnswersAndItsEventInTheWindow) {
  VirtualDisplay display;
  if (!display.ready()) GTEST_SKIP() << "Xvfb is not installed";
  // The space in the name is why the command quotes the path. The inner block closes the stream,
  // so the text is on disk before the host starts.
  const fs::path file = fs::temp_directory_path() / ("window test " + std::to_string(::getpid()));
  { std::ofstream(file) << "file through the window"; }
  int status = 0;
  const std::string out =
      RunCommand("DISPLAY=" + display.name() + " " + WEBVIEW_TEST_HOST + " --window '" +
                     file.string() + "' 2>/dev/null",
                 &status);
  fs::remove(file);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "REPORT {\"answer\":\"answered\",\"bytes\":{\"size\":6,\"text\":\"bytes!\"},"
            "\"bytesWithArgs\":{\"args\":{\"tag\":\"x\"},\"size\":3,\"text\":\"b+a\"},"
            "\"echo\":{\"a\":1,\"b\":\"two\"},\"eventsAtAnswer\":[{\"n\":7}],"
            "\"failure\":\"failed on purpose\",\"file\":{\"status\":200,\"text\":\"file "
            "through the window\"},\"unknown\":\"Command no_such_command not found\"}\n");
}

TEST(WindowTest, WithoutADisplayTheWindowCannotBeCreated) {
  int status = 0;
  // Both variables are removed so that neither X nor Wayland is found, and 2>&1 brings the error
  // text into the captured output.
  const std::string out =
      RunCommand(std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + WEBVIEW_TEST_HOST +
              " --window 2>&1",
          &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("Failed to setup app: cannot open the display"), std::string::npos) << out;
}

}  // namespace
}  // namespace platform::webview
