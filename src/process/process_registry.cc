/*
 * Keeps a table of open jobs, each with a list of its live children, and kills process groups
 * through those lists. A thread-local pointer decides which job a new child joins; the guard that
 * replaced it puts the earlier job back when it ends. To terminate, the code copies the jobs under
 * the registry lock, then each job's groups under that job's own lock, and acts on the copies with
 * both locks free. Cancelling sets a job's flag before reading its list, and spawning extends the
 * list before rereading the flag, so a child started meanwhile is caught.
 */
#include "src/process/process_registry.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "src/common/json_text.h"
#include "src/common/log.h"

namespace corvane::process {
namespace {

namespace pp = ::platform::process;

struct KindInfo {
  std::string_view name, json, title;
};

// The rows follow the order of `JobKind`, whose value is the index: kSplat is 4 and finds the
// fifth row. A kind added or moved there needs the same change here.
constexpr KindInfo kKinds[] = {
    {"AddChunk", "addChunk", "Adding Segment"},
    {"Reconstruction", "reconstruction", "Sparse Reconstruction"},
    {"Georeference", "georeference", "Georeferencing"},
    {"GroundControl", "groundControl", "Ground Control"},
    {"Splat", "splat", "Gaussian Splat Generation"},
    {"Densify", "densify", "Dense Reconstruction"},
    {"Meshify", "meshify", "Mesh Generation"},
    {"Orthophoto", "orthophoto", "Orthophoto Generation"},
    {"Export", "export", "Export"},
    {"PointCloud", "pointCloud", "Point Cloud Index"},
    {"Classification", "classification", "Point Cloud Classification"},
    {"ProjectPackage", "projectPackage", "Project Package"},
    {"Ambient", "ambient", "Operation"},
};

const KindInfo& Info(JobKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

std::atomic<std::uint64_t> next_job_id{1};
std::atomic<bool> cancel_flag{false};
thread_local std::shared_ptr<Job> current;

// `lock` guards `jobs`. The ambient job is kept beside the map, so it does not count as a running
// job and a cancel does not mark it.
struct Registry {
  std::mutex lock;
  std::unordered_map<std::uint64_t, std::shared_ptr<Job>> jobs;
  std::shared_ptr<Job> ambient = std::make_shared<Job>("", 0, JobKind::kAmbient);
};

// Created on first use and never destroyed: children may still be released
// while the process ends.
Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

std::mutex hook_lock;
std::function<void()> spawn_hook;

// The groups of the job's children that have not exited, in start order.
std::vector<ProcessGroup> collect_live_groups(Job& job) {
  std::lock_guard lock(job.lock);
  std::vector<ProcessGroup> groups;
  for (const LiveChild& child : job.live) {
    // `mark_exited` sets the flag before it removes the entry, so a child in between is still
    // listed but skipped here. The copied pointers keep the groups alive once the lock is gone.
    if (!child.exited->load()) groups.push_back(child.group);
  }
  return groups;
}

// The caller must hold `registry.lock`. The shares keep the jobs valid after it is released, even
// if a guard removes one meanwhile.
std::vector<std::shared_ptr<Job>> snapshot_jobs(Registry& registry) {
  std::vector<std::shared_ptr<Job>> jobs;
  for (const auto& [id, job] : registry.jobs) jobs.push_back(job);
  return jobs;
}

void remove_live_child(Job& job, std::uint32_t pid) {
  std::lock_guard lock(job.lock);
  std::erase_if(job.live, [pid](const LiveChild& child) { return child.pid == pid; });
}

}  // namespace

std::string_view JobKindName(JobKind kind) { return Info(kind).name; }
std::string_view JobKindJson(JobKind kind) { return Info(kind).json; }
std::string_view JobKindTitle(JobKind kind) { return Info(kind).title; }

IoError IoError::FromSystem(std::error_code code) {
  return IoError{code, code.message() + " (os error " + std::to_string(code.value()) + ")"};
}

IoError IoError::Cancelled() {
  return IoError{std::make_error_code(std::errc::interrupted), std::string(kCancelledMessage)};
}

IoError IoError::InvalidData(std::string message) {
  return IoError{std::make_error_code(std::errc::bad_message), std::move(message)};
}

void terminate_group(const ProcessGroup& group) {
  if (group) group->Terminate();
}

// ---------------------------------------------------------------------------
// Jobs

JobGuard::JobGuard(common::AppHandleRef app, std::shared_ptr<Job> job,
                   std::shared_ptr<Job> previous)
    : app_(std::move(app)), job_(std::move(job)), previous_(std::move(previous)) {}

// Moving empties the source's `job_`, which its destructor takes as nothing to end, so a job ends
// once however often its guard is moved.
JobGuard::JobGuard(JobGuard&& other) noexcept
    : app_(std::move(other.app_)),
      job_(std::move(other.job_)),
      previous_(std::move(other.previous_)),
      report_cancel_(other.report_cancel_) {}

namespace {

// Registers a job of `kind` for `chunk_id`, the check for a running one and
// the registration under one lock; none when `only_if_idle` and a job is
// registered. The first job after an idle registry clears the cancel flag.
std::shared_ptr<Job> RegisterJob(JobKind kind, std::string chunk_id, bool only_if_idle) {
  std::shared_ptr<Job> job;
  {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.lock);
    if (only_if_idle && !registry.jobs.empty()) return nullptr;
    // No job is left that an earlier cancel marked, so its flag is stale. This also clears a flag
    // set by a cancel that met only ambient children.
    if (registry.jobs.empty()) cancel_flag.exchange(false);
    job = std::make_shared<Job>(std::move(chunk_id), next_job_id.fetch_add(1), kind);
    registry.jobs.emplace(job->id, job);
  }
  log::Info(kRegistryTarget, "Started job {} ({}) for chunk '{}'", job->id, JobKindName(kind),
            job->chunk_id);
  return job;
}

}  // namespace

JobGuard begin_job(common::AppHandleRef app, JobKind kind, std::string chunk_id) {
  std::shared_ptr<Job> job = RegisterJob(kind, std::move(chunk_id), false);
  // The guard takes the job that was current before, null on a thread without one, and gives it
  // back at its end; nested jobs unwind this way.
  std::shared_ptr<Job> previous = std::exchange(current, job);
  return JobGuard(std::move(app), std::move(job), std::move(previous));
}

std::optional<JobGuard> begin_job_if_idle(common::AppHandleRef app, JobKind kind,
                                          std::string chunk_id) {
  std::shared_ptr<Job> job = RegisterJob(kind, std::move(chunk_id), true);
  if (!job) return std::nullopt;
  std::shared_ptr<Job> previous = std::exchange(current, job);
  return JobGuard(std::move(app), std::move(job), std::move(previous));
}

// Terminates first, then unregisters, then restores the thread's job and reports last, so the job
// is already gone from the registry when the event is sent.
JobGuard::~JobGuard() {
  if (!job_) return;  // moved from
  const Job& job = *job_;
  const std::vector<ProcessGroup> groups = collect_live_groups(*job_);
  if (!groups.empty()) {
    log::Info(kRegistryTarget, "Terminating {} running child process(es) of job {} ({})",
              groups.size(), job.id, JobKindName(job.kind));
    for (const ProcessGroup& group : groups) terminate_group(group);
  }
  {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.lock);
    registry.jobs.erase(job.id);
    if (registry.jobs.empty()) cancel_flag.exchange(false);
  }
  std::shared_ptr<Job> ended = job_;
  restore_current_job(std::move(previous_));
  // Both conditions count: a step that called `mark_finished` is logged as finished even though a
  // cancel marked its job.
  if (ended->cancelled.load() && report_cancel_) {
    log::Info(kRegistryTarget, "Job {} ({}) unwound after cancellation", ended->id,
              JobKindName(ended->kind));
    nlohmann::ordered_json payload;
    payload["jobKind"] = JobKindJson(ended->kind);
    payload["chunkId"] = ended->chunk_id;
    payload["userFriendlyContext"] = JobKindTitle(ended->kind);
    if (app_) {
      auto sent = app_->Emit("task_cancelled", common::PrintJson(payload));
      if (!sent) log::Warn(kRegistryTarget, "Failed to emit {}: {}", "task_cancelled", sent.error());
    }
  } else {
    log::Info(kRegistryTarget, "Job {} ({}) finished", ended->id, JobKindName(ended->kind));
  }
}

