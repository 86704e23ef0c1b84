/*
 * Tests the classification progress parser, the sidecar reader and the cutting of class streams
 * into a cloud's index. The fixture builds a small cloud and a real index on disk; the tests then
 * write sidecars by hand and compare stream files, manifest and status with expected bytes and
 * texts. Many checks depend on the order of steps: a cut is made, something on disk is changed,
 * and the next call must react to that change alone. Expected class codes follow from the point
 * index through CodeOf, so streams can be checked without a second copy of the data.
 */
#include "src/pointcloud/classification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/testing.h"
#include "src/common/app_handle_testing.h"
#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/pointcloud/cloud_testing.h"
#include "src/pointcloud/index_build.h"
#include "src/pointcloud/sibling_path.h"

namespace corvane::pointcloud {
namespace {

// The accepted cases show that surrounding blanks and extra keys do no harm and that an integer
// progress of 1 is sent as 1.0. The rejected ones differ from a good report in one respect each
// where they are objects: another task, a blank after the task name, no progress, a second object
// behind the first, an index given as text, and 3000000000, which is past the signed 32-bit limit
// of 2147483647.
TEST(ClassificationLineTest, OnlyAReportOfTheClassifyTaskIsAnUpdate) {
  struct Case {
    const char* text;
    const char* payload;  // nullptr: not recognised
  };
  const Case cases[] = {
      {R"( {"task":"classify_ground","stage":"grid","stage_idx":2,"num_stages":5,)"
       R"("progress":0.4,"done":4,"total":10} )",
       R"({"phase":"classify","stage":"grid","stageIdx":2,"numStages":5,"progress":0.4})"},
      {R"({"task":"classify_ground","stage":"s","stage_idx":0,"num_stages":1,"progress":1})",
       R"({"phase":"classify","stage":"s","stageIdx":0,"numStages":1,"progress":1.0})"},
      {R"({"task":"generate_dsm","stage":"grid","stage_idx":2,"num_stages":5,"progress":0.4})",
       nullptr},
      {R"({"task":"classify_ground ","stage":"g","stage_idx":2,"num_stages":5,"progress":0.4})",
       nullptr},
      {R"({"task":"classify_ground","stage":"grid","stage_idx":2,"num_stages":5})", nullptr},
      {R"({"task":"classify_ground","stage":"g","stage_idx":2,"num_stages":5,"progress":0.4} {})",
       nullptr},
      {R"({"task":"classify_ground","stage":"g","stage_idx":"2","num_stages":5,"progress":0.4})",
       nullptr},
      {R"({"task":"classify_ground","stage":"g","stage_idx":3000000000,"num_stages":5,)"
       R"("progress":0.4})",
       nullptr},
      {"not json", nullptr},
      {"[1,2]", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh capture per case ties the check for silence below to this one text.
    log::Capture capture;
    process::LineAnswer answer = parse_classify_progress(c.text);
    if (c.payload == nullptr) {
      EXPECT_EQ(answer.kind, process::LineAnswer::Kind::kNotRecognised);
    } else {
      ASSERT_EQ(answer.kind, process::LineAnswer::Kind::kUpdate);
      EXPECT_EQ(common::PrintJson(answer.update.payload), c.payload);
    }
    EXPECT_TRUE(capture.records().empty());  // nothing logged, not even a warning
  }
}

TEST(ClassificationLineTest, StreamsPhaseJson) {
  EXPECT_EQ(common::PrintJson(ToJson(StreamsPhase{3, 9})),
            R"({"phase":"streams","nodesDone":3,"nodesTotal":9})");
}

// Runs a real child process through the runner, so the marker handling and the event name are
// covered together with the parser.
TEST(ClassificationLineTest, AClassificationRunSendsProgressEvents) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  log::Capture capture;
  // Both arguments carry a line with the marker and a valid report, but the expected list holds
  // the "err:" one with progress 0.5 and not the "out:" one with 0.9. The report of task "other"
  // must vanish without an event too.
  auto command = ::platform::process::testing::ChildCommand(
      {R"(err:starting\nQUENDAR: {"task":"classify_ground","stage":"ground","stage_idx":1,)"
       R"("num_stages":3,"progress":0.5}\nQUENDAR: {"task":"other"}\n)",
       R"(out:QUENDAR: {"task":"classify_ground","stage":"x","stage_idx":1,"num_stages":3,)"
       R"("progress":0.9}\n)"});
  auto result = process::classify_ground_runner(app).run(command, parse_classify_progress);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(app->Payloads("pointcloud_classify_progress"),
            std::vector<std::string>{
                R"({"phase":"classify","stage":"ground","stageIdx":1,"numStages":3,"progress":0.5})"});
  EXPECT_EQ(capture.Count(log::Level::kTrace,
                          "[classify_ground] Parsed GUI update: Classify { stage: \"ground\", "
                          "stage_idx: 1, num_stages: 3, progress: 0.5 }"),
            1);
}

// ---------------------------------------------------------------------------
// The classification sidecar beside a cloud and its class streams in the
// cloud's index.

namespace fs = std::filesystem;
using index_build::index_json_path;
using index_build::read_index_manifest;

// The low `count` bytes of `value`, lowest first, to build binary headers by hand: Le(3000, 4)
// gives b8 0b 00 00.
std::string Le(std::uint64_t value, int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return bytes;
}

// Writes a 24-byte header (4 + 4 + 8 + 4 + 4) and then the codes. `count` goes into the header as
// given and is not compared with codes.size(), so the caller must keep the two in step for a valid
// sidecar.
void WriteSidecar(const fs::path& cloud, std::uint32_t version,
                  const std::vector<std::uint8_t>& codes, std::uint64_t count) {
  testutil::WriteFile(append_to_file_name(cloud, ".class"),
                      "PCLS" + Le(1, 4) + Le(count, 8) + Le(version, 4) + Le(0, 4) +
                          std::string(codes.begin(), codes.end()));
}

// Every third point, starting at 0, has class 2 and the others class 1. With 3000 points this
// gives 1000 and 2000, the counts expected in the status text.
std::uint8_t CodeOf(std::uint32_t index) {
  return static_cast<std::uint8_t>(index % 3 == 0 ? 2 : 1);
}

// A cloud of 3,000 points with an index of a few hundred nodes.
class ClassStreamsTest : public ::testing::Test {
 protected:
  // The fixed seed makes the same cloud for each test. The capacity of 10 points per node forces
  // many nodes out of 3000 points, so that a cut has enough work for several threads.
  void SetUp() override {
    testing::Lcg random(9);
    std::vector<testing::TestPoint> points(kPoints);
    for (auto& p : points) p = {random.Next(), random.Next(), random.Next(), 1, 2, 3};
    testing::WriteBinaryCloud(cloud_, points);
    ASSERT_TRUE(index_build::build_index(cloud_, {std::nullopt, 10}, nullptr, nullptr).has_value());
    for (std::uint32_t i = 0; i < kPoints; ++i) codes_.push_back(CodeOf(i));
  }
  // Reads the manifest from disk on each call, so a test sees what the last sync wrote and not an
  // earlier copy.
  common::OctreeIndex Manifest() { return read_index_manifest(index_json_path(cloud_)).value(); }

