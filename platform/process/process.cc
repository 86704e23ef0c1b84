/*
 * Starts programs in process groups of their own and kills a whole group when its Group object is
 * destroyed or, through the keeper process, when the application ends. Spawn gets the keeper
 * running, prepares streams, environment and arguments, starts the program and lists its group
 * with the keeper. Waiting only looks at the exit state and leaves the zombie in place; ~Group
 * reaps it, so the id stays reserved while others may still signal it.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

extern char** environ;

namespace platform::process {
namespace {

std::error_code LastError() { return std::error_code(errno, std::system_category()); }

// ---------------------------------------------------------------------------
// The keeper: a process forked once that kills every listed group when the
// application's end of its socket closes.

struct KeeperMessage {
  std::int32_t op;  // 1 list, 2 unlist
  std::int32_t group;
};

// The list has a fixed size because the forked keeper must not allocate; a group that arrives when
// it is full is not listed.
constexpr int kKeeperCapacity = 8192;

// Runs in the forked keeper: async-signal-safe calls only.
[[noreturn]] void KeeperMain(int socket_fd) {
  static pid_t groups[kKeeperCapacity];
  int count = 0;
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  // Ctrl-C or a closing terminal may end the application, and the keeper has to outlive it to do
  // its work. setsid below also takes it out of the terminal's session.
  sigaction(SIGINT, &ignore, nullptr);
  sigaction(SIGHUP, &ignore, nullptr);
  sigaction(SIGPIPE, &ignore, nullptr);
  setsid();
  // Hold nothing of the application's but the socket: no pipe of a child
  // may stay open through the keeper.
  if (socket_fd != 0) {
    dup2(socket_fd, 0);
  }
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
  // Also closes the inherited copy of the application's own socket end. While that stayed open
  // here, read would never report that the application is gone.
  close_range(3, ~0U, 0);

  for (;;) {
    KeeperMessage message;
    char* bytes = reinterpret_cast<char*>(&message);
    std::size_t got = 0;
    bool closed = false;
    // A stream socket may deliver a message in pieces, so reading goes on until it is complete.
    // End of file or an error other than EINTR ends the keeper's loop.
    while (got < sizeof message) {
      ssize_t n = read(0, bytes + got, sizeof message - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        closed = true;
        break;
      }
    }
    if (closed) break;
    if (message.op == 1) {
      if (count < kKeeperCapacity) groups[count++] = message.group;
    } else if (message.op == 2) {
      for (int i = 0; i < count; ++i) {
        if (groups[i] == message.group) {
          // The order of the list does not matter, so the last entry fills the gap.
          groups[i] = groups[--count];
          break;
        }
      }
    }
  }
  // A negative id signals the whole process group.
  for (int i = 0; i < count; ++i) kill(-groups[i], SIGKILL);
  // Skips the exit handlers and stdio buffers copied from the application, which must not run or
  // be flushed twice.
  _exit(0);
}

struct Keeper {
  int fd = -1;  // the application's end; -1 when the keeper did not start
  std::optional<std::error_code> error;
};

Keeper& TheKeeper() {
  // Runs once, even with several threads calling. A failure is stored and not retried.
  static Keeper keeper = [] {
    Keeper k;
    int fds[2];
    // Close-on-exec keeps spawned programs from inheriting the application's end; a surviving
    // child would otherwise hold the socket open and the keeper would not notice the application's
    // end.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      k.error = LastError();
      return k;
    }
    pid_t pid = fork();
    if (pid == 0) {
      KeeperMain(fds[1]);
    }
    if (pid < 0) {
      k.error = LastError();
      close(fds[0]);
      close(fds[1]);
      return k;
    }
    close(fds[1]);
    k.fd = fds[0];
    return k;
  }();
  return keeper;
}

void TellKeeper(std::int32_t op, pid_t group) {
  Keeper& keeper = TheKeeper();
  // Without a keeper, spawning still works; the reason is handed on in the child's keeper_error_.
  if (keeper.fd < 0) return;
  KeeperMessage message{op, static_cast<std::int32_t>(group)};
  // One message is far below the socket's buffer, so it goes out whole; a
  // keeper that has gone away is not an error of the caller's.
  while (send(keeper.fd, &message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// posix_spawn's helpers, released on every path.
struct SpawnAttributes {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnAttributes() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

// ---------------------------------------------------------------------------

std::string Command::DebugText() const {
  auto quote = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::string out = quote(program);
  for (const std::string& arg : args) out += " " + quote(arg);
  return out;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    // Leaves -1 in the source, so the descriptor has one owner and is closed once.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::string ExitStatus::DebugText() const {
  return "ExitStatus(ExitStatus(" + std::to_string(code) + "))";
}

Group::~Group() {
  // The order matters: the group is killed and unlisted before waitpid frees the id. Reaping first
  // would let the system give the number to a new process that the kill or the keeper could then
  // hit.
  kill(-id_, SIGKILL);
  TellKeeper(2, id_);
  while (waitpid(id_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void Group::Terminate() {
  // Set before the kill, so a waiter that sees the SIGKILL also finds the flag.
  terminated_.store(true);
  kill(-id_, SIGKILL);
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::WaitFor(int options) {
  siginfo_t info;
  for (;;) {
    // With WNOHANG, waitid also returns 0 when the child has not exited; the zeroed si_pid then
    // tells the two cases apart.
    std::memset(&info, 0, sizeof info);
    // WNOWAIT leaves the child waitable, so waiting can be repeated and ~Group still has something
    // to reap.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | options) == 0) break;
    if (errno != EINTR) return std::unexpected(LastError());
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();  // still running
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else if (info.si_status == SIGKILL && group_->terminated()) {
    status.code = 1;
  } else {
    status.code = 128 + info.si_status;
  }
  return std::optional<ExitStatus>(status);
}

std::expected<ExitStatus, std::error_code> Child::Wait() {
  auto status = WaitFor(0);
  if (!status) return std::unexpected(status.error());
  // Without WNOHANG, WaitFor returns only after the exit, so a successful result has a status in
  // it.
  return **status;
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::TryWait() {
  return WaitFor(WNOHANG);
}

std::expected<Child, std::error_code> Spawn(Command& command) {
  Keeper& keeper = TheKeeper();
  SpawnAttributes spawn;
  posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child the leader of a new group whose id equals its pid, which is why the
  // pid serves as the group id below.
  posix_spawnattr_setpgroup(&spawn.attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  // Blocked and ignored signals survive exec, so both are reset; the program would otherwise start
  // with this thread's mask and the application's ignored signals.
  posix_spawnattr_setsigmask(&spawn.attributes, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);

  // Pipes are close-on-exec in the parent, so no other child inherits them;
  // the dup2 onto 0, 1 or 2 gives the child its end without that flag.
  Fd parent_ends[3];
  // Closed when Spawn returns. A write end left open in the parent would keep reads of the child's
  // output from reaching end of file.
  Fd child_ends[3];
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int stream = 0; stream < 3; ++stream) {
    if (modes[stream] == Stdio::kPipe) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(LastError());
      // stdin: the child reads fds[0]; stdout, stderr: the child writes fds[1].
      Fd read_end(fds[0]), write_end(fds[1]);
      if (stream == 0) {
        child_ends[0] = std::move(read_end);
        parent_ends[0] = std::move(write_end);
      } else {
        child_ends[stream] = std::move(write_end);
        parent_ends[stream] = std::move(read_end);
      }
      posix_spawn_file_actions_adddup2(&spawn.actions, child_ends[stream].get(), stream);
    } else if (modes[stream] == Stdio::kFd) {
      if (command.fds[stream] < 0) {
        return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
      }
      posix_spawn_file_actions_adddup2(&spawn.actions, command.fds[stream], stream);
    } else if (modes[stream] == Stdio::kNull) {
      posix_spawn_file_actions_addopen(&spawn.actions, stream, "/dev/null",
                                       stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (!command.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&spawn.actions, command.working_dir.c_str());
  }

  // The environment: the parent's, with the command's changes on top.
  std::map<std::string, std::string> variables;
  // Keeps the names in the order they were first seen, since the map sorts them.
  std::vector<std::string> order;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text = *entry;
    std::size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    std::string name = text.substr(0, eq);
    if (!variables.contains(name)) order.push_back(name);
    variables[name] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : command.env) {
    if (value) {
      if (!variables.contains(name)) order.push_back(name);
      variables[name] = *value;
    } else {
      // A name without a value is removed; it stays in `order`, but the lookup below skips it.
      variables.erase(name);
    }
  }
  std::vector<std::string> env_texts;
  for (const std::string& name : order) {
    auto found = variables.find(name);
    if (found != variables.end()) env_texts.push_back(name + "=" + found->second);
  }
  std::vector<char*> envp;
  // Pointers are taken only once env_texts is complete, because a growing vector moves its strings
  // and would leave them dangling. The arguments below follow the same rule.
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_texts;
  argv_texts.push_back(command.program);
  for (const std::string& arg : command.args) argv_texts.push_back(arg);
  std::vector<char*> argv;
  for (std::string& text : argv_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, command.program.c_str(), &spawn.actions, &spawn.attributes,
                        argv.data(), envp.data());
  // posix_spawnp returns its error number instead of setting errno, so LastError does not apply
  // here.
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));

  Child child;
  child.pid_ = pid;
  child.group_ = std::shared_ptr<Group>(new Group(pid));
  TellKeeper(1, pid);
  child.keeper_error_ = keeper.error;
  child.stdin_ = std::move(parent_ends[0]);
  child.stdout_ = std::move(parent_ends[1]);
  child.stderr_ = std::move(parent_ends[2]);
  return child;
}

}  // namespace platform::process
