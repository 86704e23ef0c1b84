/*
 * Checks the b3dm wrapper, the globe transform, the error values and whole runs of build_tiles.
 * The small functions are compared with worked numbers, and the transform also with the
 * gdaltransform program, which must be installed for that test to pass. The runs of build_tiles
 * start from WriteLevels, which puts four source GLBs in a scratch folder, and then look at the
 * files and the JSON left on disk. ChainErrors and ForEachObject walk the resulting documents.
 */
#include "src/glb2tiles/glb2tiles.h"

#include <cstdio>
#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/json_text.h"
#include "src/common/testing.h"
#include "src/glb2tiles/glb_testing.h"
#include "src/glb2tiles/tileset.h"

namespace corvane::glb2tiles {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LoadU32;
using testutil::ScratchDir;

TEST(Glb2TilesTest, B3dmWrapsTheGlbToAMultipleOfEight) {
  struct Case {
    std::size_t glb;
    std::size_t b3dm;
  };
  // 48 + 1000 is already a multiple of 8 and gets no padding; 48 + 1004 is 1052 and gets four
  // blanks.
  for (const Case& c : {Case{1000, 1048}, Case{1004, 1056}}) {
    const std::string glb(c.glb, 'g');
    const std::string b3dm = glb_to_b3dm(glb);
    ASSERT_EQ(b3dm.size(), c.b3dm);
    EXPECT_EQ(b3dm.substr(0, 4), "b3dm");
    const std::uint32_t header[] = {LoadU32(b3dm, 4),  LoadU32(b3dm, 8),  LoadU32(b3dm, 12),
                                    LoadU32(b3dm, 16), LoadU32(b3dm, 20), LoadU32(b3dm, 24)};
    EXPECT_THAT(header, ::testing::ElementsAre(1u, c.b3dm, 20u, 0u, 0u, 0u));
    EXPECT_EQ(b3dm.substr(28, 20), "{\"BATCH_LENGTH\":0}  ");
    EXPECT_EQ(b3dm.substr(48, c.glb), glb);
    EXPECT_EQ(b3dm.substr(48 + c.glb), std::string(c.b3dm - 48 - c.glb, ' '));
  }
}

TEST(Glb2TilesTest, TransformAtTheOriginOfTheGlobe) {
  // Compared as text because -0.0 and 0.0 are equal as numbers; the negative zeros come from
  // negating the sine of 0.
  EXPECT_EQ(common::PrintJson(json(enu_to_ecef_transform(0, 0, 0))),
            "[-0.0,1.0,0.0,0.0,-0.0,-0.0,1.0,0.0,1.0,0.0,0.0,0.0,6378137.0,0.0,0.0,1.0]");
}

TEST(Glb2TilesTest, TransformTranslationAgreesWithGdal) {
  // gdaltransform reads longitude, latitude and ellipsoidal height.
  FILE* pipe = ::popen(
      "echo '6.6 46.5 400' | gdaltransform -s_srs EPSG:4979 -t_srs EPSG:4978 2>/dev/null", "r");
  // popen starts a shell, so it succeeds even without gdaltransform; a missing program shows up
  // below as fewer than three numbers read.
  ASSERT_NE(pipe, nullptr);
  double expected[3] = {0, 0, 0};
  const int read = std::fscanf(pipe, "%lf %lf %lf", &expected[0], &expected[1], &expected[2]);
  ::pclose(pipe);
  ASSERT_EQ(read, 3) << "gdaltransform did not answer";
  const auto transform = enu_to_ecef_transform(46.5, 6.6, 400);
  // The translation is the fourth column, elements 12 to 14; the tolerance is one millimetre.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(transform[12 + k], expected[k], 1e-3);
  // East, north and up are unit vectors at right angles.
  for (int a = 0; a < 3; ++a) {
    // The dot product of columns a and b must be 1 for a column with itself and 0 for two
    // different ones.
    for (int b = 0; b < 3; ++b) {
      double dot = 0;
      for (int k = 0; k < 3; ++k) dot += transform[4 * a + k] * transform[4 * b + k];
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-12);
    }
  }
}

TEST(Glb2TilesTest, RootErrorIsHalfTheDiagonal) {
  EXPECT_EQ(root_geometric_error({}), 0.8660254037844386);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The NaN must not spread into the union: x runs from -1 to 3, y from 0 to 4 and z from -2 to 0,
  // so the diagonal is the root of 36 and the error is 3.
  EXPECT_EQ(root_geometric_error({TileBounds{{0, 0, 0}, {3, 0, 0}},
                                  TileBounds{{-1, nan, -2}, {0, 4, 0}}}),
            0.5 * std::sqrt(16.0 + 16.0 + 4.0));
}

