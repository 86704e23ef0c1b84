// Refinement of the height steps of a surface model (DSM) along the edges
// that the source photographs show: roof outlines and walls that a DSM
// interpolated from a dense cloud blurs by a cell or two.
//
// The work runs in five stages, driven by the caller, who owns the files,
// the threads and the choice of images:
//   edge_extract  ExtractDsmEdgeCells per band of rows, LinkEdgeChains and
//                 BuildEdgePolylines once: polylines with sample points;
//   edge_views    the caller builds one SnapSearch per (sample, image);
//   edge_snap     PrepareImageEdges per image, SnapSearchInImage per search;
//                 each found result becomes an EdgeObservation;
//   edge_fit      FitPolylineEdges per polyline: straight lines grown from
//                 the longest segments, smoothing splines in between, joined
//                 into RefinedEdge records;
//   edge_rewrite  RewriteEdgeBandColumns per band and column range: cells on
//                 the wrong side of a refined edge take a height from their
//                 own side further out (or from the terrain model).
//
// Grid frame (DsmGridFrame): rows count from the north edge; continuous cell
// coordinates (c, r) put cell (col, row) over [col, col + 1) x [row, row + 1);
// world x = origin_x + c gsd, y = origin_y + (height - r) gsd. Points,
// directions and normals are world metres (x east, y north); a normal is a
// unit vector across an edge pointing to its high side. Void cells are NaN.
//
// Every record is a plain value; stages hand whole vectors to the next one.
// All functions are reentrant: they touch only their arguments (and the
// caller's random engine). Broken preconditions raise the throwing checks
// ("Check failed: ...").
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "sfmkit/mvs/dsm_terrain.h"

namespace sfmkit {

struct DsmEdgeRefineOptions {
  // Smallest height step between the two sides of a DSM edge, metres.
  double min_step = 1.5;
  // Shortest chain kept and shortest curve part fitted, metres.
  double min_length = 2.0;
  // Positional uncertainty of DSM edges, metres.
  double dsm_sigma = 0.3;
  // The search half-width across an edge is search_sigma_mult * dsm_sigma.
  double search_sigma_mult = 2.5;
  // Largest angle between an image edge and the projected DSM edge.
  double max_angle_deg = 15.0;
  // Blur (pixels) before the image gradients.
  double canny_sigma = 1.0;
  // Quantile of the gradient magnitude taken as the high edge threshold.
  double canny_high_quantile = 0.9;
  // Low edge threshold as a fraction of the high one.
  double canny_low_ratio = 0.4;
  // Score reduction of image edges that look like shadow boundaries.
  double shadow_penalty = 0.7;
  // Inlier observations a sample needs to count as observed.
  int32_t min_views = 2;
  // The fit tolerance is line_tol_gsd_mult times the cell size.
  double line_tol_gsd_mult = 1.5;
  // Read by the driver only (not checked here).
  std::string reconstruction_path;
  std::string image_path;
  double max_nadir_deg = 25.0;
  int32_t max_views = 8;
  double image_memory_gb = 4.0;
  double view_occlusion_tol = 0.2;
  double occlusion_window_m = 64.0;

  // Fails on the first condition violated, in field order; a NaN fails.
  void Check() const;
};

struct DsmGridFrame {
  int32_t width = 0;
  int32_t height = 0;
  double origin_x = 0.0;
  double origin_y = 0.0;
  double gsd = 1.0;