void restore_current_job(std::shared_ptr<Job> previous) { current = std::move(previous); }

std::shared_ptr<Job> current_job() { return current; }

std::shared_ptr<Job> ambient_job() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.lock);
  return registry.ambient;
}

bool cancel_in_progress() { return cancel_flag.load(); }

bool current_job_cancelled() { return current && current->cancelled.load(); }

bool is_any_job_running() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.lock);
  return !registry.jobs.empty();
}

std::size_t cancel_all_jobs() {
  std::vector<std::shared_ptr<Job>> jobs;
  std::shared_ptr<Job> ambient;
  {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.lock);
    jobs = snapshot_jobs(registry);
    ambient = registry.ambient;
  }
  std::vector<ProcessGroup> groups;
  for (const std::shared_ptr<Job>& job : jobs) {
    // A spawn that lists its child before the line below is found there; one that lists it later
    // reads this flag in its second check and ends the child itself.
    job->cancelled.exchange(true);
    for (ProcessGroup& group : collect_live_groups(*job)) groups.push_back(std::move(group));
  }
  // The ambient job is not marked, so threads without a job can go on spawning after a cancel.
  for (ProcessGroup& group : collect_live_groups(*ambient)) groups.push_back(std::move(group));
  if (jobs.empty() && groups.empty()) {
    log::Info(kRegistryTarget, "Cancel requested but nothing is running");
    return 0;
  }
  cancel_flag.exchange(true);
  log::Info(kRegistryTarget, "Cancelling {} job(s) and terminating {} process group(s)",
            jobs.size(), groups.size());
  try {
    std::thread([groups = std::move(groups)]() mutable {
      for (const ProcessGroup& group : groups) terminate_group(group);
      groups.clear();
    }).detach();
  } catch (const std::system_error& error) {
    // Without a thread the groups are terminated here: SIGKILL never blocks.
    log::Warn(kRegistryTarget, "Cancel could not start its thread ({}), terminating inline",
              error.what());
    for (const ProcessGroup& group : groups) terminate_group(group);
  }
  // Counts jobs, not groups: a cancel that found no job but one ambient child terminates it and
  // returns 0.
  return jobs.size();
}