  static constexpr std::uint32_t kPoints = 3000;
  // The order of these members matters: cloud_ is made from dir_ and class_dir_ from cloud_, and
  // members are initialised in the order of declaration.
  const testutil::ScratchDir dir_;
  const fs::path cloud_ = dir_.Path("cloud.ply");
  const fs::path class_dir_ = index_build::class_dir_path(cloud_);
  std::vector<std::uint8_t> codes_;
};

TEST_F(ClassStreamsTest, CutsOneStreamPerNode) {
  WriteSidecar(cloud_, 4, codes_, kPoints);
  // Atomic because the progress callback may run on the worker threads.
  std::atomic<std::uint64_t> calls{0}, last_total{0};
  auto cut = sync_class_streams(cloud_, nullptr, [&](std::uint64_t, std::uint64_t total) {
    ++calls;
    last_total = total;
  });
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_EQ(*cut, 4u);
  const common::OctreeIndex manifest = Manifest();
  EXPECT_EQ(manifest.class_version, 4u);
  EXPECT_GT(manifest.nodes.size(), 1u);
  EXPECT_EQ(calls.load(), manifest.nodes.size());
  EXPECT_EQ(last_total.load(), manifest.nodes.size());
  EXPECT_FALSE(fs::exists(index_build::index_folder(cloud_) / "class.tmp"));
  for (const auto& node : manifest.nodes) {
    const std::string stream = testutil::ReadFile(class_dir_ / (node.k + ".bin"));
    // 16 header bytes and one byte per point: a node of 10 points gives a file of 26 bytes.
    ASSERT_EQ(stream.size(), 16 + node.n) << node.k;
    EXPECT_EQ(stream.substr(0, 16), "PCCL" + Le(1, 2) + Le(0, 2) + Le(node.n, 4) + Le(4, 4));
    const auto indices =
        index_build::read_node_blob(index_build::nodes_dir_path(cloud_) / (node.k + ".bin"))
            .value();
    // The i-th code of the stream belongs to the i-th index in the node's blob. Comparing through
    // the blob proves that the codes follow the node's point order and not the order of the cloud
    // file.
    for (std::size_t i = 0; i < indices.size(); ++i) {
      EXPECT_EQ(static_cast<std::uint8_t>(stream[16 + i]), CodeOf(indices[i]));
    }
  }
  const ClassificationStatus status = classification_status(cloud_);
  EXPECT_EQ(
      status.to_json().dump(),
      R"({"state":"ready","classVersion":4,"counts":[{"code":1,"count":2000},{"code":2,"count":1000}],)"
      R"("sidecarPath":")" +
          cloud_.string() + R"(.class","streamsReady":true,"reason":null})");

