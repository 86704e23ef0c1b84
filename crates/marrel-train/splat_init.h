// The starting splat set of a training run: splats from the dataset's
// points (missing attributes get defaults, scales from the distances to the
// nearest neighbours), or a fixed number of random splats inside the
// viewing frustums of the training cameras; and the robust axis-aligned
// scene box of a point list that the scales, the learning-rate schedule and
// refinement use.
//
// Everything runs on the host; the splat tensors are created on the device
// in one `Splats::from_raw` call at the end.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crates/marrel-error/error.h"
#include "crates/marrel-render/camera.h"
#include "crates/marrel-render/gaussian_splats.h"
#include "platform/random/random.h"

namespace marrel::train {

// Centre and half-size per axis (x, y, z).
struct SceneBounds {
  std::array<float, 3> centre{0, 0, 0};
  std::array<float, 3> extent{1, 1, 1};
};

// Initial points: n = floor(means.size() / 3); absent lists get defaults
// (rotation (1, 0, 0, 0), log-scales from `compute_knn_scales`, SH degree 0
// at 0.5 per channel, raw opacity 0).
struct InitSplatData {
  std::vector<float> means;
  std::optional<std::vector<float>> rotations;
  std::optional<std::vector<float>> log_scales;
  std::optional<std::vector<float>> sh_coeffs;
  std::optional<std::vector<float>> raw_opacities;
};

// The middle of three floats under the total order of IEEE floats (NaN of
// either sign sorts to one end; -0 below +0).
float median_of_three(const std::array<float, 3>& v);

// Per axis the values of rank (1 - p)/2·k and (1 + p)/2·k (truncated, the
// upper one at most k - 1) among the k finite values; centre their mean,
// extent half their distance. An axis without a finite value gives the box
// centre 0, extent 1.
SceneBounds bounds_from_points(std::span<const float> xyz, float p);

// Isotropic log-scales, three per point in point order: ln of a quarter of
// the distances to the two nearest other points, clamped to [0.001, 0.1·s]
// with s = max(2·median half-extent of the 0.75 bounds, 0.01). Fewer than
// three points give zeros. Exact neighbours; the queries run in parallel.
std::vector<float> compute_knn_scales(std::span<const float> means);

// One splat per initial point. No point is an error.
marrel::Result<render::Splats> splats_from_init_data(InitSplatData data,
                                                     render::SplatRenderMode mode,
                                                     const platform::tensor::Device& device);

// `count` splats in front of the given cameras at log-uniform depths in
// [0.05·c, c), c the scene scale (given, else three times the mean distance
// to the nearest other camera, at least 1), random colours, rotations and
// opacities in [0.1, 0.25), all drawn from `rng`. No camera is an error.
marrel::Result<render::Splats> random_splats(uint32_t count,
                                             std::span<const render::RenderCamera> cameras,
                                             std::optional<float> scene_scale,
                                             platform::random::ChaCha12Rng& rng,
                                             render::SplatRenderMode mode,
                                             const platform::tensor::Device& device);

}  // namespace marrel::train
