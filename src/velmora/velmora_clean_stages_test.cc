/*
 * Checks the stages of splat cleaning, and the collection operations beside them, on small
 * synthetic clouds whose right answer follows from how they are built. Each cloud is appended
 * group by group, so a splat's row number tells which group it belongs to, and the kept list is
 * the full ascending range, so a mask position is a row number too. The expectations therefore
 * count flags over index ranges, and reordering the appends in a test means recomputing its
 * ranges. Random clouds come from generators with fixed seeds. Where a stage reports through the
 * log or stops with its job, a capture or a job guard is set up before the call.
 */
#include "src/velmora/velmora_clean_stages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>

#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/process/process_registry.h"

namespace corvane::velmora {
namespace {

// Lists every row as still kept. A verdict's entry i then speaks of row i, which the tests rely on
// when they index a mask by row.
std::vector<std::uint32_t> AllOf(std::size_t n) {
  std::vector<std::uint32_t> kept(n);
  std::iota(kept.begin(), kept.end(), 0u);
  return kept;
}

// Counts the entries that equal 1, the value that keeps a splat.
std::size_t CountKept(const KeepMask& mask) {
  return static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1));
}

// A blob of `n` points spread uniformly in a cube of side `size` at `centre`.
void AddBlob(SplatColumns* columns, std::size_t n, Vec3f centre, float size, std::mt19937* rng) {
  // Each coordinate strays at most size / 2 from the centre, so a blob of side 2 at the origin
  // spans -1 to 1.
  std::uniform_real_distribution<float> u(-size / 2, size / 2);
  for (std::size_t i = 0; i < n; ++i) {
    // The braces evaluate left to right, so x, y and z take their draws in a fixed order. The
    // optional columns stay empty unless the test fills them.
    columns->positions.push_back({centre[0] + u(*rng), centre[1] + u(*rng), centre[2] + u(*rng)});
  }
}

// A pinhole camera at `centre` looking down +z (identity rotation).
VisibilityCamera Camera(std::array<double, 3> centre) {
  // A point 10 in front of the camera and 1 to the side lands at 50 + 100 * 1 / 10 = 60. At that
  // depth the 100-pixel image covers offsets of up to 5 on each side, or 6 with the default margin
  // of a tenth.
  VisibilityCamera camera;
  camera.centre = centre;
  camera.fx = camera.fy = 100;
  camera.cx = 50;
  camera.cy = 50;
  camera.width = camera.height = 100;
  return camera;
}

