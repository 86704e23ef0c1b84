// Small triangle meshes of known surfaces, for tests of the mesh steps.
//
// Faces are wound counter-clockwise seen from the side the surface faces:
// +z for the grids, outwards for the box. Vertex colours are grey (128)
// unless stated.
#pragma once

#include <functional>

#include <Eigen/Core>

#include "sfmkit/mvs/image.h"
#include "sfmkit/util/ply.h"

namespace sfmkit {

// Height of a grid surface over (x, y).
using HeightField = std::function<double(double x, double y)>;

// An open grid over [0, 1] x [0, 1] with n + 1 vertices per side (vertex
// (i, j) at index j (n + 1) + i, x = i / n, y = j / n, z = height(x, y)) and
// two faces per cell, split along the cell's rising diagonal.
PlyMesh MakeGridMesh(int n, const HeightField& height);

// Bumps of the given amplitude in the middle of the unit square; flat
// (height 0) in a band of 0.2 along the border.
double CentralBumps(double x, double y, double amplitude);

// The closed surface of the cube [-1, 1]^3, every side an n x n grid of
// cells; vertices along the cube's edges are shared between its sides.
PlyMesh MakeBoxMesh(int n);

// A pinhole view (without bitmap) at `center` looking along `axis`, its
// image rows running roughly along world -y (+x when the axis is near y).
// Focal lengths focal and 1.1 focal; the principal point is off the image
// centre by (1.5, -2) pixels.
mvs::Image MakeLookingImage(const Eigen::Vector3f& center, const Eigen::Vector3f& axis,
                            int width, int height, float focal);

}  // namespace sfmkit
