/*
 * Cuts a sparse reconstruction into blocks of limited size, each written as a binary model of its
 * own, with a "blocks.json" describing them. SplitIntoBlocks drives it: camera centres and points
 * are projected onto a plane, the plane is cut into core cells by camera count, and each cell then
 * gathers its images before its points, because the point choice reads the image list. Images and
 * points are handled by their position in ID-sorted arrays, and the observations of an image are a
 * range of obs_point and obs_point2D_idx bounded by obs_offsets. Scratch vectors of marks and
 * counters are shared by all blocks, so whoever sets entries must clear them again. Checks and
 * selection come before any block is written, and the models go to a staging folder that replaces
 * the target at the end.
 */
#include "sfmkit/exe/splat_blocks.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iomanip>
#include <ostream>
#include <system_error>

#include <CLI/CLI.hpp>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/estimators/coordinate_frame.h"
#include "sfmkit/scene/reconstruction_io_binary.h"
#include "sfmkit/scene/reconstruction_io_utils.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/timer.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

constexpr double kPlaneInlierQuantile = 0.95;

// Orders plane coordinates totally: numbers ascending, then every NaN, so
// that a broken camera centre cannot break the sort.
bool CoordinateLess(double a, double b) {
  // Testing `a` first makes NaN against NaN false, so two NaNs count as equal and the comparison
  // stays a strict weak ordering, which std::sort needs.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// Axis 0 is u and any other value is v. These overloads read a side of a const box; the two below
// return references, through which a side can be moved.
double Lo(const UvBox& box, int axis) { return axis == 0 ? box.min_u : box.min_v; }
double Hi(const UvBox& box, int axis) { return axis == 0 ? box.max_u : box.max_v; }
double& Lo(UvBox& box, int axis) { return axis == 0 ? box.min_u : box.min_v; }
double& Hi(UvBox& box, int axis) { return axis == 0 ? box.max_u : box.max_v; }

// Smallest and largest coordinate on `axis` of the cameras (NaN ignored);
// (inf, -inf) when there is none.
std::pair<double, double> CoordinateRange(const std::vector<uint32_t>& cameras,
                                          const std::vector<Eigen::Vector2d>& camera_uv,
                                          int axis) {
  // An empty range gives an extent of -inf, which callers reject by testing for an extent above
  // zero.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (const uint32_t camera : cameras) {
    const double x = camera_uv[camera](axis);
    // Both tests are false for NaN, which is how such a camera is skipped. They are separate ifs,
    // not an else chain, because the first usable camera has to set both ends.
    if (x < lo) lo = x;
    if (x > hi) hi = x;
  }
  return {lo, hi};
}

// Turns a node into a leaf. The block index is the leaf's position in leaf_nodes, so leaf_nodes,
// leaf_oversized and leaf_cameras must grow together, and the order of calls to this function is
// the numbering of the blocks.
void MakeLeaf(int node, std::vector<uint32_t> cameras, const BlockSplitOptions& options,
              CoreTree* tree) {
  tree->nodes[node].block = static_cast<int>(tree->leaf_nodes.size());
  tree->leaf_nodes.push_back(node);
  // Read before `cameras` is moved away below. Clamping at zero keeps a negative limit from
  // turning into a huge size_t.
  tree->leaf_oversized.push_back(cameras.size() >
                                 static_cast<size_t>(std::max(options.max_core_images, 0)));
  // The cut search leaves the cameras ordered by coordinate; this brings them back to index order.
  std::sort(cameras.begin(), cameras.end());
  tree->leaf_cameras.push_back(std::move(cameras));
}

PartitionFrame FrameFromPlane(const PrincipalPlaneFrame& plane) {
  PartitionFrame frame;
  frame.u = plane.axes.col(0);
  frame.v = plane.axes.col(1);
  frame.up = plane.axes.col(2);
  return frame;
}

// JSON has no infinity, so the open side of a cell on the rim of the partition is written as null.
nlohmann::ordered_json SideJson(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// Gives a [min, max] pair per axis; a cell open to the left and ending at 12.5 has "u": [null,
// 12.5].
nlohmann::ordered_json BoxJson(const UvBox& box) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["u"] = {SideJson(box.min_u), SideJson(box.max_u)};
  json["v"] = {SideJson(box.min_v), SideJson(box.max_v)};
  return json;
}

nlohmann::ordered_json VectorJson(const Eigen::Vector3d& x) {
  return nlohmann::ordered_json::array({x(0), x(1), x(2)});
}

// Recurses from the given node. A leaf holds just "block", while an inner node holds "axis",
// "split", "lo" and "hi", enough for a reader to repeat the descent of LocateCore: below the split
// goes to "lo", the rest to "hi".
nlohmann::ordered_json TreeJson(const CoreTree& tree, int node_index) {
  const CoreTreeNode& node = tree.nodes[node_index];
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (node.axis == -1) {
    json["block"] = node.block;
    return json;
  }
  json["axis"] = node.axis == 0 ? "u" : "v";
  json["split"] = node.split;
  json["lo"] = TreeJson(tree, node.lo);
  json["hi"] = TreeJson(tree, node.hi);
  return json;
}

// What the splitter writes into its output folder: "blocks.json" and one
// folder per block, named by its index, holding the block's binary model.
bool IsBlocksEntry(const fs::path& relative, bool is_dir) {
  // Splits the path into its components, so the depth below the output folder is the number of
  // parts.
  const std::vector<fs::path> parts(relative.begin(), relative.end());
  const auto is_index = [](const std::string& name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // At the top level a folder must have an all-digit name and a file must be "blocks.json". So the
  // folder "12" is accepted, while a folder "12a" or a file "12" is not.
  if (parts.size() == 1) return is_dir ? is_index(parts[0].string()) : parts[0] == "blocks.json";
  // One level down, only files inside an index folder can pass: "3/images.bin" does, a folder
  // "3/sub" does not, and anything deeper is refused.
  if (parts.size() != 2 || is_dir || !is_index(parts[0].string())) return false;
  const std::string file = parts[1].string();
  return file == "cameras.bin" || file == "images.bin" || file == "points3D.bin";
}

}  // namespace

