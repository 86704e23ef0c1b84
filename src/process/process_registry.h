// The process registry: which processing step (job) is running and which
// child processes belong to it, so that all of them can be stopped at once:
// on the user's cancel, when a step ends with children still alive, and when
// the application exits.
//
// Contract for callers:
// - A step opens its job with `begin_job` and holds the returned `JobGuard`
//   until it is done; the job is the calling thread's current job meanwhile
//   (the current job is per thread, so opening the job, every spawn and the
//   guard's end must happen on one thread). Jobs opened on one thread nest.
// - Every child of the application is started with `spawn_managed` (or
//   `output`), which registers it in the thread's current job, or in the
//   ambient job (id 0) on a thread without one. Each child leads a process
//   group of its own (platform/process): terminating the group ends the child
//   and everything it started with exit code 1, and the last release of the
//   group kills whatever is still in it. A descendant that calls setsid()
//   leaves the group and is not reached.
// - `cancel_all_jobs` marks every registered job cancelled and terminates
//   the live children of every job and of the ambient job on a background
//   thread; it never waits for a process. A cancelled job refuses further
//   spawns ("operation cancelled by the user"), and when its guard goes the
//   front end receives "task_cancelled" unless the step marked its guard
//   finished.
//
// The registry lock and the job locks are never held together, and no
// process operation runs under a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/process/process.h"
#include "src/common/app_handle.h"

namespace corvane::process {

inline constexpr std::string_view kRegistryTarget = "corvane_lib::common::process_registry";
inline constexpr std::string_view kPlatformTarget =
    "corvane_lib::common::process_registry::platform";

// What a job does.
enum class JobKind : std::uint8_t {
  kAddChunk,
  kReconstruction,
  kGeoreference,
  kGroundControl,
  kSplat,
  kDensify,
  kMeshify,
  kOrthophoto,
  kExport,
  kPointCloud,
  kClassification,
  kProjectPackage,
  kAmbient,
};

// "AddChunk": the form in log lines.
std::string_view JobKindName(JobKind kind);
// "addChunk": the form in JSON.
std::string_view JobKindJson(JobKind kind);
// "Adding Segment": the title the user sees.
std::string_view JobKindTitle(JobKind kind);

using ProcessGroup = std::shared_ptr<::platform::process::Group>;

// One child of a job, live while `exited` is false.
struct LiveChild {
  std::shared_ptr<std::atomic<bool>> exited;
  ProcessGroup group;
  std::uint32_t pid;
};

// One running step, shared between the registry, its thread, its guard and
// its children.
struct Job {
  Job(std::string chunk_id, std::uint64_t id, JobKind kind)
      : chunk_id(std::move(chunk_id)), id(id), kind(kind) {}

  const std::string chunk_id;
  const std::uint64_t id;  // 0 only for the ambient job
  std::mutex lock;         // guards `live`
  std::vector<LiveChild> live;
  const JobKind kind;
  std::atomic<bool> cancelled{false};
};

// An I/O error: a system error with its text ("No such file or directory
// (os error 2)"), the refusal of a cancelled job (kind interrupted), or
// content that a reader refuses (kind invalid data, the reader's text).
struct IoError {
  std::error_code code;
  std::string message;

  static IoError FromSystem(std::error_code code);
  static IoError Cancelled();
  static IoError InvalidData(std::string message);
  bool interrupted() const { return code == std::errc::interrupted; }
  bool invalid_data() const { return code == std::errc::bad_message; }
};

inline constexpr std::string_view kCancelledMessage = "operation cancelled by the user";

// Ends its job when it goes (see the file comment).
class JobGuard {
 public:
  JobGuard(JobGuard&& other) noexcept;
  JobGuard& operator=(JobGuard&&) = delete;
  JobGuard(const JobGuard&) = delete;
  ~JobGuard();

  // The step's work has succeeded: a later cancel is not reported.
  void mark_finished() { report_cancel_ = false; }
  const std::shared_ptr<Job>& job() const { return job_; }

