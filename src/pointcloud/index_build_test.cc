/*
 * Checks the octree index at three levels: the exact bytes of node blobs, class streams and
 * manifests, the key and cube arithmetic beneath them, and whole builds run on small and large
 * clouds. The build tests write a PLY from points kept in memory, call `build_index`, then read
 * the manifest and blobs back from disk. `CheckIndex` joins the two sides through the source index
 * stored with a point, which is its position in the vector the PLY was written from. A `Recorder`
 * passed as the progress sink lets a test also compare the order and numbers of the reports.
 */
#include "src/pointcloud/index_build.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/common/testing.h"
#include "src/pointcloud/cloud_testing.h"

namespace corvane::pointcloud::index_build {
namespace {

namespace fs = std::filesystem;
using testing::TestPoint;

// Green and blue are fixed at 2 and 3, so the byte checks below can expect the colour bytes 1, 2,
// 3 unless a test passes another red.
CloudPoint Point(float x, float y, float z, std::uint32_t index, std::uint8_t r = 1) {
  CloudPoint p;
  p.x = x;
  p.y = y;
  p.z = z;
  p.index = index;
  p.red = r;
  p.green = 2;
  p.blue = 3;
  return p;
}

// Expectations are spelled as raw bytes where possible, so a writer and a reader that both changed
// in the same way would still fail here.
TEST(NodeFilesTest, LaysOutBlobsToTheByte) {
  // Nothing in this test creates "nodes" or, further down, "class": both writers have to make the
  // parent folder themselves.
  const testutil::ScratchDir dir;
  const fs::path one = dir.Path("nodes/r.bin");
  ASSERT_TRUE(write_node_blob(one, std::vector{Point(1, 2, 3, 9)}, {0, 0, 0}, 4).has_value());
  const std::string bytes = testutil::ReadFile(one);
  // One point needs both paddings: 16 header bytes, 6 of position, 2 zeros to reach 24, 3 of
  // colour, 1 zero to reach 28, and 4 of source index make 32.
  ASSERT_EQ(bytes.size(), 32u);
  // The explicit length 16 matters: a string built from the literal alone would end at its first
  // zero byte.
  EXPECT_EQ(bytes.substr(0, 16),
            std::string("PCND\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00", 16));
  // The position occupies bytes 16 to 21, so these two are the zeros that bring the colours to a
  // multiple of 4.
  EXPECT_EQ(bytes.substr(22, 2), std::string(2, '\0'));
  EXPECT_EQ(bytes.substr(24, 4), std::string("\x01\x02\x03\x00", 4));
  EXPECT_EQ(bytes.substr(28, 4), std::string("\x09\x00\x00\x00", 4));

  // Four points: positions end at 40 and colours at 52, no padding.
  const fs::path four = dir.Path("r0.bin");
  // With corner 0 and edge 4, the value 2 gives 32767.5 and rounds up to 32768, and 1 gives
  // 16383.75 and becomes 16384. The last point lies outside the cube on purpose: -1 is limited to
  // 0 and 5 to 65535 instead of wrapping around in 16 bits.
  std::vector<CloudPoint> points = {Point(0, 0, 0, 0), Point(4, 4, 4, 1), Point(2, 0, 4, 2),
                                    Point(-1, 5, 1, 3)};
  ASSERT_TRUE(write_node_blob(four, points, {0, 0, 0}, 4).has_value());
  EXPECT_EQ(fs::file_size(four), 68u);
  const testing::DecodedBlob blob = testing::DecodeBlob(four);
  ASSERT_EQ(blob.positions.size(), 4u);
  EXPECT_EQ(blob.positions[0], (std::array<std::uint16_t, 3>{0, 0, 0}));
  EXPECT_EQ(blob.positions[1], (std::array<std::uint16_t, 3>{65535, 65535, 65535}));
  EXPECT_EQ(blob.positions[2], (std::array<std::uint16_t, 3>{32768, 0, 65535}));
  EXPECT_EQ(blob.positions[3], (std::array<std::uint16_t, 3>{0, 65535, 16384}));
  EXPECT_EQ(read_node_blob(four).value(), (std::vector<std::uint32_t>{0, 1, 2, 3}));

  // Byte 4 is the low byte of the little-endian version, so this turns version 1 into version 2.
  // The file "magic.bin" inherits that version too, and its expected error therefore shows that
  // the magic is judged before the version.
  std::string other = testutil::ReadFile(four);
  other[4] = 2;
  testutil::WriteFile(dir.Path("v2.bin"), other);
  testutil::WriteFile(dir.Path("short.bin"), other.substr(0, 67));
  testutil::WriteFile(dir.Path("magic.bin"), "PCNX" + other.substr(4));
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"v2.bin", " is node-blob version 2, expected 1"},
      {"short.bin", " is truncated"},
      {"magic.bin", " is not a point-cloud node blob"},
  };
  for (const auto& c : cases) {
    // The copy written above was cut from the version 2 bytes. It is replaced by a version 1 blob
    // of 67 of its 68 bytes, so that the missing last byte is the only thing wrong with it.
    if (c.name == "short.bin")
      testutil::WriteFile(dir.Path(c.name), testutil::ReadFile(four).substr(0, 67));
    EXPECT_EQ(read_node_blob(dir.Path(c.name)).error(), dir.Path(c.name).string() + c.error);
  }