// Throws on the first option out of range. The range tests are written so that a NaN fails them,
// while an infinite margin passes and is dealt with in ExpandCoreBox.
void CheckBlockSplitOptions(const BlockSplitOptions& options) {
  THROW_CHECK(options.partition_frame == "enu" || options.partition_frame == "pca")
      << "partition_frame must be enu or pca, not " << options.partition_frame;
  THROW_CHECK_GE(options.max_core_images, 1);
  THROW_CHECK_GE(options.min_core_images, 0);
  // A cell is cut only when it holds at least max_core_images + 1 cameras, so this bound leaves
  // room for the minimum on both sides. With a maximum of 5, a minimum of 3 is allowed, since 6
  // cameras can go 3 and 3; a minimum of 4 is refused. The 64-bit arithmetic keeps the doubling
  // and the + 1 from overflowing.
  THROW_CHECK_LE(2 * static_cast<int64_t>(options.min_core_images),
                 static_cast<int64_t>(options.max_core_images) + 1)
      << "min_core_images can be at most (max_core_images + 1) / 2";
  THROW_CHECK_GE(options.max_block_images, 1);
  THROW_CHECK_GE(options.margin, 0.0);
  THROW_CHECK(options.visibility_ratio >= 0.0 && options.visibility_ratio <= 1.0);
  THROW_CHECK_GE(options.visibility_min_points, 0);
  THROW_CHECK(options.context_rate >= 0.0 && options.context_rate <= 1.0);
}

// Lays the reconstruction out as flat arrays. The result holds pointers to the images and points
// of `reconstruction`, which must therefore outlive it and stay unmodified while it is in use.
BlockSplitInput BuildBlockSplitInput(const Reconstruction& reconstruction) {
  BlockSplitInput input(reconstruction);

  input.point_ids.reserve(reconstruction.NumPoints3D());
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    input.point_ids.push_back(point3D_id);
  }
  // Sorting makes a point's position depend on its ID alone and not on the iteration order of the
  // container. Ascending positions then also mean ascending IDs, in the written models too.
  std::sort(input.point_ids.begin(), input.point_ids.end());
  // Positions are stored as uint32_t in obs_point and in the point lists, so they have to fit.
  THROW_CHECK(input.point_ids.size() < static_cast<size_t>(std::numeric_limits<uint32_t>::max()));
  input.points.reserve(input.point_ids.size());
  for (const point3D_t point3D_id : input.point_ids) {
    input.points.push_back(&reconstruction.Point3D(point3D_id));
  }

  // Only registered images get a position. Track elements naming another image find no entry in
  // image_index and are passed over everywhere below.
  input.image_ids = reconstruction.RegImageIds();
  std::sort(input.image_ids.begin(), input.image_ids.end());
  input.images.reserve(input.image_ids.size());
  input.camera_centers.reserve(input.image_ids.size());
  for (size_t i = 0; i < input.image_ids.size(); ++i) {
    const Image& image = reconstruction.Image(input.image_ids[i]);
    input.images.push_back(&image);
    input.camera_centers.push_back(image.ProjectionCenter());
    input.image_index.emplace(input.image_ids[i], static_cast<uint32_t>(i));
  }

  // Count pass, then fill pass over the same walk: points in position order,
  // their track elements in track order.
  std::vector<uint64_t> counts(input.images.size() + 1, 0);
  // Counts are kept one slot to the right, so the running sum below gives start offsets. Images
  // with 2, 0 and 3 observations give counts {0, 2, 0, 3} and offsets {0, 2, 2, 5}; the third
  // image owns slots 2 to 4.
  for (const Point3D* point3D : input.points) {
    for (const TrackElement& element : point3D->track.Elements()) {
      const auto it = input.image_index.find(element.image_id);
      if (it != input.image_index.end()) ++counts[it->second + 1];
    }
  }
  input.obs_offsets.assign(input.images.size() + 1, 0);
  for (size_t i = 0; i < input.images.size(); ++i) {
    input.obs_offsets[i + 1] = input.obs_offsets[i] + counts[i + 1];
  }
  const uint64_t num_obs = input.obs_offsets.back();
  input.obs_point.resize(num_obs);
  input.obs_point2D_idx.resize(num_obs);
  // The next free slot of each image, beginning at its start offset. The last offset is the total
  // and belongs to no image, so it is left out.
  std::vector<uint64_t> next(input.obs_offsets.begin(), input.obs_offsets.end() - 1);
  // Points are the outer loop, so obs_point ascends within the range of an image and repeated
  // observations of a point by that image are adjacent. SelectBlockPoints depends on this to count
  // an image once.
  for (size_t p = 0; p < input.points.size(); ++p) {
    for (const TrackElement& element : input.points[p]->track.Elements()) {
      const auto it = input.image_index.find(element.image_id);
      if (it == input.image_index.end()) continue;
      // WriteBlockModel uses this index to write into an array with one entry per keypoint, so an
      // index past the end has to be stopped here.
      THROW_CHECK_LT(element.point2D_idx, input.images[it->second]->NumPoints2D())
          << "Point " << input.point_ids[p] << " names a keypoint image " << element.image_id
          << " does not have";
      const uint64_t slot = next[it->second]++;
      input.obs_point[slot] = static_cast<uint32_t>(p);
      input.obs_point2D_idx[slot] = element.point2D_idx;
    }
  }
  return input;
}

