/*
 * Pins the complete layout of both reconstruction trees, so that a renamed or moved file shows up
 * as a failure. Each test compares a whole path set for a plain chunk folder, then the exact text
 * of selected paths for a folder with a trailing separator and for an empty one.
 */
#include "src/common/chunk_paths.h"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

TEST(ChunkPathsTest, ReconstructionTree) {
  // The texts fill the members by position, so they must follow the declaration order of
  // ReconPaths; a member added or moved there needs the same change here.
  const ReconPaths expected{"/p/c/recon",
                            "/p/c/recon/database.db",
                            "/p/c/recon/camera_config.json",
                            "/p/c/recon/sparse",
                            "/p/c/recon/temp_bb",
                            "/p/c/recon/temp_filter",
                            "/p/c/recon/dense",
                            "/p/c/recon/mesh",
                            "/p/c/recon/cube_export",
                            "/p/c/recon/sparse_recon.ply",
                            "/p/c/recon/dense/dense_recon.ply",
                            "/p/c/recon/mesh/textured_mesh.ply"};
  // Path equality works element by element and treats a doubled separator like a single one, which
  // is why the checks after this one compare native() texts.
  EXPECT_EQ(recon_paths("/p/c"), expected);
  // A trailing separator gives the same paths, compared as texts.
  EXPECT_EQ(recon_paths("/p/c/").dense_recon_ply.native(), expected.dense_recon_ply.native());
  EXPECT_EQ(recon_paths("/p/c/").recon.native(), "/p/c/recon");
  // An empty chunk folder gives relative paths.
  const ReconPaths relative = recon_paths("");
  EXPECT_EQ(relative.recon.native(), "recon");
  EXPECT_EQ(relative.database.native(), "recon/database.db");
  EXPECT_EQ(relative.textured_mesh_ply.native(), "recon/mesh/textured_mesh.ply");
}

TEST(ChunkPathsTest, GeoreferencedTree) {
  // Filled by position as well, in the declaration order of GeoReconPaths.
  const GeoReconPaths expected{"/d/recon_geo",
                               "/d/recon_geo/sparse",
                               "/d/recon_geo/sparse/enu_origin.txt",
                               "/d/recon_geo/sparse_enu_geo_recon.ply",
                               "/d/recon_geo/enu_mesh",
                               "/d/recon_geo/enu_dense",
                               "/d/recon_geo/enu_dense/dense_recon.ply",
                               "/d/recon_geo/enu_mesh/geo_enu_mesh.ply",
                               "/d/recon_geo/image_geo_alignment_input_reference.txt",
                               "/d/recon_geo/image_geo_alignment_final_output.txt"};
  EXPECT_EQ(geo_recon_paths("/d"), expected);
  // This file lies two levels below the root, so its text would also show a separator doubled
  // further down.
  EXPECT_EQ(geo_recon_paths("/d/").enu_origin_file.native(), "/d/recon_geo/sparse/enu_origin.txt");
  EXPECT_EQ(geo_recon_paths("").enu_dense_ply.native(), "recon_geo/enu_dense/dense_recon.ply");
}

}  // namespace
}  // namespace corvane::common
