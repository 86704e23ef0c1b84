/*
 * Generates indexed triangle meshes of a height field and a cube, plus a camera looking along a
 * chosen axis. Both mesh builders add vertices to a list and let faces refer to them by index, so
 * neighbouring triangles share vertices instead of repeating them. The bump function can serve as
 * the height field of the grid.
 */
#include "sfmkit/testing/mesh_scenes.h"

#include <cmath>
#include <map>
#include <tuple>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace sfmkit {
namespace {

PlyMeshVertex GreyVertex(double x, double y, double z) {
  PlyMeshVertex v;
  v.x = static_cast<float>(x);
  v.y = static_cast<float>(y);
  v.z = static_cast<float>(z);
  v.r = v.g = v.b = 128;
  return v;
}

}  // namespace

// Needs n of at least 1, since the coordinates divide by n.
PlyMesh MakeGridMesh(int n, const HeightField& height) {
  PlyMesh mesh;
  for (int j = 0; j <= n; ++j) {
    for (int i = 0; i <= n; ++i) {
      const double x = static_cast<double>(i) / n;
      const double y = static_cast<double>(j) / n;
      mesh.vertices.push_back(GreyVertex(x, y, height(x, y)));
    }
  }
  // Matches the push order above, row by row with n + 1 vertices each: for n = 2, vertex (1, 2)
  // has index 2 * 3 + 1 = 7.
  const auto id = [n](int i, int j) { return static_cast<uint64_t>(j * (n + 1) + i); };
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      mesh.faces.push_back({id(i, j), id(i + 1, j), id(i + 1, j + 1)});
      mesh.faces.push_back({id(i, j), id(i + 1, j + 1), id(i, j + 1)});
    }
  }
  return mesh;
}

double CentralBumps(double x, double y, double amplitude) {
  const auto window = [](double t) {
    // The squared sine reaches 0 with zero slope at 0.2 and 0.8, so the bumps run into the flat
    // border without a crease.
    if (t <= 0.2 || t >= 0.8) return 0.0;
    const double s = std::sin(M_PI * (t - 0.2) / 0.6);
    return s * s;
  };
  // At the centre (0.5, 0.5) all factors are 1 and the height equals the amplitude; where x - y =
  // 0.25 the cosine is -1 and the surface dips.
  return amplitude * window(x) * window(y) * std::cos(4.0 * M_PI * (x - y));
}

PlyMesh MakeBoxMesh(int n) {
  PlyMesh mesh;
  // Vertices keyed by their integer lattice position, so that the sides
  // share their common edges.
  std::map<std::tuple<int, int, int>, uint64_t> index;
  // Integer keys compare exactly, where computed coordinates might differ by rounding. For n = 2,
  // lattice point (1, 0, 2) becomes (0, -1, 1).
  const auto vertex = [&](const Eigen::Vector3i& p) {
    const auto key = std::make_tuple(p.x(), p.y(), p.z());
    const auto it = index.find(key);
    if (it != index.end()) return it->second;
    const uint64_t id = mesh.vertices.size();
    mesh.vertices.push_back(
        GreyVertex(2.0 * p.x() / n - 1.0, 2.0 * p.y() / n - 1.0, 2.0 * p.z() / n - 1.0));
    index.emplace(key, id);
    return id;
  };
  for (int axis = 0; axis < 3; ++axis) {
    for (int side = 0; side < 2; ++side) {
      // (u, v, w) is right-handed with w along the outward normal.
      const int u_axis = (axis + 1) % 3;
      const int v_axis = (axis + 2) % 3;
      for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) {
          const auto lattice = [&](int du, int dv) {
            Eigen::Vector3i p;
            p[axis] = side * n;
            p[u_axis] = a + du;
            p[v_axis] = b + dv;
            return vertex(p);
          };
          const uint64_t c00 = lattice(0, 0), c10 = lattice(1, 0);
          const uint64_t c11 = lattice(1, 1), c01 = lattice(0, 1);
          // The order c00, c10, c11 turns from u to v, so its normal points along +w. That is
          // outwards only on the far side; the near side swaps two corners.
          if (side == 1) {
            mesh.faces.push_back({c00, c10, c11});
            mesh.faces.push_back({c00, c11, c01});
          } else {
            mesh.faces.push_back({c00, c11, c10});
            mesh.faces.push_back({c00, c01, c11});
          }
        }
      }
    }
  }
  return mesh;
}

mvs::Image MakeLookingImage(const Eigen::Vector3f& center, const Eigen::Vector3f& axis,
                            int width, int height, float focal) {
  const Eigen::Vector3f z = axis.normalized();
  // A helper nearly parallel to z would make the cross product below almost zero and its direction
  // unstable.
  const Eigen::Vector3f up =
      std::abs(z.y()) < 0.9f ? Eigen::Vector3f::UnitY() : Eigen::Vector3f::UnitX();
  const Eigen::Vector3f x = up.cross(z).normalized();
  const Eigen::Vector3f y = z.cross(x);
  // Row-major storage makes R.data() run row by row, the order in which K is written too.
  Eigen::Matrix<float, 3, 3, Eigen::RowMajor> R;
  R.row(0) = x;
  R.row(1) = y;
  R.row(2) = z;
  const Eigen::Vector3f T = -R * center;
  const float K[9] = {focal, 0, 0.5f * width + 1.5f, 0, focal * 1.1f, 0.5f * height - 2.0f,
                      0, 0, 1};
  return mvs::Image("view.png", width, height, K, R.data(), T.data());
}

}  // namespace sfmkit
