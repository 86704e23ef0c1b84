/*
 * Runs the splat cleaner end to end on small synthetic PLY files and checks both its report and
 * the file it writes. Rows are drawn from seeded generators, written into a scratch folder, passed
 * through clean_splat and, where the output matters, read back from disk. The helpers place groups
 * of points so that a given stage is the one expected to take them, which lets the tests pin
 * removal counts per stage. Further tests cover the limit on one stage, absent columns, empty
 * input, cropping and cancelling, and the last one fixes the wording and parameters of the errors.
 */
#include "src/velmora/velmora_clean.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/process/process_registry.h"
#include "src/velmora/testing/splat_ply_testing.h"

namespace corvane::velmora {
namespace {

using testing::TrainerColumns;
using testing::WriteSplat;

// x, y, z, f_dc_0..2, opacity, scale_0..2, rot_0..3.
std::vector<float> Row(float x, float y, float z, float opacity = 2.0f, float log_scale = -4.0f) {
  // The order must match the columns of TrainerColumns(), because WriteSplat gets bare numbers;
  // index 6 is the opacity, which WriteCube overwrites by position. The last four values are a
  // unit quaternion, so a default row gives the quaternion check nothing to reject.
  return {x, y, z, 0.1f, 0.2f, 0.3f, opacity, log_scale, log_scale, log_scale, 1, 0, 0, 0};
}

// Drawing through the caller's generator means that adding or reordering a call shifts the
// coordinates of the cubes drawn after it.
void AddCube(std::vector<std::vector<float>>* rows, std::size_t n, Vec3f centre, float size,
             std::mt19937* rng, float log_scale = -4.0f) {
  // Offsets run from minus to plus half the size, so size 2 around the origin fills -1 to 1 on
  // each axis.
  std::uniform_real_distribution<float> u(-size / 2, size / 2);
  for (std::size_t i = 0; i < n; ++i) {
    rows->push_back(
        Row(centre[0] + u(*rng), centre[1] + u(*rng), centre[2] + u(*rng), 2.0f, log_scale));
  }
}

// A pinhole view at (x, 0, -10) looking down +z.
VisibilityCamera View(double x) {
  // With a focal length of 100 and a 100 pixel image, a camera sees 5 units either side of its
  // axis at depth 10. The body, the near cluster and the floaters therefore fall inside the frame
  // from x = -1, 0 and 1.
  VisibilityCamera view;
  view.centre = {x, 0, -10};
  view.fx = view.fy = 100;
  view.cx = view.cy = 50;
  view.width = view.height = 100;
  return view;
}

// Keeps the order of the report, so comparing the result checks the sequence of stages as well as
// their names.
std::vector<std::string> StageNames(const CleanReport& report) {
  std::vector<std::string> names;
  for (const CleanStageRecord& stage : report.stages) names.push_back(stage.name);
  return names;
}

// The rows of a cleaned file inside the box around `centre` of half-size
// `half`.
std::size_t RowsNear(const SplatColumns& columns, Vec3f centre, float half) {
  // The faces of the box count as inside. A NaN coordinate fails the comparison, so such a row is
  // not counted.
  std::size_t n = 0;
  for (const Vec3f& p : columns.positions) {
    if (std::abs(p[0] - centre[0]) <= half && std::abs(p[1] - centre[1]) <= half &&
        std::abs(p[2] - centre[2]) <= half) {
      ++n;
    }
  }
  return n;
}

// The input holds 2000 + 100 + 60 + 4 + 5 + 20 = 2189 rows, with the groups that must go aimed at
// different stages.
TEST(CleanSplat, RemovesFloatersAndFarClustersOfASyntheticSplat) {
  testutil::ScratchDir folder;
  // The fixed seed repeats the same rows on each run, which the exact counts below depend on.
  std::mt19937 rng(21);
  std::vector<std::vector<float>> rows;
  // This body ends at z = 1. The next cluster starts at z = 2.75, a gap of 1.75, and the far one
  // at z = 8.85, a gap of 7.85 from the body.
  AddCube(&rows, 2000, {0, 0, 0}, 2.0f, &rng);                 // the main body
  AddCube(&rows, 100, {0, 0, 3.0f}, 0.5f, &rng);               // a cluster near it
  // A cluster far from it, of splats large enough to cover a pixel.
  AddCube(&rows, 60, {0, 0, 9.0f}, 0.3f, &rng, -3.0f);
  // These four lie within 0.05 of each other but about 1.6 from the nearest edge of the body. The
  // kNN stage is expected to take them before the cluster stage runs.
  AddCube(&rows, 4, {1.5f, -2.5f, 0.5f}, 0.05f, &rng);         // a floater group
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One NaN coordinate is enough to make a row invalid, although its other values are ordinary.
  for (int i = 0; i < 5; ++i) rows.push_back(Row(0, nan, 0));  // invalid rows
  // These run from x = -1 to 0.9 inside the body, so only their opacity sets them apart from rows
  // that stay.
  for (int i = 0; i < 20; ++i) rows.push_back(Row(0.1f * i - 1, 0, 0, -10.0f));  // transparent
  const std::filesystem::path input = folder.Path("trained.ply");
  const std::filesystem::path output = folder.Path("cleaned.ply");
  WriteSplat(input, TrainerColumns(), rows);

  const std::vector<VisibilityCamera> views = {View(-1), View(0), View(1)};
  SplatCleanSettings settings;
  settings.attachment_distance_factor = 0.5f;
  log::Capture capture;
  // Passing no crop keeps a "core crop" stage out of the report.
  const auto report = clean_splat(input, output, settings, views, std::nullopt);
  ASSERT_TRUE(report.has_value()) << report.error().user_message();
  EXPECT_EQ(StageNames(*report),
            (std::vector<std::string>{"validity (NaN/Inf/quat)", "opacity", "scale degeneracy",
                                      "visibility (3 cams)", "kNN outliers (it 1)",
                                      "clusters (it 1)"}));
  // Only the counts that the input fixes exactly are pinned. The scale and visibility stages are
  // held to the running total and to the row counts read back below.
  EXPECT_EQ(report->stages[0].removed, 5u);
  EXPECT_EQ(report->stages[1].removed, 20u);
  EXPECT_EQ(report->stages[4].removed, 4u);   // the floaters
  EXPECT_EQ(report->stages[5].removed, 60u);  // the far cluster
  // Each stage must start from what the one before it left: 2189 becomes 2184 after validity and
  // 2164 after opacity.
  std::uint64_t remaining = report->input_count;
  for (const CleanStageRecord& stage : report->stages) {
    EXPECT_EQ(stage.remaining, remaining - stage.removed) << stage.name;
    remaining = stage.remaining;
  }
  EXPECT_EQ(report->input_count, rows.size());
  EXPECT_EQ(report->kept_count, remaining);
  EXPECT_EQ(report->removed_count, rows.size() - remaining);
  EXPECT_GT(report->scene_scale_before, 0);
  EXPECT_GT(report->scene_scale_after, 0);

  // Reading the output back proves that the counts in the report describe what was really written.
  const auto header = read_splat_ply(output);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->vertex_count, remaining);
  const auto cleaned = read_positions(output, *header);
  ASSERT_TRUE(cleaned.has_value());
  // Each box is a little larger than the cube it looks for, here 0.3 against a half-size of 0.25,
  // so rounding at a face cannot lose a row.
  EXPECT_EQ(RowsNear(*cleaned, {0, 0, 3.0f}, 0.3f), 100u);
  EXPECT_EQ(RowsNear(*cleaned, {0, 0, 9.0f}, 0.2f), 0u);
  EXPECT_EQ(RowsNear(*cleaned, {1.5f, -2.5f, 0.5f}, 0.1f), 0u);
  // Up to ten body rows may be lost, since points at the edge of a random cube can look like
  // outliers.
  EXPECT_GE(RowsNear(*cleaned, {0, 0, 0}, 1.0f), 1990u);
  EXPECT_EQ(capture.Count(log::Level::kInfo,
                          fmt::format("Cleaning {}: {} gaussians, 14 columns", input.string(),
                                      rows.size())),
            1);
  EXPECT_EQ(capture.Count(log::Level::kInfo,
                          "  [validity (NaN/Inf/quat) ] removed         5  remaining       2184"),
            1);
}

// `n` rows in a cube, of which the first `transparent` have a low opacity.
void WriteCube(const std::filesystem::path& path, std::size_t n, std::size_t transparent,
               std::vector<std::string> columns = TrainerColumns()) {
  std::mt19937 rng(22);
  std::vector<std::vector<float>> rows;
  AddCube(&rows, n, {0, 0, 0}, 2.0f, &rng);
  // Lowers the opacity in place, so these rows keep positions drawn like those of the others.
  for (std::size_t i = 0; i < transparent; ++i) rows[i][6] = -10.0f;
  WriteSplat(path, columns, rows);
}

// The validity stage has no switch here and still runs, so a report made without views or a crop
// has two stages, validity and then opacity.
SplatCleanSettings OnlyOpacity() {
  SplatCleanSettings settings;
  settings.scale_stage = settings.outlier_stage = settings.cluster_stage = false;
  return settings;
}

// The limit counts as passed at exactly 90%: losing 89 of 100 rows is accepted and losing 90 is
// refused. A refused stage keeps all its rows, is recorded with 0 removed and a marked name, and
// does not fail the run.
TEST(CleanSplat, AStageTakingMoreThanTheLimitIsRefused) {
  testutil::ScratchDir folder;
  struct Case {
    std::size_t transparent;
    std::string name;
    std::uint64_t removed;
  };
  for (const Case& c : std::vector<Case>{{89, "opacity", 89}, {90, "opacity [refused]", 0}}) {
    WriteCube(folder.Path("in.ply"), 100, c.transparent);
    log::Capture capture;
    const auto report = clean_splat(folder.Path("in.ply"), folder.Path("out.ply"), OnlyOpacity(), {},
                                    std::nullopt);
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->stages.size(), 2u);
    EXPECT_EQ(report->stages[1], (CleanStageRecord{c.name, c.removed, 100 - c.removed}));
    // A removed count of 0 marks the refused case, which must warn exactly once; the accepted case
    // must not warn at all.
    EXPECT_EQ(capture.Count(log::Level::kWarn,
                            "Stage [opacity] refused: it would have removed 90 of the 100 "
                            "remaining gaussians (90.00%), past the 90% a single stage is "
                            "allowed to take. Its verdict is discarded and cleaning continues — "
                            "the splat survives, but this chunk's training run or camera poses "
                            "are worth a look."),
              c.removed == 0 ? 1 : 0);
  }
}

