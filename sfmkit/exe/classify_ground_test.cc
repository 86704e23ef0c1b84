/*
 * Checks ground classification at three levels: the code chosen for one height, the bytes and
 * failure behaviour of the file writer, and whole runs of the command on small synthetic clouds.
 * The command tests build points in memory, write them as a PLY into a scratch folder, run the
 * command and compare the header and codes it wrote with the expected ones. Points and expected
 * codes share one order, because the output holds no coordinates to match them by. Refusal tests
 * use a fixture that compares the folder's content before and after each run.
 */
#include "sfmkit/exe/classify_ground.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/exe/test_utils.h"
#include "sfmkit/util/ply.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using exe_test::Contains;
using exe_test::ReadFile;
using exe_test::RunQuendar;
using exe_test::RunResult;
using exe_test::ScratchDir;
using exe_test::WriteFile;
using testing::HasSubstr;

// Coordinates are narrowed to float. Multiples of 1/4 or 1/16 m, as the grids use, stay exact at
// this size, while a height such as 99.4 is rounded by less than 0.01 mm. NaN and infinity survive
// the cast, which the tests with non-finite points depend on.
void WriteCloud(const fs::path& path, const std::vector<Eigen::Vector3d>& positions) {
  std::vector<PlyPoint> points(positions.size());
  for (size_t k = 0; k < positions.size(); ++k) {
    points[k].x = static_cast<float>(positions[k].x());
    points[k].y = static_cast<float>(positions[k].y());
    points[k].z = static_cast<float>(positions[k].z());
  }
  WritePlyPoints(path, points, /*write_normals=*/false);
}

// Flat ground at height 100 on a 0.5 m grid over [0, 30]², except a 6 m
// box roof at 106 over [12, 18]²; the roof points come after the ground
// points. Nodes of a 1 m lattice over the cloud fall on ground points.
struct GroundCloud {
  // `points` and `expected` are parallel: entry k of one belongs to entry k of the other, so an
  // insertion into one needs the same insertion at the same place in the other.
  std::vector<Eigen::Vector3d> points;
  std::vector<uint8_t> expected;
  GroundCloud() {
    // The scan runs row by row in y, and roof points are pushed where it meets them, between
    // ground points of the same row. It yields 61 x 61 = 3721 points, 13 x 13 = 169 of them roof
    // and 3552 ground.
    for (int r = 0; r <= 60; ++r) {
      for (int c = 0; c <= 60; ++c) {
        const double x = 0.5 * c;
        const double y = 0.5 * r;
        // Multiples of 0.5 are exact in double, so both inclusive ends compare reliably: c from 24
        // to 36 gives x from 12 to 18, which is 13 columns.
        const bool roof = x >= 12 && x <= 18 && y >= 12 && y <= 18;
        points.emplace_back(x, y, roof ? 106.0 : 100.0);
        expected.push_back(roof ? kPointUnclassified : kPointGround);
      }
    }
  }
  // A point between lattice nodes (never a node's nearest point) at the
  // given height above the ground.
  void AddBetweenNodes(double x, double y, double above, uint8_t code) {
    // The quarter metre puts the point in the middle of a 0.5 m grid cell, about 0.35 m from its
    // corners: (3, 4) becomes (3.25, 4.25), and the ground point at (3, 4) stays nearer to the
    // node there.
    points.emplace_back(x + 0.25, y + 0.25, 100.0 + above);
    expected.push_back(code);
  }
};

// Writes the cloud as "dense.ply" into `dir` and classifies it into `out`.
RunResult ClassifyCloud(const ScratchDir& dir, const std::vector<Eigen::Vector3d>& points,
                        const fs::path& out, const std::vector<std::string>& extra_args) {
  const fs::path ply = dir.Path("dense.ply");
  WriteCloud(ply, points);
  std::vector<std::string> args = {"classify_ground", "--dense_ply_path", ply.string(),
                                   "--output_path", out.string()};
  // Callers have to pass --class_version here, since the command refuses to run without it.
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return RunQuendar(args);
}