// Any frame option but "pca" gives the default frame. For "pca" the plane is estimated from a
// subsample of the points, then from the camera centres if that fails, and the default frame is
// the last resort, so a degenerate model still gets partitioned.
PartitionFrame ChoosePartitionFrame(const BlockSplitOptions& options,
                                    const Reconstruction& reconstruction,
                                    const std::vector<Eigen::Vector3d>& camera_centers) {
  if (options.partition_frame != "pca") return PartitionFrame();
  if (const auto plane =
          EstimatePrincipalPlaneFrame(SubsamplePointPositions(reconstruction), kPlaneInlierQuantile)) {
    return FrameFromPlane(*plane);
  }
  LOG(WARNING) << "The sparse points span no plane; partitioning on the camera centres instead";
  if (const auto plane = EstimatePrincipalPlaneFrame(camera_centers, kPlaneInlierQuantile)) {
    return FrameFromPlane(*plane);
  }
  LOG(WARNING) << "The camera centres span no plane either; partitioning on the model's x and "
                  "y axes";
  return PartitionFrame();
}

// Fills camera_uv and point_uv, which the tree, the boxes and both selections read, so it must run
// before them. The coordinates are plain dot products with the axes, with no origin subtracted.
// Old values are cleared, so a second call with another frame replaces them.
void ComputePlaneCoordinates(const PartitionFrame& frame, BlockSplitInput* input) {
  const auto project = [&frame](const Eigen::Vector3d& p) {
    return Eigen::Vector2d(frame.u.dot(p), frame.v.dot(p));
  };
  input->camera_uv.clear();
  input->camera_uv.reserve(input->camera_centers.size());
  for (const Eigen::Vector3d& center : input->camera_centers) {
    input->camera_uv.push_back(project(center));
  }
  input->point_uv.clear();
  input->point_uv.reserve(input->points.size());
  for (const Point3D* point3D : input->points) input->point_uv.push_back(project(point3D->xyz));
}

CoreTree BuildCoreTree(const std::vector<Eigen::Vector2d>& camera_uv,
                       const BlockSplitOptions& options) {
  CoreTree tree;
  // Node 0 is the root and starts with the default cell. Since it exists even without cameras, the
  // tree has at least one leaf and LocateCore has a place to start.
  tree.nodes.emplace_back();
  std::vector<uint32_t> cameras(camera_uv.size());
  for (size_t i = 0; i < cameras.size(); ++i) cameras[i] = static_cast<uint32_t>(i);
  SplitCell(0, std::move(cameras), camera_uv, options, &tree);
  return tree;
}

// Cuts a cell until its parts hold at most max_core_images cameras or can't be cut further. Both
// halves of a cut are non-empty, so the work ends. Leaves are numbered lo side first: if the root
// is cut and its hi child is cut again, the root's lo child is block 0 and the two grandchildren
// are blocks 1 and 2.
void SplitCell(int node, std::vector<uint32_t> cameras,
               const std::vector<Eigen::Vector2d>& camera_uv, const BlockSplitOptions& options,
               CoreTree* tree) {
  // The top of the stack is the next cell a recursion would visit; hi is
  // pushed before lo so that lo comes first.
  std::vector<std::pair<int, std::vector<uint32_t>>> stack;
  stack.emplace_back(node, std::move(cameras));
  while (!stack.empty()) {
    // The entry is moved out before the pop, because the pushes further down may reallocate the
    // stack.
    auto [current, current_cameras] = std::move(stack.back());
    stack.pop_back();
    if (current_cameras.size() <= static_cast<size_t>(std::max(options.max_core_images, 0))) {
      MakeLeaf(current, std::move(current_cameras), options, tree);
      continue;
    }
    const auto [u_lo, u_hi] = CoordinateRange(current_cameras, camera_uv, 0);
    const auto [v_lo, v_hi] = CoordinateRange(current_cameras, camera_uv, 1);
    const double extents[2] = {u_hi - u_lo, v_hi - v_lo};
    // The longer axis is tried first, with u winning a tie. The other axis is the fallback when
    // equal coordinates or the minimum size rule out a cut on the first.
    const int first = extents[1] > extents[0] ? 1 : 0;
    bool was_cut = false;
    for (const int axis : {first, 1 - first}) {
      // Written as a negation so that a NaN extent, as from inf - inf, is skipped along with zero
      // and negative ones.
      if (!(extents[axis] > 0)) continue;
      const auto cut = FindCellSplit(&current_cameras, camera_uv, axis, options.min_core_images);
      if (!cut) continue;
      const auto [split, num_lo] = *cut;
      const int lo = static_cast<int>(tree->nodes.size());
      const int hi = lo + 1;
      CoreTreeNode child;
      // Both children begin with the parent's cell and then have one side moved to the split, so
      // together they cover the parent's cell.
      child.cell = tree->nodes[current].cell;
      tree->nodes.push_back(child);
      tree->nodes.push_back(child);
      Hi(tree->nodes[lo].cell, axis) = split;
      Lo(tree->nodes[hi].cell, axis) = split;
      // This reference is taken only after both push_backs, since they can reallocate `nodes` and
      // would leave an earlier one dangling.
      CoreTreeNode& parent = tree->nodes[current];
      parent.axis = axis;
      parent.split = split;
      parent.lo = lo;
      parent.hi = hi;
      // FindCellSplit has sorted the cameras along the axis, so the first num_lo belong to the lo
      // child and the remainder to the hi child.
      std::vector<uint32_t> hi_cameras(current_cameras.begin() + static_cast<ptrdiff_t>(num_lo),
                                       current_cameras.end());
      current_cameras.resize(num_lo);
      stack.emplace_back(hi, std::move(hi_cameras));
      stack.emplace_back(lo, std::move(current_cameras));
      was_cut = true;
      break;
    }
    // No axis allows a cut, for instance when all cameras share one position. The leaf then
    // exceeds the limit and MakeLeaf records it as oversized.
    if (!was_cut) MakeLeaf(current, std::move(current_cameras), options, tree);
  }
}