void terminate_all_on_exit() {
  std::vector<std::shared_ptr<Job>> jobs;
  {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.lock);
    jobs = snapshot_jobs(registry);
    // Here the ambient job is marked as well, after which threads without a job are refused new
    // children too.
    jobs.push_back(registry.ambient);
  }
  std::vector<ProcessGroup> groups;
  for (const std::shared_ptr<Job>& job : jobs) {
    job->cancelled.exchange(true);
    for (ProcessGroup& group : collect_live_groups(*job)) groups.push_back(std::move(group));
  }
  if (groups.empty()) return;
  log::Info(kRegistryTarget, "Application exiting — terminating {} running child process(es)",
            groups.size());
  for (const ProcessGroup& group : groups) terminate_group(group);
}

bool cancel_running_task_command() { return cancel_all_jobs() != 0; }

bool is_task_running_command() { return is_any_job_running(); }

void set_spawn_hook_for_testing(std::function<void()> hook) {
  std::lock_guard lock(hook_lock);
  spawn_hook = std::move(hook);
}

// ---------------------------------------------------------------------------
// Children

ManagedChild::ManagedChild(pp::Child child, std::shared_ptr<Job> job)
    : job_(std::move(job)),
      exited_(std::make_shared<std::atomic<bool>>(false)),
      group_(child.group()),
      pid_(static_cast<std::uint32_t>(child.pid())) {
  // Filled here and not in the initialiser list: `child_` is declared first, so it would take
  // `child` before `group()` and `pid()` were read from it.
  child_.emplace(std::move(child));
}

ManagedChild::~ManagedChild() { release(); }

pp::Child& ManagedChild::child() {
  if (!child_) {
    std::fprintf(stderr, "managed child was already consumed\n");
    std::abort();
  }
  return *child_;
}

void ManagedChild::mark_exited() {
  exited_->store(true);
  remove_live_child(*job_, pid_);
}

std::expected<pp::ExitStatus, IoError> ManagedChild::wait() {
  // The child stays listed during this blocking wait, so a cancel on another thread can still end
  // it.
  auto status = child().Wait();
  mark_exited();
  if (!status) return std::unexpected(IoError::FromSystem(status.error()));
  return *status;
}

// Changes nothing in the registry: even after a status came back, the child stays listed until
// `mark_exited` or `release` runs.
std::expected<std::optional<pp::ExitStatus>, IoError> ManagedChild::try_wait() {
  auto status = child().TryWait();
  if (!status) return std::unexpected(IoError::FromSystem(status.error()));
  return *status;
}

