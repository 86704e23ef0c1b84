// The level-of-detail decimation: a sensitivity score per splat (how much
// the rendered training views change with its position and log-scale), the
// order in which splats are kept, and the decimated splat set.
//
// Score of one splat: the log-determinant of the 6 × 6 sum over the
// training views of g gᵀ, g the plain L1 loss gradient of the splat's
// position and log-scale in one view rendered over black.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "crates/marrel-dataset/scene.h"
#include "crates/marrel-error/error.h"
#include "crates/marrel-render/gaussian_splats.h"
#include "platform/tensor/device.h"

namespace marrel::train {

// The natural logarithm of the determinant of one splat's symmetric 6 × 6
// sensitivity matrix (row-major; only the diagonal and the entries below it
// are read), by a Cholesky factorisation in f32: −∞ at the first pivot of 0
// or below, NaN when a pivot is NaN.
float pup_log_det(std::span<const float, 36> a);

// (splat index, score) pairs, highest score first by a stable sort; a NaN
// compares neither greater nor smaller than any score.
std::vector<std::pair<uint32_t, float>> keep_order(std::span<const float> scores);

// max(1, count × keep_percent / 100) in f32, truncated (saturating to u32).
uint32_t decimation_target(uint32_t count, uint32_t keep_percent);

// One score per splat over every view of `scene`, in splat order. Fails
// with "Failed to load image for PUP scoring" when a view's image cannot be
// read.
Result<std::vector<float>> sensitivity_scores(const render::Splats& splats,
                                              const dataset::Scene& scene,
                                              const platform::tensor::Device& device);

// The splats at `indices`, in that order, detached from any graph.
render::Splats select_splats(const render::Splats& splats, std::span<const uint32_t> indices);

}  // namespace marrel::train
