/*
 * Turns four GLB files into a 3D Tiles folder. build_tiles works in stages: it reads the sources,
 * splits them, writes the tiles as GLB and rewraps them as b3dm, then describes the result in
 * tileset.json. The tile index k ties the stages together: it stands for the same spatial tile at
 * every level, so the tile counts must agree before writing starts. The placement matrix and the
 * root error come last, from the arguments and the LOD-0 bounds.
 */
#include "src/glb2tiles/glb2tiles.h"

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "src/common/json_text.h"
#include "src/glb2tiles/glb_io.h"
#include "src/glb2tiles/tileset.h"

namespace corvane::glb2tiles {
namespace {

constexpr std::uint32_t kLevels = 4;

std::string system_text(const std::error_code& code) { return IoError::FromSystem(code).message; }

}  // namespace

std::string glb_to_b3dm(std::string_view glb) {
  // The 48 bytes are the 28-byte header plus the 20-byte feature table, and adding 7 before
  // dividing rounds up to a multiple of 8: 1000 GLB bytes give 1048 exactly, 1004 give 1052 and so
  // 1056.
  const std::size_t length = (48 + glb.size() + 7) / 8 * 8;
  std::string out;
  out.reserve(length);
  out += "b3dm";
  append_u32(out, 1);
  append_u32(out, static_cast<std::uint32_t>(length));
  append_u32(out, 20);
  append_u32(out, 0);
  append_u32(out, 0);
  append_u32(out, 0);
  // The JSON has 18 characters; two blanks make up the 20 bytes announced in the header and start
  // the GLB at offset 48, itself a multiple of 8.
  out += R"({"BATCH_LENGTH":0}  )";
  out += glb;
  out.resize(length, ' ');
  return out;
}

std::array<double, 16> enu_to_ecef_transform(double latitude, double longitude, double height) {
  constexpr double kPi = 3.141592653589793;
  constexpr double kA = 6378137.0;
  constexpr double kE2 = 0.006694380004260835;
  const double phi = latitude * kPi / 180.0;
  const double lambda = kPi * longitude / 180.0;
  const double sin_phi = std::sin(phi);
  const double cos_phi = std::cos(phi);
  const double sin_lambda = std::sin(lambda);
  const double cos_lambda = std::cos(lambda);
  // Distance from the surface to the polar axis along the ellipsoid's normal; on the equator
  // sin_phi is 0 and it equals kA.
  const double n = kA / std::sqrt(1.0 - kE2 * sin_phi * sin_phi);
  const double x = (n + height) * cos_phi * cos_lambda;
  const double y = (n + height) * cos_phi * sin_lambda;
  // The factor is 1 - kE2, so the two constants must change together.
  const double z = (n * 0.9933056199957392 + height) * sin_phi;
  // Each source row is one matrix column: east, north, up, then the frame's origin. At latitude
  // and longitude 0, east is +y, north is +z and up is +x.
  return {-sin_lambda,           cos_lambda,           0.0,     0.0,
          -sin_phi * cos_lambda, -sin_phi * sin_lambda, cos_phi, 0.0,
          cos_phi * cos_lambda,  cos_phi * sin_lambda,  sin_phi, 0.0,
          x,                     y,                     z,       1.0};
}

double root_geometric_error(const std::vector<TileBounds>& bounds) {
  if (bounds.empty()) return 0.8660254037844386;
  const TileBounds box = union_bounds(bounds);
  const double dx = box.max[0] - box.min[0];
  const double dy = box.max[1] - box.min[1];
  const double dz = box.max[2] - box.min[2];
  return 0.5 * std::sqrt(dx * dx + dy * dy + dz * dz);
}

std::expected<std::filesystem::path, std::string> build_tiles(
    const std::array<std::filesystem::path, 4>& lods, double latitude, double longitude,
    double height, std::uint32_t max_depth, const std::filesystem::path& out_dir) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(out_dir, error);
  if (error) return std::unexpected(fmt::format("Failed to create tiles dir: {}", system_text(error)));

  std::array<GlbMesh, kLevels> meshes;
  for (std::uint32_t level = 0; level < kLevels; ++level) {
    auto mesh = read_glb(lods[level]);
    if (!mesh) {
      return std::unexpected(fmt::format("Failed to read LOD-{} GLB ({}): {}", level,
                                         lods[level].string(), mesh.error().message));
    }
    meshes[level] = std::move(*mesh);
  }

  std::array<SplitTiles, kLevels> levels;
  for (std::uint32_t level = 0; level < kLevels; ++level) {
    levels[level] = tile_bounds(meshes[level], max_depth);
    // Later steps need just the split tiles, so the whole mesh is let go before the next level is
    // split.
    meshes[level] = GlbMesh{};
    // The loops below use one k for all levels, so a differing count has to stop here; level 0
    // compares with itself and passes.
    if (levels[level].tiles.size() != levels[0].tiles.size()) {
      return std::unexpected(fmt::format("LOD-{} produced {} spatial tiles, expected {} (from LOD-0)",
                                         level, levels[level].tiles.size(),
                                         levels[0].tiles.size()));
    }
  }

  for (std::uint32_t level = 0; level < kLevels; ++level) {
    const fs::path dir = out_dir / fmt::format("LOD-{}", level);
    fs::create_directories(dir, error);
    if (error) {
      return std::unexpected(
          fmt::format("Failed to create LOD-{} dir: {}", level, system_text(error)));
    }
    for (std::size_t k = 0; k < levels[level].tiles.size(); ++k) {
      const GlbMesh& tile = levels[level].tiles[k];
      // A tile without triangles gets no file at this level, but the record built below still
      // takes its bounds.
      if (tile.indices.empty()) continue;
      // The tileset names every level's file after the LOD-0 tile.
      const std::string& name = levels[0].tiles[k].name;
      // write_glb writes to a path, so the GLB passes through a temporary file that is read back,
      // wrapped and then removed.
      const fs::path glb_path = dir / (name + ".glb");
      if (auto written = write_glb(tile, glb_path); !written) {
        return std::unexpected(fmt::format("Failed to write GLB for {} LOD-{}: {}", name, level,
                                           written.error().message));
      }
      auto bytes = read_file_bytes(glb_path);
      if (!bytes) {
        return std::unexpected(
            fmt::format("Failed to read GLB bytes for {}: {}", name, bytes.error().message));
      }
      if (auto written = write_file_bytes(dir / (name + ".b3dm"), glb_to_b3dm(*bytes)); !written) {
        return std::unexpected(
            fmt::format("Failed to write B3DM for {}: {}", name, written.error().message));
      }
      fs::remove(glb_path, error);
    }
  }

  std::vector<TileLods> records;
  for (std::size_t k = 0; k < levels[0].tiles.size(); ++k) {
    TileLods record{levels[0].tiles[k].name, {}};
    for (const SplitTiles& level : levels) record.bounds.push_back(level.bounds[k]);
    records.push_back(std::move(record));
  }
  const nlohmann::json document =
      write_tileset(enu_to_ecef_transform(latitude, longitude, height), records,
                    root_geometric_error(levels[0].bounds), kLevels);
  // Written last, so a failure in the steps above returns before a new tileset.json is put in
  // place.
  const fs::path tileset = out_dir / "tileset.json";
  if (auto written =
          write_file_bytes(tileset, common::PrintJson(document, common::JsonLayout::kIndented));
      !written) {
    return std::unexpected(fmt::format("Failed to write tileset.json: {}", written.error().message));
  }
  return tileset;
}

}  // namespace corvane::glb2tiles
