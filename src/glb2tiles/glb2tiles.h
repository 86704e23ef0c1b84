// 3D Tiles output of a textured mesh in four levels of detail.
//
// The four source GLBs hold one mesh each in the chunk's east-north-up frame
// (z up, metres), LOD-0 the most detailed and LOD-3 the coarsest. Each level
// is split into spatial tiles (every level must give as many as LOD-0) and
// written as one b3dm per tile that has triangles, in "LOD-{level}"
// folders of the output folder; every level's file of spatial tile k takes
// the name of tile k at LOD-0, so the tileset's content URIs find them
// whatever the source files are called. "tileset.json" beside the folders
// places the frame on the WGS84 globe at the given origin.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/glb2tiles/split.h"

namespace corvane::glb2tiles {

// Writes the tileset of `lods` (the four GLB paths, LOD-0 first) into
// `out_dir`, splitting each level `max_depth` times. Returns the path of
// tileset.json, or the first failure as one line of text; files written up
// to a failure stay. Sources are read and split before any level folder is
// made, so an unreadable source or differing tile counts write no level.
std::expected<std::filesystem::path, std::string> build_tiles(
    const std::array<std::filesystem::path, 4>& lods, double latitude, double longitude,
    double height, std::uint32_t max_depth, const std::filesystem::path& out_dir);

// The b3dm tile holding `glb`: a 28-byte header, the feature table
// {"BATCH_LENGTH":0} padded to 20 bytes, the GLB, and blanks up to a multiple
// of 8.
std::string glb_to_b3dm(std::string_view glb);

// The 4 x 4 matrix (column order) that carries the east-north-up frame at the
// given WGS84 position (degrees, metres above the ellipsoid) into
// earth-centred, earth-fixed coordinates.
std::array<double, 16> enu_to_ecef_transform(double latitude, double longitude, double height);

// Half the diagonal of the box around all `bounds`; sqrt(3) / 2 for none.
double root_geometric_error(const std::vector<TileBounds>& bounds);

}  // namespace corvane::glb2tiles