  // A class stream has no padding: 16 header bytes and 3 codes end at 19. The class version 5
  // takes the header's last field, which a node blob leaves at 0.
  const std::vector<std::uint8_t> codes = {2, 1, 7};
  ASSERT_TRUE(write_class_stream(dir.Path("class/r.bin"), codes, 5).has_value());
  EXPECT_EQ(testutil::ReadFile(dir.Path("class/r.bin")),
            std::string("PCCL\x01\x00\x00\x00\x03\x00\x00\x00\x05\x00\x00\x00\x02\x01\x07", 19));
}

TEST(IndexKeysTest, KeysCubesDepthsAndMasks) {
  EXPECT_EQ(cell_key(0, 0, 0, 0), "r");
  EXPECT_EQ(cell_key(1, 0, 1, 1), "r5");
  // The high bits of (2, 1, 3) are (1, 0, 1), giving 1 + 4 = 5, and the low bits are (0, 1, 1),
  // giving 2 + 4 = 6.
  EXPECT_EQ(cell_key(2, 1, 3, 2), "r56");
  // Digit 7 halves the edge from 8 to 4 and moves the corner by 4 on all axes; digit 3 halves it
  // to 2 and moves only x and y by 2.
  const Cube cube = node_cube({1, 2, 3}, 8, "r73");
  EXPECT_EQ(cube.corner, (std::array<double, 3>{1 + 4 + 2, 2 + 4 + 2, 3 + 4}));
  EXPECT_EQ(cube.edge, 2);
  // The pairs sit on both sides of each limit and show that the division drops the remainder:
  // 16,000,007 / 8 is still 2,000,000, while 16,000,008 / 8 is 2,000,001 and needs depth 2. The
  // largest 32-bit count would leave over 8 million points per cell at depth 3, yet the depth
  // stays at 3.
  const struct {
    std::uint64_t count;
    std::size_t depth;
  } depths[] = {{1, 0},        {2000000, 0},   {2000001, 1},   {16000007, 1},
                {16000008, 2}, {128000063, 2}, {128000064, 3}, {4294967295ULL, 3}};
  for (const auto& c : depths) EXPECT_EQ(chunk_depth(c.count), c.depth) << c.count;
  // "r" has the children "r0" and "r7", so bits 0 and 7 give 0x81. "r8" adds nothing to it, since
  // 8 is no octant digit, and "r00" counts for "r0" but not for "r". The "color" names show that a
  // name need not be a node key.
  const std::vector<std::string> names = {"r",  "r0",    "r7",     "r00",
                                          "r8", "color", "color1", "color10"};
  EXPECT_EQ(attribute_suffix_masks(names),
            (std::vector<std::uint8_t>{0x81, 0x01, 0, 0, 0, 0x02, 0x01, 0}));
}

