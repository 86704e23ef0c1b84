// The fixed layout of a chunk folder's two reconstruction trees.
//
// Every chunk has its own folder (`chunkPath` of the chunk record). The
// engine's outputs of the chunk's own frame live below its sub-folder
// "recon", those of the georeferenced east-north-up frame below
// "recon_geo". The engine, the clean-up of step outputs, the exports and
// the project packages all reach these files through the two path sets
// here, so a path computed twice from one chunk folder is always the same.
//
// Computing a set creates, checks or removes nothing; the steps that write
// into a tree create the folders they need. Each path is its parent joined
// with one name: a separator is added unless the parent already ends with
// one, and an empty chunk folder gives relative paths ("recon",
// "recon/database.db", ...). Both functions never fail and are safe from
// any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvane::common {

// The stem of the fused dense point cloud in both trees ("dense_recon.ply").
inline constexpr std::string_view kDenseCloudStem = "dense_recon";

// The reconstruction tree of a chunk, in declaration order.
struct ReconPaths {
  std::filesystem::path recon;              // <chunk>/recon
  std::filesystem::path database;           // recon/database.db, the engine's database
  std::filesystem::path camera_config;      // recon/camera_config.json
  std::filesystem::path sparse;             // recon/sparse, the sparse model files
  std::filesystem::path temp_bb;            // recon/temp_bb, the model cropped to its box
  std::filesystem::path temp_filter;        // recon/temp_filter, the point-filtered model
  std::filesystem::path dense;              // recon/dense, the dense workspace
  std::filesystem::path mesh;               // recon/mesh
  std::filesystem::path cube_export;        // recon/cube_export, cubic export of spheres
  std::filesystem::path sparse_recon_ply;   // recon/sparse_recon.ply
  std::filesystem::path dense_recon_ply;    // recon/dense/dense_recon.ply
  std::filesystem::path textured_mesh_ply;  // recon/mesh/textured_mesh.ply

  bool operator==(const ReconPaths&) const = default;
};

// The georeferenced tree of a chunk, in declaration order.
struct GeoReconPaths {
  std::filesystem::path geo_root;               // <chunk>/recon_geo
  std::filesystem::path geo_sparse_dir;         // recon_geo/sparse
  std::filesystem::path enu_origin_file;        // recon_geo/sparse/enu_origin.txt
  std::filesystem::path sparse_enu_ply;         // recon_geo/sparse_enu_geo_recon.ply
  std::filesystem::path enu_mesh_dir;           // recon_geo/enu_mesh
  std::filesystem::path enu_dense_dir;          // recon_geo/enu_dense
  std::filesystem::path enu_dense_ply;          // recon_geo/enu_dense/dense_recon.ply
  std::filesystem::path geo_enu_mesh_ply;       // recon_geo/enu_mesh/geo_enu_mesh.ply
  std::filesystem::path alignment_input_file;   // recon_geo/image_geo_alignment_input_reference.txt
  std::filesystem::path alignment_output_file;  // recon_geo/image_geo_alignment_final_output.txt

  bool operator==(const GeoReconPaths&) const = default;
};

ReconPaths recon_paths(std::string_view chunk_folder);
GeoReconPaths geo_recon_paths(std::string_view chunk_folder);

}  // namespace corvane::common
