// Block splitting of a large sparse model into overlapping training blocks,
// and the "splat_block_splitter" command.
//
// The camera centres of the registered images are projected onto a plane
// (the model's x-y plane, or the robust principal plane of the points) and
// the plane is bisected recursively until no cell holds more than
// `max_core_images` centres. Each final cell is a core, and each core becomes
// one block: its own images, the images whose centre lies in the core cell
// widened by a margin, and outside images that see enough of the core's
// points (capped at `max_block_images`, core images never dropped); every
// point inside the widened cell, plus an optional share of further points
// seen by the block's images.
//
// Output folder, built complete under "<output>.tmp" and swapped in whole:
//   "0", "1", ... "N-1"  one binary sparse model per block ("cameras.bin",
//                         "images.bin", "points3D.bin"; no rig or frame
//                         files, each image carries its own pose);
//   "blocks.json"         the partition plane, the bisection tree and one
//                         record per block, written last.
//
// Plane coordinates of a model position p are (u.p, v.p) with no origin
// offset. A box contains (a, b) when min_u <= a < max_u and
// min_v <= b < max_v; unbounded sides are infinite. Images and points are
// addressed by their position in the sorted id lists of BlockSplitInput.
//
// Everything runs on the calling thread. Failures are the engine's throwing
// checks or std::filesystem errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

struct BlockSplitOptions {
  // "enu" (the model's x and y, z up) or "pca" (principal plane).
  std::string partition_frame = "enu";
  // A cell with more camera centres than this is cut.
  int max_core_images = 530;
  // Each side of a cut keeps at least this many camera centres.
  int min_core_images = 100;
  // Cap on a block's images; core images are never dropped.
  int max_block_images = 960;
  // Widening of each bounded side of the core, as a fraction of its extent.
  double margin = 0.2;
  // Smallest share of an outside image's observations in the core.
  double visibility_ratio = 0.25;
  // Smallest number of an outside image's observations in the core.
  int visibility_min_points = 50;
  // Share of the points outside the widened cell, seen by the block's
  // images, that join the block.
  double context_rate = 0.0;
};

// Fails the first violated option check (the partition frame's name, then
// the numbers in member order).
void CheckBlockSplitOptions(const BlockSplitOptions& options);

// Index of one model. Invariants: an observation exists for every track
// element of a registered image; the observations of one image are ordered
// by point position (track order within one point); every keypoint index is
// below its image's NumPoints2D; fewer than 2^32 - 1 points.
struct BlockSplitInput {
  explicit BlockSplitInput(const Reconstruction& model) : reconstruction(model) {}

  const Reconstruction& reconstruction;
  // Registered images, ascending id.
  std::vector<image_t> image_ids;
  std::vector<const Image*> images;
  std::vector<Eigen::Vector3d> camera_centers;
  std::vector<Eigen::Vector2d> camera_uv;
  std::unordered_map<image_t, uint32_t> image_index;
  // Observations of image i: entries obs_offsets[i] .. obs_offsets[i+1]-1.
  std::vector<uint64_t> obs_offsets;
  std::vector<uint32_t> obs_point;
  std::vector<uint32_t> obs_point2D_idx;
  // All points, ascending id.
  std::vector<point3D_t> point_ids;
  std::vector<const Point3D*> points;
  std::vector<Eigen::Vector2d> point_uv;
};

// The index with camera_uv and point_uv empty. Fails on a track element
// whose keypoint index its image does not have, or on too many points.
BlockSplitInput BuildBlockSplitInput(const Reconstruction& reconstruction);

// Three unit axes in model coordinates, u x v = up; the identity by default.
struct PartitionFrame {
  Eigen::Vector3d u = Eigen::Vector3d::UnitX();
  Eigen::Vector3d v = Eigen::Vector3d::UnitY();
  Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
};

// "enu": the identity. "pca": the principal plane of a stride sample of the
// points; failing that (with a warning) of the camera centres; failing that
// too (with a second warning) the identity.
PartitionFrame ChoosePartitionFrame(const BlockSplitOptions& options,
                                    const Reconstruction& reconstruction,
                                    const std::vector<Eigen::Vector3d>& camera_centers);

// Fills camera_uv and point_uv from the frame.
void ComputePlaneCoordinates(const PartitionFrame& frame, BlockSplitInput* input);

struct UvBox {
  double min_u = -std::numeric_limits<double>::infinity();
  double min_v = -std::numeric_limits<double>::infinity();
  double max_u = std::numeric_limits<double>::infinity();
  double max_v = std::numeric_limits<double>::infinity();

  // Closed below, open above.
  bool Contains(const Eigen::Vector2d& uv) const {
    return min_u <= uv(0) && uv(0) < max_u && min_v <= uv(1) && uv(1) < max_v;
  }
};

struct CoreTreeNode {
  int axis = -1;  // -1 leaf, 0 cut across u, 1 cut across v.
  double split = 0;
  int lo = -1;  // Coordinate < split.
  int hi = -1;  // Coordinate >= split.
  int block = -1;  // Leaf number in a leaf.
  UvBox cell;
};

// Leaves are numbered depth-first, lo before hi; their cells tile the plane
// and every camera lies in exactly one leaf's list.
struct CoreTree {
  std::vector<CoreTreeNode> nodes;  // Node 0 is the root.
  std::vector<int> leaf_nodes;
  std::vector<std::vector<uint32_t>> leaf_cameras;  // Ascending positions.
  std::vector<bool> leaf_oversized;  // More than max_core_images cameras.
};