// Collects the root's error and then those down the chain of first children, coarsest level first,
// until a node has no children. The root must have at least one child.
std::vector<double> ChainErrors(const json& doc) {
  std::vector<double> errors{doc["root"]["geometricError"].get<double>()};
  for (const json* node = &doc["root"]["children"][0];;) {
    errors.push_back((*node)["geometricError"].get<double>());
    if (!node->contains("children")) break;
    node = &(*node)["children"][0];
  }
  return errors;
}

TEST(Glb2TilesTest, LevelErrorsFollowTheExtentsAndNeverGrowDownward) {
  const std::array<double, 16> transform{};
  const TileBounds base{{0, 0, 0}, {100, 100, 100}};
  const TileBounds wide{{0, 0, 0}, {200, 100, 100}};
  // Large scene: the numbers as computed (LOD-1 twice as wide: 1.5 + 1 + 1).
  const json large = write_tileset(transform, {TileLods{"t", {base, wide, base, base}}},
                                   root_geometric_error({base}), 4);
  // The root's error is about 86.6 here, above all the level errors, so the cap does not come into
  // play.
  EXPECT_THAT(ChainErrors(large),
              ::testing::ElementsAre(root_geometric_error({base}), 27.0, 9.0, 3.5, 0.0));
  EXPECT_EQ(large["root"]["children"][0]["content"]["uri"], "LOD-3/t.b3dm");
  // Small scene: capped at the root's error of about 0.87 m.
  const TileBounds unit{{0, 0, 0}, {1, 1, 1}};
  const json small = write_tileset(transform, {TileLods{"t", {unit, unit, unit, unit}}},
                                   root_geometric_error({unit}), 4);
  const std::vector<double> errors = ChainErrors(small);
  // The cap of about 0.87 replaces the larger computed errors, while the finest level keeps 0.
  EXPECT_THAT(errors, ::testing::ElementsAre(errors[0], errors[0], errors[0], errors[0], 0.0));
  // No tiles: the unit box.
  const json none = write_tileset(transform, {}, 1.0, 4);
  EXPECT_EQ(common::PrintJson(none["root"]["boundingVolume"]),
            R"({"box":[0.5,0.5,0.5,0.5,0.0,0.0,0.0,0.5,0.0,0.0,0.0,0.5]})");
}

// Four levels of a mesh in files of different stems, as the export hands
// them over; each level has fewer vertices.
std::array<fs::path, 4> WriteLevels(const ScratchDir& dir, std::array<GlbMesh, 4> meshes = {}) {
  // The stems differ so that a tile named after the wrong level's file would show.
  const char* const stems[] = {"textured", "light", "medium", "strong"};
  std::array<fs::path, 4> paths;
  for (int level = 0; level < 4; ++level) {
    GlbMesh& mesh = meshes[level];
    if (mesh.positions.empty()) {
      // The square's side grows from 10 at level 0 to 13 at level 3, so the extents in an output
      // file tell which level it came from. A mesh passed in with positions is written as given.
      const float size = 10.0f + level;
      mesh.positions = {{0, 0, 0}, {size, 0, 0}, {size, size, 1}, {0, size, 1}};
      mesh.indices = {0, 1, 2, 0, 2, 3};
    }
    paths[level] = dir.Path(std::string(stems[level]) + ".glb");
    EXPECT_TRUE(write_glb(mesh, paths[level]).has_value());
  }
  return paths;
}

// Calls `visit` for every object of the document.
void ForEachObject(const nlohmann::ordered_json& value,
                   const std::function<void(const nlohmann::ordered_json&)>& visit) {
  // The parent is visited before its children; arrays are walked through without a visit, and
  // plain values end the recursion.
  if (value.is_object()) visit(value);
  if (value.is_structured()) {
    for (const auto& child : value) ForEachObject(child, visit);
  }
}

