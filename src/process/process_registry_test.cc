/*
 * Runs the registry against real child processes and judges it by log lines, recorded events, exit
 * codes and process state. The tests share one registry, with its job ids, ambient job and cancel
 * flag, so a test has to end its jobs and children before the next; the first test also relies on
 * no job having been opened earlier. A terminated child reports exit code 1, which tells it from
 * one that ended normally with 0. The two death tests do their work in a separate process, where
 * an abort or a cancelled ambient job cannot reach the others.
 */
#include "src/process/process_registry.h"

#include <signal.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/testing.h"
#include "src/common/app_handle_testing.h"
#include "src/common/log.h"

namespace corvane::process {
namespace {

using ::platform::process::ExitStatus;
using ::platform::process::Stdio;
using ::platform::process::testing::ChildCommand;
using ::platform::process::testing::KillOnExit;
using ::platform::process::testing::PidAfter;
using ::platform::process::testing::ProcessEnded;
using ::platform::process::testing::ReadLine;
using ::platform::process::testing::WaitEnded;
using log::Level;

// Starts a test child that starts a grandchild and sleeps; answers the child
// and the grandchild's pid.
std::pair<ManagedChild, pid_t> SpawnWithGrandchild() {
  auto command = ChildCommand({"grandchild:20000", "sleep:20000"});
  command.stdout_mode = Stdio::kPipe;
  auto child = spawn_managed(command);
  EXPECT_TRUE(child.has_value());
  // The child prints the grandchild's pid, hence the piped stdout. Having read the line, the test
  // knows that the grandchild exists before it terminates anything.
  pid_t grandchild = PidAfter(ReadLine(child->child().stdout_pipe().get()) + " ", "grandchild");
  return {std::move(*child), grandchild};
}

// Starts a child that sleeps, in the calling thread's current job or, without one, in the ambient
// job.
std::expected<ManagedChild, IoError> SpawnSleeper() {
  auto command = ChildCommand({"sleep:20000"});
  return spawn_managed(command);
}

// Runs first in this program, so its job is the first one.
TEST(ProcessRegistryTest, FirstJobHasIdOneAndTheAmbientJobZero) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  EXPECT_EQ(ambient_job()->id, 0u);
  EXPECT_EQ(ambient_job()->kind, JobKind::kAmbient);
  EXPECT_EQ(ambient_job()->chunk_id, "");
  log::Capture capture;
  JobGuard guard = begin_job(app, JobKind::kDensify, "c1");
  EXPECT_EQ(guard.job()->id, 1u);
  EXPECT_EQ(capture.Count(Level::kInfo, "Started job 1 (Densify) for chunk 'c1'"), 1);
}

// Covers all 13 kinds, since the texts are looked up by position: a row out of place in the table
// shows up here as another kind's texts.
TEST(ProcessRegistryTest, JobKindTexts) {
  struct Case {
    JobKind kind;
    const char* name;
    const char* json;
    const char* title;
  };
  const Case cases[] = {
      {JobKind::kAddChunk, "AddChunk", "addChunk", "Adding Segment"},
      {JobKind::kReconstruction, "Reconstruction", "reconstruction", "Sparse Reconstruction"},
      {JobKind::kGeoreference, "Georeference", "georeference", "Georeferencing"},
      {JobKind::kGroundControl, "GroundControl", "groundControl", "Ground Control"},
      {JobKind::kSplat, "Splat", "splat", "Gaussian Splat Generation"},
      {JobKind::kDensify, "Densify", "densify", "Dense Reconstruction"},
      {JobKind::kMeshify, "Meshify", "meshify", "Mesh Generation"},
      {JobKind::kOrthophoto, "Orthophoto", "orthophoto", "Orthophoto Generation"},
      {JobKind::kExport, "Export", "export", "Export"},
      {JobKind::kPointCloud, "PointCloud", "pointCloud", "Point Cloud Index"},
      {JobKind::kClassification, "Classification", "classification",
       "Point Cloud Classification"},
      {JobKind::kProjectPackage, "ProjectPackage", "projectPackage", "Project Package"},
      {JobKind::kAmbient, "Ambient", "ambient", "Operation"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JobKindName(c.kind), c.name);
    EXPECT_EQ(JobKindJson(c.kind), c.json);
    EXPECT_EQ(JobKindTitle(c.kind), c.title);
  }
}

TEST(ProcessRegistryTest, CancelOfTwoJobsEndsEveryProcessAndReportsEachJob) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  log::Capture capture;
  KillOnExit cleanup;
  std::vector<pid_t> pids;
  // Optionals let the test end the guards at chosen points, inner before outer, as the thread's
  // current job has to be restored in that order.
  std::optional<JobGuard> outer(begin_job(app, JobKind::kMeshify, "c2"));
  std::optional<JobGuard> inner(begin_job(app, JobKind::kDensify, "c1"));
  // Read now, because the log lines that carry the ids are checked after the guards are gone.
  const std::uint64_t outer_id = outer->job()->id, inner_id = inner->job()->id;
  // Both children join the inner job, the current one. The cancel below still counts 2 jobs, and 2
  // groups for 4 processes, as a grandchild stays in its parent's group.
  auto [first, first_grandchild] = SpawnWithGrandchild();
  auto [second, second_grandchild] = SpawnWithGrandchild();
  pids = {static_cast<pid_t>(first.pid()), first_grandchild, static_cast<pid_t>(second.pid()),
          second_grandchild};
  cleanup.pids = pids;
  EXPECT_TRUE(is_task_running_command());

