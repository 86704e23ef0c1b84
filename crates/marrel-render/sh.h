// Spherical-harmonics degrees and coefficient counts: degree d has (d + 1)²
// coefficients per colour channel, d from 0 to 4.
#pragma once

#include <cstdint>

#include "platform/tensor/autodiff.h"

namespace marrel::render {

constexpr uint32_t sh_coeffs_for_degree(uint32_t degree) { return (degree + 1) * (degree + 1); }

// 1, 4, 9, 16, 25 give 0 to 4; any other count is an internal fault
// "Invalid nr. of sh bases {}".
uint32_t sh_degree_from_coeffs(uint64_t coeffs);

// The coefficient parameter [N, C, 3] resized to [N, K, 3], keeping its
// identity and flag: the first K coefficients when C ≥ K, else the existing
// ones followed by K − C zero coefficients per channel.
platform::tensor::Param resize_sh_coeffs(const platform::tensor::Param& coeffs, uint32_t k,
                                         uint64_t n);

}  // namespace marrel::render