// Finds the most even cut along `axis` and returns the split coordinate with the number of cameras
// below it, or nothing if no cut is allowed. It reorders `cameras` by coordinate as a side effect,
// and the caller needs that order to divide them.
std::optional<std::pair<double, size_t>> FindCellSplit(
    std::vector<uint32_t>* cameras, const std::vector<Eigen::Vector2d>& camera_uv, int axis,
    int min_core_images) {
  std::sort(cameras->begin(), cameras->end(), [&](uint32_t a, uint32_t b) {
    const double ca = camera_uv[a](axis);
    const double cb = camera_uv[b](axis);
    if (CoordinateLess(ca, cb)) return true;
    if (CoordinateLess(cb, ca)) return false;
    // Equal coordinates, and NaNs among themselves, are ordered by index, so the result does not
    // depend on the incoming order.
    return a < b;
  });
  const size_t n = cameras->size();
  const size_t m = static_cast<size_t>(std::max(min_core_images, 0));
  const auto coordinate = [&](size_t i) { return camera_uv[(*cameras)[i]](axis); };
  std::optional<size_t> best;
  size_t best_distance = 0;
  // `s` is the number of cameras on the lo side. The bounds keep at least one camera, and at least
  // `m`, on both sides.
  for (size_t s = std::max<size_t>(m, 1); s < n && n - s >= m; ++s) {
    // A cut must fall between two different coordinates, or a single split value could not
    // separate the sides. The test is also false next to a NaN, so NaN cameras stay together at
    // the hi end.
    if (!(coordinate(s) > coordinate(s - 1))) continue;
    // This is |n - 2s| in unsigned arithmetic, the difference between the two sides. For n = 5,
    // both s = 2 and s = 3 give 1, and the strict comparison below keeps the first, s = 2.
    const size_t distance = 2 * s > n ? 2 * s - n : n - 2 * s;
    if (!best || distance < best_distance) {
      best = s;
      best_distance = distance;
    }
  }
  if (!best) return std::nullopt;
  const double a = coordinate(*best - 1);
  const double b = coordinate(*best);
  const double mid = a + (b - a) * 0.5;
  // LocateCore sends values below the split to lo, so the split must lie above `a` and not above
  // `b`. For neighbouring doubles the midpoint can round down to `a`, and b - a can overflow to
  // infinity; `b` itself is a valid split in both cases.
  return std::make_pair(a < mid && mid <= b ? mid : b, *best);
}

// Descends from the root to the leaf that owns `uv` and returns its block index. A value equal to
// the split goes to hi, as does a NaN because its comparison is false; both agree with how
// FindCellSplit divides the cameras.
int LocateCore(const CoreTree& tree, const Eigen::Vector2d& uv) {
  int node = 0;
  while (tree.nodes[node].axis != -1) {
    const CoreTreeNode& current = tree.nodes[node];
    node = uv(current.axis) < current.split ? current.lo : current.hi;
  }
  return tree.nodes[node].block;
}

// Lists, for each core, the images that observe its points, with the number of observations.
// Images are visited in order, so the lists ascend by image, and a listed count is at least 1.
CoreVisibility CountCoreObservations(const BlockSplitInput& input,
                                     const std::vector<int>& point_core, int num_cores) {
  CoreVisibility visibility(static_cast<size_t>(num_cores));
  std::vector<uint32_t> counts(static_cast<size_t>(num_cores), 0);
  std::vector<int> met;
  for (size_t i = 0; i < input.images.size(); ++i) {
    for (uint64_t o = input.obs_offsets[i]; o < input.obs_offsets[i + 1]; ++o) {
      const int core = point_core[input.obs_point[o]];
      // `met` holds the cores with a non-zero count, so only those are emitted and reset, not all
      // cores for every image. An image whose points lie in cores 2, 2 and 0 adds a count of 2 to
      // core 2 and a count of 1 to core 0.
      if (counts[core]++ == 0) met.push_back(core);
    }
    for (const int core : met) {
      visibility[core].emplace_back(static_cast<uint32_t>(i), counts[core]);
      counts[core] = 0;
    }
    met.clear();
  }
  return visibility;
}

// Grows the finite sides of a core by `margin` times its extent; open sides stay open. A core from
// 0 to 10 with margin 0.25 becomes -2.5 to 12.5.
UvBox ExpandCoreBox(const UvBox& core, const std::vector<uint32_t>& leaf_cameras,
                    const std::vector<Eigen::Vector2d>& camera_uv, double margin) {
  UvBox expanded = core;
  for (const int axis : {0, 1}) {
    const double lo = Lo(core, axis);
    const double hi = Hi(core, axis);
    double extent = 0;
    if (std::isfinite(lo) && std::isfinite(hi)) {
      extent = hi - lo;
    } else if (!leaf_cameras.empty()) {
      // A cell with an open side has no extent of its own, so the spread of its cameras stands in.
      // If the cell ends at 10 and its cameras lie between 4 and 8, margin 0.25 moves that end to
      // 11.
      const auto [min, max] = CoordinateRange(leaf_cameras, camera_uv, axis);
      extent = max - min;
    }
    // A zero extent grows nothing, whatever the margin (no 0 x inf).
    const double grow = extent > 0 ? extent * margin : 0.0;
    if (std::isfinite(lo)) Lo(expanded, axis) = lo - grow;
    if (std::isfinite(hi)) Hi(expanded, axis) = hi + grow;
  }
  return expanded;
}