// Builds the expected 24 bytes by hand (4 + 4 + 8 + 4 + 4) rather than through the writer, so that
// a change of layout there shows up as a mismatch.
std::string Header(uint64_t count, int32_t class_version) {
  std::string header = "PCLS";
  const auto put = [&](uint64_t value, int bytes) {
    // Shifting puts the least significant byte first whatever the host's byte order: 3725 is
    // 0x0e8d, so as an 8-byte count it becomes 8d 0e and six zero bytes.
    for (int b = 0; b < bytes; ++b) header += static_cast<char>((value >> (8 * b)) & 0xff);
  };
  put(1, 4);
  put(count, 8);
  put(static_cast<uint32_t>(class_version), 4);
  put(0, 4);
  return header;
}

// The stage and progress of every progress line, e.g. "csf 1.0000".
std::vector<std::string> StageLines(const std::string& err) {
  // Only lines at 0.0000 or 1.0000 are kept. Steps in between, such as 0.5000, may come in any
  // number without changing the result, so tests can compare the list exactly.
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = err.find("QUENDAR: {\"task\": \"classify_ground\", \"stage\": \"", at)) !=
         std::string::npos) {
    // Moves past the marker just found; without this step the next search would find the same line
    // again and the loop would not end.
    at += std::strlen("QUENDAR: {\"task\": \"classify_ground\", \"stage\": \"");
    const std::string stage = err.substr(at, err.find('"', at) - at);
    const size_t progress = err.find("\"progress\": ", at) + std::strlen("\"progress\": ");
    // Six characters hold one digit, the point and four decimals, so the comparison below depends
    // on that print format.
    const std::string value = err.substr(progress, 6);
    if (value == "0.0000" || value == "1.0000") lines.push_back(stage + " " + value);
  }
  return lines;
}

// The "total" of the first progress line of a stage.
std::string StageTotal(const std::string& err, const std::string& stage) {
  // The value is cut at the next closing brace, so "total" has to be the last field of the line's
  // object. A stage that was not reported gives an empty string, which differs from the totals the
  // tests expect.
  const size_t at = err.find("\"stage\": \"" + stage + "\"");
  if (at == std::string::npos) return "";
  const size_t total = err.find("\"total\": ", at) + std::strlen("\"total\": ");
  return err.substr(total, err.find('}', total) - total);
}

// Covers both sides of each limit and the limits themselves. With both thresholds at 0.5, -0.6 is
// outside the ground band and below -0.5, so it is a low point; -0.5 fails both strict tests and
// stays unclassified. With a low point threshold of 2, -1.0 falls in the gap between the two tests
// and is unclassified as well.
TEST(ClassifyGroundTest, PointCodesByHeightAboveTerrain) {
  struct Case {
    double d;
    double low_point_threshold;
    uint8_t expected;
  };
  // class_threshold 0.5; a low_point_threshold of 0 has become 0.5.
  const std::vector<Case> cases = {
      {-0.6, 0.5, kPointLowPoint}, {-0.4, 0.5, kPointGround},  {-0.5, 0.5, kPointUnclassified},
      {0.49, 0.5, kPointGround},   {0.5, 0.5, kPointUnclassified},
      {-1.0, 2.0, kPointUnclassified}, {-2.5, 2.0, kPointLowPoint}, {5.0, 2.0, kPointUnclassified},
      {-2.0, 2.0, kPointUnclassified},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PointClassCode(c.d, 0.5, c.low_point_threshold), c.expected)
        << c.d << " / " << c.low_point_threshold;
  }
}