 private:
  friend JobGuard begin_job(common::AppHandleRef, JobKind, std::string);
  friend std::optional<JobGuard> begin_job_if_idle(common::AppHandleRef, JobKind, std::string);
  JobGuard(common::AppHandleRef app, std::shared_ptr<Job> job, std::shared_ptr<Job> previous);

  common::AppHandleRef app_;
  std::shared_ptr<Job> job_;
  std::shared_ptr<Job> previous_;
  bool report_cancel_ = true;
};

// Opens a job of `kind` for `chunk_id` on the calling thread.
JobGuard begin_job(common::AppHandleRef app, JobKind kind, std::string chunk_id);
// The same, but only while no job is registered: the check and the
// registration are one step under the registry lock, so of two callers at
// the same time at most one gets a job. None (nothing registered) when a job
// was running.
std::optional<JobGuard> begin_job_if_idle(common::AppHandleRef app, JobKind kind,
                                          std::string chunk_id);

// What `output` and `ManagedChild::wait_with_output` collect.
struct Output {
  ::platform::process::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// A child started by `spawn_managed`. Releasing it removes it from its job;
// one still running (not waited for) is terminated and reaped first.
class ManagedChild {
 public:
  ManagedChild(ManagedChild&& other) noexcept = default;
  ManagedChild& operator=(ManagedChild&&) = delete;
  ManagedChild(const ManagedChild&) = delete;
  ~ManagedChild();

  std::uint32_t pid() const { return pid_; }
  const ProcessGroup& group() const { return group_; }
  const std::shared_ptr<Job>& job() const { return job_; }
  bool exited() const { return exited_->load(); }

  // The platform child (its pipes). Aborts with "managed child was already
  // consumed" after `wait_with_output`.
  ::platform::process::Child& child();

  // Waits for the child and marks it exited whatever the wait gave.
  std::expected<::platform::process::ExitStatus, IoError> wait();
  // The exit status if the child has ended (without marking it exited).
  std::expected<std::optional<::platform::process::ExitStatus>, IoError> try_wait();
  // Collects both piped outputs while waiting, marks the child exited and
  // releases it.
  std::expected<Output, IoError> wait_with_output() &&;
  // Sets `exited` and removes the child's entry from its job.
  void mark_exited();

 private:
  friend std::expected<ManagedChild, IoError> spawn_managed(::platform::process::Command&);
  ManagedChild(::platform::process::Child child, std::shared_ptr<Job> job);
  void release();

  std::optional<::platform::process::Child> child_;
  std::shared_ptr<Job> job_;
  std::shared_ptr<std::atomic<bool>> exited_;
  ProcessGroup group_;
  std::uint32_t pid_ = 0;
};

// Starts `command` in the thread's current job (or the ambient job).
std::expected<ManagedChild, IoError> spawn_managed(::platform::process::Command& command);
// `spawn_managed` followed by `wait_with_output`.
std::expected<Output, IoError> output(::platform::process::Command& command);

// True when the calling thread's current job is cancelled.
bool current_job_cancelled();
// Marks every registered job cancelled and terminates every live child
// (also the ambient job's); answers the number of jobs marked.
std::size_t cancel_all_jobs();
// True while at least one job is registered.
bool is_any_job_running();
// At application exit: marks every job (the ambient one too) cancelled and
// terminates every live child, on the calling thread.
void terminate_all_on_exit();
// The front end's commands: true when a cancel marked a job; whether a job
// is running.
bool cancel_running_task_command();
bool is_task_running_command();

// Makes `previous` the thread's current job again.
void restore_current_job(std::shared_ptr<Job> previous);
// The calling thread's current job (none on a thread without a job).
std::shared_ptr<Job> current_job();
// The ambient job, which collects children of threads without a job.
std::shared_ptr<Job> ambient_job();
// Set while a user's cancel is under way.
bool cancel_in_progress();

// SIGKILL to every process of the group (they report exit code 1).
void terminate_group(const ProcessGroup& group);

// Test seam: called by `spawn_managed` after the child was registered and
// before the cancelled flag is checked again (empty: nothing).
void set_spawn_hook_for_testing(std::function<void()> hook);

}  // namespace corvane::process
