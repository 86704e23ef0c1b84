/*
 * Cuts a triangle mesh in two at a plane and repeats this on both halves until the asked depth is
 * reached. tile_bounds handles the meshes that stay whole and passes the others to split_mesh,
 * which sorts triangles into two TileBuilders, sends straddling ones through clip_triangle, and
 * recurses on the meshes that child_mesh makes from the builders. A builder's index values are
 * positions in its own arrays, so vertices must be appended to those arrays in step. Tiles and
 * their bounds are pushed together at the leaves, which keeps the two result vectors parallel.
 */
#include "src/glb2tiles/split.h"

#include <cmath>
#include <limits>
#include <utility>

namespace corvane::glb2tiles {
namespace {

// About 1.19e-7, used as an absolute limit on coordinate differences and edge lengths, not scaled
// to their size.
constexpr float kEpsilon = std::numeric_limits<float>::epsilon();

// Truncates toward zero, so 0.0000019 becomes 1. NaN and out-of-range values are handled before
// the cast, because converting them to an integer is undefined behaviour. The upper limit is
// written as 2^31 since a float can't hold 2^31 - 1 exactly.
std::int32_t quantise(float value) {
  const float scaled = value * 1000000.0f;
  if (std::isnan(scaled)) return 0;
  if (scaled >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (scaled <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(scaled);
}

float length(const std::array<float, 3>& v) {
  return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

std::array<float, 3> difference(const std::array<float, 3>& a, const std::array<float, 3>& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

template <std::size_t N>
std::array<float, N> lerp(const std::array<float, N>& a, const std::array<float, N>& b, float w) {
  std::array<float, N> out;
  for (std::size_t k = 0; k < N; ++k) out[k] = a[k] + w * (b[k] - a[k]);
  return out;
}

// A crossing point of the plane: its position and the weights of its
// attributes along the edge from the lone corner.
struct Crossing {
  std::array<float, 3> position;
  float weight;
};

Crossing cross(const std::array<float, 3>& a, const std::array<float, 3>& b, int axis,
               float split) {
  Crossing crossing;
  // An edge almost parallel to the plane would divide by nearly zero below, so its midpoint stands
  // in for the crossing.
  if (std::fabs(a[axis] - b[axis]) < kEpsilon) {
    for (int k = 0; k < 3; ++k) crossing.position[k] = (a[k] + b[k]) * 0.5f;
  } else {
    // With a at 10, b at 0 and the plane at 5, the weight is (5 - 10) / (0 - 10) = 0.5.
    crossing.position = lerp(a, b, (split - a[axis]) / (b[axis] - a[axis]));
  }
  const float edge = length(difference(b, a));
  // Measured from the finished position, so it fits both branches above; the midpoint gives about
  // 0.5. An edge with practically no length takes a's attributes instead of dividing by zero.
  crossing.weight = edge < kEpsilon ? 0.0f : length(difference(crossing.position, a)) / edge;
  return crossing;
}

// Appends a crossing point of the edge from source vertex a to b as a new,
// unshared vertex of `builder`.
std::uint32_t append_crossing(TileBuilder& builder, const GlbMesh& source, std::uint32_t a,
                              std::uint32_t b, const Crossing& crossing) {
  // Taken before the push, so it is the index the new vertex will get. The vertex is not entered
  // in vertex_map, which is why add_vertex can't find it later and merge a corner into it.
  const auto index = static_cast<std::uint32_t>(builder.positions.size());
  builder.positions.push_back(crossing.position);
  if (builder.has_normals) {
    // A plain linear blend: the result can be shorter than unit length.
    builder.normals.push_back(lerp(source.normals[a], source.normals[b], crossing.weight));
  }
  if (builder.has_texcoords) {
    builder.texcoords.push_back(lerp(source.texcoords[a], source.texcoords[b], crossing.weight));
  }
  return index;
}

// Takes over the builder's arrays without copying them; the vertex map is not carried over, as a
// finished mesh has no use for it.
GlbMesh child_mesh(TileBuilder&& builder, const GlbMesh& parent, const char* suffix) {
  GlbMesh child;
  child.name = parent.name + suffix;
  child.positions = std::move(builder.positions);
  child.normals = std::move(builder.normals);
  child.texcoords = std::move(builder.texcoords);
  child.indices = std::move(builder.indices);
  child.images = parent.images;
  return child;
}

}  // namespace

TileBounds mesh_bounds(const GlbMesh& mesh) {
  constexpr double kMax = std::numeric_limits<double>::max();
  TileBounds bounds{{kMax, kMax, kMax}, {-kMax, -kMax, -kMax}};
  for (const auto& p : mesh.positions) {
    for (int k = 0; k < 3; ++k) {
      const double value = p[k];
      // Two separate tests rather than an else-if, because the first number seen has to replace
      // both starting values.
      if (value < bounds.min[k]) bounds.min[k] = value;
      if (value > bounds.max[k]) bounds.max[k] = value;
    }
  }
  return bounds;
}

// The cast to unsigned keeps a negative part from being sign-extended into the upper 32 bits.
// Multiplying carries differences only upward, so the shift folds high bits back into the low
// ones. Keys that collide are still told apart by comparing the arrays.
std::size_t TileBuilder::KeyHash::operator()(const std::array<std::int32_t, 3>& key) const {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const std::int32_t part : key) {
    h ^= static_cast<std::uint32_t>(part);
    h *= 0x100000001b3ull;
    h ^= h >> 29;
  }
  return static_cast<std::size_t>(h);
}

std::uint32_t TileBuilder::add_vertex(const GlbMesh& source, std::uint32_t index) {
  const auto& p = source.positions[index];
  const std::array<std::int32_t, 3> key{quantise(p[0]), quantise(p[1]), quantise(p[2])};
  // The candidate index is the current vertex count, which is right only because the pushes come
  // after it. When the key exists, try_emplace leaves the map alone and the older index is
  // returned.
  const auto [it, added] =
      vertex_map.try_emplace(key, static_cast<std::uint32_t>(positions.size()));
  if (added) {
    positions.push_back(p);
    if (has_normals) normals.push_back(source.normals[index]);
    if (has_texcoords) texcoords.push_back(source.texcoords[index]);
  }
  return it->second;
}

void TileBuilder::add_triangle(const GlbMesh& source, std::uint32_t a, std::uint32_t b,
                               std::uint32_t c) {
  const std::uint32_t ia = add_vertex(source, a);
  const std::uint32_t ib = add_vertex(source, b);
  const std::uint32_t ic = add_vertex(source, c);
  indices.insert(indices.end(), {ia, ib, ic});
}

void clip_triangle(const GlbMesh& source, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                   int axis, float split, TileBuilder& lone, TileBuilder& other) {
  const auto& pa = source.positions[a];
  // Both crossings are computed once and given to both builders, so the two tiles have identical
  // positions along the cut and no gap opens between them.
  const Crossing ab = cross(pa, source.positions[b], axis, split);
  const Crossing ac = cross(pa, source.positions[c], axis, split);

  const std::uint32_t ia = lone.add_vertex(source, a);
  const std::uint32_t j1 = append_crossing(lone, source, a, b, ab);
  const std::uint32_t j2 = append_crossing(lone, source, a, c, ac);
  lone.indices.insert(lone.indices.end(), {ia, j1, j2});

  const std::uint32_t k1 = append_crossing(other, source, a, b, ab);
  const std::uint32_t ib = other.add_vertex(source, b);
  const std::uint32_t ic = other.add_vertex(source, c);
  const std::uint32_t k2 = append_crossing(other, source, a, c, ac);
  // The far side is the quad k1, b, c, k2, cut along the diagonal from k1 to c.
  other.indices.insert(other.indices.end(), {k1, ib, ic, k1, ic, k2});
}

void split_mesh(const GlbMesh& mesh, std::uint32_t remaining_depth, std::uint32_t level,
                std::vector<GlbMesh>& tiles, std::vector<TileBounds>& bounds) {
  // Comes before the depth test so that a child without triangles yields no tile, even at the last
  // level.
  if (mesh.indices.empty()) return;
  if (remaining_depth == 0) {
    bounds.push_back(mesh_bounds(mesh));
    tiles.push_back(mesh);
    return;
  }

  const int axis = level % 2 == 0 ? 0 : 1;
  double sum = 0.0;
  // Summed in double to limit rounding over many vertices. Vertices that no triangle uses count
  // toward the mean too.
  for (const auto& p : mesh.positions) sum += p[axis];
  const auto split = static_cast<float>(sum / static_cast<double>(mesh.positions.size()));

  const std::size_t vertex_count = mesh.positions.size();
  TileBuilder lower;
  // Attributes that don't match the vertex count are dropped for both children, since the builders
  // read them by vertex index.
  lower.has_normals = !mesh.normals.empty() && mesh.normals.size() == vertex_count;
  lower.has_texcoords = !mesh.texcoords.empty() && mesh.texcoords.size() == vertex_count;
  TileBuilder upper;
  upper.has_normals = lower.has_normals;
  upper.has_texcoords = lower.has_texcoords;

  for (std::size_t t = 0; t + 3 <= mesh.indices.size(); t += 3) {
    const std::uint32_t a = mesh.indices[t];
    const std::uint32_t b = mesh.indices[t + 1];
    const std::uint32_t c = mesh.indices[t + 2];
    if (a >= vertex_count || b >= vertex_count || c >= vertex_count) continue;
    // The comparison is strict, so a corner exactly on the plane belongs to the upper side. If all
    // corners lie on the mean, the lower child stays empty.
    const bool below_a = mesh.positions[a][axis] < split;
    const bool below_b = mesh.positions[b][axis] < split;
    const bool below_c = mesh.positions[c][axis] < split;
    const int below = below_a + below_b + below_c;
    if (below == 3) {
      lower.add_triangle(mesh, a, b, c);
    } else if (below == 0) {
      upper.add_triangle(mesh, a, b, c);
    } else {
      // The lone corner is the one whose side holds no other corner.
      const bool lone_below = below == 1;
      TileBuilder& lone = lone_below ? lower : upper;
      TileBuilder& other = lone_below ? upper : lower;
      // The corners are rotated, never swapped, to bring the lone one to the front: (a, b, c), (b,
      // c, a) and (c, a, b) have the same winding.
      if (below_a == lone_below) {
        clip_triangle(mesh, a, b, c, axis, split, lone, other);
      } else if (below_b == lone_below) {
        clip_triangle(mesh, b, c, a, axis, split, lone, other);
      } else {
        clip_triangle(mesh, c, a, b, axis, split, lone, other);
      }
    }
  }

  const char* const lower_suffix = axis == 0 ? "-XL" : "-YL";
  const char* const upper_suffix = axis == 0 ? "-XR" : "-YR";
  // The lower subtree is finished before the upper child is made, so only
  // one child's subtree is held at a time besides the upper builder.
  split_mesh(child_mesh(std::move(lower), mesh, lower_suffix), remaining_depth - 1, level + 1,
             tiles, bounds);
  split_mesh(child_mesh(std::move(upper), mesh, upper_suffix), remaining_depth - 1, level + 1,
             tiles, bounds);
}

SplitTiles tile_bounds(const GlbMesh& mesh, std::uint32_t max_depth) {
  SplitTiles out;
  if (max_depth > 0 && !mesh.indices.empty()) {
    split_mesh(mesh, max_depth, 0, out.tiles, out.bounds);
  } else {
    // split_mesh would return nothing for a mesh without indices, so such a mesh is kept here,
    // whatever the depth.
    out.bounds.push_back(mesh_bounds(mesh));
    out.tiles.push_back(mesh);
  }
  return out;
}

}  // namespace corvane::glb2tiles
