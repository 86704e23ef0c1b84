// The ten point-cloud commands through their rows, and the viewer's whole
// round through the real bridge: index, status, a node blob over the asset
// route, metadata, picking, ground classification with the real engine,
// class status, a rebuild, a volume, and a cancelled classification.
#include "src/pointcloud/pointcloud_command.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/asset_protocol.h"
#include "platform/webview/bridge.h"
#include "platform/webview/testing/client.h"
#include "src/common/app_handle_testing.h"
#include "src/common/testing.h"
#include "src/lib/call_testing.h"
#include "src/pointcloud/classification.h"
#include "src/pointcloud/cloud_testing.h"
#include "src/pointcloud/measure.h"
#include "src/pointcloud/sibling_path.h"
#include "src/testing/bridge_call.h"
#include "src/testing/stand_in_engine.h"

namespace corvane::pointcloud {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::TestPoint;

// `extra` is spliced in right after the path, so it must bring its own leading comma, as in
// `,"gsd":1`. The path is inserted unescaped and must hold no quotes or backslashes.
std::string Args(const fs::path& cloud, const std::string& extra = "") {
  return R"({"plyPath":")" + cloud.string() + "\"" + extra + "}";
}

// The steps share one cloud and depend on their order: it starts without an index, gets one, then
// loses it. That is why the metadata is checked twice, first with null bounds and then with real
// ones.
TEST(PointcloudCommandTest, BodiesThroughTheirRows) {
  const testutil::ScratchDir dir;
  const fs::path cloud = dir.Path("cloud.ply");
  // Ten copies of one point make the later figures easy to predict: a single node, and bounds
  // whose minimum equals their maximum. The `false` leaves colour out.
  testing::WriteBinaryCloud(cloud, std::vector<TestPoint>(10, TestPoint{1, 2, 3}), false);
  auto app = std::make_shared<common::RecordingAppHandle>();
  // The outcome comes back as one string, "ok " before the resolved text or "err " before the
  // quoted error, so a single comparison covers both the kind of answer and its content.
  auto run = [&](lib::CommandHandler body, const std::string& name, const std::string& args) {
    return lib::testing::RunBody(body, app, name, args);
  };
  const std::string missing = run(&pointcloud_index_status, "pointcloud_index_status", Args(cloud));
  // Comparing with `open_index` shows the command passes the status on unchanged; the next check
  // pins the spelling of the keys and the nulls.
  EXPECT_EQ(missing, "ok " + index_build::open_index(cloud).to_json().dump());
  EXPECT_NE(missing.find(R"("state":"missing","version":null,"pointCount":null)"),
            std::string::npos);
  EXPECT_EQ(run(&pointcloud_metadata, "pointcloud_metadata", Args(cloud)),
            R"(ok {"pointCount":10,"hasColour":false,"boundsMin":null,"boundsMax":null})");
  EXPECT_EQ(
      run(&pointcloud_points_at, "pointcloud_points_at", Args(cloud, R"(,"sourceIndices":[])")),
      "ok []");
  // Index 1 is valid and 10 is one past the last, 9. The valid one does not rescue the call, and
  // the error names the index at fault.
  EXPECT_EQ(
      run(&pointcloud_points_at, "pointcloud_points_at", Args(cloud, R"(,"sourceIndices":[1,10])")),
      "err \"PLY " + cloud.string() + " holds 10 points; point 10 was asked for\"");
  // A cloud with no sidecar has no classes to cut, which is a success with null and not an error.
  EXPECT_EQ(run(&pointcloud_class_build, "pointcloud_class_build", Args(cloud)), "ok null");
  // The named cloud does not exist, yet the answer is the refusal for this kind of build and not a
  // file error.
  EXPECT_EQ(run(&pointcloud_class_debug_synthetic, "pointcloud_class_debug_synthetic",
                Args(dir.Path("none"))),
            "err \"The synthetic classification is only available in development builds\"");
  // Only the prefix is compared, which leaves the wording of the error free.
  EXPECT_EQ(run(&pointcloud_class_debug_synthetic, "pointcloud_class_debug_synthetic", "{}")
                .rfind("err ", 0),
            0u);
  // The origin is decoded into an array of exactly three numbers, so two are refused.
  EXPECT_EQ(
      run(&pointcloud_index_build, "pointcloud_index_build", Args(cloud, R"(,"enuOrigin":[1,2])"))
          .rfind("err ", 0),
      0u);
  EXPECT_EQ(
      run(&pointcloud_measure_volume, "pointcloud_measure_volume",
          Args(cloud, R"(,"polygon":[[0,0],[1,1]],"baseMode":{"mode":"lowestPoint"},"gsd":1)")),
      "err \"A volume needs a polygon of at least three points\"");
  // A null origin counts as none given. The comparison stops after the node count because the
  // elapsed seconds later in the answer differ from run to run.
  EXPECT_EQ(
      run(&pointcloud_index_build, "pointcloud_index_build", Args(cloud, R"(,"enuOrigin":null)"))
          .rfind("ok {\"pointCount\":10,\"nodeCount\":1,", 0),
      0u);
  // The bounds now come from the manifest just written, and both corners are the one repeated
  // point.
  EXPECT_EQ(
      run(&pointcloud_metadata, "pointcloud_metadata", Args(cloud)),
      R"(ok {"pointCount":10,"hasColour":false,"boundsMin":[1.0,2.0,3.0],"boundsMax":[1.0,2.0,3.0]})");

  // Deleting: twice is fine; a link goes as the link.
  EXPECT_EQ(run(&pointcloud_index_delete, "pointcloud_index_delete", Args(cloud)), "ok null");
  EXPECT_FALSE(fs::exists(index_build::index_folder(cloud)));
  EXPECT_EQ(run(&pointcloud_index_delete, "pointcloud_index_delete", Args(cloud)), "ok null");
  // The second delete left the folder's place empty, so a link can be put there. Its target holds
  // a file that must outlive the third delete.
  fs::create_directories(dir.Path("elsewhere"));
  testutil::WriteFile(dir.Path("elsewhere/index.json"), "mine");
  fs::create_directory_symlink(dir.Path("elsewhere"), index_build::index_folder(cloud));
  EXPECT_EQ(run(&pointcloud_index_delete, "pointcloud_index_delete", Args(cloud)), "ok null");
  // `symlink_status` asks about the link itself, whereas a plain `exists` would follow it and
  // report on the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(index_build::index_folder(cloud))));
  EXPECT_EQ(testutil::ReadFile(dir.Path("elsewhere/index.json")), "mine");
}