// Covers the values an ordinary less-than cannot order: a NaN, and the two zeros, which compare
// equal.
TEST(CleanStageStatistics, SortsInTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> samples = {1.0,  nan, 0.0, -std::numeric_limits<double>::infinity(),
                                 -0.0, -2.0};
  sort_samples(samples);
  EXPECT_EQ(samples[0], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(samples[1], -2.0);
  // EXPECT_EQ would accept either zero in either place, so the sign bit tells -0 from +0.
  EXPECT_TRUE(std::signbit(samples[2]));
  EXPECT_FALSE(std::signbit(samples[3]));
  EXPECT_EQ(samples[4], 1.0);
  EXPECT_TRUE(std::isnan(samples[5]));
}

TEST(SplatStepCollections, SortCountListsAndGather) {
  struct Result {
    std::uint32_t block;
    int tag;
  };
  // Block 1 occurs twice, with tags 1 and 3 in that order. A stable sort must leave them so, which
  // gives the tags 1, 3, 2, 0 for the blocks 1, 1, 2, 3.
  std::vector<Result> results = {{3, 0}, {1, 1}, {2, 2}, {1, 3}};
  sort_block_results(results, [](const Result& r) { return r.block; });
  std::vector<int> tags;
  for (const Result& r : results) tags.push_back(r.tag);
  EXPECT_EQ(tags, (std::vector<int>{1, 3, 2, 0}));

  // Keys 2 and 3 tie at 9. The iteration order of an unordered map is unspecified, so the winner
  // cannot be written down as a constant.
  const std::unordered_map<std::uint32_t, std::uint32_t> counts = {{1, 5}, {2, 9}, {3, 9}, {4, 2}};
  // Walks the same unmodified map to find which tied key comes last, the one largest_count must
  // return.
  std::uint32_t last_largest = 0;
  for (const auto& [key, count] : counts) {
    if (count == 9) last_largest = key;
  }
  EXPECT_EQ(largest_count(counts), std::make_pair(last_largest, 9u));

  std::unordered_map<int, std::vector<int>> lists = {{1, {1, 2}}, {2, {3}}};
  const std::vector<std::vector<int>> moved = lists_of_map(std::move(lists));
  // Only the number of lists is checked, since their order follows the map's iteration order.
  EXPECT_EQ(moved.size(), 2u);
  // The source map is emptied by the swap inside lists_of_map, so reading it after the move is
  // well defined here.
  EXPECT_TRUE(lists.empty());

  const std::vector<Vec3f> points = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
  EXPECT_TRUE(masked_gather(std::vector<std::uint8_t>{0, 0, 0}, points).empty());
  EXPECT_EQ(masked_gather(std::vector<std::uint8_t>{1, 0, 1}, points),
            (std::vector<Vec3f>{{1, 1, 1}, {3, 3, 3}}));
}

TEST(AxisValues, OneCoordinatePerIndexInIndexOrder) {
  const std::vector<Vec3f> points = {{1.5f, 2.0f, 3.0f}, {-4.0f, 0.1f, 6.0f}};
  struct Case {
    std::vector<std::uint32_t> indices;
    std::size_t axis;
    std::vector<double> values;
  };
  // The cases cover an empty list, a repeated and unsorted index, and the widening: 0.1f as a
  // double is not the literal 0.1, hence the cast in the expected value.
  for (const Case& c : std::vector<Case>{{{}, 0, {}},
                                         {{1, 0, 1}, 0, {-4.0, 1.5, -4.0}},
                                         {{0, 1}, 1, {2.0, static_cast<double>(0.1f)}},
                                         {{1}, 2, {6.0}}}) {
    EXPECT_EQ(axis_values(points, c.indices, c.axis), c.values);
  }
}

TEST(RobustSceneScale, SpansOfTheMiddleNinetyPercent) {
  SplatColumns columns;
  for (int i = 0; i <= 100; ++i) columns.positions.push_back({float(i), 0, 0});
  // 5 % .. 95 % of 0 ... 100 on x, nothing on y and z.
  EXPECT_DOUBLE_EQ(robust_scene_scale(columns.positions, AllOf(101)), 90.0);
  EXPECT_EQ(robust_scene_scale(columns.positions, {}), 1.0);
  // Coincident points have spans of 0 on all axes. The sum is not positive, so the answer is 1.0
  // and not a scale of 0.
  const std::vector<Vec3f> same(10, Vec3f{1, 2, 3});
  EXPECT_EQ(robust_scene_scale(same, AllOf(10)), 1.0);
}

TEST(KnnOutlierFilter, RemovesFloatersAndKeepsDegenerateClouds) {
  std::mt19937 rng(1);
  SplatColumns columns;
  // The blob fills rows 0 to 1999, so the two floaters are rows 2000 and 2001.
  AddBlob(&columns, 2000, {0, 0, 0}, 1.0f, &rng);
  columns.positions.push_back({30, 0, 0});
  columns.positions.push_back({0, -40, 5});
  const SplatCleanSettings settings;
  const std::optional<KeepMask> mask =
      knn_outlier_filter(columns, AllOf(columns.positions.size()), settings);
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ((*mask)[2000], 0);
  EXPECT_EQ((*mask)[2001], 0);
  // A few splats at the edge of the blob may be judged outliers as well; the bound tolerates up to
  // 9 of the 2000.
  EXPECT_GT(CountKept(*mask), 1990u);

  // 17 splats with k = 16: untouched. Identical points: zero spread.
  struct Case {
    std::vector<Vec3f> points;
  };
  // 16 blob points and one at 1000 make 17 rows. The last would be an obvious outlier if the stage
  // ran.
  SplatColumns small;
  AddBlob(&small, 16, {0, 0, 0}, 1.0f, &rng);
  small.positions.push_back({1000, 0, 0});
  SplatColumns identical;
  // With 500 rows the stage is past its row limit, so it has to cope with neighbour distances of 0
  // and no spread between them.
  identical.positions.assign(500, Vec3f{1, 1, 1});
  for (const SplatColumns* c : {&small, &identical}) {
    const std::optional<KeepMask> all =
        knn_outlier_filter(*c, AllOf(c->positions.size()), settings);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(CountKept(*all), c->positions.size());
  }
}

TEST(KnnOutlierFilter, TransparentNeighboursCountAsFarAway) {
  std::mt19937 rng(2);
  SplatColumns columns;
  // Each member of the 20-splat group below has 19 others beside it, more than the 16 neighbours
  // looked up, so its unweighted distances stay inside the group and are short.
  AddBlob(&columns, 1000, {0, 0, 0}, 1.0f, &rng);
  // A tight group of near-transparent splats: close in space, far when
  // weighted by opacity.
  AddBlob(&columns, 20, {3, 0, 0}, 0.05f, &rng);
  columns.opacities.assign(1000, 5.0f);
  // The resize only appends, so rows 1000 to 1019 get -40. That is clamped to -30 and activates to
  // about 1e-13, while the blob's 5 activates to about 0.993.
  columns.opacities.resize(1020, -40.0f);
  SplatCleanSettings settings;
  const std::optional<KeepMask> weighted = knn_outlier_filter(columns, AllOf(1020), settings);
  settings.weight_by_opacity = false;
  const std::optional<KeepMask> unweighted = knn_outlier_filter(columns, AllOf(1020), settings);
  ASSERT_TRUE(weighted && unweighted);
  EXPECT_EQ(std::count(weighted->begin() + 1000, weighted->end(), 1), 0);
  // Unweighted, the group is denser than the blob. The filter removes only splats above the
  // median, so unusually close neighbours never count against them.
  EXPECT_EQ(std::count(unweighted->begin() + 1000, unweighted->end(), 1), 20);
}

TEST(ClusterFilter, KeepsTheMainClusterAndAttachesNearLargeGroups) {
  std::mt19937 rng(3);
  SplatColumns columns;
  AddBlob(&columns, 5000, {0, 0, 0}, 2.0f, &rng);
  // 5000 points: k = 16, minimum size max(16, 10) = 16. A far group of the
  // minimum size and a far tiny group go; a big group near the main one
  // stays (test radius grows with its size).
  AddBlob(&columns, 16, {50, 0, 0}, 0.05f, &rng);
  // Five splats miss the minimum size of 16, whereas the group before reaches it exactly and is
  // rejected for its distance.
  AddBlob(&columns, 5, {-50, 0, 0}, 0.05f, &rng);
  // The gap to the main blob is about 2.7, from z = 1 to z = 3.7, so this group is a separate
  // cluster that must be attached and is not simply linked.
  AddBlob(&columns, 400, {0, 0, 4.0f}, 0.6f, &rng);
  const std::vector<std::uint32_t> kept = AllOf(columns.positions.size());
  const double scale = robust_scene_scale(columns.positions, kept);
  SplatCleanSettings settings;
  const std::optional<KeepMask> mask = cluster_filter(columns, kept, scale, settings);
  ASSERT_TRUE(mask.has_value());
  // Rows 0 to 4999 are the main blob, 5000 to 5020 the two far groups of 16 and 5, and 5021
  // onwards the 400 attached splats.
  EXPECT_EQ(std::count(mask->begin(), mask->begin() + 5000, 1), 5000);
  EXPECT_EQ(std::count(mask->begin() + 5000, mask->begin() + 5021, 1), 0);
  EXPECT_EQ(std::count(mask->begin() + 5021, mask->end(), 1), 400);
  // Attachment is now off, so the group of 400 goes although it is near and large enough.
  settings.keep_largest_cluster_only = true;
  const std::optional<KeepMask> largest = cluster_filter(columns, kept, scale, settings);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(CountKept(*largest), 5000u);

  // 99 splats pass untouched; identical points have a zero radius.
  SplatColumns small;
  AddBlob(&small, 98, {0, 0, 0}, 1.0f, &rng);
  small.positions.push_back({100, 100, 100});
  SplatColumns identical;
  // 300 rows are enough for the stage to run, so this reaches the case where the median neighbour
  // distance, and with it the linking radius, is 0.
  identical.positions.assign(300, Vec3f{1, 1, 1});
  for (const SplatColumns* c : {&small, &identical}) {
    const std::optional<KeepMask> all =
        cluster_filter(*c, AllOf(c->positions.size()), 1.0, SplatCleanSettings());
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(CountKept(*all), c->positions.size());
  }
}

TEST(ClusterFilter, AttachmentRadiusGrowsWithTheSquareRootOfTheSize) {
  // Main cluster: a 20 x 20 x 20 lattice at spacing 0.1 (8000 points), so
  // k-th neighbour distances are tiny and groups are separate components.
  SplatColumns columns;
  for (int x = 0; x < 20; ++x) {
    for (int y = 0; y < 20; ++y) {
      for (int z = 0; z < 20; ++z) columns.positions.push_back({x * 0.1f, y * 0.1f, z * 0.1f});
    }
  }
  const std::size_t n_main = columns.positions.size();
  // Minimum size: max(16, 8000 * 0.002 + ...) = 16 with the groups added
  // (n < 8500). A group of 16 at distance d (no member on a main point) goes;
  // a group of 64 at the same distance stays when d <= sqrt(3) x attachment.
  auto add_group = [&](std::size_t count, float x0) {
    // Steps of 0.001 place 16 points as a flat 4 x 4 plate and 64 as a 4 x 4 x 4 cube. Either is
    // only 0.003 wide, so the gap to the lattice hardly depends on the group's size.
    for (std::size_t i = 0; i < count; ++i) {
      columns.positions.push_back({x0 + 0.001f * static_cast<float>(i % 4),
                                   0.001f * static_cast<float>((i / 4) % 4),
                                   0.001f * static_cast<float>(i / 16)});
    }
  };
  // An inner lattice point has 6 neighbours at 0.1 and 12 at 0.141, so its 16th is at 0.141. Three
  // times that median is a linking radius of about 0.42. Both gaps of about 0.5 exceed it, which
  // keeps the groups out of the main cluster; a smaller gap would link them and bypass the
  // attachment rule.
  add_group(16, -0.5f);  // 0.5 from the lattice corner
  add_group(64, 2.4f);   // 0.5 from the far face
  const std::vector<std::uint32_t> kept = AllOf(columns.positions.size());
  SplatCleanSettings settings;
  // A factor of 1 makes the attachment distance equal to the scene scale passed below.
  settings.attachment_distance_factor = 1.0f;
  // Attachment distance 0.4: the 64-group's radius is sqrt(3) * 0.4 = 0.69.
  const std::optional<KeepMask> mask = cluster_filter(columns, kept, 0.4, settings);
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ(std::count(mask->begin(), mask->begin() + n_main, 1), static_cast<long>(n_main));
  EXPECT_EQ(std::count(mask->begin() + n_main, mask->begin() + n_main + 16, 1), 0);
  EXPECT_EQ(std::count(mask->begin() + n_main + 16, mask->end(), 1), 64);
}

// Tests the view count and the footprint rule apart: the first cloud has no scales, the later ones
// lie wholly in view.
TEST(VisibilityFilter, FrustaNearPlaneAndFootprints) {
  SplatColumns columns;
  std::mt19937 rng(4);
  // Points in front of two cameras at z = -10, one behind the near plane of
  // both and one outside every view.
  AddBlob(&columns, 200, {0, 0, 0}, 2.0f, &rng);
  // This point is straight ahead of the first camera at a depth of about 1e-5, below the near
  // plane of 0.0001 * 1.0, so only the depth test can reject it there.
  columns.positions.push_back({0, 0, -10.0f + 1e-5f});
  // At depth 10 this projects to 50 + 100 * 500 / 10 = 5050, far past the image width of 100 plus
  // its margin of 10.
  columns.positions.push_back({500, 0, 0});
  const std::vector<VisibilityCamera> cameras = {Camera({0, 0, -10}), Camera({0.5, 0, -10})};
  const std::vector<std::uint32_t> kept = AllOf(columns.positions.size());
  const std::optional<KeepMask> mask =
      visibility_filter(columns, kept, cameras, 1.0, SplatCleanSettings());
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ(std::count(mask->begin(), mask->begin() + 200, 1), 200);
  EXPECT_EQ((*mask)[200], 0);
  EXPECT_EQ((*mask)[201], 0);

  // Footprints: 20 % tiny splats go; 30 % make the test stand down.
  for (const auto& [tiny_share, removed] :
       std::vector<std::pair<double, bool>>{{0.2, true}, {0.3, false}}) {
    SplatColumns sized;
    AddBlob(&sized, 100, {0, 0, 0}, 2.0f, &rng);
    for (std::size_t i = 0; i < 100; ++i) {
      // An extent of e^-12 covers about 0.00006 pixels at depth 10 with a focal length of 100,
      // while e^-2 covers about 1.35, so the two kinds lie well on either side of the footprint
      // limit.
      const float l = i < tiny_share * 100 ? -12.0f : -2.0f;
      sized.log_scales.push_back({l, l, l});
    }
    // A fresh capture for each share keeps the warning of one pass out of the count of the other.
    log::Capture capture;
    const std::optional<KeepMask> footprint =
        visibility_filter(sized, AllOf(100), cameras, 1.0, SplatCleanSettings());
    ASSERT_TRUE(footprint.has_value());
    // Removing 20 of 100 is within the ceiling of a quarter and leaves 80. Removing 30 is past it,
    // so all 100 stay and the warning appears once.
    EXPECT_EQ(CountKept(*footprint), removed ? 80u : 100u) << tiny_share;
    EXPECT_EQ(capture.Count(log::Level::kWarn,
                            "Visibility footprint test stood down: it would have removed 30 of "
                            "100 splats (30.00%, past the 25% ceiling) for projecting under "
                            "0.05 "
                            "px² — the intrinsics or the scene scale are not describing this "
                            "splat. Frustum containment alone decides."),
              removed ? 0 : 1);
  }
}

TEST(VisibilityFilter, ASplatInAnotherFrameIsKeptWithAWarning) {
  SplatColumns columns;
  std::mt19937 rng(5);
  AddBlob(&columns, 50, {0, 0, -100}, 2.0f, &rng);  // behind both cameras
  const std::vector<VisibilityCamera> cameras = {Camera({0, 0, -10}), Camera({1, 0, -10})};
  log::Capture capture;
  const std::optional<KeepMask> mask =
      visibility_filter(columns, AllOf(50), cameras, 1.0, SplatCleanSettings());
  ASSERT_TRUE(mask.has_value());
  // No splat is in any view, which is under the required half, so the stage keeps all 50 where the
  // view count alone would drop them.
  EXPECT_EQ(CountKept(*mask), 50u);
  EXPECT_EQ(capture.Count(log::Level::kWarn,
                          "Visibility filtering skipped: only 0.00% of splats "
                          "fall inside any of "
                          "the 2 training frusta (the stage needs 50%), which "
                          "means the cameras "
                          "and the splat are not in the same frame"),
            1);
  // A camera limit of 1 uses the first camera only; a model camera projects
  // through its own function.
  SplatColumns front;
  AddBlob(&front, 50, {0, 0, 0}, 2.0f, &rng);
  VisibilityCamera model = Camera({0, 0, -10});
  // Answers nothing for each point, so this camera sees no splat even though the blob lies in
  // front of it.
  model.project = [](const std::array<double, 3>&) -> std::optional<std::array<double, 2>> {
    return std::nullopt;
  };
  SplatCleanSettings settings;
  settings.camera_limit = 1;
  const std::vector<VisibilityCamera> two = {model, Camera({0, 0, -10})};
  const std::optional<KeepMask> none_projected =
      visibility_filter(front, AllOf(50), two, 1.0, settings);
  ASSERT_TRUE(none_projected.has_value());
  EXPECT_EQ(CountKept(*none_projected), 50u);  // skipped: no splat in a view
}

// An empty optional means cancelled, which differs from a mask that drops everything. The
// expectations test only whether a mask came back.
TEST(CleanStages, ACancelledJobEndsEveryStageWithNothing) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  std::mt19937 rng(6);
  SplatColumns columns;
  AddBlob(&columns, 500, {0, 0, 0}, 2.0f, &rng);
  const std::vector<std::uint32_t> kept = AllOf(500);
  const std::vector<VisibilityCamera> cameras = {Camera({0, 0, -10})};
  {
    // Cancelled from inside the pass, by the projection of a model camera.
    process::JobGuard guard = process::begin_job(app, process::JobKind::kSplat, "c1");
    // The projection captures this shared pointer by value, so the job it flags stays alive as
    // long as the camera's function does.
    std::shared_ptr<process::Job> job = guard.job();
    VisibilityCamera model = Camera({0, 0, -10});
    model.project = [job, base = Camera({0, 0, -10})](
                        const std::array<double, 3>& p) -> std::optional<std::array<double, 2>> {
      // The flag goes up at the first projection, after the stage has begun. The 500 splats fit in
      // a single chunk of 65,536, so no check before a later chunk can notice it.
      job->cancelled.store(true);
      // Still returns a proper pixel, as a pinhole would, so the missing answer comes from the
      // cancellation and not from splats out of view.
      return std::array<double, 2>{base.fx * p[0] / p[2] + base.cx,
                                   base.fy * p[1] / p[2] + base.cy};
    };
    const std::vector<VisibilityCamera> model_cameras = {model};
    EXPECT_FALSE(visibility_filter(columns, kept, model_cameras, 1.0, SplatCleanSettings()));
    // Still cancelled: the other stages return nothing too.
    EXPECT_FALSE(knn_outlier_filter(columns, kept, SplatCleanSettings()));
    // The flag is never lowered while the guard lives, so these calls start out cancelled.
    EXPECT_FALSE(cluster_filter(columns, kept, 1.0, SplatCleanSettings()));
    EXPECT_FALSE(visibility_filter(columns, kept, cameras, 1.0, SplatCleanSettings()));
  }
  // Without a job there is nothing to cancel.
  EXPECT_TRUE(knn_outlier_filter(columns, kept, SplatCleanSettings()));
}

}  // namespace
}  // namespace corvane::velmora