  EXPECT_TRUE(cancel_running_task_command());
  EXPECT_EQ(capture.Count(Level::kInfo, "Cancelling 2 job(s) and terminating 2 process group(s)"),
            1);
  EXPECT_TRUE(cancel_in_progress());
  EXPECT_TRUE(current_job_cancelled());
  EXPECT_EQ(first.wait()->code, 1);
  EXPECT_EQ(second.wait()->code, 1);
  for (pid_t pid : pids) EXPECT_TRUE(WaitEnded(pid)) << pid;

  // The cancelled job starts nothing more but stays registered.
  auto refused = SpawnSleeper();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().interrupted());
  EXPECT_EQ(refused.error().message, "operation cancelled by the user");
  EXPECT_TRUE(inner->job()->live.empty());
  EXPECT_TRUE(is_any_job_running());

  inner.reset();
  EXPECT_EQ(current_job(), outer->job());  // the outer job is current again
  EXPECT_EQ(app->Payloads("task_cancelled"),
            std::vector<std::string>{R"({"jobKind":"densify","chunkId":"c1",)"
                                     R"("userFriendlyContext":"Dense Reconstruction"})"});
  EXPECT_EQ(capture.Count(Level::kInfo, "Job " + std::to_string(inner_id) +
                                            " (Densify) unwound after cancellation"),
            1);
  EXPECT_TRUE(cancel_in_progress());  // the outer job is still registered

  // The outer job was cancelled too, but marking the guard finished turns its report off: the
  // event count stays at 1 and the log says finished.
  outer->mark_finished();
  outer.reset();
  EXPECT_EQ(app->events().size(), 1u);
  EXPECT_EQ(capture.Count(Level::kInfo, "Job " + std::to_string(outer_id) + " (Meshify) finished"),
            1);
  EXPECT_FALSE(cancel_in_progress());
  EXPECT_FALSE(is_any_job_running());
  EXPECT_EQ(current_job(), nullptr);
}

TEST(ProcessRegistryTest, AFailedTaskCancelledSendIsOnlyLogged) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  app->FailWith("window closed");
  log::Capture capture;
  {
    JobGuard guard = begin_job(app, JobKind::kExport, "x");
    // The job has no children, yet the cancel marks it, so the guard tries to send its event at
    // the closing brace.
    cancel_all_jobs();
  }
  EXPECT_EQ(capture.Count(Level::kWarn, "Failed to emit task_cancelled: window closed"), 1);
}