// The parts agree with each other: the nodes hold 2 + 1 = 3 points, and the child mask 1 of "r"
// stands for "r0". Tests change single fields of their own copy.
common::OctreeIndex SmallManifest() {
  common::OctreeIndex manifest;
  manifest.version = 2;
  manifest.point_count = 3;
  manifest.frame = "sfm";
  manifest.bounds_max = {1, 2, 3.5};
  manifest.cube_size = 3.5;
  manifest.root_spacing = 3.5 / 128;
  manifest.node_capacity = 50000;
  manifest.source = {{}, "cloud.ply", 99, -5};
  manifest.nodes = {{{}, "r", 2, 1}, {{}, "r0", 1, 0}};
  return manifest;
}

TEST(IndexManifestTest, WritesCompactlyAndReadsBack) {
  const testutil::ScratchDir dir;
  const fs::path path = dir.Path("deep/er/index.json");
  common::OctreeIndex manifest = SmallManifest();
  ASSERT_TRUE(write_index_manifest(manifest, path).has_value());
  const std::string text = testutil::ReadFile(path);
  // The whole text is compared, so key order, the absence of spaces, "null" for unset options and
  // the ".0" on whole doubles are all fixed. 3.5 / 128 is exact in binary and prints as 0.02734375
  // without a rounding tail.
  EXPECT_EQ(
      text,
      R"({"version":2,"pointCount":3,"frame":"sfm","enuOrigin":null,"boundsMin":[0.0,0.0,0.0],)"
      R"("boundsMax":[1.0,2.0,3.5],"cubeMin":[0.0,0.0,0.0],"cubeSize":3.5,"rootSpacing":0.02734375,)"
      R"("nodeCapacity":50000,"source":{"name":"cloud.ply","size":99,"mtime":-5},"classVersion":null,)"
      R"("nodes":[{"k":"r","n":2,"c":1},{"k":"r0","n":1,"c":0}]})");
  EXPECT_FALSE(fs::exists(dir.Path("deep/er/index.json.tmp")));
  EXPECT_EQ(read_index_manifest(path).value(), manifest);
  // The first round trip left both optional fields unset; this one sets them, and it also writes
  // over an existing manifest.
  manifest.class_version = 4;
  manifest.enu_origin = std::array<double, 3>{1, 2, 3};
  ASSERT_TRUE(write_index_manifest(manifest, path).has_value());
  EXPECT_EQ(read_index_manifest(path).value(), manifest);
}

