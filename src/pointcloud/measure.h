// Volume measurement over a point cloud: the volume between the cloud's
// surface and a base inside a polygon drawn over it.
//
// The surface is a grid of square cells (the ground sampling distance) over
// the polygon's bounding box, each holding the highest z of the points that
// fell into it; only cells whose centre lies inside the polygon (even-odd
// rule) count. The base is a least-squares plane through the filled cells on
// the outline's edge, the lowest filled cell, or a fixed elevation. Every
// vertex of the file is read once, in chunks; progress is reported after
// each further 2,000,000 vertices and once at the end; a cancel, noticed at
// each chunk, after the scan and every 64 mask rows, fails with exactly
// `kCancelled`. The grid is capped at 40,000,000 cells.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"
#include "src/common/argument_records.h"
#include "src/pointcloud/index_build.h"

namespace corvane::pointcloud {

inline constexpr std::string_view kMeasureTarget = "corvane_lib::pointcloud::measure";

using Polygon = std::vector<std::array<double, 2>>;

struct VolumeResult {
  double cut = 0.0;
  double fill = 0.0;
  double net = 0.0;
  double area = 0.0;
  double measured_area = 0.0;
  std::uint64_t cells = 0;
  std::uint64_t filled_cells = 0;
  std::uint64_t void_cells = 0;
  double base_elevation = 0.0;
  double min_elevation = 0.0;
  double max_elevation = 0.0;
  double gsd = 0.0;
  std::uint32_t grid_width = 0;
  std::uint32_t grid_height = 0;
  std::uint64_t points_inside = 0;
  std::string method;

  nlohmann::ordered_json to_json() const;
};

// (points read so far, total points).
using VolumeProgress = std::function<void(std::uint64_t, std::uint64_t)>;

std::expected<VolumeResult, std::string> measure_volume(
    const std::filesystem::path& cloud, const Polygon& polygon, const common::VolumeBaseMode& base,
    double cell_size, const CancelCheck& cancelled, const VolumeProgress& progress);

// The vertices whose two coordinates are finite, in order.
Polygon finite_vertices(const Polygon& polygon);
// |sum (y[i-1] - y[i]) (x[i-1] + x[i])| / 2, the last vertex before the first.
double polygon_area(const Polygon& polygon);
// The even-odd test of (x, y) against `polygon`.
bool inside_polygon(const Polygon& polygon, double x, double y);

// The row "pointcloud_measure_volume".
void pointcloud_measure_volume(const common::AppHandleRef& app, ::platform::webview::Call& call,
                               command::DecodedArgs& args);

}  // namespace corvane::pointcloud