  // A newer classification: the streams no longer match until cut again.
  WriteSidecar(cloud_, 5, codes_, kPoints);
  // The sidecar now says version 5 while the manifest still says 4; that difference alone makes
  // the streams not ready.
  EXPECT_FALSE(classification_status(cloud_).streams_ready);
  EXPECT_EQ(sync_class_streams(cloud_, nullptr, nullptr).value(), 5u);
  EXPECT_TRUE(classification_status(cloud_).streams_ready);

  // The sidecar gone: the streams go too, and the manifest forgets them.
  fs::remove(append_to_file_name(cloud_, ".class"));
  EXPECT_EQ(sync_class_streams(cloud_, nullptr, nullptr).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(class_dir_));
  EXPECT_EQ(Manifest().class_version, std::nullopt);
  // Nothing left to do: nothing is written.
  const auto written = fs::last_write_time(index_json_path(cloud_));
  // Setting the time back an hour makes a rewrite visible: a write during the next sync would give
  // the file a current time, even if its bytes were the same.
  fs::last_write_time(index_json_path(cloud_), written - std::chrono::hours(1));
  EXPECT_EQ(sync_class_streams(cloud_, nullptr, nullptr).value(), std::nullopt);
  EXPECT_EQ(fs::last_write_time(index_json_path(cloud_)), written - std::chrono::hours(1));
  EXPECT_EQ(classification_status(cloud_).to_json().dump(),
            R"({"state":"missing","classVersion":null,"counts":[],"sidecarPath":")" +
                cloud_.string() + R"(.class","streamsReady":false,"reason":null})");
}