namespace corvane::velmora {
namespace {

// Columns of `n` rows at the origin with unit quaternions and finite flags.
SplatColumns Plain(std::size_t n) {
  // Opacities and log-scales stay empty; a test that needs one adds it with one entry per row.
  SplatColumns columns;
  columns.positions.assign(n, Vec3f{0, 0, 0});
  columns.rotations.assign(n, {1, 0, 0, 0});
  columns.finite.assign(n, true);
  columns.rows = n;
  return columns;
}

TEST(ValidityVerdict, QuaternionsAndFiniteFlags) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::array<float, 4> rotation;
    bool finite;
    bool use_finite_flags;
    bool kept;
  };
  // The comparison is strict, so a length equal to the limit goes. The NaN case has its finite
  // flag set, which leaves the quaternion length alone to reject it.
  const std::vector<Case> cases = {
      {"unit", {1, 0, 0, 0}, true, true, true},
      {"length 0", {0, 0, 0, 0}, true, true, false},
      {"NaN", {nan, 0, 0, 1}, true, true, false},
      {"length at the limit", {1e-8f, 0, 0, 0}, true, true, false},
      {"just above the limit", {2e-8f, 0, 0, 0}, true, true, true},
      {"not finite", {1, 0, 0, 0}, false, true, false},
      {"not finite, flags off", {1, 0, 0, 0}, false, false, true},
  };
  for (const Case& c : cases) {
    SplatColumns columns = Plain(2);
    // Row 1 carries the case and row 0 stays plain. The verdict has one flag per row, so it is
    // read at index 1.
    columns.rotations[1] = c.rotation;
    columns.finite[1] = c.finite;
    SplatCleanSettings settings;
    settings.use_finite_flags = c.use_finite_flags;
    EXPECT_EQ(validity_verdict(columns, settings)[1], c.kept ? 1 : 0) << c.name;
  }
  // Without rotations every quaternion passes.
  SplatColumns no_rotations = Plain(3);
  no_rotations.rotations.clear();
  EXPECT_EQ(validity_verdict(no_rotations, SplatCleanSettings()), (KeepMask{1, 1, 1}));
}