CoreTree BuildCoreTree(const std::vector<Eigen::Vector2d>& camera_uv,
                       const BlockSplitOptions& options);

// Cuts the cell of `node` and its parts until each holds at most
// max_core_images cameras or has no admissible cut. Works on an explicit
// stack (cell layouts with long runs of equal coordinates can be deep) and
// visits the cells in recursive order, so leaves stay depth-first.
void SplitCell(int node, std::vector<uint32_t> cameras,
               const std::vector<Eigen::Vector2d>& camera_uv, const BlockSplitOptions& options,
               CoreTree* tree);

// Sorts the cameras by their coordinate on `axis` (ties by position) and
// returns the cut (coordinate, cameras on the lo side) closest to the middle
// that leaves at least max(min_core_images, 1) cameras on the lo side and
// min_core_images on the hi side and never separates equal coordinates.
std::optional<std::pair<double, size_t>> FindCellSplit(
    std::vector<uint32_t>* cameras, const std::vector<Eigen::Vector2d>& camera_uv, int axis,
    int min_core_images);

// The leaf number whose cell holds the plane point; a coordinate equal to a
// cut, or not a number, goes to the hi side.
int LocateCore(const CoreTree& tree, const Eigen::Vector2d& uv);

inline constexpr char kWarningOversizedCore[] =
    "core images exceed max_core_images, and no split leaves both sides with at least "
    "min_core_images";
inline constexpr char kWarningTooManyCoreImages[] = "core images exceed max_block_images";
inline constexpr char kWarningNoPoints[] = "block has no points";

struct BlockRecord {
  UvBox core;
  UvBox expanded;
  std::vector<uint32_t> images;  // Ascending positions.
  std::vector<uint32_t> points;  // Ascending positions.
  uint64_t num_core_images = 0;
  uint64_t num_expanded_images = 0;
  uint64_t num_visibility_images = 0;
  uint64_t core_points = 0;
  double coverage_median = 0.0;
  Eigen::Vector3d bound_min = Eigen::Vector3d::Zero();
  Eigen::Vector3d bound_max = Eigen::Vector3d::Zero();
  bool has_bound = false;
  std::vector<std::string> warnings;
};

// Per core, the (image position, observations of the core's points) of every
// image that observes the core, ascending by position; a point observed
// twice by one image counts twice.
using CoreVisibility = std::vector<std::vector<std::pair<uint32_t, uint32_t>>>;
CoreVisibility CountCoreObservations(const BlockSplitInput& input,
                                     const std::vector<int>& point_core, int num_cores);

// Each bounded side moved outwards by margin times the extent: the cell's
// width on that axis, or the spread of the leaf's cameras when a side is
// unbounded. Unbounded sides stay unbounded.
UvBox ExpandCoreBox(const UvBox& core, const std::vector<uint32_t>& leaf_cameras,
                    const std::vector<Eigen::Vector2d>& camera_uv, double margin);

// Core images, expanded images (centre in the widened cell) and visibility
// images (enough observations in the core); over max_block_images, the
// visibility images with the smallest shares go first, then the expanded
// images farthest from the core.
void SelectBlockImages(const BlockSplitInput& input,
                       const std::vector<std::pair<uint32_t, uint32_t>>& core_visibility,
                       const BlockSplitOptions& options, BlockRecord* block);

// Points inside the widened cell plus the drawn context points; counts,
// coverage median and bound. `taken` and `counters` (one entry per point)
// are clear on entry and left clear.
void SelectBlockPoints(const BlockSplitInput& input, const CoreTree& tree,
                       const std::vector<std::vector<uint32_t>>& core_point_lists,
                       const std::vector<int>& point_core, int core,
                       const BlockSplitOptions& options, std::vector<bool>* taken,
                       std::vector<uint32_t>* counters, BlockRecord* block);

// The context draw of a point: one SplitMix64 step seeded with its id,
// mapped to [0, 1). The same in every block and every run.
double ContextDraw(point3D_t point3D_id);

// Creates the block folder and writes its three model files. The marks (one
// per image and per point position) are clear on entry and left clear.
void WriteBlockModel(const std::filesystem::path& path, const BlockSplitInput& input,
                     const BlockRecord& block, std::vector<bool>* image_marks,
                     std::vector<bool>* point_marks);

// The "blocks.json" document, members in file order.
nlohmann::ordered_json BuildBlocksJson(const std::filesystem::path& input_path,
                                       const BlockSplitOptions& options,
                                       const PartitionFrame& frame, const CoreTree& tree,
                                       const std::vector<BlockRecord>& blocks);

// The text of "blocks.json": indent 2, raw UTF-8, no final line end.
std::string BlocksJsonText(const nlohmann::ordered_json& document);

// Logs "QUENDAR: {"stage": "<stage>", "done": <done>, "total": <total>}".
void WriteBlockProgress(const std::string& stage, size_t done, size_t total);

// The whole run: option and path checks, read, partition, assembly, writing
// and the swap of the staged output folder.
void SplitIntoBlocks(const std::filesystem::path& input_path,
                     const std::filesystem::path& output_path, const BlockSplitOptions& options);

// The "splat_block_splitter" command: 0 after a run, 1 for a rejected
// command line; a failed check raises.
int RunSplatBlockSplitter(int argc, char** argv);

}  // namespace sfmkit