TEST(CleanSplat, ColumnsViewsAndEmptyInputs) {
  testutil::ScratchDir folder;
  // No opacity column: the opacity stage keeps all; no views: no
  // visibility line.
  WriteCube(folder.Path("bare.ply"), 50, 0, {"x", "y", "z"});
  const auto bare = clean_splat(folder.Path("bare.ply"), folder.Path("out.ply"), SplatCleanSettings(), {},
                                std::nullopt);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(StageNames(*bare),
            (std::vector<std::string>{"validity (NaN/Inf/quat)", "opacity", "scale degeneracy",
                                      "kNN outliers (it 1)", "clusters (it 1)"}));
  EXPECT_EQ(bare->stages[1], (CleanStageRecord{"opacity", 0, 50}));

  // Without rows.
  WriteSplat(folder.Path("empty.ply"), TrainerColumns(), {});
  // An empty input is an error rather than an empty output, and the count in that error is the
  // number of input rows, 0.
  const auto empty = clean_splat(folder.Path("empty.ply"), folder.Path("out2.ply"), SplatCleanSettings(),
                                 {}, std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), CleanError::AllRemoved(0));
  EXPECT_FALSE(std::filesystem::exists(folder.Path("out2.ply")));

  // The same path, spelled differently, is refused and the input stays.
  const std::string before = testutil::ReadFile(folder.Path("bare.ply"));
  // The extra "." makes the two paths differ as text while naming one file, so a plain string
  // comparison would miss the clash and the input could be overwritten.
  const auto same = clean_splat(folder.Path("bare.ply"), folder.Path(".") / "bare.ply",
                                SplatCleanSettings(), {}, std::nullopt);
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().kind, CleanError::Kind::kPly);
  EXPECT_EQ(same.error().ply.kind, SplatPlyError::Kind::kUnsupported);
  EXPECT_EQ(testutil::ReadFile(folder.Path("bare.ply")), before);
}