// Picks the images of a block in three groups: cameras inside the core, cameras elsewhere in the
// expanded box, and cameras outside it that see enough of the core's points. Needs block->core and
// block->expanded set. Over the limit, visibility images go first, then expanded ones; core images
// are kept.
void SelectBlockImages(const BlockSplitInput& input,
                       const std::vector<std::pair<uint32_t, uint32_t>>& core_visibility,
                       const BlockSplitOptions& options, BlockRecord* block) {
  struct Candidate {
    uint32_t image;
    double score;
  };
  std::vector<uint32_t> core_images;
  std::vector<Candidate> expanded;
  std::vector<Candidate> visibility;
  std::vector<bool> near(input.images.size(), false);
  const UvBox& core = block->core;
  for (size_t i = 0; i < input.images.size(); ++i) {
    const Eigen::Vector2d& uv = input.camera_uv[i];
    if (!block->expanded.Contains(uv)) continue;
    near[i] = true;
    if (core.Contains(uv)) {
      core_images.push_back(static_cast<uint32_t>(i));
      continue;
    }
    double distance = 0;
    for (const int axis : {0, 1}) {
      const double x = uv(axis);
      // Distance from the core along one axis, zero within its range; an open side gives -inf and
      // so adds nothing. The sum stays squared, as it only serves for ordering: for a core of 0 to
      // 10 on both axes, a camera at (13, -4) scores 9 + 16 = 25.
      const double d = std::max({Lo(core, axis) - x, x - Hi(core, axis), 0.0});
      distance += d * d;
    }
    expanded.push_back({static_cast<uint32_t>(i), distance});
  }
  for (const auto& [image, count] : core_visibility) {
    // Already taken by position, so adding it here would list the image twice.
    if (near[image]) continue;
    const uint64_t total = input.obs_offsets[image + 1] - input.obs_offsets[image];
    if (count < static_cast<uint64_t>(options.visibility_min_points)) continue;
    // Both thresholds must be met. With a ratio of 0.25, an image with 200 observations needs 50
    // in this core, even if visibility_min_points is lower. `total` can't be zero, since `count`
    // is part of it and at least 1.
    if (count < options.visibility_ratio * static_cast<double>(total)) continue;
    visibility.push_back({image, static_cast<double>(count) / static_cast<double>(total)});
  }

  const int64_t num_candidates =
      static_cast<int64_t>(core_images.size() + expanded.size() + visibility.size());
  // With a limit of 10 and 7 core, 4 expanded and 3 visibility images, the excess is 4: all 3
  // visibility images and the farthest expanded one are dropped.
  int64_t excess = std::max<int64_t>(num_candidates - options.max_block_images, 0);
  const auto drop = [&excess](std::vector<Candidate>* candidates, auto first_dropped) {
    std::sort(candidates->begin(), candidates->end(),
              [&](const Candidate& a, const Candidate& b) {
                // Sorts the candidates to be dropped to the front, where the erase below removes
                // them; equal scores fall back to the image index for a fixed result.
                if (a.score != b.score) return first_dropped(a.score, b.score);
                return a.image < b.image;
              });
    const int64_t num_dropped = std::min<int64_t>(excess, static_cast<int64_t>(candidates->size()));
    candidates->erase(candidates->begin(), candidates->begin() + num_dropped);
    excess -= num_dropped;
  };
  drop(&visibility, std::less<double>());    // Smallest share first.
  drop(&expanded, std::greater<double>());   // Farthest first.
  // Whatever excess remains comes from core images alone. They are kept, so the block exceeds the
  // limit and says so.
  if (excess > 0) block->warnings.push_back(kWarningTooManyCoreImages);

  block->num_core_images = core_images.size();
  block->num_expanded_images = expanded.size();
  block->num_visibility_images = visibility.size();
  block->images = std::move(core_images);
  for (const Candidate& candidate : expanded) block->images.push_back(candidate.image);
  for (const Candidate& candidate : visibility) block->images.push_back(candidate.image);
  // The groups were appended one after another, the last two in order of score. Sorting by index
  // gives the written model ascending image IDs.
  std::sort(block->images.begin(), block->images.end());
}

