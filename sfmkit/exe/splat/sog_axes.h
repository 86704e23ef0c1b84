// Conversion of splats from the engine's east-north-up frame to SOG axes: the
// scene turned by -90 degrees about x, so (x, y, z) becomes (x, z, -y) and up
// is the second axis. Positions are remapped, quaternions composed with the
// turn and the spherical-harmonics bands 1 to 3 rotated band by band.
//
// The band matrices are fitted once by least squares over 64 sample
// directions (BuildShRotation), checked to be orthogonal and kept sparse. A
// splat's rest coefficients are 3 x c floats (red, green, blue, c = 3, 8 or
// 15), each channel holding band 1 at 0..2, band 2 at 3..7, band 3 at 8..14.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sfmkit/util/velmora_ply.h"

namespace sfmkit {

struct ShBandRotation {
  struct Entry {
    uint64_t row = 0;
    uint64_t column = 0;
    double value = 0.0;
  };
  uint64_t offset = 0;  // first coefficient of the band within a channel
  uint64_t size = 0;    // 2 l + 1
  std::vector<Entry> entries;  // new[offset + row] += value * old[offset + column]
};

// The 15 real SH basis functions of bands 1 to 3 at a direction.
std::array<double, 15> EvalShBasis(double x, double y, double z);

// The rotations of bands 1, 2 and 3 for the turn to SOG axes.
std::vector<ShBandRotation> BuildShRotation();

// Rotates `rows` rows of 3 x c coefficients in place; bands beyond c are
// left out.
void ApplyShRotation(const std::vector<ShBandRotation>& rotations, uint64_t c, float* data,
                     uint64_t rows);

// Positions, quaternions and, when loaded, the rest coefficients of all
// splats into SOG axes.
void ConvertSplatsToSogAxes(const std::vector<ShBandRotation>& rotations, SplatPlyData& splats);

}  // namespace sfmkit