// Covers a cut that fails on bad data and one that is cancelled. After both, the streams and
// manifest of version 3 must be byte for byte what they were.
TEST_F(ClassStreamsTest, AFailedCutKeepsTheEarlierStreams) {
  WriteSidecar(cloud_, 3, codes_, kPoints);
  ASSERT_EQ(sync_class_streams(cloud_, nullptr, nullptr).value(), 3u);
  const std::string before = testutil::ReadFile(class_dir_ / "r.bin");
  const std::string manifest_before = testutil::ReadFile(index_json_path(cloud_));

  WriteSidecar(cloud_, 4, codes_, kPoints);
  // The root's blob now names the point just past the end.
  const common::OctreeIndex manifest = Manifest();
  // Has as many points as the real root, so the blob keeps the size the manifest gives. Indices
  // run from 0 and just the last is out of range: 3000, where 2999 is the highest valid one.
  std::vector<CloudPoint> root(manifest.nodes[0].n);
  for (std::size_t i = 0; i < root.size(); ++i) root[i].index = static_cast<std::uint32_t>(i);
  root.back().index = kPoints;
  const fs::path blob = index_build::nodes_dir_path(cloud_) / "r.bin";
  const std::string good_blob = testutil::ReadFile(blob);
  ASSERT_TRUE(index_build::write_node_blob(blob, root, {0, 0, 0}, 1).has_value());
  auto unchanged = [&] {
    EXPECT_EQ(testutil::ReadFile(class_dir_ / "r.bin"), before);
    EXPECT_EQ(testutil::ReadFile(index_json_path(cloud_)), manifest_before);
    EXPECT_FALSE(fs::exists(index_build::index_folder(cloud_) / "class.tmp"));
  };
  EXPECT_EQ(sync_class_streams(cloud_, nullptr, nullptr).error(),
            "Node r references point 3000 past the cloud's end");
  unchanged();

  // A cancel while the workers cut: each finished node holds its worker
  // long enough for the watcher to see the cancel.
  testutil::WriteFile(blob, good_blob);
  // The callback raises the flag itself, so the cancel surely comes after a node was cut. The 200
  // ms sleep spans several of the watcher's 50 ms checks.
  std::atomic<bool> cancelled{false};
  auto cut = sync_class_streams(
      cloud_, [&] { return cancelled.load(); },
      [&](std::uint64_t, std::uint64_t) {
        cancelled = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      });
  EXPECT_EQ(cut.error(), kCancelled);
  unchanged();
}

TEST_F(ClassStreamsTest, WorksOnAReadyIndexOnly) {
  WriteSidecar(cloud_, 4, codes_, kPoints);
  // The cloud touched: the index is stale; the sidecar is not even read.
  testutil::WriteFile(append_to_file_name(cloud_, ".class"), "garbage");
  // Moves the cloud's time an hour past the one recorded in the manifest. The garbage sidecar
  // would give an error if it were read, so an empty result shows that the index was checked
  // first.
  fs::last_write_time(cloud_, fs::last_write_time(cloud_) + std::chrono::hours(1));
  EXPECT_EQ(sync_class_streams(cloud_, nullptr, nullptr).value(), std::nullopt);
  fs::remove_all(index_build::index_folder(cloud_));
  EXPECT_EQ(sync_class_streams(cloud_, nullptr, nullptr).value(), std::nullopt);
}

// The link stands where the class folder belongs. Both removing and replacing it must leave the
// file behind the link untouched.
TEST_F(ClassStreamsTest, RemovesALinkedClassFolderAsTheLink) {
  fs::create_directories(dir_.Path("elsewhere"));
  testutil::WriteFile(dir_.Path("elsewhere/r.bin"), "mine");
  fs::create_directory_symlink(dir_.Path("elsewhere"), class_dir_);
  EXPECT_EQ(sync_class_streams(cloud_, nullptr, nullptr).value(), std::nullopt);
  // symlink_status looks at the link itself; a plain exists would follow it and answer for the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(class_dir_)));
  EXPECT_EQ(testutil::ReadFile(dir_.Path("elsewhere/r.bin")), "mine");
  // And when streams replace it.
  fs::create_directory_symlink(dir_.Path("elsewhere"), class_dir_);
  WriteSidecar(cloud_, 2, codes_, kPoints);
  EXPECT_EQ(sync_class_streams(cloud_, nullptr, nullptr).value(), 2u);
  EXPECT_FALSE(fs::is_symlink(class_dir_));
  EXPECT_EQ(testutil::ReadFile(dir_.Path("elsewhere/r.bin")), "mine");
}

