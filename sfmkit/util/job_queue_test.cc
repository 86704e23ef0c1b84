/*
 * Exercises the queue's order, capacity, stopping, waiting and destruction, with real threads
 * where a caller may have to block. Ownership is read from shared_ptr use counts: the test holds
 * one reference and each queued copy adds one. Threads are joined before the plain variables they
 * write are read, so a caller that is not released shows up as a hang.
 */
#include "sfmkit/util/job_queue.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace sfmkit {
namespace {

// Move-only jobs prove that the queue never copies.
using MoveOnlyQueue = JobQueue<std::unique_ptr<int>>;
// Shared jobs show through their use count whether the queue still holds
// them.
using SharedQueue = JobQueue<std::shared_ptr<int>>;

TEST(JobQueue, HandsOutJobsOldestFirst) {
  MoveOnlyQueue queue(3);
  // Fills the queue exactly; a fourth Push would block for good, as nothing pops yet.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.Push(std::make_unique<int>(i)));
  for (int i = 0; i < 3; ++i) {
    auto job = queue.Pop();
    ASSERT_TRUE(job.IsValid());
    EXPECT_EQ(*job.Data(), i);
  }
  EXPECT_FALSE(MoveOnlyQueue::Job().IsValid());
  EXPECT_EQ(MoveOnlyQueue::Job().Data(), nullptr);
}

TEST(JobQueue, CapacityOneBlocksSecondPushUntilPop) {
  JobQueue<int> queue(1);
  ASSERT_TRUE(queue.Push(1));
  // Atomic because this thread reads it while the producer may still be running.
  std::atomic<bool> second_pushed{false};
  std::thread producer([&] {
    EXPECT_TRUE(queue.Push(2));
    second_pushed = true;
  });
  // Give the producer the chance to run; a working queue keeps it blocked
  // however long this is.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_pushed);
  auto first = queue.Pop();
  ASSERT_TRUE(first.IsValid());
  EXPECT_EQ(first.Data(), 1);
  // The first Pop only made room, so this one may have to wait until the producer has pushed 2.
  auto second = queue.Pop();
  ASSERT_TRUE(second.IsValid());
  EXPECT_EQ(second.Data(), 2);
  producer.join();
  EXPECT_TRUE(second_pushed);
}

TEST(JobQueue, StoppedQueueRefusesPushAndKeepsJobsFromPop) {
  auto queued = std::make_shared<int>(1);
  auto refused = std::make_shared<int>(2);
  SharedQueue queue(4);
  ASSERT_TRUE(queue.Push(queued));
  queue.Stop();
  EXPECT_FALSE(queue.Push(refused));
  EXPECT_EQ(refused.use_count(), 1);  // not queued
  EXPECT_FALSE(queue.Pop().IsValid());
  EXPECT_EQ(queued.use_count(), 2);  // still queued
  queue.Clear();
  EXPECT_EQ(queued.use_count(), 1);
}

TEST(JobQueue, StopReleasesBlockedProducerAndConsumer) {
  auto held = std::make_shared<int>(1);
  SharedQueue full(1);
  ASSERT_TRUE(full.Push(held));
  JobQueue<int> empty(1);
  bool push_result = true;
  bool pop_valid = true;
  std::thread producer([&] { push_result = full.Push(std::make_shared<int>(2)); });
  std::thread consumer([&] { pop_valid = empty.Pop().IsValid(); });
  // The threads need not be blocked yet: the stop flag stays set, so a late caller sees it and
  // returns at once.
  full.Stop();
  empty.Stop();
  producer.join();
  consumer.join();
  EXPECT_FALSE(push_result);
  EXPECT_FALSE(pop_valid);
  EXPECT_EQ(held.use_count(), 2);
}

TEST(JobQueue, WaitReturnsOnceEmpty) {
  {
    JobQueue<int> queue;
    queue.Wait();  // empty
    queue.Stop();
    queue.Wait();  // empty and stopped
  }
  {
    JobQueue<int> queue;
    ASSERT_TRUE(queue.Push(1));
    ASSERT_TRUE(queue.Push(2));
    queue.Stop();
    // Stop leaves both jobs queued and nobody pops them, so without Clear the Wait below would not
    // return.
    queue.Clear();
    queue.Wait();
  }
  {
    auto payload = std::make_shared<int>(1);
    SharedQueue queue;
    ASSERT_TRUE(queue.Push(payload));
    ASSERT_TRUE(queue.Push(payload));
    std::thread consumer([&] {
      EXPECT_TRUE(queue.Pop().IsValid());
      EXPECT_TRUE(queue.Pop().IsValid());
    });
    // Both jobs were queued before the consumer started, so Wait cannot return before they are
    // popped. The consumer may still hold the last job then, hence the join before counting.
    queue.Wait();
    consumer.join();
    EXPECT_EQ(payload.use_count(), 1);
  }
}

TEST(JobQueue, DestructionDropsQueuedJobs) {
  auto payload = std::make_shared<int>(3);
  {
    SharedQueue queue(2);
    ASSERT_TRUE(queue.Push(payload));
    ASSERT_TRUE(queue.Push(payload));
    EXPECT_EQ(payload.use_count(), 3);
  }
  EXPECT_EQ(payload.use_count(), 1);
}

}  // namespace
}  // namespace sfmkit