// The threshold of 0.005 falls at a raw value of about -5.293. The last two cases straddle it:
// -5.29 activates to about 0.00502 and stays, -5.30 to about 0.00497 and goes. Raw values of -40
// and NaN both end up at the lower clamp of -30.
TEST(OpacityVerdict, ActivatedOpacityAgainstTheWidenedThreshold) {
  struct Case {
    float raw;
    double activated;
    bool kept;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {0.0f, 0.5, true},
      {31.0f, 0.9999999999999065, true},
      {-40.0f, 1.0 / (1.0 + std::exp(30.0)), false},
      {nan, 1.0 / (1.0 + std::exp(30.0)), false},
      {-5.29f, 1.0 / (1.0 + std::exp(static_cast<double>(5.29f))), true},
      {-5.30f, 1.0 / (1.0 + std::exp(static_cast<double>(5.30f))), false},
  };
  SplatColumns columns = Plain(cases.size());
  for (const Case& c : cases) columns.opacities.push_back(c.raw);
  const KeepMask mask = opacity_verdict(columns, AllOf(cases.size()), 0.005f);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_DOUBLE_EQ(activated_opacity(cases[i].raw), cases[i].activated) << i;
    EXPECT_EQ(mask[i], cases[i].kept ? 1 : 0) << i;
  }
}

