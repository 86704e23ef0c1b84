// Helpers for tests that start real processes through the test programs in
// platform/process/testing/ (see test_child.cc for its actions).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"

namespace platform::process::testing {

// Kills a test's leftover processes should an expectation have failed.
struct KillOnExit {
  std::vector<pid_t> pids;
  ~KillOnExit();
};

// Paths of the test programs (defined by the build).
inline const char* TestChildPath() { return PROCESS_TEST_CHILD; }
inline const char* TestParentPath() { return PROCESS_TEST_PARENT; }

// A command that runs the scripted test child with `actions`.
inline Command ChildCommand(std::vector<std::string> actions) {
  Command command;
  command.program = TestChildPath();
  command.args = std::move(actions);
  return command;
}

// True when `pid` no longer runs: gone from /proc, or a zombie that nobody
// has reaped yet.
inline bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z' ||
         text[paren + 2] == 'X';
}

// Polls `condition` until it holds or `limit` has passed; the answer is
// whether it held. A bound for events, not a measurement.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits for `pid` to end.
inline bool WaitEnded(pid_t pid) {
  return WaitUntil([pid] { return ProcessEnded(pid); });
}

// Reads `fd` to its end.
inline std::string ReadAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

// Reads one line (without its line feed) from `fd`, a byte at a time so
// nothing after it is consumed.
inline std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The pid after `word ` in `text` ("grandchild 123" -> 123), -1 if absent.
inline pid_t PidAfter(const std::string& text, const std::string& word) {
  std::size_t at = text.find(word + " ");
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::stol(text.substr(at + word.size() + 1)));
}

inline KillOnExit::~KillOnExit() {
  for (pid_t pid : pids) {
    if (pid > 0 && !ProcessEnded(pid)) kill(pid, SIGKILL);
  }
}

}  // namespace platform::process::testing
