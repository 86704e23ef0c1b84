/*
 * Checks the export path and name functions with tables of inputs and exact expected results. No
 * folder has to exist, since the functions under test only compute on paths and text.
 */
#include "crates/marrel-process/export_names.h"

#include <gtest/gtest.h>

namespace marrel::process {
namespace {

// Paths compare component by component, and a trailing separator counts as an empty last
// component, so a result that kept the template's final "/" would fail here.
TEST(ExportNamesTest, ExportDirectory) {
  struct Case {
    std::string path_template;
    std::optional<std::filesystem::path> folder;
    std::filesystem::path expected;
  };
  const std::vector<Case> cases = {
      {"./{dataset}_exports/", "/data/garden", "/data/garden_exports"},
      {"./{dataset}_exports/", "/data/garden/", "/data/garden_exports"},
      {"./{dataset}/", "/data/garden", "/data/garden"},
      // An archive keeps no folder path.
      {"./{dataset}_exports/", std::nullopt, "./dataset_exports"},
      {"/abs/{dataset}//out/", "/data/garden", "/abs/garden/out"},
      {"{dataset}-{dataset}", "garden", "./garden-garden"},
      {"../up/{dataset}", "/data/garden", "/data/../up/garden"},
  };
  for (const auto& c : cases) {
    // Names the failing template, which the compared paths alone would not show.
    SCOPED_TRACE(c.path_template);
    EXPECT_EQ(ExportDirectory(c.path_template, c.folder), c.expected);
  }
}

TEST(ExportNamesTest, FileNames) {
  struct Case {
    std::string name_template;
    uint32_t value, width_of;
    std::string expected;
  };
  // Covers numbers shorter than, equal to and longer than the width, a width taken from 0, a
  // repeated placeholder and a template with none.
  const std::vector<Case> cases = {
      {"export_{iter}.ply", 500, 30000, "export_00500.ply"},
      {"export_{iter}.ply", 30000, 30000, "export_30000.ply"},
      {"export_{iter}.ply", 5, 7, "export_5.ply"},
      {"export_{iter}.ply", 5000, 100000, "export_005000.ply"},
      {"export_{iter}.ply", 123456, 30000, "export_123456.ply"},
      {"export_{iter}.ply", 3, 0, "export_3.ply"},
      {"splat_{iter}_{iter}.ply", 42, 30000, "splat_00042_00042.ply"},
      {"fixed.ply", 42, 30000, "fixed.ply"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExportFileName(c.name_template, c.value, c.width_of), c.expected);
  // The "{iter}" placeholder must survive, so the step number can still be filled in afterwards.
  // Without ".ply" the template comes back unchanged.
  EXPECT_EQ(LodExportTemplate("export_{iter}.ply", 2), "export_{iter}_lod2.ply");
  EXPECT_EQ(LodExportTemplate("export_{iter}", 2), "export_{iter}");
}

TEST(ExportNamesTest, EvalImagePaths) {
  const std::filesystem::path dir = "/out";
  EXPECT_EQ(*EvalImagePath(dir, 3000, "images/DJI_0042.JPG"), "/out/eval_3000/images/DJI_0042.png");
  EXPECT_EQ(*EvalImagePath(dir, 7, "./a/./b.jpg"), "/out/eval_7/a/b.png");
  EXPECT_EQ(*EvalImagePath(dir, 7, "frame.0001.jpg"), "/out/eval_7/frame.0001.png");
  EXPECT_EQ(*EvalImagePath(dir, 7, "noext"), "/out/eval_7/noext.png");
  // "a/../x.jpg" is refused although it would stay inside the export folder: any ".." is an error
  // and is not resolved.
  for (const char* bad : {"/abs/x.jpg", "a/../x.jpg", ".."}) {
    EXPECT_EQ(EvalImagePath(dir, 1, bad).error().message(),
              std::string("Eval image path must be relative and cannot traverse directories: ") + bad);
  }
  // "." is skipped as a component, so it ends in the empty-path error and not the traversal one.
  for (const char* empty : {"", "."}) {
    EXPECT_EQ(EvalImagePath(dir, 1, empty).error().message(), "Eval image path is empty");
  }
}

}  // namespace
}  // namespace marrel::process