// The engine's output is checked before it replaces the classification.
TEST(PointcloudClassifyTest, RefusesWhatTheEngineGotWrong) {
  const testutil::ScratchDir dir;
  const fs::path cloud = dir.Path("cloud.ply");
  testing::WriteBinaryCloud(cloud, std::vector<TestPoint>(3, TestPoint{1, 2, 3}), false);
  const fs::path sidecar = append_to_file_name(cloud, ".class");
  const fs::path temporary = append_to_file_name(cloud, ".class.tmp");
  // 24 header bytes holding the count 3 and class version 7, then one code for each of the three
  // points, 27 in all. The length is given because the string would otherwise end at its first
  // zero byte.
  const std::string earlier = std::string("PCLS\1\0\0\0\3\0\0\0\0\0\0\0\7\0\0\0\0\0\0\0\2\2\2", 27);
  testutil::WriteFile(sidecar, earlier);
  // A header in octal escapes for sh's printf: count, class version.
  auto header = [](int count, int version) {
    // Builds a shell script that writes the header to `$OUT` and appends the codes. Only the low
    // byte of each number is filled in, as three octal digits, so 8 becomes `010` and values must
    // stay below 256. `head` trims the three codes to `count`, so a count of 2 gives a file that
    // agrees with its own header.
    return "printf '\\120\\103\\114\\123\\001\\000\\000\\000\\" + fmt::format("{:03o}", count) +
           "\\000\\000\\000\\000\\000\\000\\000\\" + fmt::format("{:03o}", version) +
           "\\000\\000\\000\\000\\000\\000\\000' > \"$OUT\"; printf '\\002\\002\\002' | head -c " +
           std::to_string(count) + " >> \"$OUT\"";
  };
  auto with_body = [](std::string body) {
    corvane::testing::StandInEngine engine;
    engine.body = std::move(body);
    return engine;
  };
  corvane::testing::StandInEngine failing;
  failing.fail_when = "classify_ground";
  // The earlier sidecar has version 7, so the engine is expected to write 8. "short" has the right
  // version with a wrong count, and "version" the right count with a wrong version, so these two
  // rows trip one check apiece.
  const struct {
    std::string name;
    corvane::testing::StandInEngine engine;
    std::string error;
  } cases[] = {
      {"no engine", {}, "Failed to resolve quendar executable"},
      {"text output", with_body(""),
       "Rejected classifier output: " + temporary.string() +
           " is too short to be a classification file"},
      {"short", with_body(header(2, 8)),
       "Rejected classifier output: the classifier wrote 2 points for a cloud of 3"},
      {"version", with_body(header(3, 5)),
       "Rejected classifier output: the classifier wrote class version 5, expected 8"},
      {"failed", failing, "Ground classification failed: Process failed with status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder number is the row's place in the table. `resources_2`, read after the loop, is
    // therefore the "short" row, and reordering the table would change which engine's calls are
    // examined.
    const fs::path resources = dir.Path("resources_" + std::to_string(&c - cases));
    auto app = std::make_shared<common::RecordingAppHandle>();
    // This row leaves the resource folder unset, so there is nowhere to find the executable.
    if (c.name != "no engine") {
      corvane::testing::write_stand_in_engine(resources, c.engine);
      app->SetFolder(common::BaseFolder::kResource, resources);
    }
    const std::string answer = lib::testing::RunBody(&pointcloud_classify_ground, app,
                                                     "pointcloud_classify_ground", Args(cloud));
    // Only the start is compared, because a failed process adds its own details after the fixed
    // text.
    EXPECT_EQ(answer.rfind("err \"" + c.error, 0), 0u) << answer;
    // Whatever went wrong, the temporary file is gone and the earlier classification is unchanged
    // byte for byte.
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(testutil::ReadFile(sidecar), earlier);
  }
  // The engine was asked for the version after the earlier one.
  const auto calls = corvane::testing::read_engine_calls(dir.Path("resources_2"));
  // Exactly one run: rejected output does not start the engine a second time.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(corvane::testing::option_value(calls[0], "--class_version"), "8");
  EXPECT_EQ(corvane::testing::option_value(calls[0], "--dense_ply_path"), cloud.string());
  EXPECT_EQ(corvane::testing::option_value(calls[0], "--output_path"), temporary.string());
}

// Open ground 40 m x 40 m every 0.1 m, green, and a red box of 4 x 4 x 2 m
// on it at x, y in [18, 22]: its top and sides, no ground beneath.
std::vector<TestPoint> GroundAndBox() {
  std::vector<TestPoint> points;
  auto in_box = [](float x, float y) { return x >= 18 && x <= 22 && y >= 18 && y <= 22; };
  for (int i = 0; i < 400; ++i) {
    for (int j = 0; j < 400; ++j) {
      // The 0.05 offset keeps the grid off the box's edges: 17.95 is the last ground point before
      // it and 18.05 the first left out. That drops 40 x 40 points, leaving 158400 of 160000.
      const float x = 0.05f + 0.1f * i, y = 0.05f + 0.1f * j;
      if (!in_box(x, y)) points.push_back(TestPoint{x, y, 0.0f, 60, 160, 60});
    }
  }
  for (int i = 0; i < 40; ++i) {
    for (int j = 0; j < 40; ++j) {
      // The top is written at exactly 2.0, and the classification check below finds these 1600
      // points by that value.
      points.push_back(TestPoint{18.05f + 0.1f * i, 18.05f + 0.1f * j, 2.0f, 200, 50, 50});
    }
  }
  for (int i = 0; i < 40; ++i) {
    for (int k = 0; k < 20; ++k) {
      // The highest side point is at 0.05 + 1.9 = 1.95, so no side point is mistaken for the top.
      const float t = 18.05f + 0.1f * i, z = 0.05f + 0.1f * k;
      for (const TestPoint& side :
           {TestPoint{18, t, z}, TestPoint{22, t, z}, TestPoint{t, 18, z}, TestPoint{t, 22, z}}) {
        // The four list entries carry positions only, so the box's red is added here. The sides
        // come to 40 x 20 x 4 = 3200 points and the whole cloud to 163200.
        points.push_back(TestPoint{side.x, side.y, side.z, 200, 50, 50});
      }
    }
  }
  return points;
}

// Runs commands through the bridge against a fresh cloud, with the real engine linked into a
// scratch resource folder. The points stay in memory in the order they were written, so a source
// index in an answer can be looked up directly in `points_`.
class PointcloudBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path engine = real_ / "binaries/quendar-linux-x86_64";
    fs::create_directories(engine);
    fs::create_symlink(QUENDAR_PATH, engine / "quendar");
    points_ = GroundAndBox();
    testing::WriteBinaryCloud(cloud_, points_);
  }

  // Returns the events as well as the answer, with the answer as the last frame. `on_frame` lets a
  // test react while the command is still running, for instance to cancel it.
  std::vector<corvane::testing::BridgeFrame> Call(
      const std::string& command, Json args, const fs::path& resources,
      std::function<std::string(const corvane::testing::BridgeFrame&)> on_frame = nullptr) {
    corvane::testing::BridgeCall call;
    call.command = command;
    call.args = std::move(args);
    call.resources = resources;
    call.on_frame = std::move(on_frame);
    return corvane::testing::run_bridge_call(call);
  }
  // Drops the events and keeps only the final payload. A rejected call yields its error here, so
  // tests first assert that an expected key is present.
  Json Answer(const std::string& command, Json args) {
    return Call(command, std::move(args), real_).back().payload;
  }

  // Declared first because members are initialised in declaration order and the paths below are
  // built from it.
  const testutil::ScratchDir dir_;
  const fs::path real_ = dir_.Path("resources");
  const fs::path cloud_ = dir_.Path("dense.ply");
  std::vector<TestPoint> points_;
};

