// LAS and LAZ files of the chunk export: one PLY cloud becomes one LAS 1.2
// or 1.4 file, plain or compressed.
//
// The vertices stream from the PLY (read twice without given positions:
// bounds first, then points). One scale serves all axes: 0.001 for a
// georeferenced cloud, else 10^e with e = floor(log10(largest extent)) - 7
// within -9 .. -3; each offset is the minimum rounded down to a multiple of
// 10^(e+7). The CRS is declared as GeoTIFF keys in LAS 1.2 and as WKT in
// LAS 1.4. A file that fails after it was started is deleted.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace corvane::exports {

// The coordinate reference system a LAS file declares.
struct LasCrs {
  std::optional<std::string> wkt;  // compound when a vertical datum is chosen
  std::optional<std::uint32_t> vertical_epsg;
  std::uint32_t horizontal_epsg = 0;
};

struct LasWriteOptions {
  // One classification code per PLY vertex, in vertex order.
  std::optional<std::span<const std::uint8_t>> classes;
  const LasCrs* crs = nullptr;  // none: the file declares no CRS
  bool las_1_4 = false;
  bool compress = false;
  bool georeferenced = false;
};

// Writes `out_path` from the PLY at `ply_path`, with `positions` (one per
// vertex) in place of the PLY's own when given; the number of points.
std::expected<std::uint64_t, std::string> write_las(
    const std::filesystem::path& ply_path,
    std::optional<std::span<const std::array<double, 3>>> positions,
    const std::filesystem::path& out_path, const LasWriteOptions& options);

}  // namespace corvane::exports