TEST(IndexManifestTest, ReadingRules) {
  const testutil::ScratchDir dir;
  const fs::path path = dir.Path("index.json");
  // V and NODES are placeholders. The text leaves out "enuOrigin" and "classVersion", so the cases
  // that read also show that absent optional fields come back unset.
  const std::string base =
      R"("version":V,"pointCount":3,"frame":"sfm","boundsMin":[0,0,0],"boundsMax":[1,1,1],)"
      R"("cubeMin":[0,0,0],"cubeSize":1,"rootSpacing":0.0078125,"nodeCapacity":5,)"
      R"("source":{"name":"a","size":1,"mtime":2},"nodes":[NODES])";
  // V is replaced first, while it is still the first capital V in the text; node text put in
  // earlier could not disturb that, but `extra` must end with its own comma because it goes in
  // front of "version".
  auto text = [&base](std::string version, std::string nodes, std::string extra = "") {
    std::string t = base;
    t.replace(t.find("V"), 1, version);
    t.replace(t.find("NODES"), 5, nodes);
    return "{" + extra + t + "}";
  };
  const std::string parse = "Failed to parse " + path.string() + ": ";
  // The accepted cases show leniency: an unknown key is skipped, a node may be an array in the
  // order k, n, c, file order is kept even when "r0" precedes "r", and version 1 still reads,
  // since `open_index` is what judges versions. Refused are a child mask of 256, which does not
  // fit 8 bits, a negative count, a repeated key at either level, and text after the closing
  // brace.
  const struct {
    std::string text;
    std::string error;  // empty: reads
    std::uint32_t version;
    std::vector<std::string> keys;
  } cases[] = {
      {text("2", R"({"k":"r0","n":1,"c":0},{"k":"r","n":2,"c":1})", R"("comment":"x",)"),
       "",
       2,
       {"r0", "r"}},
      {text("1", R"(["r",2,0])"), "", 1, {"r"}},
      {text("2", R"({"k":"r","n":2,"c":256})"), "c", 0, {}},
      {text("2", R"({"k":"r","n":-1,"c":0})"), "n", 0, {}},
      {text("2", R"({"k":"r","k":"r1","n":1,"c":0})"), "duplicate field `k`", 0, {}},
      {text("2", "", R"("version":2,)"), "duplicate field `version`", 0, {}},
      {text("2", "") + " x", "x", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testutil::WriteFile(path, c.text);
    auto read = read_index_manifest(path);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->version, c.version);
      EXPECT_FALSE(read->enu_origin.has_value());
      EXPECT_FALSE(read->class_version.has_value());
      std::vector<std::string> keys;
      for (const auto& node : read->nodes) keys.push_back(node.k);
      EXPECT_EQ(keys, c.keys);
    } else {
      ASSERT_FALSE(read.has_value());
      // `rfind` with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(read.error().rfind(parse, 0), 0u) << read.error();
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
  // The extra key is gone after the next write.
  testutil::WriteFile(path, cases[0].text);
  ASSERT_TRUE(write_index_manifest(read_index_manifest(path).value(), path).has_value());
  EXPECT_EQ(testutil::ReadFile(path).find("comment"), std::string::npos);
  EXPECT_EQ(read_index_manifest(dir.Path("none.json")).error(),
            "Failed to read " + dir.Path("none.json").string() +
                ": No such file or directory (os error 2)");
}

TEST(IndexStatusTest, MapsEveryProblemToAState) {
  const testutil::ScratchDir dir;
  const fs::path cloud = dir.Path("cloud.ply");
  testutil::WriteFile(cloud, "0123456789");
  const fs::path manifest_path = index_json_path(cloud);
  common::OctreeIndex manifest = SmallManifest();
  // The size and time are taken from the real file, because the fixture's 99 and -5 would make the
  // index stale instead of ready.
  manifest.source = stat_file(cloud).value();

  IndexStatus status = open_index(cloud);
  EXPECT_EQ(status.to_json().dump(),
            R"({"state":"missing","version":null,"pointCount":null,"indexPath":")" +
                dir.path().string() + R"(/cloud.ply.pcidx/index.json","nodePathTemplate":")" +
                dir.path().string() + R"(/cloud.ply.pcidx/nodes/{key}.bin","classPathTemplate":")" +
                dir.path().string() + R"(/cloud.ply.pcidx/class/{key}.bin"})");
  fs::create_directories(manifest_path.parent_path());
  // A manifest that exists but cannot be parsed counts as missing, not as an error.
  testutil::WriteFile(manifest_path, "{not json");
  EXPECT_EQ(open_index(cloud).state, IndexState::kMissing);

  manifest.version = 1;
  ASSERT_TRUE(write_index_manifest(manifest, manifest_path).has_value());
  status = open_index(cloud);
  // The version and point count are still filled in for an unsupported index, unlike the nulls of
  // a missing one.
  EXPECT_EQ(status.state, IndexState::kUnsupported);
  EXPECT_EQ(status.version, 1u);
  EXPECT_EQ(status.point_count, 3u);

  manifest.version = 2;
  ASSERT_TRUE(write_index_manifest(manifest, manifest_path).has_value());
  EXPECT_EQ(open_index(cloud).state, IndexState::kReady);
  // Renamed together with its index folder: still ready.
  fs::rename(cloud, dir.Path("moved.ply"));
  // The manifest still names "cloud.ply" as its source. Ready therefore depends on size and
  // modification time, which a rename keeps, and not on the recorded name.
  fs::rename(index_folder(cloud), index_folder(dir.Path("moved.ply")));
  EXPECT_EQ(open_index(dir.Path("moved.ply")).state, IndexState::kReady);
  EXPECT_EQ(open_index(cloud).state, IndexState::kMissing);
  // Touched: same size, another time.
  fs::last_write_time(dir.Path("moved.ply"),
                      fs::last_write_time(dir.Path("moved.ply")) + std::chrono::hours(1));
  EXPECT_EQ(open_index(dir.Path("moved.ply")).state, IndexState::kStale);
  // The manifest is still readable, so a cloud that has gone makes the index stale rather than
  // missing.
  fs::remove(dir.Path("moved.ply"));
  EXPECT_EQ(open_index(dir.Path("moved.ply")).state, IndexState::kStale);
}

