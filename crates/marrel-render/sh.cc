/*
 * Finds the degree for a coefficient count by trying 0 to 4 in turn, and cuts or zero-pads a
 * parameter along dimension 1.
 */
#include "crates/marrel-render/sh.h"

#include <fmt/format.h>

#include "crates/marrel-error/error.h"

namespace marrel::render {

namespace pt = platform::tensor;

uint32_t sh_degree_from_coeffs(uint64_t coeffs) {
  for (uint32_t d = 0; d <= 4; ++d) {
    if (sh_coeffs_for_degree(d) == coeffs) return d;
  }
  marrel::Fault(fmt::format("Invalid nr. of sh bases {}", coeffs));
}

pt::Param resize_sh_coeffs(const pt::Param& coeffs, uint32_t k, uint64_t n) {
  const pt::Tensor& value = coeffs.value().tensor();
  const uint64_t c = value.dim(1);
  if (c == k) return coeffs;
  if (c > k) return coeffs.WithValue(pt::Slice(value, 1, 0, k).Contiguous());
  // Cat joins along dimension 1, so n must equal value.dim(0); going from 4 to 9 coefficients
  // appends {n, 5, 3} zeros.
  const pt::Tensor zeros = pt::Tensor::Zeros(value.device(), {n, k - c, 3}, pt::DType::kF32);
  return coeffs.WithValue(pt::Cat(std::vector<pt::Tensor>{value, zeros}, 1));
}

}  // namespace marrel::render