TEST(ProcessRegistryTest, EndingAStepTerminatesItsRunningChild) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  log::Capture capture;
  // Declared outside the block so that the guard ends first. Inside it, the child would be
  // released earlier and the guard would find nothing to terminate.
  std::optional<ManagedChild> child;
  std::uint64_t id;
  {
    JobGuard guard = begin_job(app, JobKind::kExport, "c");
    id = guard.job()->id;
    auto started = SpawnSleeper();
    ASSERT_TRUE(started.has_value());
    child.emplace(std::move(*started));
  }
  KillOnExit cleanup{{static_cast<pid_t>(child->pid())}};
  EXPECT_EQ(capture.Count(Level::kInfo, "Terminating 1 running child process(es) of job " +
                                            std::to_string(id) + " (Export)"),
            1);
  // The guard terminated the child without reaping it, so the status can still be collected here.
  EXPECT_EQ(child->wait()->code, 1);
  EXPECT_TRUE(app->events().empty());
}

TEST(ProcessRegistryTest, ReleasingAChildStillRunningTerminatesAndReapsIt) {
  log::Capture capture;
  pid_t pid;
  {
    auto child = SpawnSleeper();
    ASSERT_TRUE(child.has_value());
    pid = static_cast<pid_t>(child->pid());
    EXPECT_EQ(ambient_job()->live.size(), 1u);
  }
  KillOnExit cleanup{{pid}};
  EXPECT_EQ(capture.Count(Level::kWarn, "Child " + std::to_string(pid) +
                                            " dropped while still running — terminating it"),
            1);
  // A killed process keeps its /proc entry as a zombie until its parent reaps it; the missing file
  // shows that the release waited too.
  EXPECT_FALSE(std::ifstream("/proc/" + std::to_string(pid) + "/stat").good());
  EXPECT_TRUE(ambient_job()->live.empty());
}

TEST(ProcessRegistryTest, ReleasingAnExitedChildKillsItsGrandchildAndLaterTerminateTouchesNothing) {
  auto command = ChildCommand({"grandchild:20000"});
  command.stdout_mode = Stdio::kPipe;
  auto child = spawn_managed(command);
  ASSERT_TRUE(child.has_value());
  pid_t grandchild = PidAfter(ReadLine(child->child().stdout_pipe().get()) + " ", "grandchild");
  KillOnExit cleanup{{grandchild}};
  EXPECT_EQ(child->wait()->code, 0);
  EXPECT_TRUE(ambient_job()->live.empty());  // waited for: no longer live
  // The child's own exit and the wait leave the grandchild running, because the group still has a
  // holder.
  EXPECT_FALSE(ProcessEnded(grandchild));
  {
    // The block's end drops the last share of the group, which is what kills the grandchild.
    ManagedChild released = std::move(*child);
  }
  EXPECT_TRUE(WaitEnded(grandchild));

  // A group still held elsewhere (as a cancel's list holds it) keeps its id
  // reserved after the child's release, so terminating it reaches no other
  // process.
  auto held_child = spawn_managed(command);
  ASSERT_TRUE(held_child.has_value());
  pid_t second_grandchild =
      PidAfter(ReadLine(held_child->child().stdout_pipe().get()) + " ", "grandchild");
  cleanup.pids.push_back(second_grandchild);
  // With this second share the child's release no longer ends the group, so the grandchild lives
  // until the explicit termination below.
  ProcessGroup held = held_child->group();
  EXPECT_EQ(held_child->wait()->code, 0);
  {
    ManagedChild released = std::move(*held_child);
  }
  auto bystander = SpawnSleeper();
  ASSERT_TRUE(bystander.has_value());
  terminate_group(held);
  EXPECT_TRUE(WaitEnded(second_grandchild));
  // The outer value says that the query worked, the empty optional inside it that the bystander is
  // still running.
  EXPECT_FALSE(bystander->try_wait()->has_value());
  held.reset();
}

