// Child processes, each the leader of a process group of its own.
//
// What the application relies on:
// - A child is started with posix_spawn and POSIX_SPAWN_SETPGROUP, so the
//   child and everything it starts form a new process group from the child's
//   first instruction: a fast child cannot start a process outside the group.
// - `Group::Terminate` sends SIGKILL to the whole group. A child ended that
//   way reports exit code 1; one killed by any other signal reports 128 plus
//   the signal number.
// - A group id is never reused while a `Group` holds it: an exit is observed
//   with waitid(WNOWAIT), so the leader stays a zombie (and its id reserved)
//   until the last holder releases the `Group`. The release kills what is
//   still in the group and only then reaps the leader. Terminating a group
//   whose processes have all ended is therefore harmless.
// - Children die with the application: at the first spawn a small keeper
//   process is forked that holds one end of a close-on-exec socket. Every
//   group is listed with the keeper while it is held; when the application
//   dies the socket closes and the keeper kills every group still listed.
//   A keeper that cannot be started is reported on each spawn
//   (`Child::keeper_error`); the child runs all the same.
// - A descendant that calls setsid() leaves its group and is reached by
//   none of this.
//
// Every call is safe from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace platform::process {

// How a standard stream of the child is set up.
enum class Stdio {
  kInherit,  // the parent's own stream
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the parent reads or writes
  kFd,       // an open descriptor of the caller (`Command::fds`), such as a file
};

// A child-process description, prepared by the caller.
struct Command {
  std::string program;             // a path, or a name looked up in PATH
  std::vector<std::string> args;   // without the program itself
  // Variables set (value) or removed (no value) on top of the parent's
  // environment, in order.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::filesystem::path working_dir;  // empty: the parent's
  Stdio stdin_mode = Stdio::kInherit;
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
  // For a stream in mode kFd: the caller's descriptor that becomes the
  // child's standard input, output or error (in that order). The caller
  // keeps it open until the spawn returns and closes it itself.
  int fds[3] = {-1, -1, -1};

  // The program and its arguments, each quoted: "prog" "a" "b".
  std::string DebugText() const;
};

// An owned file descriptor, closed when the object goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

// How a child ended.
struct ExitStatus {
  int code = 0;  // the exit code; 1 after Terminate; 128 + N for signal N

  bool success() const { return code == 0; }
  // "ExitStatus(ExitStatus(N))".
  std::string DebugText() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class Child;
std::expected<Child, std::error_code> Spawn(Command& command);

// One child's process group. Shared by every holder; the last one to let
// it go kills whatever is still in the group and reaps the leader.
class Group {
 public:
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  pid_t id() const { return id_; }
  // SIGKILL to every process of the group. Harmless once they have ended.
  void Terminate();
  // True once Terminate has been called.
  bool terminated() const { return terminated_.load(); }

 private:
  friend std::expected<Child, std::error_code> Spawn(Command&);
  explicit Group(pid_t id) : id_(id) {}

  pid_t id_;
  std::atomic<bool> terminated_{false};
};

// A started child: its process id, its group and the parent's ends of the
// pipes that were asked for.
class Child {
 public:
  pid_t pid() const { return pid_; }
  const std::shared_ptr<Group>& group() const { return group_; }

  // Pipe ends; invalid when the stream was not piped or has been taken.
  Fd& stdin_pipe() { return stdin_; }
  Fd& stdout_pipe() { return stdout_; }
  Fd& stderr_pipe() { return stderr_; }

  // Blocks until the child has ended. The leader stays a zombie until its
  // group is released, so this may be called again.
  std::expected<ExitStatus, std::error_code> Wait();
  // The exit status if the child has ended, nothing if it still runs.
  std::expected<std::optional<ExitStatus>, std::error_code> TryWait();

  // Set when the keeper could not be started: then this child is not killed
  // when the application dies.
  const std::optional<std::error_code>& keeper_error() const { return keeper_error_; }

 private:
  friend std::expected<Child, std::error_code> Spawn(Command&);
  Child() = default;
  std::expected<std::optional<ExitStatus>, std::error_code> WaitFor(int options);

  pid_t pid_ = -1;
  std::shared_ptr<Group> group_;
  Fd stdin_, stdout_, stderr_;
  std::optional<std::error_code> keeper_error_;
};

// Starts `command` as the leader of a new process group. A failure to start
// (no such program, a working folder that does not exist, ...) is returned
// as the system's error; nothing is left running then.
std::expected<Child, std::error_code> Spawn(Command& command);

}  // namespace platform::process