// The blob's bytes fetched as the viewer fetches them.
std::string FetchAsset(const fs::path& file) {
  ::platform::webview::Bridge bridge{::platform::webview::App{}};
  // Port 0 lets the system pick a free port, which is read back for the request. A failure here or
  // a status other than 200 gives an empty string, which the caller asserts against.
  if (!bridge.Listen(0)) return "";
  // `Serve` blocks until exit is requested, so it needs its own thread while the request is made
  // from this one.
  std::thread serving([&bridge] { bridge.Serve(false); });
  const auto answer = ::platform::webview::testing::Request(
      bridge.port(), "GET",
      "/" + bridge.token() + "/asset/" + ::platform::webview::PercentEncode(file.string()),
      "127.0.0.1:" + std::to_string(bridge.port()));
  // The exit request has to come before the join, which would otherwise wait forever.
  bridge.RequestExit();
  serving.join();
  return answer.status == 200 ? answer.body : "";
}

// One long test because the steps feed each other: classification cuts its streams into the index
// built first, the rebuild needs the sidecar from that classification, and the cancelled run needs
// it as the file to preserve.
TEST_F(PointcloudBridgeTest, TheViewersRound) {
  const Json ply = {{"plyPath", cloud_.string()}};
  // The index, its progress in stage order.
  auto frames =
      Call("pointcloud_index_build", {{"plyPath", cloud_.string()}, {"enuOrigin", nullptr}}, real_);
  std::vector<std::string> stages;
  for (const auto* frame : corvane::testing::frames_named(frames, "pointcloud_index_progress")) {
    const std::string stage = frame->payload["stage"];
    // A stage reports many times, so consecutive repeats are folded into one. A stage that came
    // back later would still show up twice and fail the comparison.
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"indexScan", "indexChunk", "indexNodes"}));
  const Json built = frames.back().payload;
  ASSERT_TRUE(built.contains("nodeCount")) << built.dump();
  EXPECT_EQ(built["pointCount"], points_.size());
  EXPECT_EQ(Answer("pointcloud_index_status", ply)["state"], "ready");

  // The root's blob over the asset route.
  const auto manifest =
      index_build::read_index_manifest(index_build::index_json_path(cloud_)).value();
  const std::string blob_bytes = FetchAsset(index_build::nodes_dir_path(cloud_) / "r.bin");
  ASSERT_FALSE(blob_bytes.empty());
  testutil::WriteFile(dir_.Path("fetched.bin"), blob_bytes);
  const testing::DecodedBlob blob = testing::DecodeBlob(dir_.Path("fetched.bin"));
  // The root is the manifest's first node, and its count must match the points decoded from the
  // blob.
  ASSERT_EQ(blob.indices.size(), manifest.nodes[0].n);
  for (std::size_t i = 0; i < blob.indices.size(); ++i) {
    // The blob carries source indices, which lead back to the point as it was written.
    const TestPoint& p = points_[blob.indices[i]];
    const float c[3] = {p.x, p.y, p.z};
    for (int a = 0; a < 3; ++a) {
      // Positions are stored as 16-bit steps across the cube, 0 at its minimum and 65535 at its
      // far side. One step is allowed as error, about 0.6 mm for a 40 m cube, plus a little for
      // float rounding.
      ASSERT_NEAR(manifest.cube_min[a] + blob.positions[i][a] * manifest.cube_size / 65535, c[a],
                  manifest.cube_size / 65535 + 1e-5);
    }
    ASSERT_EQ(blob.colours[i], (std::array<std::uint8_t, 3>{p.r, p.g, p.b}));
  }

  const Json metadata = Answer("pointcloud_metadata", ply);
  EXPECT_EQ(metadata["pointCount"], points_.size());
  EXPECT_EQ(metadata["hasColour"], true);
  // The highest points are the box's top at 2 m.
  EXPECT_EQ(metadata["boundsMax"][2], 2.0);
  // Index 7 is asked for twice, and out of order, to show that the answer keeps the request's
  // order and its duplicates.
  const Json picked =
      Answer("pointcloud_points_at", {{"plyPath", cloud_.string()}, {"sourceIndices", {7, 3, 7}}});
  ASSERT_EQ(picked.size(), 3u);
  EXPECT_EQ(picked[0]["sourceIndex"], 7);
  EXPECT_EQ(picked[1]["sourceIndex"], 3);
  EXPECT_EQ(picked[0], picked[2]);
  // The coordinate is stored as a float, so the expected value is that float widened to double and
  // not the decimal 0.35.
  EXPECT_EQ(picked[1]["position"][1], static_cast<double>(points_[3].y));
  EXPECT_EQ(picked[1]["color"], Json({60, 160, 60}));

  // Ground classification with the real engine.
  frames = Call("pointcloud_classify_ground", ply, real_);
  std::vector<std::string> phases;
  for (const auto* frame : corvane::testing::frames_named(frames, "pointcloud_classify_progress")) {
    const std::string phase = frame->payload["phase"];
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"classify", "streams"}));
  const Json classified = frames.back().payload;
  ASSERT_TRUE(classified.contains("streamsBuilt")) << classified.dump();
  // The index already exists, so the streams are cut in the same call. With no earlier sidecar,
  // the class version starts at 1.
  EXPECT_EQ(classified["streamsBuilt"], true);
  EXPECT_EQ(classified["classVersion"], 1);
  const fs::path sidecar = append_to_file_name(cloud_, ".class");
  // A 24-byte header and one byte for each point: 163224 bytes for this cloud.
  EXPECT_EQ(fs::file_size(sidecar), 24 + points_.size());
  const auto codes = read_classification(sidecar, points_.size()).value().codes;
  std::size_t top = 0, top_unclassified = 0, open = 0, open_ground = 0;
  for (std::size_t i = 0; i < points_.size(); ++i) {
    const TestPoint& p = points_[i];
    if (p.z == 2.0f) {
      ++top;
      top_unclassified += codes[i] == 1;
    } else if (std::abs(p.x - 20) > 5 || std::abs(p.y - 20) > 5) {
      ++open;
      open_ground += codes[i] == 2;
    }
  }
  std::printf("box top unclassified: %zu of %zu; open ground as ground: %zu of %zu\n",
              top_unclassified, top, open_ground, open);
  // Multiplying before dividing keeps the integer threshold exact: 1600 * 95 / 100 is 1520, so at
  // least 1521 top points must be unclassified.
  EXPECT_GT(top_unclassified, top * 95 / 100);
  EXPECT_GT(open_ground, open * 95 / 100);
  Json status = Answer("pointcloud_class_status", ply);
  EXPECT_EQ(status["state"], "ready");
  EXPECT_EQ(status["streamsReady"], true);

  // A rebuilt index gets the streams back.
  Call("pointcloud_index_build", ply, real_);
  // No classification ran in between, so streams that are ready here were cut by the index build
  // itself from the existing sidecar.
  status = Answer("pointcloud_class_status", ply);
  EXPECT_EQ(status["streamsReady"], true);
  EXPECT_TRUE(fs::exists(index_build::class_dir_path(cloud_) / "r.bin"));

  // The box's volume against the ground.
  const Json volume =
      Answer("pointcloud_measure_volume", {{"plyPath", cloud_.string()},
                                           {"polygon", {{18, 18}, {22, 18}, {22, 22}, {18, 22}}},
                                           {"baseMode", {{"mode", "fixed"}, {"elevation", 0}}},
                                           {"gsd", 0.1}});
  ASSERT_TRUE(volume.contains("cut")) << volume.dump();
  // The polygon is the box's outline and the base lies at ground level, so the cut is 4 x 4 x 2 =
  // 32 cubic metres, within 2 percent or 0.64.
  EXPECT_NEAR(volume["cut"].get<double>(), 32.0, 32.0 * 0.02);

  // A cancel while a (hanging) engine classifies: the earlier sidecar stays.
  const std::string before = testutil::ReadFile(sidecar);
  const fs::path stand_in = dir_.Path("stand_in");
  corvane::testing::StandInEngine engine;
  // The one record announces the stage "cloth", which is the signal the test waits for before
  // cancelling.
  engine.records = {
      {"classify_ground",
       R"({"task":"classify_ground","stage":"cloth","stage_idx":1,"num_stages":2,"progress":0.5})"}};
  // Hanging keeps the engine from finishing first, so the cancel is sure to arrive during the run.
  engine.hang_when = "classify_ground";
  corvane::testing::write_stand_in_engine(stand_in, engine);
  frames = Call("pointcloud_classify_ground", ply, stand_in,
                corvane::testing::cancel_at_stage("pointcloud_classify_progress", "cloth"));
  // The final answer is exactly the cancel text, and the cancel event is sent once, not repeated.
  EXPECT_EQ(frames.back().payload, std::string(kCancelled));
  EXPECT_EQ(corvane::testing::frames_named(frames, "task_cancelled").size(), 1u)
      << ::testing::PrintToString(corvane::testing::frame_names(frames));
  // The cancel has to end the engine's process too, and remove its half-done output, not merely
  // answer the call.
  EXPECT_FALSE(corvane::testing::hung_engine_runs(stand_in));
  EXPECT_FALSE(fs::exists(append_to_file_name(cloud_, ".class.tmp")));
  EXPECT_EQ(testutil::ReadFile(sidecar), before);
}

}  // namespace
}  // namespace corvane::pointcloud
