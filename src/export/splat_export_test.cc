#include "src/export/splat_export.h"

#include <gtest/gtest.h>

#include "src/common/app_handle_testing.h"
#include "src/common/testing.h"
#include "src/lib/call_testing.h"

namespace corvane::exports {
namespace {

namespace fs = std::filesystem;

TEST(SplatExportSizesTest, MeasuresFilesAndTrees) {
  testutil::ScratchDir scratch("splat_sizes");
  scratch.WriteText("tile.ply", std::string(1000, 'p'));
  fs::create_directories(scratch.Path("stream/lod/0"));
  scratch.WriteText("stream/meta.json", std::string(10, 'm'));
  scratch.WriteText("stream/lod/a.bin", std::string(20, 'a'));
  scratch.WriteText("stream/lod/0/b.bin", std::string(5, 'b'));
  // A link counts its own size (the length of its target), never the target's.
  fs::create_symlink(scratch.Path("tile.ply"), scratch.Path("stream/link"));
  const std::uint64_t link = scratch.Path("tile.ply").string().size();
  const std::string stream = scratch.Path("stream").string();
  const std::string tile = scratch.Path("tile.ply").string();
  const std::string missing = scratch.Path("missing.ply").string();

  EXPECT_EQ(directory_size(tile).value(), 1000u);
  EXPECT_EQ(directory_size(stream).value(), 35u + link);
  EXPECT_EQ(directory_size(missing).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(total_size_of_paths({missing, scratch.Path("stream/lod").string()}), 25u);

  common::AppHandleRef app = std::make_shared<common::RecordingAppHandle>();
  const struct {
    std::string args, answer;
  } cases[] = {
      {R"({"streamDir":"","tilePlys":[]})", R"(ok {"streamBytes":0,"tilePlyBytes":0})"},
      {R"({"streamDir":")" + missing + R"(","tilePlys":[")" + missing + R"(",")" + tile + R"("]})",
       R"(ok {"streamBytes":0,"tilePlyBytes":1000})"},
      {R"({"streamDir":")" + stream + R"(","tilePlys":[")" + tile + R"(",")" + stream + R"("]})",
       R"(ok {"streamBytes":)" + std::to_string(35 + link) + R"(,"tilePlyBytes":)" +
           std::to_string(1035 + link) + "}"},
      {R"({"streamDir":"","tilePlys":"a.ply"})",
       R"(err "invalid args `tilePlys` for command `splat_export_sizes_command`: invalid type: )"
       R"(string \"a.ply\", expected a sequence")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::testing::RunBody(&splat_export_sizes_command, app,
                                        "splat_export_sizes_command", c.args),
              c.answer)
        << c.args;
  }
}

}  // namespace
}  // namespace corvane::exports
