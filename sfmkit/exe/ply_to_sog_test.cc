/*
 * Runs the command that turns a splat PLY file into an SOG folder, first once with good input and
 * then with a series of bad ones. The good run leaves a folder whose meta.json is remembered, and
 * most of the failing runs aim at that same folder, so the test also shows that a refused call
 * does not damage an earlier result.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "sfmkit/exe/splat/testing_splats.h"
#include "sfmkit/exe/test_utils.h"

namespace sfmkit::exe_test {
namespace {

namespace fs = std::filesystem;

TEST(PlyToSogCommandTest, ConvertsAndRefusesBadInput) {
  ScratchDir dir("ply_to_sog");
  const fs::path ply = dir.Path("splat.ply");
  splat_test::WriteSplatPly(ply, splat_test::RandomSplats(30, 9, 2));
  // The parent folder does not exist yet, so the command has to create both levels.
  const fs::path out = dir.Path("nested/out");
  const RunResult ok = RunQuendar({"ply_to_sog", "--input_path", ply.string(), "--output_path",
                                   out.string(), "--gpu_index", "0", "--palette_size", "8"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  // Nine further coefficients per splat are three for each colour channel, which is one band of
  // spherical harmonics. The 30 splats fit into 8 x 4 = 32 texels.
  for (const char* line : {"Read 30 gaussians, 1 SH band(s), 8x4 textures (", "  morton order: ",
                           "  means + webp: ", "  SH k-means: ", "Wrote SOG to "}) {
    EXPECT_TRUE(Contains(ok.err, line)) << line;
  }
  EXPECT_EQ(ListDir(out).size(), 8u);
  const std::string meta = ReadFile(out / "meta.json");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  const fs::path not_splat = dir.Path("points.ply");
  // A valid PLY header, but with a single property, so the refusal must come from the missing
  // splat data and not from a parse error.
  WriteFile(not_splat, "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n1\n");
  const fs::path file_target = dir.Path("file_target");
  WriteFile(file_target, "keep");
  const Case cases[] = {
      {"missing input", {"--input_path", dir.Path("none.ply").string(), "--output_path",
                         out.string()}, "does not exist."},
      {"not a splat", {"--input_path", not_splat.string(), "--output_path", out.string()},
       "Unsupported splat ply"},
      {"output is a file", {"--input_path", ply.string(), "--output_path", file_target.string()},
       "file_target"},
      {"no output path", {"--input_path", ply.string()}, "output_path"},
      {"negative palette", {"--input_path", ply.string(), "--output_path", out.string(),
                            "--palette_size", "-1"}, "palette_size >= 0"},
      {"zero tile", {"--input_path", ply.string(), "--output_path", out.string(),
                     "--max_tile_mb", "0"}, "max_tile_mb > 0"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"ply_to_sog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult failed = RunQuendar(args);
    EXPECT_EQ(failed.status, 1) << c.name;
    EXPECT_TRUE(Contains(failed.err, c.message)) << c.name << ": " << failed.err;
    // The earlier folder is untouched by every refusal above.
    EXPECT_EQ(ReadFile(out / "meta.json"), meta) << c.name;
  }
  // The plain file named as output in one case must keep its content and not be replaced by a
  // folder.
  EXPECT_EQ(ReadFile(file_target), "keep");
}

}  // namespace
}  // namespace sfmkit::exe_test