  int NumTileCols() const { return (width + 255) / 256; }
};

// World point of continuous cell coordinates (c, r).
Eigen::Vector2d CellToWorld(const DsmGridFrame& frame, double c, double r);

// The element at index n / 2 after sorting (upper median); not empty.
float MedianOf(std::vector<float> values);

struct EdgeCell {
  int32_t row = 0;
  int32_t col = 0;
  // Mid-height crossing of the step inside the cell.
  Eigen::Vector2d xy = Eigen::Vector2d::Zero();
  Eigen::Vector2d normal = Eigen::Vector2d::Zero();
  float z_high = 0;
  float z_low = 0;
};

struct EdgeChain {
  std::vector<EdgeCell> cells;
  bool closed = false;
};

struct EdgeSegment {
  Eigen::Vector2d a = Eigen::Vector2d::Zero();
  Eigen::Vector2d b = Eigen::Vector2d::Zero();
  Eigen::Vector2d normal = Eigen::Vector2d::Zero();
};

struct EdgePolyline {
  // Consecutive segments share end points; a closed one ends where it starts.
  std::vector<EdgeSegment> segments;
  bool closed = false;
  // Its samples are num_samples consecutive entries of the sample list.
  int32_t first_sample = 0;
  int32_t num_samples = 0;
};

struct EdgeSample {
  int32_t polyline = 0;
  int32_t segment = 0;
  Eigen::Vector2d pos = Eigen::Vector2d::Zero();
  Eigen::Vector2d normal = Eigen::Vector2d::Zero();
  Eigen::Vector2d dir = Eigen::Vector2d::Zero();
  float z_high = 0;
  float z_low = 0;
};

// --- Edge extraction ---

// Appends the edge cells of the core rows max(core_begin, 0) ...
// min(core_end, band_rows) - 1 of a band (band_rows full-width rows starting
// at grid row first_row, row-major), rows then columns ascending. The other
// rows are context only.
void ExtractDsmEdgeCells(const std::vector<float>& band, int band_rows, int first_row,
                         int core_begin, int core_end, const DsmGridFrame& frame, double min_step,
                         std::vector<EdgeCell>* cells);

// Chains of neighbouring cells with agreeing normals; junctions (cells of
// more than two neighbours) drop out. Chains shorter than min_length or of
// one cell are left out.
std::vector<EdgeChain> LinkEdgeChains(const std::vector<EdgeCell>& cells,
                                      const DsmGridFrame& frame, double min_length);

// Douglas-Peucker: the ascending indices of the points kept.
std::vector<int> SimplifyPolyline(const std::vector<Eigen::Vector2d>& points, double tolerance);

// Whether two segments turn by more than 30 degrees.
bool IsCorner(const EdgeSegment& p, const EdgeSegment& q);

// Simplifies every chain (tolerance dsm_sigma) into a polyline and places
// samples every max(0.1, 2 gsd) metres, clear of corners by 2 dsm_sigma.
void BuildEdgePolylines(const std::vector<EdgeChain>& chains, const DsmGridFrame& frame,
                        const DsmEdgeRefineOptions& options, std::vector<EdgePolyline>* polylines,
                        std::vector<EdgeSample>* samples);

// --- Image edges and snapping ---

struct ImageEdgeMaps {
  cv::Mat gx;     // CV_16S
  cv::Mat gy;     // CV_16S
  cv::Mat edges;  // CV_8U, non-zero on edge pixels
  double low_threshold = 0;
  double high_threshold = 0;
};

// One search of one sample in one image. Points are pixel coordinates (the
// projection minus 0.5 in both axes): the sample position at its z_high,
// moved by s = search_sigma_mult * dsm_sigma against the normal, by s along
// it and by 2 s along it; edge_dir is the unit image direction of the edge.
struct SnapSearch {
  uint32_t sample = 0;
  uint32_t image = 0;
  Eigen::Vector2d centre = Eigen::Vector2d::Zero();
  Eigen::Vector2d low_point = Eigen::Vector2d::Zero();
  Eigen::Vector2d high_point = Eigen::Vector2d::Zero();
  Eigen::Vector2d far_point = Eigen::Vector2d::Zero();
  Eigen::Vector2d edge_dir = Eigen::Vector2d::Zero();
  float metres_per_pixel = 0;
  // Cosine of the angle between the viewing ray and straight down.
  double score = 0;
};

struct SnapResult {
  bool found = false;
  // Along the search line from the centre, positive toward the high side.
  double offset_px = 0;
  float strength = 0;
};

struct EdgeObservation {
  uint32_t sample = 0;
  uint32_t image = 0;
  // Along the sample's normal, metres, positive toward the high side.
  float offset_m = 0;
  // Relative strength, at most 2.
  float strength = 0;
  float metres_per_pixel = 0;
};

// Blur, gradients, magnitude quantile thresholds and edge map of an 8-bit
// grey image.
void PrepareImageEdges(const cv::Mat& gray, const DsmEdgeRefineOptions& options,
                       ImageEdgeMaps* maps);

// Bilinear gradient magnitude at a sub-pixel position (clamped to the image).
double GradientMagnitudeAt(const ImageEdgeMaps& maps, double x, double y);

SnapResult SnapSearchInImage(const ImageEdgeMaps& maps, const SnapSearch& search,
                             const DsmEdgeRefineOptions& options);

// --- Robust fits ---

struct ObservationPoint {
  Eigen::Vector2d xy = Eigen::Vector2d::Zero();
  double weight = 1;
  int32_t sample = 0;
};

struct LineFit {
  bool accepted = false;
  Eigen::Vector2d line_point = Eigen::Vector2d::Zero();
  Eigen::Vector2d line_dir = Eigen::Vector2d(1, 0);
  Eigen::Vector2d line_normal = Eigen::Vector2d(0, 1);
  double rms = 0;
};

struct InlierSummary {
  bool ok = false;
  double rms = 0;
  double fraction = 0;
};

// Value at which the running weight (ascending values) reaches half the
// total; not empty.
double WeightedMedian(std::vector<std::pair<double, double>> vw);

// max(floor, 1.4826 * upper median of |values|); not empty.
double RobustSigma(const std::vector<double>& values, double floor);

// Residuals with |r| < c are inliers.
InlierSummary InlierStats(const std::vector<double>& residuals, double c);

// Robust y = a + b x: 200 random pairs, then 10 Tukey reweightings. With
// fewer than two values a and b are left alone.
InlierSummary FitRobustLine1D(const std::vector<double>& x, const std::vector<double>& y,
                              const std::vector<double>& weights, double tol,
                              std::mt19937* engine, double* a, double* b);

// A straight edge through weighted points near the line (origin, direction),
// high side toward reference_normal.
LineFit FitEdgeLine(const std::vector<ObservationPoint>& points, const Eigen::Vector2d& origin,
                    const Eigen::Vector2d& direction, const Eigen::Vector2d& reference_normal,
                    double tol, std::mt19937* engine);

// The corner of two fitted edges, when they cross at more than 20 degrees
// within the tolerance of both reference points.
bool IntersectEdgeLines(const LineFit& line1, const LineFit& line2,
                        const Eigen::Vector2d& reference1, const Eigen::Vector2d& reference2,
                        double tolerance, Eigen::Vector2d* corner);

// First control index and the four cubic B-spline weights at s.
std::pair<int, std::array<double, 4>> CubicBSplineBasis(double s, double s0, double spacing,
                                                         int spans);

// --- Refined edge fitting ---

struct RefinedEdge {
  std::vector<Eigen::Vector2d> points;
  // Per segment (points - 1 entries).
  std::vector<Eigen::Vector2d> normal;
  std::vector<float> z_high;
  std::vector<float> z_low;
};

bool IsClosedEdge(const RefinedEdge& edge);

enum class EdgePartKind : int { kLine = 0, kCurve = 1 };

// 0 accepted; 1 too short, too few samples or degenerate; 2 too few observed
// samples or refined points; 3 spline failed or too few inliers; 4 spline
// residual too large.
struct EdgePartSummary {
  EdgePartKind kind = EdgePartKind::kLine;
  int status = 0;
};

struct EdgePart {
  EdgePartKind kind = EdgePartKind::kLine;
  int status = 0;
  int32_t first_segment = 0;
  int32_t last_segment = 0;
  LineFit fit;
  std::vector<Eigen::Vector2d> points;
  std::vector<Eigen::Vector2d> normals;
  std::vector<float> z_high;
  std::vector<float> z_low;
};

// Fits one polyline from its observations (those of its sample range,
// ordered by sample, then image) and appends its refined edges and one
// summary per part. The random line fits draw from an engine seeded with
// polyline_index, so the output does not depend on threads.
void FitPolylineEdges(int polyline_index, const EdgePolyline& polyline,
                      const std::vector<EdgeSample>& samples,
                      const std::vector<EdgeObservation>& observations, const DsmGridFrame& frame,
                      const DsmEdgeRefineOptions& options, std::vector<RefinedEdge>* refined,
                      std::vector<EdgePartSummary>* summaries);

// Points with per-point normals and heights into a refined edge (points
// closer than 1e-6 m to the previous kept one dropped).
RefinedEdge ToRefinedEdge(const std::vector<Eigen::Vector2d>& points,
                          const std::vector<Eigen::Vector2d>& normals,
                          const std::vector<float>& z_high, const std::vector<float>& z_low);

// --- DSM rewrite ---

// Raised, lowered, voids filled, unresolved, taken from the terrain model.
struct EdgeRewriteCounters {
  uint64_t raised = 0;
  uint64_t lowered = 0;
  uint64_t voids_filled = 0;
  uint64_t unresolved = 0;
  uint64_t terrain = 0;