// Everything a finished index must satisfy, checked against the points it
// was built from.
void CheckIndex(const fs::path& cloud, const std::vector<TestPoint>& points) {
  // A failed ASSERT in this helper returns from the helper only; the calling test carries on with
  // its own checks.
  auto manifest = read_index_manifest(index_json_path(cloud));
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  // The manifest counts the points of the cloud, including those with a NaN or infinite
  // coordinate, which no node holds. The sum of the node counts, checked at the end, can thus be
  // smaller.
  EXPECT_EQ(manifest->point_count, points.size());
  EXPECT_EQ(manifest->root_spacing, manifest->cube_size / 128);
  std::set<std::string> keys;
  for (const auto& node : manifest->nodes) keys.insert(node.k);
  EXPECT_EQ(keys.size(), manifest->nodes.size());
  std::vector<bool> seen(points.size(), false);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < manifest->nodes.size(); ++i) {
    const auto& node = manifest->nodes[i];
    if (i > 0) {
      const auto& prev = manifest->nodes[i - 1].k;
      // Nodes are sorted by depth and then by digits, so "r7" comes before "r00". Tests below rely
      // on this when they take `nodes[0]` for the root.
      EXPECT_TRUE(prev.size() < node.k.size() || (prev.size() == node.k.size() && prev < node.k));
    }
    for (int d = 0; d < 8; ++d) {
      // Compared in both directions: a set bit without the child node fails, and so does a child
      // node whose bit is clear.
      EXPECT_EQ((node.c >> d) & 1, keys.count(node.k + char('0' + d))) << node.k;
    }
    const testing::DecodedBlob blob =
        testing::DecodeBlob(nodes_dir_path(cloud) / (node.k + ".bin"));
    ASSERT_EQ(blob.indices.size(), node.n) << node.k;
    const Cube cube = node_cube(manifest->cube_min, manifest->cube_size, node.k);
    for (std::size_t j = 0; j < node.n; ++j) {
      const std::uint32_t index = blob.indices[j];
      ASSERT_LT(index, points.size());
      // Finding an index twice, in one node or in two, means a point was duplicated.
      ASSERT_FALSE(seen[index]) << index;
      seen[index] = true;
      const TestPoint& p = points[index];
      const float coordinates[3] = {p.x, p.y, p.z};
      for (int a = 0; a < 3; ++a) {
        // Reverses the quantisation. Rounding alone costs at most half a step of edge / 65535; a
        // full step plus 1e-6 is allowed, the small constant covering float error in tiny cubes.
        const double back = cube.corner[a] + blob.positions[j][a] * cube.edge / 65535;
        ASSERT_LE(std::abs(back - coordinates[a]), cube.edge / 65535 + 1e-6) << node.k;
      }
      EXPECT_EQ(blob.colours[j], (std::array<std::uint8_t, 3>{p.r, p.g, p.b}));
    }
    total += node.n;
  }
  std::uint64_t finite = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const bool is_finite =
        std::isfinite(points[i].x) && std::isfinite(points[i].y) && std::isfinite(points[i].z);
    finite += is_finite;
    // Works both ways: a finite point missing from the nodes fails, and so does a non-finite one
    // that was stored.
    EXPECT_EQ(seen[i], is_finite) << i;
  }
  EXPECT_EQ(total, finite);
  EXPECT_FALSE(fs::exists(index_folder(cloud) / "tmp"));
}

// The box measures 10 by 5 by 2, so x decides the cube's edge and the points reach only about half
// of it along y. A fixed seed makes a failure repeatable.
std::vector<TestPoint> RandomPoints(std::size_t count, std::uint64_t seed) {
  testing::Lcg random(seed);
  std::vector<TestPoint> points(count);
  for (TestPoint& p : points) {
    p.x = random.Next() * 10;
    p.y = random.Next() * 5;
    p.z = random.Next() * 2;
    p.r = static_cast<std::uint8_t>(random.Next() * 256);
    p.g = 7;
    p.b = 9;
  }
  return points;
}

// The sink may be called from several workers at once, hence the lock. It captures `this`, so the
// recorder must outlive the build; tests read `reports` without locking only after `build_index`
// has returned.
struct Recorder {
  std::mutex lock;
  std::vector<IndexBuildProgress> reports;
  IndexProgressSink Sink() {
    return [this](const IndexBuildProgress& p) {
      std::lock_guard guard(lock);
      reports.push_back(p);
    };
  }
};