// The core is u from 0 up to but not including 1, and v below 1. The row at u = 0 stays, those at
// u = 1 and v = 1 go although they touch the edge, and u = 2 is plainly outside.
TEST(CleanSplat, CoreCropIsClosedBelowAndOpenAbove) {
  testutil::ScratchDir folder;
  std::vector<std::vector<float>> rows = {Row(0, 0, 0), Row(1, 0.5f, 0), Row(0.5f, 1, 0),
                                          Row(2, 0.5f, 0)};
  WriteSplat(folder.Path("in.ply"), TrainerColumns(), rows);
  CoreCrop crop;
  crop.core.u = {0.0, 1.0};
  // An absent bound leaves that side open, so v has no lower limit.
  crop.core.v = {std::nullopt, 1.0};
  // The axes map x to u and y to v, which lets the rows above be read directly as core
  // coordinates.
  crop.partition.axes = {std::array<double, 3>{1, 0, 0}, std::array<double, 3>{0, 1, 0}};
  SplatCleanSettings settings = OnlyOpacity();
  const auto report = clean_splat(folder.Path("in.ply"), folder.Path("out.ply"), settings, {}, crop);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->stages.back(), (CleanStageRecord{"core crop", 3, 1}));
  const auto header = read_splat_ply(folder.Path("out.ply"));
  const auto kept = read_positions(folder.Path("out.ply"), *header);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->positions, (std::vector<Vec3f>{{0, 0, 0}}));

  // The largest u is 2, so nothing reaches 5. Losing all four rows to the crop ends in its own
  // error, not in a refused stage.
  crop.core.u = {5.0, std::nullopt};
  const auto outside = clean_splat(folder.Path("in.ply"), folder.Path("out.ply"), settings, {}, crop);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), CleanError::CoreEmpty(4));
}