std::expected<Output, IoError> ManagedChild::wait_with_output() && {
  pp::Child taken = std::move(child());
  // With `child_` empty, a later `child()` aborts and `release` has no process to terminate or
  // wait for.
  child_.reset();
  Output out;
  // Both pipes are read at once, so a child that fills one while the other
  // is being read cannot stall.
  struct Stream {
    pp::Fd* fd;
    std::string* bytes;
  };
  Stream streams[2] = {{&taken.stdout_pipe(), &out.stdout_bytes},
                       {&taken.stderr_pipe(), &out.stderr_bytes}};
  std::optional<IoError> failure;
  for (;;) {
    pollfd fds[2];
    Stream* owners[2];
    nfds_t count = 0;
    for (Stream& stream : streams) {
      if (stream.fd->valid()) {
        fds[count] = pollfd{stream.fd->get(), POLLIN, 0};
        owners[count++] = &stream;
      }
    }
    if (count == 0) break;
    // There is no timeout: a pipe ends when its last writer closes it, so a descendant that
    // inherited it keeps this loop going after the child has exited.
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      failure = IoError::FromSystem(std::error_code(errno, std::system_category()));
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[8192];
      // One read per ready pipe and round, at most 8192 bytes: an output of 3,000,000 bytes takes
      // at least 367 reads.
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        owners[i]->bytes->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file or an error other than EINTR closes the pipe and so drops it from the next
        // round. After EINTR it stays open and is polled again.
        owners[i]->fd->reset();
      }
    }
  }
  auto status = taken.Wait();
  mark_exited();
  // `released` does the release on every return below, and its share of the group goes with it.
  // The caller's object is left without a job, so its destructor does nothing.
  ManagedChild released = std::move(*this);  // gives up the registration now
  if (failure) return std::unexpected(*failure);
  if (!status) return std::unexpected(IoError::FromSystem(status.error()));
  out.status = *status;
  return out;
}

// Can be repeated: `job_` is reset last, and a second call, such as the destructor's after the one
// in `spawn_managed`, stops at the first line.
void ManagedChild::release() {
  if (!job_) return;  // moved from
  if (child_ && !exited_->load()) {
    log::Warn(kRegistryTarget, "Child {} dropped while still running — terminating it", pid_);
    terminate_group(group_);
    // Terminating comes first, or this wait would last until the child ended by itself.
    auto status = child_->Wait();
    if (!status) {
      log::Warn(kRegistryTarget, "Failed to reap child {}: {}", pid_,
                IoError::FromSystem(status.error()).message);
    }
    exited_->store(true);
  }
  remove_live_child(*job_, pid_);
  child_.reset();
  group_.reset();
  exited_.reset();
  job_.reset();
}

std::expected<ManagedChild, IoError> spawn_managed(pp::Command& command) {
  std::shared_ptr<Job> job = current ? current : ambient_job();
  if (job->cancelled.load()) return std::unexpected(IoError::Cancelled());
  auto started = pp::Spawn(command);
  if (!started) return std::unexpected(IoError::FromSystem(started.error()));
  const auto pid = static_cast<std::uint32_t>(started->pid());
  if (const auto& keeper_error = started->keeper_error()) {
    log::Warn(kPlatformTarget,
              "Keeper process could not be started ({}) — child {} will not be killed on app exit",
              keeper_error->message(), pid);
  }
  // Built before the entry below, which shares its `exited_` and `group_`: marking this object
  // exited is thereby seen through the job's list.
  ManagedChild child(std::move(*started), job);
  {
    std::lock_guard lock(job->lock);
    job->live.push_back(LiveChild{child.exited_, child.group_, pid});
  }
  {
    std::lock_guard lock(hook_lock);
    // The job lock is free again, so a hook may cancel jobs. It must not spawn or replace the
    // hook, as `hook_lock` is held and not recursive.
    if (spawn_hook) spawn_hook();
  }
  if (job->cancelled.load()) {
    log::Info(kRegistryTarget, "Cancel raced the spawn of pid {} — terminating it", pid);
    child.release();
    return std::unexpected(IoError::Cancelled());
  }
  log::Debug(kRegistryTarget, "Job {} ({}) spawned pid {}", job->id, JobKindName(job->kind), pid);
  return child;
}

std::expected<Output, IoError> output(pp::Command& command) {
  auto child = spawn_managed(command);
  if (!child) return std::unexpected(child.error());
  return std::move(*child).wait_with_output();
}

}  // namespace corvane::process