TEST(IndexBuildTest, SmallCloudIsOneChunkBuiltByOneWorker) {
  const testutil::ScratchDir dir;
  const fs::path cloud = dir.Path("cloud.ply");
  std::vector<TestPoint> points = RandomPoints(3000, 1);
  // One NaN and one infinity, on different axes, check that a single bad coordinate is enough to
  // leave a point out of the bounds and the nodes.
  points[5].x = std::nanf("");
  points[6].z = INFINITY;
  points[7] = {10, 0, 0, 1, 1, 1};  // on the cube's upper face along x
  testing::WriteBinaryCloud(cloud, points);
  fs::create_directories(index_folder(cloud));
  testutil::WriteFile(index_folder(cloud) / "stale.txt", "old");
  Recorder recorder;
  auto built = build_index(cloud, BuildOptions{std::array<double, 3>{1, 2, 3}, 100}, nullptr,
                           recorder.Sink());
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->point_count, 3000u);
  EXPECT_FALSE(fs::exists(index_folder(cloud) / "stale.txt"));
  CheckIndex(cloud, points);
  auto manifest = read_index_manifest(index_json_path(cloud)).value();
  EXPECT_EQ(manifest.frame, "enu");
  EXPECT_EQ(manifest.nodes.size(), built->node_count);
  // The root is filled to the capacity of 100 passed in the options, which replaces the default of
  // 50,000.
  EXPECT_EQ(manifest.nodes[0].n, 100u);
  EXPECT_EQ(manifest.cube_size, manifest.bounds_max[0] - manifest.bounds_min[0]);
  // 3,000 points stay below the reporting interval, so each pass reports once, at its end, and the
  // single chunk adds one node report.
  EXPECT_EQ(recorder.reports.front(),
            (IndexBuildProgress{IndexBuildProgress::Stage::kScan, 3000, 3000, 0}));
  EXPECT_EQ(recorder.reports[1],
            (IndexBuildProgress{IndexBuildProgress::Stage::kChunk, 3000, 3000, 0}));
  ASSERT_EQ(recorder.reports.size(), 3u);
  EXPECT_EQ(recorder.reports[2],
            (IndexBuildProgress{IndexBuildProgress::Stage::kNodes, built->node_count, 1, 1}));
  EXPECT_EQ(recorder.reports[2].to_json().dump(), R"({"stage":"indexNodes","nodesBuilt":)" +
                                                      std::to_string(built->node_count) +
                                                      R"(,"groupsDone":1,"groupsTotal":1})");
}

TEST(IndexBuildTest, OverTwoMillionPointsHasAnUpperLevel) {
  const testutil::ScratchDir dir;
  const fs::path cloud = dir.Path("cloud.ply");
  // This is the smallest count with chunk depth 1, so the root is a coarse node filled during the
  // distribution pass and not part of a chunk's subtree.
  const std::vector<TestPoint> points = RandomPoints(2000001, 2);
  testing::WriteBinaryCloud(cloud, points);
  Recorder recorder;
  auto built = build_index(cloud, BuildOptions{}, nullptr, recorder.Sink());
  ASSERT_TRUE(built.has_value()) << built.error();
  CheckIndex(cloud, points);
  auto manifest = read_index_manifest(index_json_path(cloud)).value();
  EXPECT_EQ(manifest.frame, "sfm");
  ASSERT_EQ(manifest.nodes[0].k, "r");
  EXPECT_EQ(manifest.nodes[0].n, kNodeCapacity);
  // One point per sampling cell of the root.
  const testing::DecodedBlob root = testing::DecodeBlob(nodes_dir_path(cloud) / "r.bin");
  // Recomputes each root point's cell in the 128^3 grid. The weights 1, 128 and 16384 give every
  // cell its own number, so two points sharing a cell would make the set smaller than the node.
  // The limit of 127 keeps a point on the cube's upper face in the last cell.
  std::set<std::uint32_t> cells;
  for (std::uint32_t index : root.indices) {
    const TestPoint& p = points[index];
    const double scale = 128 / manifest.cube_size;
    auto cell = [scale](double v) {
      return std::min<std::uint32_t>(127, static_cast<std::uint32_t>(v * scale));
    };
    cells.insert(cell(p.x - manifest.cube_min[0]) + 128 * cell(p.y - manifest.cube_min[1]) +
                 16384 * cell(p.z - manifest.cube_min[2]));
  }
  EXPECT_EQ(cells.size(), root.indices.size());
  // Stages in order, the two passes once per million points and at the end.
  std::vector<std::string> stages;
  for (const auto& r : recorder.reports) stages.push_back(r.to_json()["stage"]);
  const std::vector<std::string> expected = {"indexScan", "indexScan", "indexChunk", "indexChunk"};
  // Guards the iterator arithmetic that follows and requires at least one node report after the
  // four pass reports.
  ASSERT_GT(stages.size(), expected.size());
  EXPECT_EQ(std::vector(stages.begin(), stages.begin() + 4), expected);
  // The interval is 2^20 points, not a round million. 2,000,001 is less than twice that, which
  // leaves one report on the way and one at the end.
  EXPECT_EQ(recorder.reports[0].first, 1048576u);
  EXPECT_EQ(recorder.reports[1].first, 2000001u);
  // The cloud fills the lower half along y and z: two chunks.
  EXPECT_EQ(recorder.reports.back().third, 2u);
  EXPECT_EQ(recorder.reports.back().second, 2u);
}