  void Add(const EdgeRewriteCounters& other);
};

// Cells around a refined edge: ceil(search_sigma_mult dsm_sigma / gsd) + 2.
int EdgeRewriteMargin(const DsmGridFrame& frame, const DsmEdgeRefineOptions& options);

// Signed distance (positive on the high side) from p to the nearest of the
// segments k_from ... k_to (wrapping on a closed edge); NaN when none applies.
double SignedDistanceToEdge(const RefinedEdge& edge, bool closed, int k_from, int k_to,
                            const Eigen::Vector2d& p);

struct EdgeBandInput {
  const std::vector<RefinedEdge>* edges = nullptr;
  // Indices into edges of those reaching the band.
  const std::vector<int>* selected = nullptr;
  DsmGridFrame frame;
  // Full-width rows stack_first ... stack_first + stack_rows - 1.
  const std::vector<float>* stacked = nullptr;
  int stack_first = 0;
  int stack_rows = 0;
  // The band: grid rows band_first ... band_first + band_rows - 1.
  int band_first = 0;
  int band_rows = 0;
  // Optional terrain model and its tolerance against an edge's z_low.
  const ClothGroundResult* terrain = nullptr;
  double terrain_tolerance = 0.5;
};

// Rewrites columns c0 ... c1 - 1 of the output band (band_rows full-width
// rows) from the stacked heights; adds to the counters.
void RewriteEdgeBandColumns(const EdgeBandInput& input, const DsmEdgeRefineOptions& options,
                            int c0, int c1, std::vector<float>* out_band,
                            EdgeRewriteCounters* counters);

}  // namespace sfmkit