// Four codes make a 28-byte file that fits in one write chunk, hence the single progress value 1.
// The folder listing afterwards shows that the temporary file is gone, even though the output's
// own name ends in ".tmp".
TEST(ClassifyGroundTest, ClassFileIsWrittenWhole) {
  ScratchDir dir("pcls");
  const std::vector<uint8_t> classes = {2, 1, 7, 2};
  const fs::path path = dir.Path("cloud.class.tmp");
  std::vector<uint64_t> chunks;
  ASSERT_TRUE(WritePointClassFile(path, 5, classes, [&](uint64_t c) { chunks.push_back(c); }));
  EXPECT_EQ(ReadFile(path), Header(4, 5) + std::string("\x02\x01\x07\x02", 4));
  EXPECT_EQ(chunks, (std::vector<uint64_t>{1}));
  EXPECT_EQ(exe_test::ListDir(dir.path()), (std::vector<std::string>{"cloud.class.tmp"}));

  // An existing file is replaced; no class bytes give the bare header.
  ASSERT_TRUE(WritePointClassFile(path, 2147483647, {}, {}));
  // 2147483647 is the largest i32, stored as ff ff ff 7f. The file shrinks from 28 to 24 bytes, so
  // a writer that left the old tail in place would fail here. The empty function also shows that
  // progress is optional.
  EXPECT_EQ(ReadFile(path), Header(0, 2147483647));

  // A folder in the output's place, or a missing parent folder, is refused
  // and nothing is written.
  fs::create_directories(dir.Path("folder"));
  // The file inside the folder makes it noticeable if the writer replaced or emptied the folder.
  WriteFile(dir.Path("folder/inner.txt"), "kept");
  testutil::LogCapture log;
  EXPECT_FALSE(WritePointClassFile(dir.Path("folder"), 1, classes, {}));
  EXPECT_EQ(ReadFile(dir.Path("folder/inner.txt")), "kept");
  EXPECT_FALSE(WritePointClassFile(dir.Path("missing/out.pcls"), 1, classes, {}));
  EXPECT_THAT(log.Errors(),
              testing::ElementsAre("Failed to create output file: " + dir.Path("folder").string(),
                                   "Failed to create output file: " +
                                       dir.Path("missing/out.pcls").string()));
  // Neither refusal may leave a temporary file behind or create the missing parent folder.
  EXPECT_EQ(exe_test::ListDir(dir.path()),
            (std::vector<std::string>{"cloud.class.tmp", "folder"}));
}

// The file would need 24 + 5000 = 5024 bytes but may not grow beyond 1000, so creation succeeds
// and the failure comes in the middle of writing. That is why the expected message is the one for
// writing, not the one for creating.
TEST(ClassifyGroundTest, FailedWriteKeepsTheEarlierFile) {
  ScratchDir dir("pcls_full");
  const fs::path path = dir.Path("out.pcls");
  WriteFile(path, "earlier");
  // A file size limit stands in for a full disk: writes beyond it fail.
  struct sigaction ignore {};
  // By default SIGXFSZ ends the process. With the signal ignored, a write beyond the limit returns
  // an error instead, which the writer can then report.
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit keeps its value, so the process is allowed to
  // raise the soft one again afterwards.
  small.rlim_cur = 1000;
  setrlimit(RLIMIT_FSIZE, &small);
  testutil::LogCapture log;
  const bool written = WritePointClassFile(path, 1, std::vector<uint8_t>(5000, 2), {});
  // The limit and the signal handling apply to the whole process, so both are restored before the
  // checks, and later tests can write larger files again.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_FALSE(written);
  EXPECT_THAT(log.Errors(), testing::ElementsAre("Failed to write output file: " + path.string()));
  EXPECT_EQ(ReadFile(path), "earlier");
  EXPECT_EQ(exe_test::ListDir(dir.path()), (std::vector<std::string>{"out.pcls"}));
}

