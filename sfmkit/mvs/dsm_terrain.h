// Cloth-simulation ground filter: bare-ground terrain from a dense cloud.
//
// The cloud is turned upside down (a height z becomes zmin - z, so the
// lowest point sits at 0 and everything else below it), and a cloth of
// particles on a regular lattice falls onto it under gravity. A particle
// stops for good where it meets the inverted surface; springs to its 16
// neighbours keep the cloth from sinking into the pits that buildings and
// trees become. The settled cloth, turned back, is the terrain.
//
// Steps of one run (each also callable on its own):
//   RasterizeInvertedCloud  the nearest point of every lattice node
//   FillClothVoids          nodes without a point take a neighbour's height
//   SimulateCloth           the cloth falls, springs pull, particles stick
//   SmoothSteepSlopes       movable particles next to a gentle step to a
//                           fixed one snap onto the surface
//   ClassifyClothNodes      ground / object per node with a point, and the
//                           kind of gap for nodes without one
//
// Lattice: node (i, j), column i and row j, lies at (origin_x + i res,
// origin_y + j res); rows grow northwards; its index is j width + i.
// Per-node arrays hold one entry per node in index order. An inverted height
// that is not greater than -1e38 marks a node without a point
// (kEmptyClothHeight).
//
// Results do not depend on the number of threads: the spring passes run on
// a 5 x 5 colouring of the lattice whose particles never share a
// neighbourhood, and the only reductions are maxima and counts.
//
// Every failure is a throwing precondition check ("Check failed: ...").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <Eigen/Core>

namespace sfmkit {

struct ClothGroundFilterOptions {
  // Distance between neighbouring particles, metres.
  double cloth_resolution = 1.0;
  // Stiffness of the cloth, 1 (soft) to 3 (stiff).
  int32_t rigidness = 2;
  // Simulation time step (dimensionless).
  double time_step = 0.65;
  // Largest distance, metres, between a node's point and the settled cloth
  // for the node to count as ground.
  double class_threshold = 0.5;
  // Upper bound of simulation steps.
  int32_t max_iterations = 500;
  // Run the steep-slope post-processing.
  bool slope_smooth = true;
  // Largest width, metres, of an enclosed gap in the data that is still
  // classed as hidden ground.
  double void_fill_max_width = 10.0;

  // Throws on the first field out of range, in field order.
  void Check() const;
  // The total that the filter's progress counts run up to: max_iterations + 4.
  int64_t NumProgressSteps() const;
};

struct ClothGrid {
  // Position of node (0, 0), metres.
  double origin_x = 0.0;
  double origin_y = 0.0;
  // Metres between neighbouring nodes.
  double res = 1.0;
  // Node counts.
  int32_t width = 0;
  int32_t height = 0;

  size_t NumParticles() const {
    return static_cast<size_t>(width < 0 ? 0 : width) * static_cast<size_t>(height < 0 ? 0 : height);
  }
  // 24 bytes per node: the order of what one run holds.
  uint64_t MemoryEstimateBytes() const { return static_cast<uint64_t>(NumParticles()) * 24; }
};

// The lattice over the rectangle [min_x, min_x + extent_x] x [min_y, min_y +
// extent_y]: two nodes beyond it on the west and south, at least one on the
// east and north. Fails unless res > 0, the rectangle is finite and the
// node counts fit 32 bits.
ClothGrid MakeClothGrid(double min_x, double min_y, double extent_x, double extent_y, double res);

enum class ClothNodeClass : uint8_t {
  // A point within class_threshold of the settled cloth.
  kGround = 0,
  // A point farther from the cloth.
  kObject = 1,
  // No point; inside an enclosed gap narrow enough and mostly bordered by
  // ground.
  kHiddenGround = 2,
  // No point; any other enclosed gap.
  kOtherVoid = 3,
  // No point; a gap that touches the lattice border.
  kOutside = 4,
};

struct ClothGroundResult {
  ClothGrid grid;
  // Terrain height per node, metres, gaps included.
  std::vector<float> heights;
  std::vector<ClothNodeClass> classes;
  // Simulation steps run.
  int32_t iterations = 0;
  // The cloth settled before max_iterations.
  bool converged = false;

  // Terrain height at a world position, bilinear between the four nodes
  // around it; positions outside the lattice take the nearest border value.
  // A position with a non-finite coordinate has none (NaN).
  float HeightAt(double x, double y) const;
};

// Inverted height of a node without a point: the float nearest to -3e38.
inline constexpr float kEmptyClothHeight = -3e38f;
inline bool IsEmptyClothHeight(float value) { return !(value > -1e38f); }

// Runs the whole filter. `progress`, when set, is called with 1 after the
// rasterisation, 2 after the void filling, 2 + c after simulation step c,
// then max_iterations + 2, + 3 and + 4 (= NumProgressSteps); from one thread
// at a time, not necessarily the caller's. Points with a non-finite
// coordinate are left out; a cloud without any other point is refused.
ClothGroundResult ClothGroundFilter(const std::vector<Eigen::Vector3d>& points,
                                    const ClothGrid& grid, const ClothGroundFilterOptions& options,
                                    int32_t num_threads,
                                    const std::function<void(int64_t)>& progress);

// The inverted height zmin - z of every node's nearest point (of two equally
// near points the one with the smaller index); kEmptyClothHeight where no
// point is nearest. Points outside the lattice count for its border nodes;
// points with a non-finite coordinate count for none.
std::vector<float> RasterizeInvertedCloud(const std::vector<Eigen::Vector3d>& points,
                                          const ClothGrid& grid, double zmin, int32_t num_threads);

// `raw` with every empty node filled: along its row (nearest point to the
// east, else to the west), else along its column (south, else north), else
// by a flood from the nearest filled nodes.
std::vector<float> FillClothVoids(const std::vector<float>& raw, const ClothGrid& grid);

struct ClothSimState {
  // The particles' inverted heights.
  std::vector<float> heights;
  // 1 while a particle may move, 0 once it is fixed.
  std::vector<uint8_t> movable;
  int32_t iterations = 0;
  bool converged = false;
};

// Lets the cloth fall from `initial_height` onto `hv`. `step_callback`, when
// set, is called with c after step c. Small lattices use fewer threads than
// `num_threads` (one per 16,384 nodes at most).
ClothSimState SimulateCloth(const std::vector<float>& hv, const ClothGrid& grid,
                            const ClothGroundFilterOptions& options, float initial_height,
                            int32_t num_threads, const std::function<void(int32_t)>& step_callback);

// Snaps movable particles of large movable areas onto the surface where they
// border a fixed particle across a step below 0.3 m, spreading from there.
void SmoothSteepSlopes(const std::vector<float>& hv, const ClothGrid& grid, ClothSimState* state);

// Classes of the nodes from their inverted point heights `raw` and the
// settled cloth heights `cloth`.
std::vector<ClothNodeClass> ClassifyClothNodes(const std::vector<float>& raw,
                                               const std::vector<float>& cloth,
                                               const ClothGrid& grid,
                                               const ClothGroundFilterOptions& options);

}  // namespace sfmkit