TEST(CleanSplat, ACancelledJobWritesNothing) {
  testutil::ScratchDir folder;
  WriteCube(folder.Path("in.ply"), 200, 0);
  auto app = std::make_shared<common::RecordingAppHandle>();
  // clean_splat takes no job argument, so the cancel has to reach it through the registered job.
  // The guard stays in scope to keep that job current during the call.
  process::JobGuard guard = process::begin_job(app, process::JobKind::kSplat, "clean");
  guard.job()->cancelled.store(true);
  const auto report = clean_splat(folder.Path("in.ply"), folder.Path("out.ply"), SplatCleanSettings(), {},
                                  std::nullopt);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), CleanError::Cancelled());
  EXPECT_FALSE(std::filesystem::exists(folder.Path("out.ply")));
}

TEST(CleanError, UserTextsParamsAndBlockMessages) {
  struct Case {
    CleanError error;
    std::string text;
    std::vector<std::pair<std::string, common::ParamValue>> params;
  };
  // The unsupported and malformed texts add a full stop after the detail, while the read or save
  // text ends with the detail as given. Counts are passed as floating-point parameters.
  const std::vector<Case> cases = {
      {CleanError::Ply(SplatPlyError::Io("/p/a.ply", "No space left on device (os error 28)")),
       "The splat file /p/a.ply could not be read or saved. Please check that there is enough "
       "free disk space. Details: No space left on device (os error 28)",
       {{"path", "/p/a.ply"}, {"detail", "No space left on device (os error 28)"}}},
      {CleanError::Ply(SplatPlyError::Unsupported("format is `ascii`")),
       "The trained splat is in a format this version of the app cannot clean up. Details: "
       "format is `ascii`.",
       {{"detail", "format is `ascii`"}}},
      {CleanError::Ply(SplatPlyError::Malformed("the file ended before `end_header`")),
       "The trained splat file is damaged or incomplete. Please generate the splat again. "
       "Details: the file ended before `end_header`.",
       {{"detail", "the file ended before `end_header`"}}},
      {CleanError::AllRemoved(0),
       "Cleaning up the splat removed all 0 of its points. Training most likely did not produce "
       "a usable result.",
       {{"inputGaussians", 0.0}}},
      {CleanError::CoreEmpty(1234),
       "After cleaning, none of this block's 1234 points lie inside the area the block covers, "
       "so it came out empty.",
       {{"cleanedGaussians", 1234.0}}},
      {CleanError::Cancelled(), "Cleaning up the splat was canceled.", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.user_message(), c.text);
    EXPECT_EQ(c.error.params(), c.params) << c.text;
    // The arguments are block first, then detail level. A cancel keeps its plain text, since it
    // says nothing about one block.
    EXPECT_EQ(c.error.block_message(3, 2),
              c.error.kind == CleanError::Kind::kCancelled
                  ? c.text
                  : "Block 3, detail level 2: " + c.text);
  }
}

}  // namespace
}  // namespace corvane::velmora