TEST(IndexBuildTest, IdenticalPointsMakeAChainTwentyLevelsDeep) {
  const testutil::ScratchDir dir;
  const fs::path cloud = dir.Path("cloud.ply");
  const std::vector<TestPoint> points(40, TestPoint{3, 3, 3, 4, 5, 6});
  testing::WriteBinaryCloud(cloud, points);
  auto built = build_index(cloud, BuildOptions{std::nullopt, 10}, nullptr, nullptr);
  ASSERT_TRUE(built.has_value()) << built.error();
  CheckIndex(cloud, points);
  const auto manifest = read_index_manifest(index_json_path(cloud)).value();
  // Identical points have no extent, so the edge falls back to a minimum that keeps it above zero.
  EXPECT_EQ(manifest.cube_size, 1e-6);
  ASSERT_EQ(manifest.nodes.size(), 21u);
  // All points share one sampling cell at each level, so a node keeps one and passes the rest to
  // octant 0. Depths 0 to 19 keep 20 of the 40, and the node at depth 20 cannot pass any on, so it
  // holds the other 20 although the capacity is 10.
  for (std::size_t depth = 0; depth <= 20; ++depth) {
    EXPECT_EQ(manifest.nodes[depth].k, "r" + std::string(depth, '0'));
    EXPECT_EQ(manifest.nodes[depth].n, depth < 20 ? 1u : 20u);
    EXPECT_EQ(manifest.nodes[depth].c, depth < 20 ? 1 : 0);
  }
}

TEST(IndexBuildTest, RefusesCloudsWithoutFinitePoints) {
  const testutil::ScratchDir dir;
  const fs::path cloud = dir.Path("cloud.ply");
  testing::WriteBinaryCloud(cloud, std::vector<TestPoint>(3, TestPoint{1, std::nanf(""), 1}));
  EXPECT_EQ(build_index(cloud, {}, nullptr, nullptr).error(),
            "Point cloud contains no finite coordinates");
  testing::WriteBinaryCloud(cloud, {});
  EXPECT_EQ(build_index(cloud, {}, nullptr, nullptr).error(),
            "PLY " + cloud.string() + " contains no points");
  EXPECT_EQ(build_index(dir.Path("none.ply"), {}, nullptr, nullptr).error(),
            "Failed to stat " + dir.Path("none.ply").string() +
                ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(index_json_path(cloud)));
}

TEST(IndexBuildTest, ACancelInEveryPhaseLeavesNoManifest) {
  const testutil::ScratchDir dir;
  const fs::path cloud = dir.Path("cloud.ply");
  testing::WriteBinaryCloud(cloud, RandomPoints(500, 3));
  // The checks come in this order: the bounds pass, the distribution pass,
  // the split phase, the node phase's worker, its subtree.
  for (int at : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(at);
    std::atomic<int> calls{0};
    // The check answers true from call number `at` onwards. The counter is atomic because the
    // later calls come from a worker thread.
    auto built = build_index(
        cloud, BuildOptions{std::nullopt, 100}, [&] { return ++calls >= at; }, nullptr);
    EXPECT_EQ(built.error(), kCancelled);
    // Equality shows that the build did reach this check and that it asked no further once it had
    // been told to stop.
    EXPECT_EQ(calls.load(), at);
    EXPECT_FALSE(fs::exists(index_json_path(cloud)));
  }
}