TEST(ScaleDegeneracyVerdict, ExtentsAndAnisotropy) {
  struct Case {
    std::string name;
    Vec3f log_scales;
    double scene_scale;
    bool kept;
  };
  // A largest log-scale of 0 is an extent of 1, exactly half of 2.0, and the bound is inclusive;
  // the next smaller scene scale tips it over. e^-20 is about 2e-9, below 1e-7 * 1000. The
  // anisotropies are e^8, about 2981, and e^7, about 1097, on either side of the floor of 2000.
  const std::vector<Case> cases = {
      {"exactly half a scene scale", {0, -0.5f, -1}, 2.0, true},
      {"just above half", {0, -0.5f, -1}, std::nextafter(2.0, 0.0), false},
      {"below 1e-7 scene scales", {-20, -20, -20}, 1e3, false},
      {"too thin for the floor", {0, 0, -8}, 10.0, false},
      {"anisotropic within the floor", {0, 0, -7}, 10.0, true},
  };
  for (const Case& c : cases) {
    // Nine isotropic rows fix the quartiles of the log anisotropy at 0.
    SplatColumns columns = Plain(10);
    // With both quartiles at 0 the spread allows only e^0 = 1, so the floor of 2000 decides.
    columns.log_scales.assign(10, Vec3f{-1, -1, -1});
    columns.log_scales[9] = c.log_scales;
    const KeepMask mask =
        scale_degeneracy_verdict(columns, AllOf(10), c.scene_scale, SplatCleanSettings());
    EXPECT_EQ(mask[9], c.kept ? 1 : 0) << c.name;
  }
  SplatColumns no_scales = Plain(4);
  EXPECT_EQ(scale_degeneracy_verdict(no_scales, AllOf(4), 1.0, SplatCleanSettings()),
            keep_mask(true, 4));
}

