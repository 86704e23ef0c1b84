/*
 * Checks sibling names for ordinary, relative, nameless and non-UTF-8 paths, and the index
 * folder's path for paths with and without a file name.
 */
#include "src/pointcloud/sibling_path.h"

#include <gtest/gtest.h>

#include "src/pointcloud/index_build.h"

namespace corvane::pointcloud {
namespace {

TEST(SiblingPathTest, AppendsToTheFileName) {
  // `/p/recon/` has no file name, so the suffix stands alone; the single byte \xff becomes the
  // three bytes of U+FFFD.
  const struct {
    std::filesystem::path path;
    const char* suffix;
    std::filesystem::path sibling;
  } cases[] = {
      {"/p/recon/sparse_recon.ply", ".class", "/p/recon/sparse_recon.ply.class"},
      {"/p/recon/sparse_recon.ply", ".class.tmp", "/p/recon/sparse_recon.ply.class.tmp"},
      {"cloud.ply", "-wal", "cloud.ply-wal"},
      {"/p/recon/", ".class", "/p/recon/.class"},
      {"/p/\xff.ply", ".vis", "/p/\xef\xbf\xbd.ply.vis"},
  };
  for (const auto& c : cases) EXPECT_EQ(append_to_file_name(c.path, c.suffix), c.sibling) << c.path;
}

TEST(SiblingPathTest, IndexFolder) {
  EXPECT_EQ(index_build::index_dir_path("/p/dense/dense_recon.ply"),
            std::filesystem::path("/p/dense/dense_recon.ply.pcidx"));
  // No file name means no index folder, unlike above.
  EXPECT_EQ(index_build::index_dir_path("/p/dense/"), std::nullopt);
  EXPECT_EQ(index_build::index_dir_path(""), std::nullopt);
}

}  // namespace
}  // namespace corvane::pointcloud