// The four added points bring the cloud to 3725: ground 3552 + 1 = 3553, unclassified 169 + 1 =
// 170 and 2 low points. The expected percentages follow from these and are rounded one by one, so
// they add up to 100.1.
TEST(ClassifyGroundCommandTest, LabelsGroundRoofsAndLowPoints) {
  ScratchDir dir("classify_ground");
  GroundCloud cloud;
  cloud.AddBetweenNodes(3, 4, -0.6, kPointLowPoint);
  cloud.AddBetweenNodes(25, 6, -0.6, kPointLowPoint);
  cloud.AddBetweenNodes(7, 22, -0.4, kPointGround);
  // 100.5 is exact in float, so this point lies right at the strict limit of the ground band.
  cloud.AddBetweenNodes(20, 20, 0.5, kPointUnclassified);
  const fs::path out = dir.Path("dense.class.tmp");
  WriteFile(out, "an earlier classification");
  const RunResult run = ClassifyCloud(dir, cloud.points, out, {"--class_version", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(StageLines(run.err),
            (std::vector<std::string>{"load 0.0000", "load 1.0000", "csf 0.0000", "csf 1.0000",
                                      "classify 0.0000", "classify 1.0000", "write 0.0000",
                                      "write 1.0000"}));
  EXPECT_EQ(StageTotal(run.err, "csf"), "504");
  EXPECT_THAT(run.err, HasSubstr("Loaded 3725 points"));
  // The cloud is 30 m wide, so a side has 34 particles at 1 m, four more than its 30 cells. The
  // same surplus gives 300004 at 0.0001 m in the refusal tests.
  EXPECT_THAT(run.err, HasSubstr("Cloth of 34 x 34 particles at 1 m (about 0 MB), rigidness 2"));
  EXPECT_THAT(run.err, HasSubstr("Classified 3725 points: 3553 ground (95.4%), 170 unclassified "
                                 "(4.6%), 2 low points (0.1%) [class_threshold 0.5 m, "
                                 "low_point_threshold 0.5 m]"));
  EXPECT_THAT(run.err, HasSubstr("Classification written to " + out.string() +
                                 " (class_version 3)"));

  const std::string bytes = ReadFile(out);
  // The size is asserted first because substr(24) throws on a file shorter than the header.
  ASSERT_EQ(bytes.size(), 24 + cloud.points.size());
  EXPECT_EQ(bytes.substr(0, 24), Header(cloud.points.size(), 3));
  const std::string codes = bytes.substr(24);
  EXPECT_EQ(std::vector<uint8_t>(codes.begin(), codes.end()), cloud.expected);
  EXPECT_EQ(exe_test::ListDir(dir.path()),
            (std::vector<std::string>{"dense.class.tmp", "dense.ply"}));
}

// A point with a NaN or infinite coordinate gets no height: it stays
// unclassified and the others are classified as without it, also when it
// is the cloud's first point.
TEST(ClassifyGroundCommandTest, NonFinitePointsStayUnclassified) {
  ScratchDir dir("classify_ground_nan");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  GroundCloud cloud;
  // The first place matters because a minimum or maximum that starts from NaN stays NaN under
  // ordinary comparisons. Both vectors get their entry at the front, which keeps them parallel.
  cloud.points.insert(cloud.points.begin(), Eigen::Vector3d(nan, 3, 100));
  cloud.expected.insert(cloud.expected.begin(), kPointUnclassified);
  for (const Eigen::Vector3d& point : {Eigen::Vector3d(3, nan, 100), Eigen::Vector3d(3, 3, nan),
                                       Eigen::Vector3d(-inf, 3, 100)}) {
    cloud.points.push_back(point);
    cloud.expected.push_back(kPointUnclassified);
  }
  const fs::path out = dir.Path("dense.pcls");
  const RunResult run = ClassifyCloud(dir, cloud.points, out, {"--class_version", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  // One point at the front and three at the end make the four reported here.
  EXPECT_THAT(run.err, HasSubstr("4 points have a non-finite coordinate; they are left "
                                 "unclassified"));
  const std::string codes = ReadFile(out).substr(24);
  EXPECT_EQ(std::vector<uint8_t>(codes.begin(), codes.end()), cloud.expected);
}

// With the ground band at 0.5 and the low point threshold at 2, a point 1 m below the terrain
// belongs to neither class, one 2.5 m below is a low point, and one 5 m above is unclassified.
TEST(ClassifyGroundCommandTest, LowPointThresholdAboveTheGroundBand) {
  ScratchDir dir("classify_ground_low");
  GroundCloud cloud;
  cloud.AddBetweenNodes(3, 4, -1.0, kPointUnclassified);
  cloud.AddBetweenNodes(5, 4, -2.5, kPointLowPoint);
  cloud.AddBetweenNodes(8, 4, 5.0, kPointUnclassified);
  const fs::path out = dir.Path("out.pcls");
  const RunResult run = ClassifyCloud(dir, cloud.points, out,
                                      {"--class_version", "1", "--low_point_threshold", "2.0"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("low_point_threshold 2 m]"));
  const std::string codes = ReadFile(out).substr(24);
  EXPECT_EQ(std::vector<uint8_t>(codes.begin(), codes.end()), cloud.expected);
}

// 262144 is 512 x 512 points and still counts as one block of the classify stage; a single point
// more starts a second block. The cloud of one point checks that a terrain without any extent
// still yields ground.
TEST(ClassifyGroundCommandTest, BlocksAndTinyClouds) {
  ScratchDir dir("classify_ground_blocks");
  struct Case {
    size_t num_points;
    std::string blocks;
  };
  for (const Case& c : std::vector<Case>{{1, "1"}, {262144, "1"}, {262145, "2"}}) {
    // A flat square of points 1/16 m apart (the last ones on a next row).
    std::vector<Eigen::Vector3d> points;
    for (size_t k = 0; k < c.num_points; ++k) {
      // k / 512 is an integer division and gives the row; only then is it scaled to metres. The
      // last point of the largest case, k = 262144, lands at (0, 32), alone on its row.
      points.emplace_back((k % 512) / 16.0, (k / 512) / 16.0, 50.0);
    }
    const fs::path out = dir.Path("cloud.pcls");
    const RunResult run = ClassifyCloud(dir, points, out, {"--class_version", "9"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(StageTotal(run.err, "classify"), c.blocks) << c.num_points;
    const std::string bytes = ReadFile(out);
    ASSERT_EQ(bytes.size(), 24 + c.num_points);
    EXPECT_EQ(bytes.substr(0, 24), Header(c.num_points, 9));
    // The search starts behind the header, and finding nothing means that each code is 2, ground.
    EXPECT_EQ(bytes.find_first_not_of('\x02', 24), std::string::npos) << c.num_points;
  }
}

// A scratch folder with a cloud, an empty and a broken PLY, an earlier
// output file and a user's folder; every refusal exits 1 and leaves them all
// as they were.
class ClassifyGroundRefusalTest : public testing::Test {
 protected:
  // `args` leaves out the command name. `messages` needs at least one entry, since the first also
  // names the case in failure output. `reads_cloud` says whether the run gets as far as announcing
  // the read.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> messages;
    bool reads_cloud = true;
  };

  // `missing_` deliberately gets no file. The broken PLY has a header that declares no element and
  // never reaches "end_header".
  void SetUp() override {
    WriteCloud(ply_, GroundCloud().points);
    WriteCloud(empty_, {});
    WriteFile(broken_, "ply\nformat ascii 1.0\nend\n");
    WriteFile(out_, "kept");
    fs::create_directories(dir_.Path("folder"));
    WriteFile(dir_.Path("folder/inner.txt"), "inner");
  }

  // The listing is taken once, before the first case, so a file left behind by one case is noticed
  // there and in the cases after it.
  void ExpectRefused(const std::vector<Case>& cases) {
    const std::vector<std::string> before = exe_test::ListDir(dir_.path());
    for (const Case& c : cases) {
      std::vector<std::string> args = {"classify_ground"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const RunResult run = RunQuendar(args);
      SCOPED_TRACE(c.messages[0]);
      EXPECT_EQ(run.status, 1);
      for (const std::string& message : c.messages) EXPECT_THAT(run.err, HasSubstr(message));
      EXPECT_EQ(Contains(run.err, "Reading dense point cloud"), c.reads_cloud);
      EXPECT_EQ(ReadFile(out_), "kept");
      EXPECT_EQ(ReadFile(dir_.Path("folder/inner.txt")), "inner");
      EXPECT_EQ(exe_test::ListDir(dir_.path()), before);
    }
  }

  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order of their declaration.
  ScratchDir dir_{"classify_ground_refusals"};
  const std::string ply_ = dir_.Path("dense.ply").string();
  const std::string empty_ = dir_.Path("empty.ply").string();
  const std::string broken_ = dir_.Path("broken.ply").string();
  const std::string missing_ = dir_.Path("nowhere.ply").string();
  const std::string out_ = dir_.Path("out.pcls").string();
};

// The first two cases name a cloud that does not exist, yet expect the complaint about
// class_version, which shows that options are checked before the cloud's path is used.
TEST_F(ClassifyGroundRefusalTest, OptionsAreRefusedBeforeTheCloudIsRead) {
  ExpectRefused({
      {{"--dense_ply_path", missing_, "--output_path", out_, "--class_version", "0"},
       {"class_version must be >= 1, got 0"}, false},
      {{"--dense_ply_path", missing_, "--output_path", out_, "--class_version", "-4"},
       {"class_version must be >= 1, got -4"}, false},
      {{"--dense_ply_path", ply_, "--output_path", out_}, {"class_version"}, false},
      {{"--dense_ply_path", ply_, "--output_path", out_, "--class_version", "x"},
       {"class_version"}, false},
      {{"--dense_ply_path", ply_, "--output_path", out_, "--class_version", "1",
        "--low_point_threshold", "0.3"},
       {"low_point_threshold (0.3) must be 0 or at least dtm_class_threshold (0.5)"}, false},
      {{"--dense_ply_path", ply_, "--output_path", out_, "--class_version", "1", "--dtm_rigidness",
        "4"},
       {"Check failed: rigidness <= 3 (4 vs. 3)"}, false},
      {{"--dense_ply_path", ply_, "--output_path", out_, "--class_version", "1",
        "--dtm_void_fill_max_width", "0"},
       {"dtm_void_fill_max_width"}, false},
  });
}

TEST_F(ClassifyGroundRefusalTest, BadCloudsOutputsAndLattices) {
  const std::string folder = dir_.Path("folder").string();
  const std::string nowhere = dir_.Path("none/out.pcls").string();
  const std::string nan_ = dir_.Path("nan.ply").string();
  // Written before ExpectRefused takes its listing, so that this extra file counts as part of the
  // initial state.
  WriteCloud(nan_, {Eigen::Vector3d(std::numeric_limits<double>::quiet_NaN(), 1, 2)});
  // These cases keep the default for `reads_cloud`: even a bad output path is refused only after
  // the read has been announced. In the last case 300004 x 300004 particles at 24 bytes each,
  // divided by 2^20, give the 2059991 MB of the message; the machine's own limit varies, so the
  // text around it is matched in two pieces.
  ExpectRefused({
      {{"--dense_ply_path", empty_, "--output_path", out_, "--class_version", "1"},
       {"Empty point cloud"}},
      {{"--dense_ply_path", nan_, "--output_path", out_, "--class_version", "1"},
       {"The point cloud \"" + nan_ + "\" has no point with finite coordinates"}},
      {{"--dense_ply_path", broken_, "--output_path", out_, "--class_version", "1"},
       {"Check failed"}},
      {{"--dense_ply_path", missing_, "--output_path", out_, "--class_version", "1"},
       {"Could not open"}},
      {{"--dense_ply_path", ply_, "--output_path", folder, "--class_version", "1"},
       {"Failed to create output file: " + folder}},
      {{"--dense_ply_path", ply_, "--output_path", nowhere, "--class_version", "1"},
       {"Failed to create output file: " + nowhere}},
      // 30 m at 0.1 mm: a lattice of 300004 x 300004 particles.
      {{"--dense_ply_path", ply_, "--output_path", out_, "--class_version", "1",
        "--dtm_cloth_resolution", "0.0001"},
       {"Cloth of 300004 x 300004 particles at 0.0001 m (about 2059991 MB), rigidness 2",
        "Cloth of 300004 x 300004 particles needs about 2059991 MB, more than the ",
        " MB this machine allows; raise dtm_cloth_resolution"}},
  });
}

}  // namespace
}  // namespace sfmkit