TEST(ProcessRegistryTest, CancelWithOnlyAmbientChildrenAnswersFalseAndSetsTheFlag) {
  log::Capture capture;
  {
    auto app = std::make_shared<common::RecordingAppHandle>();
    JobGuard guard = begin_job(app, JobKind::kSplat, "");  // clears the flag
  }
  EXPECT_FALSE(cancel_in_progress());
  EXPECT_FALSE(cancel_running_task_command());
  EXPECT_EQ(capture.Count(Level::kInfo, "Cancel requested but nothing is running"), 1);
  EXPECT_FALSE(cancel_in_progress());

  auto child = SpawnSleeper();
  ASSERT_TRUE(child.has_value());
  KillOnExit cleanup{{static_cast<pid_t>(child->pid())}};
  // False although a child is terminated: the answer depends on the number of jobs marked, here 0.
  // The flag is set because a group was found.
  EXPECT_FALSE(cancel_running_task_command());
  EXPECT_EQ(capture.Count(Level::kInfo, "Cancelling 0 job(s) and terminating 1 process group(s)"),
            1);
  EXPECT_TRUE(cancel_in_progress());
  EXPECT_FALSE(current_job_cancelled());  // no current job
  EXPECT_EQ(child->wait()->code, 1);
  EXPECT_FALSE(ambient_job()->cancelled.load());

  // Children of threads without a job still start, and a cancel that finds
  // nothing leaves the flag as it was.
  auto later = spawn_managed(*std::make_unique<::platform::process::Command>(ChildCommand({})));
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->wait()->success());
  // Both children were waited for and are off the list, so this cancel finds neither jobs nor
  // groups and returns before touching the flag.
  EXPECT_FALSE(cancel_running_task_command());
  EXPECT_TRUE(cancel_in_progress());
  {
    auto app = std::make_shared<common::RecordingAppHandle>();
    JobGuard guard = begin_job(app, JobKind::kSplat, "");
    EXPECT_FALSE(cancel_in_progress());  // opened with no job registered
  }
}

TEST(ProcessRegistryTest, NestedJobsOnOneThreadAndJobsOfOtherThreads) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  JobGuard outer = begin_job(app, JobKind::kReconstruction, "a");
  {
    JobGuard inner = begin_job(app, JobKind::kGeoreference, "b");
    EXPECT_EQ(current_job(), inner.job());
    // Another thread has no current job: its children are ambient.
    std::thread([] {
      EXPECT_EQ(current_job(), nullptr);
      EXPECT_FALSE(current_job_cancelled());
    }).join();
  }
  EXPECT_EQ(current_job(), outer.job());
  EXPECT_FALSE(current_job_cancelled());
}

TEST(ProcessRegistryTest, ACancelThatRacesTheSpawnTerminatesTheNewChild) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  log::Capture capture;
  JobGuard guard = begin_job(app, JobKind::kOrthophoto, "c");
  // Cancelling from the hook hits the gap between registration and the second flag check on each
  // run, without relying on thread timing.
  set_spawn_hook_for_testing([] { cancel_all_jobs(); });
  auto child = SpawnSleeper();
  // The hook is process-wide and would otherwise cancel in later tests too.
  set_spawn_hook_for_testing(nullptr);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message, "operation cancelled by the user");
  std::vector<std::string> raced;
  for (const std::string& message : capture.Messages(Level::kInfo)) {
    if (message.starts_with("Cancel raced the spawn of pid ")) raced.push_back(message);
  }
  ASSERT_EQ(raced.size(), 1u);
  // No child is returned, so its pid comes from the log line: the prefix is 30 characters long,
  // and `stol` stops at the space after the digits.
  pid_t pid = static_cast<pid_t>(std::stol(raced[0].substr(30)));
  EXPECT_EQ(raced[0], "Cancel raced the spawn of pid " + std::to_string(pid) +
                          " — terminating it");
  // Reaped once the cancel's thread lets go of the group.
  EXPECT_TRUE(::platform::process::testing::WaitUntil(
      [pid] { return !std::ifstream("/proc/" + std::to_string(pid) + "/stat").good(); }));
  EXPECT_TRUE(guard.job()->live.empty());
}