TEST(NeighbourhoodStages, RowCountsAndNanCoordinates) {
  struct Case {
    std::string name;
    std::size_t rows;  // a blob plus one far floater, which is the last row
    bool knn;          // the kNN outlier stage (else the cluster stage)
    bool floater_kept;
  };
  // The kNN stage needs more than k + 1 = 17 rows and the cluster stage at least 100. Each pair
  // sits on both sides of its limit, so the floater's fate shows whether the stage ran.
  const std::vector<Case> cases = {
      {"17 rows skip the kNN stage", 17, true, true},
      {"18 rows run the kNN stage", 18, true, false},
      {"99 rows skip the cluster stage", 99, false, true},
      {"100 rows run the cluster stage", 100, false, false},
  };
  for (const Case& c : cases) {
    for (const bool with_nan : {false, true}) {
      // Seeding anew for each run gives the same blob with and without the NaN, which is written
      // in only after the draws.
      std::mt19937 rng(11);
      SplatColumns columns;
      AddBlob(&columns, c.rows - 1, {0, 0, 0}, 1.0f, &rng);
      columns.positions.push_back({500, 500, 500});
      if (with_nan) columns.positions[0][1] = std::numeric_limits<float>::quiet_NaN();
      const std::vector<std::uint32_t> kept = AllOf(c.rows);
      log::Capture capture;
      const std::optional<KeepMask> mask =
          c.knn ? knn_outlier_filter(columns, kept, SplatCleanSettings())
                : cluster_filter(columns, kept, 1.0, SplatCleanSettings());
      ASSERT_TRUE(mask.has_value()) << c.name;
      // The condition groups as (floater_kept || with_nan) ? 1 : 0, so a single NaN coordinate
      // must save the floater even where the stage would otherwise run.
      EXPECT_EQ(mask->back(), c.floater_kept || with_nan ? 1 : 0) << c.name << " " << with_nan;
      if (with_nan) {
        EXPECT_EQ(CountKept(*mask), c.rows) << c.name;
        // Standing down over a NaN coordinate is silent, unlike the visibility stage, which warns.
        EXPECT_TRUE(capture.records().empty()) << c.name;
      }
    }
  }
}

