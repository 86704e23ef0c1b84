/*
 * Exercises actors and channels with real threads. The tests force an order through what the
 * classes promise, such as jobs running one after another, or through promises, and do not sleep.
 */
#include "crates/marrel-async/actor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "crates/marrel-async/channel.h"

namespace marrel::async {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Linux lists a process's threads under /proc/self/task, with the name of each in its comm file.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// Exceptions other than InternalFault pass through. The "no fault" text makes a missing fault show
// up as a plain mismatch.
std::string FaultText(std::function<void()> f) {
  try {
    f();
  } catch (const InternalFault& fault) {
    return fault.what();
  }
  return "no fault";
}

TEST(ActorTest, RunsJobsInOrderOnItsNamedThread) {
  Actor actor = SpawnActorThread("test-actor");
  EXPECT_EQ(actor.name(), "test-actor");
  // SpawnActorThread names the thread before it returns, so a job queued afterwards finds the name
  // in place.
  auto name = actor.Run([] { return ThreadNames(); }).Await();
  EXPECT_THAT(name, Contains("test-actor"));
  std::vector<int> order;
  std::vector<ActorTask<void>> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(actor.Run([&order, i] { order.push_back(i); }));
  // Once the awaits are done, the actor no longer touches the vector, so it can be read here
  // without a lock.
  for (auto& t : tasks) t.Await();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ActorTest, TheFourEndStates) {
  Actor actor = SpawnActorThread("states");
  EXPECT_EQ(actor.Run([] { return 42; }).Await(), 42);
  // Capture starts before the job is queued, because the actor may write its fault line at once.
  // That line is written before the cell is filled, so it is complete when Await returns.
  testing::internal::CaptureStderr();
  auto faulted = actor.Run([]() -> int { Fault("broken"); });
  EXPECT_EQ(FaultText([&] { faulted.Await(); }), "broken");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "internal fault in thread 'states': broken\n");
  // The actor goes on serving after a fault.
  EXPECT_EQ(actor.Run([] { return std::string("still here"); }).Await(), "still here");
  auto cancelled = actor.Run([]() -> int { throw TaskCancelled{}; });
  EXPECT_EQ(FaultText([&] { cancelled.Await(); }), "marrel-async: actor task was cancelled");

  // Dropping the last handle while a job runs: the running job finishes, the
  // queued one is dropped and its awaiter faults.
  std::promise<void> started, release;
  auto release_future = release.get_future().share();
  std::optional<ActorTask<int>> running, queued;
  {
    Actor short_lived = SpawnActorThread("short-lived");
    running = short_lived.Run([&, release_future] {
      started.set_value();
      release_future.wait();
      return 1;
    });
    queued = short_lived.Run([] { return 2; });
    // Makes sure the first job has left the queue before the handle goes; otherwise it could be
    // dropped unrun too.
    started.get_future().wait();
  }
  // Comes after the handle is gone, so the actor finds its queue closed when the first job ends.
  release.set_value();
  EXPECT_EQ(running->Await(), 1);
  EXPECT_EQ(FaultText([&] { queued->Await(); }),
            "marrel-async: actor dropped before task completed");
}

TEST(ActorTest, ADroppedTaskStillRuns) {
  Actor actor = SpawnActorThread("detached");
  std::atomic<bool> ran{false};
  actor.Run([&ran] { ran = true; });  // the ActorTask is dropped at once
  // Serves as a barrier: jobs run in order, so when this one has ended the earlier one has too.
  actor.Run([] {}).Await();
  EXPECT_TRUE(ran);
}

TEST(ActorTest, TasksMayBeAwaitedInAnyOrderFromAnyThread) {
  Actor actor = SpawnActorThread("pair");
  auto first = actor.Run([] { return 1; });
  auto second = actor.Run([] { return 2; });
  int from_other = 0;
  std::thread other([&] { from_other = second.Await(); });
  EXPECT_EQ(first.Await(), 1);
  other.join();
  EXPECT_EQ(from_other, 2);
}

TEST(ChannelTest, DeliversInOrderAndClosesWithTheLastSender) {
  auto [sender, receiver] = Channel<int>::Make();
  Actor actor = SpawnActorThread("producer");
  // The job owns a copy of the sender, which goes away with the job. The original must go as well,
  // or the receive loop below would wait forever.
  actor.Run([s = sender] {
    for (int i = 0; i < 3; ++i) s.Send(i);
  });
  { auto drop = std::move(sender); }
  std::vector<int> got;
  while (auto item = receiver.Recv()) got.push_back(*item);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(ChannelTest, SendingToAGoneReceiverDropsTheItem) {
  auto [sender, receiver] = Channel<int>::Make();
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.Send(1));
}

}  // namespace
}  // namespace marrel::async
