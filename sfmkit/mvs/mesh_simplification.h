// Mesh simplification by quadric-error edge collapse.
//
// Every vertex carries the sum of the plane quadrics of its faces (the outer
// product of the unit plane (n, d) with itself, not weighted by area) plus,
// on an open mesh, weighted planes through every border edge at right angles
// to its face. Every edge (k, r) is scored by the quadric error of the best
// position for the merged vertex under the sum of both quadrics; edges are
// collapsed cheapest first (r into k) until the face target or the error
// limit is reached. A collapse that would turn a surrounding face over is
// refused, and so is one that would squash a face to zero area or turn it
// by a right angle. Vertex colours travel with the collapses.
//
// The call reports four stages as "QUENDAR: " progress lines. The result does
// not depend on the thread count: the two parallel loops write one slot per
// face or edge, and everything that sums or orders runs on the calling thread.
#pragma once

#include <cstdint>

#include "sfmkit/util/ply.h"

namespace sfmkit::mvs {

struct MeshSimplificationOptions {
  // Fraction of the input's faces to keep, in (0, 1].
  double target_face_ratio = 0.1;
  // Collapses stop at the first current candidate dearer than this; 0 means
  // no limit.
  double max_error = 0.0;
  // Weight of the border planes; 0 switches them off.
  double boundary_weight = 1000.0;
  // Merged vertices take a colour interpolated along the collapsed edge
  // instead of the colour of the cheaper end.
  bool interpolate_colors = true;
  // -1 for all hardware threads.
  int num_threads = -1;

  // Tests the fields in order and logs the first failure.
  bool Check() const;
};

// A simplified copy of `mesh`. A mesh without faces or vertices, or one whose
// face target is not below its face count, comes back unchanged without log
// lines. Throws std::invalid_argument for invalid options or a face index
// not below the vertex count.
PlyMesh SimplifyMesh(const PlyMesh& mesh, const MeshSimplificationOptions& options);

}  // namespace sfmkit::mvs
