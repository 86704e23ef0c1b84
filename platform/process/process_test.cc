/*
 * Runs real processes through Spawn and checks what comes back: piped bytes, exit codes, start
 * errors and which processes are still alive. In many tests a scripted program plays the child,
 * and a grandchild's pid is read from the line it prints. Sleeping processes get 20 seconds while
 * WaitEnded gives up after about ten, so an end it sees comes from a kill and not from the sleep
 * running out.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/testing.h"

namespace platform::process {
namespace {

using testing::ChildCommand;
using testing::KillOnExit;
using testing::PidAfter;
using testing::ProcessEnded;
using testing::ReadAll;
using testing::ReadLine;
using testing::WaitEnded;

TEST(SpawnTest, PipesCarryBothStreamsAndTheExitCode) {
  struct Case {
    std::vector<std::string> actions;
    std::string out, err;
    int code;
  };
  // The doubled backslashes leave the escapes for the child to decode: the first case writes four
  // bytes, a, CR, LF and b.
  const Case cases[] = {
      {{"out:a\\r\\nb", "err:e\\x01", "exit:0"}, "a\r\nb", "e\x01", 0},
      {{"err:fail\\n", "exit:7"}, "", "fail\n", 7},
      {{}, "", "", 0},
      {{"exit:255"}, "", "", 255},
  };
  for (const Case& c : cases) {
    Command command = ChildCommand(c.actions);
    command.stdout_mode = Stdio::kPipe;
    command.stderr_mode = Stdio::kPipe;
    auto child = Spawn(command);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    EXPECT_FALSE(child->stdin_pipe().valid());
    // Small outputs fit the pipes, so reading one after the other is safe.
    EXPECT_EQ(ReadAll(child->stdout_pipe().get()), c.out);
    EXPECT_EQ(ReadAll(child->stderr_pipe().get()), c.err);
    auto status = child->Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, c.code);
    // The leader stays a zombie until its group goes, so a second wait
    // answers the same.
    EXPECT_EQ(child->Wait().value(), *status);
  }
}

TEST(SpawnTest, EnvironmentWorkingFolderAndStandardInput) {
  Command command;
  command.program = "sh";
  // The form ${REMOVED-unset}, without a colon, prints "unset" only when the variable does not
  // exist; one merely set to empty would print nothing and fail the comparison.
  command.args = {"-c", "read line; echo \"$line|$ADDED|${REMOVED-unset}|$(pwd)\""};
  command.env = {{"ADDED", "yes"}, {"REMOVED", std::nullopt}};
  command.working_dir = "/tmp";
  command.stdin_mode = Stdio::kPipe;
  command.stdout_mode = Stdio::kPipe;
  // Present in this process during the spawn, so the child lacks it only if the removal in `env`
  // works.
  setenv("REMOVED", "present", 1);
  auto child = Spawn(command);
  unsetenv("REMOVED");
  ASSERT_TRUE(child.has_value()) << child.error().message();
  ASSERT_EQ(write(child->stdin_pipe().get(), "hello\n", 6), 6);
  child->stdin_pipe().reset();
  EXPECT_EQ(ReadAll(child->stdout_pipe().get()), "hello|yes|unset|/tmp\n");
  EXPECT_TRUE(child->Wait()->success());
}

TEST(SpawnTest, StreamsFromAndToOpenFiles) {
  char in_name[] = "/tmp/process_test_in_XXXXXX";
  char out_name[] = "/tmp/process_test_out_XXXXXX";
  const int in = mkstemp(in_name);
  const int out = mkstemp(out_name);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  ASSERT_EQ(write(in, "one\ntwo\n", 8), 8);
  // The child shares this descriptor's file offset, which the write left at 8; without the rewind
  // tr would meet the end of the file at once.
  ASSERT_EQ(lseek(in, 0, SEEK_SET), 0);
  Command command;
  command.program = "tr";
  command.args = {"a-z", "A-Z"};
  command.stdin_mode = Stdio::kFd;
  command.stdout_mode = Stdio::kFd;
  command.fds[0] = in;
  command.fds[1] = out;
  auto child = Spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_FALSE(child->stdin_pipe().valid());
  EXPECT_FALSE(child->stdout_pipe().valid());
  // A regular file gives no sign that its writer is done, so the child must have ended before the
  // output is read.
  EXPECT_TRUE(child->Wait()->success());
  close(in);
  close(out);
  // Opened anew to read from offset 0, since the offset of `out` moved along with the child's
  // writes.
  const int written = open(out_name, O_RDONLY);
  EXPECT_EQ(ReadAll(written), "ONE\nTWO\n");
  close(written);
  unlink(in_name);
  unlink(out_name);

  // A stream in mode kFd without a descriptor starts nothing.
  Command unset = ChildCommand({});
  // fds[1] keeps its default of -1.
  unset.stdout_mode = Stdio::kFd;
  auto refused = Spawn(unset);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::errc::bad_file_descriptor);
}

TEST(SpawnTest, StartFailuresAreTheSystemsErrors) {
  Command missing;
  missing.program = "/nonexistent/tool";
  auto a = Spawn(missing);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), std::errc::no_such_file_or_directory);

  // The program itself exists here, so the error can only stem from the folder.
  Command bad_folder = ChildCommand({});
  bad_folder.working_dir = "/nonexistent/folder";
  auto b = Spawn(bad_folder);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), std::errc::no_such_file_or_directory);
}

TEST(GroupTest, TerminateEndsChildAndGrandchildWithExitCodeOne) {
  Command command = ChildCommand({"grandchild:20000", "sleep:20000"});
  command.stdout_mode = Stdio::kPipe;
  auto child = Spawn(command);
  ASSERT_TRUE(child.has_value());
  const pid_t grandchild = PidAfter(ReadLine(child->stdout_pipe().get()) + " ", "grandchild");
  // Stands before the assertions that may leave the test early; a pid of -1 is skipped by its
  // destructor.
  KillOnExit cleanup{{grandchild}};
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(child->group()->id(), child->pid());
  // The grandchild inherited the group, which is why one signal to the group reaches both.
  EXPECT_EQ(getpgid(grandchild), child->pid());
  EXPECT_FALSE(child->TryWait()->has_value());

  child->group()->Terminate();
  EXPECT_EQ(child->Wait()->code, 1);
  // A grandchild cannot be waited for from here, so its end is polled through /proc.
  EXPECT_TRUE(WaitEnded(grandchild));
  // Terminating the ended group again is harmless.
  child->group()->Terminate();
  EXPECT_EQ(child->TryWait().value(), std::optional<ExitStatus>(ExitStatus{1}));
}

TEST(GroupTest, OtherSignalsReport128PlusTheSignal) {
  Command command = ChildCommand({"sleep:20000"});
  auto child = Spawn(command);
  ASSERT_TRUE(child.has_value());
  kill(child->pid(), SIGTERM);
  EXPECT_EQ(child->Wait()->code, 128 + SIGTERM);
  Command other = ChildCommand({"sleep:20000"});
  auto killed = Spawn(other);
  ASSERT_TRUE(killed.has_value());
  kill(killed->pid(), SIGKILL);  // not through Terminate
  // With SIGKILL being 9 this is 137, where the same signal sent through Terminate would give 1.
  EXPECT_EQ(killed->Wait()->code, 128 + SIGKILL);
}

TEST(GroupTest, ReleasingAnExitedChildKillsWhatItLeftRunning) {
  pid_t grandchild = -1;
  pid_t leader = -1;
  {
    // `child` holds the group's last reference, so the end of this block is what kills the
    // grandchild; the pids are declared outside to outlast it.
    Command command = ChildCommand({"grandchild:20000"});
    command.stdout_mode = Stdio::kPipe;
    auto child = Spawn(command);
    ASSERT_TRUE(child.has_value());
    grandchild = PidAfter(ReadLine(child->stdout_pipe().get()) + " ", "grandchild");
    leader = child->pid();
    EXPECT_EQ(child->Wait()->code, 0);
    EXPECT_FALSE(ProcessEnded(grandchild));
  }
  KillOnExit cleanup{{grandchild}};
  EXPECT_TRUE(WaitEnded(grandchild));
  // The leader has been reaped, not left as a zombie.
  EXPECT_FALSE(std::ifstream("/proc/" + std::to_string(leader) + "/stat").good());
}

TEST(GroupTest, ExitStatusDebugText) {
  EXPECT_EQ(ExitStatus{0}.DebugText(), "ExitStatus(ExitStatus(0))");
  EXPECT_EQ(ExitStatus{137}.DebugText(), "ExitStatus(ExitStatus(137))");
  Command command;
  command.program = "prog";
  command.args = {"a b", "q\""};
  EXPECT_EQ(command.DebugText(), "\"prog\" \"a b\" \"q\\\"\"");
}

TEST(KeeperTest, ChildrenDieWithTheProcessThatStartedThem) {
  Command command;
  command.program = testing::TestParentPath();
  command.args = {testing::TestChildPath(), "20000"};
  command.stdout_mode = Stdio::kPipe;
  auto parent = Spawn(command);
  ASSERT_TRUE(parent.has_value());
  std::string line = ReadLine(parent->stdout_pipe().get()) + " ";
  // PidAfter takes the first match, and "grandchild " contains "child " too, so this relies on the
  // child being printed first: "child 12 grandchild 34" gives 12, then 34.
  const pid_t child = PidAfter(line, "child");
  const pid_t grandchild = PidAfter(line, "grandchild");
  KillOnExit cleanup{{child, grandchild}};
  ASSERT_GT(child, 0) << line;
  ASSERT_GT(grandchild, 0) << line;
  EXPECT_FALSE(ProcessEnded(child));

  kill(parent->pid(), SIGKILL);  // the parent alone: its child has a group of its own
  EXPECT_EQ(parent->Wait()->code, 128 + SIGKILL);
  // SIGKILL lets the parent run no destructors, so releasing its Group cannot be what ends these
  // two; that is left to the keeper.
  EXPECT_TRUE(WaitEnded(child));
  EXPECT_TRUE(WaitEnded(grandchild));
}

}  // namespace
}  // namespace platform::process