// Hashes a point ID to a number in [0, 1). It depends on nothing but the ID, so a point draws the
// same value in every block and every run, and raising context_rate only adds points to those
// picked before. Unsigned overflow wraps, as the mixing expects.
double ContextDraw(point3D_t point3D_id) {
  uint64_t z = static_cast<uint64_t>(point3D_id) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z = z ^ (z >> 31);
  // The shift leaves 53 bits, the precision of a double, so the conversion is exact and the result
  // stays below 1. A rate of 1 thus accepts every point.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// Collects the points of a block, then its bound and coverage. Needs block->expanded and
// block->images, so SelectBlockImages must run first. On entry `taken` must be all false and
// `counters` all zero, and both are restored before returning.
void SelectBlockPoints(const BlockSplitInput& input, const CoreTree& tree,
                       const std::vector<std::vector<uint32_t>>& core_point_lists,
                       const std::vector<int>& point_core, int core,
                       const BlockSplitOptions& options, std::vector<bool>* taken,
                       std::vector<uint32_t>* counters, BlockRecord* block) {
  const UvBox& expanded = block->expanded;
  block->points.clear();
  for (size_t j = 0; j < tree.leaf_nodes.size(); ++j) {
    const UvBox& cell = tree.nodes[tree.leaf_nodes[j]].cell;
    // Skips whole cells that share no area with the expanded box, so that only the point lists of
    // nearby cores are scanned.
    const bool overlaps =
        std::min(expanded.max_u, cell.max_u) > std::max(expanded.min_u, cell.min_u) &&
        std::min(expanded.max_v, cell.max_v) > std::max(expanded.min_v, cell.min_v);
    if (!overlaps) continue;
    for (const uint32_t p : core_point_lists[j]) {
      if (expanded.Contains(input.point_uv[p])) block->points.push_back(p);
    }
  }

  // Context points are those outside the expanded box that a block image observes, thinned by the
  // draw.
  if (options.context_rate > 0) {
    std::vector<uint32_t> context;
    for (const uint32_t image : block->images) {
      for (uint64_t o = input.obs_offsets[image]; o < input.obs_offsets[image + 1]; ++o) {
        const uint32_t p = input.obs_point[o];
        // Several block images may see the same point, so `taken` keeps it from being added twice.
        // Points in the box are already listed by the loop above.
        if ((*taken)[p] || expanded.Contains(input.point_uv[p])) continue;
        if (options.context_rate > ContextDraw(input.point_ids[p])) {
          (*taken)[p] = true;
          context.push_back(p);
        }
      }
    }
    // Clears just the marks set here, which is cheaper than wiping the whole vector for each
    // block.
    for (const uint32_t p : context) (*taken)[p] = false;
    block->points.insert(block->points.end(), context.begin(), context.end());
  }
  std::sort(block->points.begin(), block->points.end());

  // Each block image counts once per core point it observes.
  for (const uint32_t image : block->images) {
    for (uint64_t o = input.obs_offsets[image]; o < input.obs_offsets[image + 1]; ++o) {
      const uint32_t p = input.obs_point[o];
      if (point_core[p] != core) continue;
      // Repeats of a point are adjacent within an image's range, so comparing with the previous
      // slot finds them. The first test keeps the look back from reaching into the range of the
      // image before.
      if (o > input.obs_offsets[image] && input.obs_point[o - 1] == p) continue;
      ++(*counters)[p];
    }
  }

  std::vector<uint32_t> coverage;
  for (const uint32_t p : block->points) {
    const Eigen::Vector3d& xyz = input.points[p]->xyz;
    if (!block->has_bound) {
      block->bound_min = xyz;
      block->bound_max = xyz;
      block->has_bound = true;
    } else {
      block->bound_min = block->bound_min.cwiseMin(xyz);
      block->bound_max = block->bound_max.cwiseMax(xyz);
    }
    if (point_core[p] == core) {
      ++block->core_points;
      // A core point that no block image observes enters with 0 and pulls the median down.
      coverage.push_back((*counters)[p]);
    }
  }
  // Only points of this core were counted, so resetting its list leaves the counters at zero for
  // the next block.
  for (const uint32_t p : core_point_lists[core]) (*counters)[p] = 0;

  if (!coverage.empty()) {
    std::sort(coverage.begin(), coverage.end());
    const size_t n = coverage.size();
    // An even number of values averages the middle two: counts 1, 3, 4, 8 give 3.5. The cast comes
    // before the sum, so the addition can't overflow uint32_t.
    block->coverage_median =
        n % 2 == 1 ? coverage[n / 2]
                   : (static_cast<double>(coverage[n / 2 - 1]) + coverage[n / 2]) / 2.0;
  }
  if (block->points.empty()) block->warnings.push_back(kWarningNoPoints);
}

// Writes one block as a self-contained binary model. The marks answer "is it in this block" in
// constant time and keep both directions consistent: keypoints refer only to points in the block,
// and tracks only to images in it. Both mark vectors must be all false on entry.
void WriteBlockModel(const fs::path& path, const BlockSplitInput& input, const BlockRecord& block,
                     std::vector<bool>* image_marks, std::vector<bool>* point_marks) {
  CreateDirIfNotExists(path, /*recursive=*/false);
  for (const uint32_t i : block.images) (*image_marks)[i] = true;
  for (const uint32_t p : block.points) (*point_marks)[p] = true;
  const Reconstruction& reconstruction = input.reconstruction;

  std::vector<camera_t> camera_ids;
  for (const uint32_t i : block.images) camera_ids.push_back(input.images[i]->CameraId());
  std::sort(camera_ids.begin(), camera_ids.end());
  // Images often share a camera, and unique only removes neighbours, hence the sort above.
  camera_ids.erase(std::unique(camera_ids.begin(), camera_ids.end()), camera_ids.end());

  const auto write_cameras = [&](std::ostream& stream) {
    WriteBinaryValue<uint64_t>(stream, camera_ids.size());
    for (const camera_t camera_id : camera_ids) {
      WriteCameraRecordBinary(stream, camera_id, reconstruction.Camera(camera_id));
    }
  };
  const auto write_images = [&](std::ostream& stream) {
    WriteBinaryValue<uint64_t>(stream, block.images.size());
    std::vector<uint64_t> point3D_ids;
    for (const uint32_t i : block.images) {
      const Image& image = *input.images[i];
      WriteBinaryValue<uint32_t>(stream, input.image_ids[i]);
      WriteBinaryPose(stream, image.CamFromWorld());
      WriteBinaryValue<uint32_t>(stream, image.CameraId());
      // The extra byte is the terminating zero, which marks the end of the name in the stream.
      stream.write(image.Name().c_str(), static_cast<std::streamsize>(image.Name().size() + 1));
      // All keypoints are written, including those without a point in the block, because the
      // tracks refer to them by index. Dropping some would shift the others.
      point3D_ids.assign(image.NumPoints2D(), kInvalidPoint3DId);
      for (uint64_t o = input.obs_offsets[i]; o < input.obs_offsets[i + 1]; ++o) {
        const uint32_t p = input.obs_point[o];
        if ((*point_marks)[p]) point3D_ids[input.obs_point2D_idx[o]] = input.point_ids[p];
      }
      WriteBinaryValue<uint64_t>(stream, image.NumPoints2D());
      const std::vector<Point2D>& points2D = image.Points2D();
      for (size_t k = 0; k < points2D.size(); ++k) {
        WriteBinaryValue<double>(stream, points2D[k].xy(0));
        WriteBinaryValue<double>(stream, points2D[k].xy(1));
        WriteBinaryValue<uint64_t>(stream, point3D_ids[k]);
      }
    }
  };
  const auto write_points = [&](std::ostream& stream) {
    WriteBinaryValue<uint64_t>(stream, block.points.size());
    std::vector<TrackElement> kept;
    for (const uint32_t p : block.points) {
      const Point3D& point3D = *input.points[p];
      kept.clear();
      for (const TrackElement& element : point3D.track.Elements()) {
        const auto it = input.image_index.find(element.image_id);
        // Leaves out observations by unregistered images and by images outside the block. A point
        // chosen by its position alone may end up with an empty track.
        if (it != input.image_index.end() && (*image_marks)[it->second]) kept.push_back(element);
      }
      WriteBinaryValue<uint64_t>(stream, input.point_ids[p]);
      for (int c = 0; c < 3; ++c) WriteBinaryValue<double>(stream, point3D.xyz(c));
      for (int c = 0; c < 3; ++c) WriteBinaryValue<uint8_t>(stream, point3D.color(c));
      WriteBinaryValue<double>(stream, point3D.error);
      WriteBinaryValue<uint64_t>(stream, kept.size());
      for (const TrackElement& element : kept) {
        WriteBinaryValue<uint32_t>(stream, element.image_id);
        WriteBinaryValue<uint32_t>(stream, element.point2D_idx);
      }
    }
  };
  const auto clear_marks = [&]() {
    for (const uint32_t i : block.images) (*image_marks)[i] = false;
    for (const uint32_t p : block.points) (*point_marks)[p] = false;
  };
  try {
    WriteFilesAtomically({{path / "cameras.bin", true, write_cameras},
                          {path / "images.bin", true, write_images},
                          {path / "points3D.bin", true, write_points}});
  } catch (...) {
    // The caller's marks are cleared on failure as well, so an exception does not leave them set.
    clear_marks();
    throw;
  }
  clear_marks();
}

// Builds the description of the whole split. Keys appear in the order they are inserted here, as
// ordered_json keeps it.
nlohmann::ordered_json BuildBlocksJson(const fs::path& input_path, const BlockSplitOptions& options,
                                       const PartitionFrame& frame, const CoreTree& tree,
                                       const std::vector<BlockRecord>& blocks) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["version"] = 1;
  json["generator"] = "quendar " + GetVersionInfo();
  json["source_model"] = input_path.string();

  nlohmann::ordered_json parameters = nlohmann::ordered_json::object();
  parameters["partition_frame"] = options.partition_frame;
  parameters["max_core_images"] = options.max_core_images;
  parameters["min_core_images"] = options.min_core_images;
  parameters["max_block_images"] = options.max_block_images;
  parameters["margin"] = options.margin;
  parameters["visibility_ratio"] = options.visibility_ratio;
  parameters["visibility_min_points"] = options.visibility_min_points;
  parameters["context_rate"] = options.context_rate;
  json["parameters"] = std::move(parameters);

  nlohmann::ordered_json partition = nlohmann::ordered_json::object();
  partition["axes"] = nlohmann::ordered_json::array({VectorJson(frame.u), VectorJson(frame.v)});
  partition["up"] = VectorJson(frame.up);
  json["partition"] = std::move(partition);

  json["tree"] = TreeJson(tree, 0);

  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (size_t k = 0; k < blocks.size(); ++k) {
    const BlockRecord& block = blocks[k];
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    // The index, the folder name and the "block" value of the tree's leaves are the same number,
    // which is how a reader gets from a position to a model.
    record["index"] = k;
    record["dir"] = std::to_string(k);
    record["core"] = BoxJson(block.core);
    record["expanded"] = BoxJson(block.expanded);
    nlohmann::ordered_json images = nlohmann::ordered_json::object();
    images["total"] = block.images.size();
    images["core"] = block.num_core_images;
    images["expanded"] = block.num_expanded_images;
    images["visibility"] = block.num_visibility_images;
    record["images"] = std::move(images);
    record["points"] = block.points.size();
    record["core_points"] = block.core_points;
    record["coverage_median"] = block.coverage_median;
    if (block.has_bound) {
      nlohmann::ordered_json bound = nlohmann::ordered_json::object();
      bound["min"] = VectorJson(block.bound_min);
      bound["max"] = VectorJson(block.bound_max);
      record["bound"] = std::move(bound);
    } else {
      record["bound"] = nullptr;
    }
    record["warnings"] = block.warnings;
    records.push_back(std::move(record));
  }
  json["blocks"] = std::move(records);
  return json;
}

