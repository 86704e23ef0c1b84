/*
 * Builds the two path sets of a chunk folder by joining fixed names, without touching the disk.
 * Each function sets the root of its tree first and derives the other paths from it or from a
 * sub-folder already set, so a parent has to be assigned before its children.
 */
#include "src/common/chunk_paths.h"

#include <string>

namespace corvane::common {
namespace {

// Shared by both trees so that the dense cloud has the same file name in each. The stem is copied
// into a std::string because a string_view has no + with a literal.
std::string DenseCloudName() { return std::string(kDenseCloudStem) + ".ply"; }

}  // namespace

// std::filesystem's join adds a separator only where the parent lacks one
// and keeps an empty parent out of the result, as the layout requires.
ReconPaths recon_paths(std::string_view chunk_folder) {
  ReconPaths paths;
  // Keep the joined names relative: joining a name that starts with a separator would replace the
  // chunk folder instead of extending it.
  paths.recon = std::filesystem::path(chunk_folder) / "recon";
  paths.database = paths.recon / "database.db";
  paths.camera_config = paths.recon / "camera_config.json";
  paths.sparse = paths.recon / "sparse";
  paths.temp_bb = paths.recon / "temp_bb";
  paths.temp_filter = paths.recon / "temp_filter";
  paths.dense = paths.recon / "dense";
  paths.mesh = paths.recon / "mesh";
  paths.cube_export = paths.recon / "cube_export";
  paths.sparse_recon_ply = paths.recon / "sparse_recon.ply";
  // Needs paths.dense from above: for "/p/c" it gives "/p/c/recon/dense/dense_recon.ply".
  paths.dense_recon_ply = paths.dense / DenseCloudName();
  paths.textured_mesh_ply = paths.mesh / "textured_mesh.ply";
  return paths;
}

GeoReconPaths geo_recon_paths(std::string_view chunk_folder) {
  GeoReconPaths paths;
  paths.geo_root = std::filesystem::path(chunk_folder) / "recon_geo";
  paths.geo_sparse_dir = paths.geo_root / "sparse";
  paths.enu_origin_file = paths.geo_sparse_dir / "enu_origin.txt";
  paths.sparse_enu_ply = paths.geo_root / "sparse_enu_geo_recon.ply";
  paths.enu_mesh_dir = paths.geo_root / "enu_mesh";
  paths.enu_dense_dir = paths.geo_root / "enu_dense";
  paths.enu_dense_ply = paths.enu_dense_dir / DenseCloudName();
  paths.geo_enu_mesh_ply = paths.enu_mesh_dir / "geo_enu_mesh.ply";
  paths.alignment_input_file = paths.geo_root / "image_geo_alignment_input_reference.txt";
  paths.alignment_output_file = paths.geo_root / "image_geo_alignment_final_output.txt";
  return paths;
}

}  // namespace corvane::common
