// Plane-induced homographies: analytical decomposition into the candidate
// relative poses and plane normals (Malis and Vargas, 2007), and the choice of
// the candidate that puts the observed points in front of both cameras.
#pragma once

#include <vector>

#include <Eigen/Core>

#include "sfmkit/geometry/rigid3.h"

namespace sfmkit {

// The negated determinant of M without row i and column j.
double NegatedMinor(const Eigen::Matrix3d& M, int i, int j);

// Hn (I - (2 / v) t n^T).
Eigen::Matrix3d RotationFromHomography(const Eigen::Matrix3d& Hn, const Eigen::Vector3d& t,
                                       const Eigen::Vector3d& n, double v);

// Replaces both lists by the candidates of H (pixels of image 1 to image 2):
// four (rotation, translation, normal) triples, or one pure rotation with
// zero translation and normal when H is nearly a rotation. The scale and sign
// of H do not matter. Always fills both lists.
void DecomposeHomographyMatrix(const Eigen::Matrix3d& H, const Eigen::Matrix3d& K1,
                               const Eigen::Matrix3d& K2, std::vector<Rigid3d>* cams2_from_cams1,
                               std::vector<Eigen::Vector3d>* normals);

// Triangulates the ray pairs by their midpoints, keeps those in front of
// both cameras (points3D, camera-1 coordinates) and returns their summed
// angular residual, (1 - cos) of the angle of each ray to its point.
double ScoreHomographyCandidate(const Rigid3d& cam2_from_cam1,
                                const std::vector<Eigen::Vector3d>& cam_rays1,
                                const std::vector<Eigen::Vector3d>& cam_rays2,
                                std::vector<Eigen::Vector3d>* points3D);

// The candidate of DecomposeHomographyMatrix with the most points in front of
// both cameras (ties: the smaller summed residual, then the earlier one).
void PoseFromHomographyMatrix(const Eigen::Matrix3d& H, const Eigen::Matrix3d& K1,
                              const Eigen::Matrix3d& K2,
                              const std::vector<Eigen::Vector3d>& cam_rays1,
                              const std::vector<Eigen::Vector3d>& cam_rays2,
                              Rigid3d* cam2_from_cam1, Eigen::Vector3d* normal,
                              std::vector<Eigen::Vector3d>* points3D);

}  // namespace sfmkit
