// Options of the triangulator that grows, continues, completes, merges and
// retriangulates the 3D points of a cluster, merged or root model. Angles in
// degrees, errors in pixels. The three implausible-camera bounds and the
// spherical switch are copied from the mapper's options by the mapper's own
// option check and are not validated here.
#pragma once

namespace sfmkit {

struct TriangulatorOptions {
  // Depth of the transitive correspondences searched when triangulating an
  // image.
  int max_transitivity = 1;
  // Largest angular error of an inlier when a point is created.
  double create_max_angle_error = 2.0;
  // Largest angular error to attach an observation to an existing point.
  double continue_max_angle_error = 2.0;
  // Largest reprojection error of every observation of a merged point.
  double merge_max_reproj_error = 4.0;
  // Largest reprojection error of an observation added when completing a
  // track, and the inlier threshold when completing an image.
  double complete_max_reproj_error = 4.0;
  // Breadth levels of track completion.
  int complete_max_transitivity = 5;
  // Continuation threshold during retriangulation.
  double re_max_angle_error = 5.0;
  // Image pairs with a smaller share of triangulated correspondences are
  // retriangulated.
  double re_min_ratio = 0.2;
  // Retriangulation attempts per image pair over a triangulator's life.
  int re_max_trials = 1;
  // Smallest triangulation angle of a new point.
  double min_angle = 1.5;
  // No point from an observation pair that only sees each other.
  bool ignore_two_view_tracks = true;
  // Cameras outside these bounds (focal ratio, extra parameters) are
  // implausible and take no part.
  double min_focal_length_ratio = 0.1;
  double max_focal_length_ratio = 10.0;
  double max_extra_param = 1.0;
  // Angular residuals on spherical bearings in the robust triangulation.
  bool use_spherical_triangulation = false;

  // Logs the first broken bound at error level and returns false.
  bool Check() const;
};

}  // namespace sfmkit