// Indents by two spaces. The dump throws on a string that is not valid UTF-8, which a source path
// can be.
std::string BlocksJsonText(const nlohmann::ordered_json& document) { return document.dump(2); }

// Logs progress as one line of JSON behind a fixed prefix. The stage is inserted without escaping,
// so it must not contain quotes or backslashes.
void WriteBlockProgress(const std::string& stage, size_t done, size_t total) {
  LOG(INFO) << FormatString("QUENDAR: {\"stage\": \"%s\", \"done\": %zu, \"total\": %zu}",
                            stage.c_str(), done, total);
}

void SplitIntoBlocks(const fs::path& input_path, const fs::path& output_path,
                     const BlockSplitOptions& options) {
  CheckBlockSplitOptions(options);
  const std::string path_val = input_path.string();
  THROW_CHECK(sfmkit::ExistsDir(path_val)) << "Directory " << input_path << " does not exist.";
  // The output protocol replaces the target folder, and only one that an
  // earlier run wrote; it stages in a fresh folder of its own.
  CheckOutputSparesInput(input_path, "input model", output_path, fs::path(), "blocks");
  CheckOutputIsFolderIfPresent(output_path, "blocks");
  CheckOutputFolderIsOwn(output_path, "blocks.json", IsBlocksEntry, "blocks");

  Timer timer;
  timer.Start();
  Reconstruction reconstruction;
  reconstruction.ReadBinary(input_path.string());
  BlockSplitInput input = BuildBlockSplitInput(reconstruction);
  // Without registered images there is nothing to partition, so this stops before any output is
  // made.
  THROW_CHECK(!input.images.empty()) << "The model at " << input_path
                                     << " has no registered images";
  LOG(INFO) << "Read " << input.images.size() << " images and " << input.points.size()
            << " points (" << timer.ElapsedSeconds() << "s)";

  LOG(INFO) << "QUENDAR: {\"stage\": \"partition\"}";
  const PartitionFrame frame = ChoosePartitionFrame(options, reconstruction, input.camera_centers);
  ComputePlaneCoordinates(frame, &input);
  const CoreTree tree = BuildCoreTree(input.camera_uv, options);
  const int num_cores = static_cast<int>(tree.leaf_nodes.size());
  LOG(INFO) << "Partitioned " << input.images.size() << " camera centres into " << num_cores
            << " cores";

  std::vector<int> point_core(input.points.size());
  std::vector<std::vector<uint32_t>> core_point_lists(static_cast<size_t>(num_cores));
  // Every point gets exactly one core, also those far from any camera, because the leaf cells
  // cover the whole plane. The lists ascend by position.
  for (size_t p = 0; p < input.points.size(); ++p) {
    point_core[p] = LocateCore(tree, input.point_uv[p]);
    core_point_lists[point_core[p]].push_back(static_cast<uint32_t>(p));
  }
  const CoreVisibility visibility = CountCoreObservations(input, point_core, num_cores);
  std::vector<BlockRecord> blocks(static_cast<size_t>(num_cores));
  // Serves two steps in turn: as the `taken` marks while points are selected, and as the block's
  // point marks while models are written. That works because both leave it all false.
  std::vector<bool> point_marks(input.points.size(), false);
  std::vector<uint32_t> counters(input.points.size(), 0);
  for (int k = 0; k < num_cores; ++k) {
    BlockRecord& block = blocks[k];
    block.core = tree.nodes[tree.leaf_nodes[k]].cell;
    block.expanded =
        ExpandCoreBox(block.core, tree.leaf_cameras[k], input.camera_uv, options.margin);
    if (tree.leaf_oversized[k]) block.warnings.push_back(kWarningOversizedCore);
    SelectBlockImages(input, visibility[k], options, &block);
    SelectBlockPoints(input, tree, core_point_lists, point_core, k, options, &point_marks,
                      &counters, &block);
    LOG(INFO) << "Block " << k << ": " << block.images.size() << " images ("
              << block.num_core_images << " core, " << block.num_expanded_images << " expanded, "
              << block.num_visibility_images << " visibility), " << block.points.size()
              << " points (" << block.core_points << " core), coverage median "
              << block.coverage_median;
    for (const std::string& warning : block.warnings) {
      LOG(WARNING) << "Block " << k << ": " << warning;
    }
    WriteBlockProgress("assign", static_cast<size_t>(k) + 1, static_cast<size_t>(num_cores));
  }

  // The document's text is made before anything is written, so that a path
  // that is not UTF-8 fails while the disk is untouched.
  const std::string blocks_json =
      BlocksJsonText(BuildBlocksJson(input_path, options, frame, tree, blocks));

  // The staging folder is made next to the target, so the parent folder has to exist first.
  const fs::path target = NormalizePath(output_path);
  if (target.has_parent_path()) CreateDirIfNotExists(target.parent_path(), /*recursive=*/true);
  SiblingStagingDir staging(target);
  std::vector<bool> image_marks(input.images.size(), false);
  for (size_t k = 0; k < blocks.size(); ++k) {
    WriteBlockModel(staging.path() / std::to_string(k), input, blocks[k], &image_marks,
                    &point_marks);
    WriteBlockProgress("write", k + 1, blocks.size());
  }
  WriteFileAtomically(staging.path() / "blocks.json", /*binary=*/false,
                      [&blocks_json](std::ostream& stream) { stream << blocks_json; });
  // Comes last, after all the models and "blocks.json" are complete, so a failure while writing
  // them happens before the target is replaced.
  staging.ReplaceTarget();
  LOG(INFO) << "Wrote " << blocks.size() << " blocks to " << output_path << " ("
            << timer.ElapsedSeconds() << "s)";
}

// Command-line entry. The two paths and partition_frame must be given, the other options keep the
// defaults of BlockSplitOptions. Returns 1 if parsing says to stop; option values are checked in
// SplitIntoBlocks, whose exceptions pass through to the caller.
int RunSplatBlockSplitter(int argc, char** argv) {
  OptionManager manager;
  BlockSplitOptions options;
  fs::path input_path;
  fs::path output_path;
  manager.AddRequiredOption("input_path", &input_path);
  manager.AddRequiredOption("output_path", &output_path);
  manager.app->add_option("--partition_frame", options.partition_frame, "")->required();
  manager.AddDefaultOption("max_core_images", &options.max_core_images);
  manager.AddDefaultOption("min_core_images", &options.min_core_images);
  manager.AddDefaultOption("max_block_images", &options.max_block_images);
  manager.AddDefaultOption("margin", &options.margin);
  manager.AddDefaultOption("visibility_ratio", &options.visibility_ratio);
  manager.AddDefaultOption("visibility_min_points", &options.visibility_min_points);
  manager.AddDefaultOption("context_rate", &options.context_rate);
  if (!manager.Parse(argc, argv)) return 1;
  SplitIntoBlocks(input_path, output_path, options);
  return 0;
}

}  // namespace sfmkit