TEST(Glb2TilesTest, BuildsATilesetWhoseUrisResolve) {
  ScratchDir dir;
  const auto lods = WriteLevels(dir);
  const fs::path out = dir.Path("tiles");
  fs::create_directories(out / "LOD-2");
  // The folder and a stale tile exist beforehand, so the run must accept the one and overwrite the
  // other.
  testutil::WriteFile(out / "LOD-2" / "textured.b3dm", "old");
  const auto tileset = build_tiles(lods, 46.5, 6.6, 400, 0, out);
  ASSERT_TRUE(tileset.has_value()) << tileset.error();
  EXPECT_EQ(*tileset, out / "tileset.json");

  for (int level = 0; level < 4; ++level) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(out / ("LOD-" + std::to_string(level)))) {
      files.push_back(entry.path().filename().string());
    }
    // Exactly one file per folder also proves that the temporary GLB was removed.
    EXPECT_THAT(files, ::testing::ElementsAre("textured.b3dm")) << "level " << level;
    const std::string b3dm = testutil::ReadFile(out / ("LOD-" + std::to_string(level)) / "textured.b3dm");
    // The tile is the level's mesh, written again.
    const std::string glb = b3dm.substr(48, LoadU32(b3dm, 56));
    // The GLB's own total length sits at 8 inside it, so at 48 + 8 = 56 in the b3dm; cutting by it
    // leaves out the trailing blanks.
    EXPECT_EQ(LoadU32(glb, 8), glb.size());
    // The axes are turned twice, once by WriteLevels and once for the tile, as read_glb does not
    // turn them back: (x, y, z) becomes (x, z, -y) and then (x, -y, -z). With y up to 10 + level
    // and z up to 1, the minimum is (0, -(10 + level), -1).
    EXPECT_THAT(testing::JsonChunk(glb),
                ::testing::HasSubstr(fmt::format(R"("count":4,"type":"VEC3","min":[0.0,-{}.0,-1.0])",
                                                 10 + level)));
  }

  const std::string text = testutil::ReadFile(*tileset);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 32), "{\n  \"asset\": {\n    \"version\": \"1");
  // ordered_json keeps the order of the text; plain json would sort the keys itself and make the
  // check below pass for any order.
  const auto doc = nlohmann::ordered_json::parse(text);
  ForEachObject(doc, [](const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  });
  std::vector<std::string> uris;
  ForEachObject(doc, [&](const nlohmann::ordered_json& object) {
    if (object.contains("uri")) uris.push_back(object["uri"].get<std::string>());
  });
  EXPECT_THAT(uris, ::testing::UnorderedElementsAre("LOD-3/textured.b3dm", "LOD-2/textured.b3dm",
                                           "LOD-1/textured.b3dm", "LOD-0/textured.b3dm"));
  for (const std::string& uri : uris) EXPECT_TRUE(fs::is_regular_file(out / uri)) << uri;

  const json plain = json::parse(text);
  EXPECT_EQ(plain["root"]["refine"], "ADD");
  EXPECT_EQ(plain["root"]["transform"].size(), 16u);
  const std::vector<double> errors = ChainErrors(plain);
  // Sorted when read backwards means that the errors do not grow from the root down.
  EXPECT_TRUE(std::is_sorted(errors.rbegin(), errors.rend()));
  // Four steps down from the root: LOD-3, LOD-2, LOD-1, LOD-0.
  const json* lod0 = &plain["root"]["children"][0]["children"][0]["children"][0]["children"][0];
  EXPECT_FALSE(lod0->contains("children"));
  EXPECT_EQ((*lod0)["refine"], "REPLACE");
  EXPECT_THAT(text, ::testing::HasSubstr("\"geometricError\": 0.0,"));
}

TEST(Glb2TilesTest, RefusedSourcesWriteNoLevel) {
  struct Case {
    const char* name;
    std::function<void(std::array<fs::path, 4>&)> spoil;
    std::uint32_t depth;
    std::string message;
  };
  ScratchDir dir;
  const fs::path missing = dir.Path("gone.glb");
  const Case cases[] = {
      {"missing LOD-2", [&](auto& lods) { lods[2] = missing; }, 0,
       "Failed to read LOD-2 GLB (" + missing.string() + "): No such file or directory (os error 2)"},
      {"LOD-1 splits into fewer tiles",
       [&](auto& lods) {
         GlbMesh line;  // all vertices on x = 3: one tile where LOD-0 gives two
         line.positions = {{3, 0, 0}, {3, 1, 0}, {3, 0, 1}};
         line.indices = {0, 1, 2};
         lods[1] = dir.Path("line.glb");
         ASSERT_TRUE(write_glb(line, lods[1]).has_value());
       },
       1, "LOD-1 produced 1 spatial tiles, expected 2 (from LOD-0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sources are written afresh for each case, since `spoil` changes the path list.
    auto lods = WriteLevels(dir);
    c.spoil(lods);
    // Each case has its own output folder, so the check for emptiness sees that case alone.
    const fs::path out = dir.Path(std::string("tiles ") + c.name);
    const auto tileset = build_tiles(lods, 0, 0, 0, c.depth, out);
    ASSERT_FALSE(tileset.has_value());
    EXPECT_EQ(tileset.error(), c.message);
    // build_tiles makes the output folder before it reads the sources, so the folder exists even
    // after a refusal.
    EXPECT_TRUE(fs::is_empty(out)) << "no level folder is made";
  }
}

TEST(Glb2TilesTest, SplitLevelsTakeTheirNamesFromLodZero) {
  ScratchDir dir;
  const auto lods = WriteLevels(dir);
  const fs::path out = dir.Path("tiles");
  const auto tileset = build_tiles(lods, 0, 0, 0, 1, out);
  ASSERT_TRUE(tileset.has_value()) << tileset.error();
  for (int level = 0; level < 4; ++level) {
    // One split gives two tiles, and both take the stem of the LOD-0 source at all four levels.
    for (const char* side : {"textured-XL", "textured-XR"}) {
      EXPECT_TRUE(fs::is_regular_file(out / ("LOD-" + std::to_string(level)) / (std::string(side) + ".b3dm")))
          << level << " " << side;
    }
  }
}

}  // namespace
}  // namespace corvane::glb2tiles