TEST(IndexBuildTest, ALinkAtTheIndexFolderIsReplacedNotFollowed) {
  const testutil::ScratchDir dir;
  const fs::path cloud = dir.Path("cloud.ply");
  testing::WriteBinaryCloud(cloud, RandomPoints(10, 4));
  // Removing the old index must delete the link alone. Following it would destroy "keep.txt", and
  // building through it would place the index in the other folder.
  fs::create_directories(dir.Path("elsewhere"));
  testutil::WriteFile(dir.Path("elsewhere/keep.txt"), "mine");
  fs::create_directory_symlink(dir.Path("elsewhere"), index_folder(cloud));
  ASSERT_TRUE(build_index(cloud, {}, nullptr, nullptr).has_value());
  EXPECT_FALSE(fs::is_symlink(index_folder(cloud)));
  EXPECT_EQ(testutil::ReadFile(dir.Path("elsewhere/keep.txt")), "mine");
  EXPECT_TRUE(fs::exists(index_json_path(cloud)));
}

// One point at the far corner, the rest spread over the lower octant: the
// root keeps exactly its capacity (the corner and 49,999 others) and the
// chunk "r0" gets all the others, which it splits only past 6,000,000.
TEST(IndexBuildTest, SplitsAChunkOnlyPastSixMillionPoints) {
  const testutil::ScratchDir dir;
  const fs::path cloud = dir.Path("cloud.ply");
  for (std::uint64_t in_chunk : {6000000ULL, 6000001ULL}) {
    SCOPED_TRACE(in_chunk);
    testing::Lcg random(5);
    std::vector<TestPoint> points(in_chunk + kNodeCapacity);
    // The far corner stretches the cube to an edge of about 1, so that values below 0.49 fall in
    // octant 0. Being first in the file, the point finds the root empty and is kept there, which
    // is why no chunk "r7" appears.
    points[0] = TestPoint{1, 1, 1, 1, 2, 3};
    // The lower octant covers roughly 63 sampling cells per axis, about 250,000 in all, which is
    // plenty for the root to find 49,999 points in separate cells. Exactly `in_chunk` points are
    // then left for "r0".
    for (std::size_t i = 1; i < points.size(); ++i) {
      points[i] =
          TestPoint{random.Next() * 0.49f, random.Next() * 0.49f, random.Next() * 0.49f, 1, 2, 3};
    }
    testing::WriteBinaryCloud(cloud, points);
    Recorder recorder;
    auto built = build_index(cloud, {}, nullptr, recorder.Sink());
    ASSERT_TRUE(built.has_value()) << built.error();
    const auto manifest = read_index_manifest(index_json_path(cloud)).value();
    ASSERT_GE(manifest.nodes.size(), 2u);
    EXPECT_EQ(manifest.nodes[0].n, kNodeCapacity);
    EXPECT_EQ(manifest.nodes[1].k, "r0");
    // Mask 1 means "r0" is the root's only child, so the whole remainder did go into one chunk.
    EXPECT_EQ(manifest.nodes[0].c, 1);
    // Unsplit, "r0" is the one chunk of the node phase; split, its eight
    // children are.
    const IndexBuildProgress& last = recorder.reports.back();
    EXPECT_EQ(last.stage, IndexBuildProgress::Stage::kNodes);
    // The comparison is strict: 6,000,000 points stay one chunk and one more causes the split.
    EXPECT_EQ(last.third, in_chunk > kChunkSplitThreshold ? 8u : 1u);
    std::uint64_t total = 0;
    for (const auto& node : manifest.nodes) total += node.n;
    // Splitting rewrites the chunk's points into new groups; the sum shows that none were lost or
    // doubled on the way.
    EXPECT_EQ(total, points.size());
  }
}

}  // namespace
}  // namespace corvane::pointcloud::index_build