TEST(ProcessRegistryTest, OutputCollectsMegabytesOnBothPipes) {
  // Each stream carries far more than a pipe holds by default, so reading one to its end before
  // the other would stall. Stdout adds the 3 bytes of `end` to 3,000,000, giving 3,000,003.
  auto command = ChildCommand({"bulk-out:3000000", "bulk-err:3000000", "out:end", "exit:4"});
  command.stdout_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kPipe;
  auto result = output(command);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, ExitStatus{4});
  EXPECT_EQ(result->stdout_bytes.size(), 3000003u);
  EXPECT_EQ(result->stderr_bytes.size(), 3000000u);
  EXPECT_TRUE(ambient_job()->live.empty());

  ::platform::process::Command missing;
  // The program does not exist, so the start itself fails and `output` hands the error on without
  // collecting anything.
  missing.program = "/nonexistent/tool";
  auto failed = output(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "No such file or directory (os error 2)");
}

// Of callers that try at the same moment only one opens a job; a refused
// caller leaves the registry and its thread's current job as they were.
TEST(ProcessRegistryTest, BeginJobIfIdleOpensAtMostOneJob) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  {
    JobGuard running = begin_job(app, JobKind::kAddChunk, "c1");
    EXPECT_FALSE(begin_job_if_idle(app, JobKind::kProjectPackage, "").has_value());
    EXPECT_EQ(current_job(), running.job());
  }
  EXPECT_FALSE(is_any_job_running());

  constexpr int kCallers = 8;
  // Without the barrier the winner could end its job before a slower caller tries; that caller
  // would then find the registry idle and open a second job.
  std::barrier tried(kCallers);
  std::atomic<int> opened{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      std::optional<JobGuard> job = begin_job_if_idle(app, JobKind::kProjectPackage, "");
      if (job) ++opened;
      tried.arrive_and_wait();  // every caller has tried while the winner holds its job
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_FALSE(is_any_job_running());
  EXPECT_TRUE(app->events().empty());
}

TEST(ProcessRegistryDeathTest, UsingAConsumedChildIsFatal) {
  // The threadsafe style starts the test program anew for the fatal part instead of relying on a
  // bare fork, which matters because cancels in earlier tests detach threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // `wait_with_output` empties the object it is called on, but `kept` itself still exists; asking
  // it for its child reaches the abort.
  EXPECT_DEATH(
      {
        auto command = ChildCommand({});
        auto child = spawn_managed(command);
        ManagedChild kept = std::move(*child);
        (void)std::move(kept).wait_with_output();
        kept.child();
      },
      "managed child was already consumed");
}

TEST(ProcessRegistryDeathTest, ExitTerminatesEveryChildAndMarksEveryJob) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed expectations in the separate process would not count in the parent, so the checks are
  // folded into the exit code, 0 when all hold. Two children are expected: one in the job, and one
  // from a thread without a job, which goes to the ambient job.
  EXPECT_EXIT(
      {
        log::Capture capture;
        auto app = std::make_shared<common::RecordingAppHandle>();
        JobGuard guard = begin_job(app, JobKind::kPointCloud, "p");
        auto in_job = SpawnSleeper();
        std::optional<ManagedChild> ambient;
        std::thread([&] { ambient.emplace(std::move(*SpawnSleeper())); }).join();
        terminate_all_on_exit();
        bool ok =
            capture.Count(Level::kInfo,
                          "Application exiting — terminating 2 running child process(es)") == 1 &&
            in_job->wait()->code == 1 && ambient->wait()->code == 1 &&
            guard.job()->cancelled.load() && ambient_job()->cancelled.load();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::process