// Each broken sidecar must give the same reason in three places: the status, the logged warning
// and the error of a sync. The size case holds one code too many: 24 + 3001 = 3025 bytes against
// 24 + 3000 = 3024.
TEST_F(ClassStreamsTest, ReadsAndChecksTheSidecar) {
  const fs::path sidecar = append_to_file_name(cloud_, ".class");
  const std::string name = sidecar.string();
  const struct {
    std::string bytes;
    std::string reason;  // empty: ready
  } cases[] = {
      {"PCLS" + Le(1, 4) + Le(kPoints, 8) + Le(7, 4) + Le(0, 4) + std::string(kPoints, '\x02'), ""},
      {"PCLS" + Le(1, 4) + Le(1000, 8) + Le(7, 4) + Le(0, 4) + std::string(1000, '\x02'),
       name + " classifies 1000 points but the point cloud holds 3000"},
      {"PCLS" + Le(1, 4) + Le(kPoints, 8) + Le(7, 4) + Le(0, 4) + std::string(kPoints + 1, '\x02'),
       name + " is 3025 bytes; its header promises 3000 points, i.e. 3024 bytes"},
      {"PCLS" + Le(2, 4) + Le(kPoints, 8) + Le(7, 4) + Le(0, 4) + std::string(kPoints, '\x02'),
       name + " is classification format version 2, expected 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    testutil::WriteFile(sidecar, c.bytes);
    const log::Capture capture;
    const ClassificationStatus status = classification_status(cloud_);
    if (c.reason.empty()) {
      EXPECT_EQ(status.state, ClassificationState::kReady);
      EXPECT_EQ(read_classification(sidecar, kPoints).value().codes,
                std::vector<std::uint8_t>(kPoints, 2));
      // A valid sidecar is ready by itself, but no streams were cut from it, so streams_ready
      // stays false.
      EXPECT_FALSE(status.streams_ready);
      continue;
    }
    EXPECT_EQ(status.state, ClassificationState::kInvalid);
    EXPECT_EQ(status.reason, c.reason);
    EXPECT_EQ(status.class_version, std::nullopt);
    EXPECT_EQ(capture.Count(log::Level::kWarn, "Ignoring classification sidecar: " + c.reason), 1);
    EXPECT_EQ(sync_class_streams(cloud_, nullptr, nullptr).error(), c.reason);
  }
}

// Pure rules without files. No nodes still gives one worker, unknown threads (0) count as 4, and 3
// nodes on 16 threads give 3 workers. Versions past the signed 32-bit range, such as 4294967295,
// restart at 1.
TEST(ClassStreamRulesTest, WorkersCountsAndVersions) {
  const struct {
    std::size_t nodes, threads, workers;
  } workers[] = {{1, 8, 1}, {100, 8, 8}, {100, 0, 4}, {0, 8, 1}, {3, 16, 3}};
  for (const auto& c : workers) EXPECT_EQ(class_stream_workers(c.nodes, c.threads), c.workers);
  const struct {
    std::optional<std::uint32_t> previous;
    std::uint32_t next;
  } versions[] = {
      {std::nullopt, 1}, {1, 2}, {2147483646, 2147483647}, {2147483647, 1}, {4294967295U, 1}};
  for (const auto& c : versions) EXPECT_EQ(next_class_version(c.previous), c.next);
  std::array<std::uint64_t, 256> counters{};
  counters[1] = 700;
  counters[2] = 300;
  EXPECT_EQ(class_counts(counters), (std::vector<ClassCount>{{1, 700}, {2, 300}}));
}

}  // namespace
}  // namespace corvane::pointcloud
