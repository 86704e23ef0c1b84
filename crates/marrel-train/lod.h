// Scores of the level-of-detail stage.
#pragma once

#include <span>

namespace marrel::train {

// The natural logarithm of the determinant of one splat's symmetric 6 × 6
// sensitivity matrix (row-major; only the diagonal and the entries below it
// are read), by a Cholesky factorisation in f32: −∞ at the first pivot of 0
// or below, NaN when a pivot is NaN.
float pup_log_det(std::span<const float, 36> a);

}  // namespace marrel::train