TEST(VisibilityFilter, SampledViewsStepByAFloatingQuotient) {
  // Ten cameras, of which only those at 0, 3 and 6 (10 / 3 = 3.33...) see
  // the splats; the limit of 3 picks exactly those.
  SplatColumns columns;
  std::mt19937 rng(12);
  AddBlob(&columns, 40, {0, 0, 0}, 1.0f, &rng);
  std::vector<VisibilityCamera> cameras;
  for (int i = 0; i < 10; ++i) {
    // Cameras at z = 10 look along +z, away from the splats. Camera 9 is also a multiple of 3 but
    // is turned away by the i < 7 test, so exactly three cameras see the blob.
    cameras.push_back(Camera({0, 0, i % 3 == 0 && i < 7 ? -10.0 : 10.0}));
  }
  SplatCleanSettings settings;
  settings.camera_limit = 3;
  // Demanding three views makes each sampled camera count. The steps 0, 3.33 and 6.67 must be cut
  // down to 0, 3 and 6; rounding the last to 7 would leave two views and drop every splat.
  settings.min_view_count = 3;
  const std::optional<KeepMask> mask = visibility_filter(columns, AllOf(40), cameras, 1.0, settings);
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ(CountKept(*mask), 40u);
}

}  // namespace
}  // namespace corvane::velmora
