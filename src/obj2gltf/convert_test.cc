/*
 * Checks the converter from its parsers up to the finished file. Table-driven cases feed small OBJ
 * and MTL texts straight to the parsers, hand-made groups go to the GLB builder, and whole
 * conversions run on a textured quad in a scratch folder. Results are compared as parsed JSON
 * where only values matter, and as raw text or bytes where key order, number format and padding
 * are part of the contract. The quad's file is also read back with tinygltf, so the checks don't
 * rest on this code's own idea of the format alone.
 */
#include "src/obj2gltf/convert.h"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/testing.h"
#include "src/glb2tiles/glb_testing.h"

namespace corvane::obj2gltf {
namespace {

namespace fs = std::filesystem;
using glb2tiles::testing::JsonChunk;
using glb2tiles::testing::LoadU32;
using testutil::ScratchDir;
using ::testing::HasSubstr;
using ::testing::Not;

using Vec3s = std::vector<std::array<float, 3>>;
using Vec2s = std::vector<std::array<float, 2>>;
using Indices = std::vector<std::uint32_t>;

// The normal that a zero-length or absent one turns into, once for each corner of a triangle.
const Vec3s kUp3 = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
const char kTriangle[] = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
// The corners go round the square in order, so a fan from the first gives the triangles 0 1 2 and
// 0 2 3.
const char kQuad[] = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n";

// The expected content of an ObjGroup. The cases fill it by position in braces, so the order of
// the fields must stay as it is.
struct Group {
  Vec3s positions;
  Vec3s normals;
  Vec2s texcoords;
  Indices indices;
  std::optional<std::string> material;
};

TEST(ConvertTest, ReadsGroupsOfTheObj) {
  struct Case {
    const char* name;
    std::string obj;
    std::vector<Group> groups;
  };
  // Vertices are expected in order of first use. In the negative-index case, with three positions,
  // -3 -2 -1 name the first to third, 0 falls back to the first and -9 gives the origin. There +3
  // and -1 name the same position yet make two vertices, because sharing goes by the index as
  // written. In the out-of-range case the missing texture coordinate is (0, 0) and not flipped,
  // while the real "vt 0 0" becomes (0, 1).
  const std::vector<Case> cases = {
      {"a fan of four corners; two corners add nothing",
       std::string(kQuad) + "f 1 2 3 4\nf 1 2\n",
       {{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {}, {}, {0, 1, 2, 0, 2, 3}, {}}}},
      {"negative indices count back, zero is the first",
       "v 1 0 0\nv 2 0 0\nv 3 0 0\nf -3 -2 -1\nf 0 +3 -9\n",
       {{{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {1, 0, 0}, {3, 0, 0}, {0, 0, 0}},
         {}, {}, {0, 1, 2, 3, 4, 5}, {}}}},
      {"position and normal corners, zero normals turn up",
       std::string(kTriangle) + "vn 0 0 0\nvn 0 0 5\nf 1//1 2//2 3//2\n",
       {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, kUp3, {}, {0, 1, 2}, {}}}},
      {"texture coordinates are flipped",
       std::string(kTriangle) + "vt 0.25 0.75\nvt 1 0 # extra words\nf 1/1 2/2 3/1\n",
       {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0.25f, 0.25f}, {1, 1}, {0.25f, 0.25f}},
         {0, 1, 2}, {}}}},
      {"normal indices without normals in the file",
       std::string(kTriangle) + "f 1/1/1 2/1/1 3/1/1\n",
       {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {}, {0, 1, 2}, {}}}},
      {"a two-number v line adds no position",
       "v 9 9\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
       {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {}, {0, 1, 2}, {}}}},
      {"one corner key is one vertex within a group, not after usemtl",
       std::string(kQuad) + "f 1 2 3\nf 1 3 4\nusemtl a\nf 1 2 3\n",
       {{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {}, {}, {0, 1, 2, 0, 2, 3}, {}},
        {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {}, {}, {0, 1, 2}, "a"}}},
      {"usemtl twice and g before a face leave one group",
       std::string(kTriangle) + "g first\nusemtl a\nusemtl b  c\nf 1 2 3\ng second\no third\nf 1 2 3\n",
       {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {}, {0, 1, 2}, "b c"},
        {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {}, {0, 1, 2}, "b c"}}},
      {"an empty usemtl is a name",
       std::string(kTriangle) + "usemtl\nf 1 2 3\n",
       {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {}, {0, 1, 2}, ""}}},
      {"out-of-range and malformed indices take defaults",
       std::string(kTriangle) + "vn 1 0 0\nvt 0 0\nf 1/1/1 7/5/9 x/-/+-1\n",
       {{{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {{1, 0, 0}, {0, 0, 1}, {0, 0, 1}},
         {{0, 1}, {0, 0}, {0, 0}}, {0, 1, 2}, {}}}},
      {"corners without normal or texture among others get defaults",
       std::string(kTriangle) + "vn 0 1 0\nvt 0.5 0.5\nf 1 2/1 3//1\n",
       {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0, 1}, {0, 0, 1}, {0, 1, 0}},
         {{0, 0}, {0.5f, 0.5f}, {0, 0}}, {0, 1, 2}, {}}}},
      {"carriage returns, blanks, comments and other keywords",
       "# made by hand\r\n  v 0 0 0\r\nv\t1 0 0\r\n\r\nv 0 1 0\r\ns 1\r\nl 1 2\r\nvp 1\r\nf 1 2 3\r\n",
       {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {}, {0, 1, 2}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder serves to resolve "mtllib", which none of these texts contain, so an empty one
    // will do.
    const auto content = parse_obj(c.obj, "");
    ASSERT_TRUE(content.has_value()) << content.error().message;
    // This must stop the test on a mismatch, since the loop below indexes both lists with the same
    // g.
    ASSERT_EQ(content->groups.size(), c.groups.size());
    for (std::size_t g = 0; g < c.groups.size(); ++g) {
      const ObjGroup& got = content->groups[g];
      const Group& want = c.groups[g];
      EXPECT_EQ(got.positions, want.positions) << "group " << g;
      EXPECT_EQ(got.normals, want.normals) << "group " << g;
      EXPECT_EQ(got.texcoords, want.texcoords) << "group " << g;
      EXPECT_EQ(got.indices, want.indices) << "group " << g;
      EXPECT_EQ(got.material, want.material) << "group " << g;
    }
  }
}

TEST(ConvertTest, RefusesObjWithoutTrianglesOrWithNonFiniteValues) {
  struct Case {
    std::string obj;
    std::string message;
  };
  const Case cases[] = {
      {"# only a comment\n\n# and another\n", "OBJ file contains no geometry"},
      {std::string(kTriangle) + "usemtl a\nf 1 2\n", "OBJ file contains no geometry"},
      {"v 0 0 0\nv inf 0 0\n", "OBJ value on line 2 is not finite"},
      {"v 0 0 0\n\nvn 0 NaN 1\n", "OBJ value on line 3 is not finite"},
      {"vt -nan 0\n", "OBJ value on line 1 is not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.obj);
    const auto content = parse_obj(c.obj, "");
    ASSERT_FALSE(content.has_value());
    // Bad content is told apart from a failed read by the kind of the error, not just by its
    // message.
    EXPECT_TRUE(content.error().invalid_data());
    EXPECT_EQ(content.error().message, c.message);
  }
}

TEST(ConvertTest, FindsTheMtlInsideTheObjsFolderOnly) {
  ScratchDir dir;
  // The folder x must exist for "./x/../m.mtl" to resolve on disk. Since outside.mtl is also a
  // real file, its two cases are turned down for where it lies and not for being absent.
  fs::create_directories(dir.Path("sub/x"));
  dir.WriteText("sub/m.mtl", "");
  dir.WriteText("outside.mtl", "");
  struct Case {
    std::string line;
    std::optional<fs::path> mtl;
  };
  // Just the first word after "mtllib" is the name. The path comes back joined as written, with
  // "./x/.." left in; fs::path compares element by element, so a normalized result would fail the
  // second case.
  const Case cases[] = {
      {"mtllib m.mtl extra words", dir.Path("sub/m.mtl")},
      {"mtllib ./x/../m.mtl", dir.Path("sub/./x/../m.mtl")},
      {"mtllib missing.mtl", std::nullopt},
      {"mtllib ../outside.mtl", std::nullopt},
      {"mtllib " + dir.Path("outside.mtl").string(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The triangle and its face are there because parse_obj fails on a text without geometry,
    // whatever its "mtllib" says.
    const auto content = parse_obj(c.line + "\n" + kTriangle + "f 1 2 3\n", dir.Path("sub"));
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->mtl, c.mtl);
  }
}

TEST(ConvertTest, ReadsMaterials) {
  // The first Kd precedes any "newmtl" and so belongs to no material, which leaves three entries.
  // Names may contain blanks. In "tr", the unreadable "d nope" must not undo the alpha set by Tr,
  // 1 - 0.25 = 0.75.
  const MtlMaterials materials = parse_mtl(
      "Kd 0 0 0\n"
      "newmtl glass pane\nKd 0.5 0.25 1 junk\nd 0.5\nmap_Kd -bm 1 tex.png\n"
      "newmtl tr\nTr 0.25\nd nope\nKd 1 inf 1\n"
      "newmtl out\nmap_Kd ../tex.png\n",
      "/data");
  ASSERT_EQ(materials.size(), 3u);
  const MtlMaterial& glass = materials.at("glass pane");
  EXPECT_EQ(glass.color, (std::array<float, 3>{0.5f, 0.25f, 1}));
  EXPECT_EQ(glass.alpha, 0.5f);
  // The whole rest of the line is the file name, so options such as -bm are not split off. The
  // path is given without the test having created the file: its existence is not checked at this
  // stage.
  EXPECT_EQ(glass.texture, fs::path("/data/-bm 1 tex.png"));
  const MtlMaterial& tr = materials.at("tr");
  EXPECT_EQ(tr.alpha, 0.75f);
  EXPECT_EQ(tr.color, (std::array<float, 3>{1, 1, 1})) << "a colour with infinity changes nothing";
  EXPECT_EQ(materials.at("out").texture, std::nullopt);
}

TEST(ConvertTest, TextureMimeTypes) {
  // The last path, "jpg", has no dot and therefore no extension, so it takes the PNG default.
  for (const auto& [path, mime] : std::vector<std::pair<const char*, const char*>>{
           {"a.jpg", "image/jpeg"}, {"a.JPG", "image/jpeg"}, {"a.Jpeg", "image/jpeg"},
           {"a.png", "image/png"}, {"a.webp", "image/png"}, {"jpg", "image/png"}}) {
    EXPECT_EQ(texture_mime_type(path), mime) << path;
  }
}

// Makes a group without normals or texture coordinates, whose x values count up from 0. Vertices
// left over after the last full triple get no index: 65534 vertices give 21844 triangles and 65532
// indices.
ObjGroup Triangles(std::size_t vertices, std::optional<std::string> material = std::nullopt) {
  ObjGroup group;
  for (std::size_t i = 0; i < vertices; ++i) {
    group.positions.push_back({static_cast<float>(i), -1.0f, 0.5f});
  }
  for (std::uint32_t i = 0; i + 2 < vertices; i += 3) group.indices.insert(group.indices.end(), {i, i + 1, i + 2});
  group.material = std::move(material);
  return group;
}

TEST(ConvertTest, IndexWidthFollowsTheGroupsVertexCount) {
  // 5123 is glTF's unsigned short and 5125 its unsigned int. The wider type starts at 65535
  // vertices, where the highest index is 65534; index 65535 is reserved in glTF for restarting a
  // primitive.
  for (const auto& [vertices, type] :
       std::vector<std::pair<std::size_t, int>>{{65534, 5123}, {65535, 5125}}) {
    const auto glb = build_glb({Triangles(vertices)}, {}, std::nullopt);
    ASSERT_TRUE(glb.has_value());
    const auto doc = nlohmann::json::parse(JsonChunk(*glb));
    // Accessor 1 holds the indices here because the group has no normals or texture coordinates;
    // accessor 0 holds the positions.
    EXPECT_EQ(doc["accessors"][1]["componentType"], type) << vertices;
    EXPECT_EQ(doc["accessors"][1]["count"], vertices / 3 * 3);
  }
}

TEST(ConvertTest, ALocalOriginBecomesTheNodesTranslation) {
  const auto plain = build_glb({Triangles(3)}, {}, std::nullopt);
  const auto moved = build_glb({Triangles(3)}, {}, std::nullopt,
                               std::array<double, 3>{500123.0, 5012345.0, -7.5});
  ASSERT_TRUE(plain && moved);
  // Without a translation the key must be absent altogether, not written as zeros.
  EXPECT_EQ(nlohmann::json::parse(JsonChunk(*plain))["nodes"],
            nlohmann::json::parse(R"([{"mesh":0}])"));
  // The comparison is between parsed values, and the JSON library treats 500123 and 500123.0 as
  // equal, so the way the numbers are written doesn't matter here.
  EXPECT_EQ(nlohmann::json::parse(JsonChunk(*moved))["nodes"],
            nlohmann::json::parse(R"([{"mesh":0,"translation":[500123,5012345,-7.5]}])"));
}

TEST(ConvertTest, GroupsArePaddedAndShareMaterialsByName) {
  MtlMaterials materials;
  // An alpha below 1 is what makes the expected material "BLEND" and double-sided further down.
  materials["glass"] = MtlMaterial{{0.5f, 0.5f, 0.5f}, 0.5f, {}};
  const auto glb = build_glb(
      {Triangles(3), Triangles(3, "glass"), Triangles(3), Triangles(3, "missing")}, materials,
      std::nullopt);
  ASSERT_TRUE(glb.has_value());
  const std::string text = JsonChunk(*glb);
  const auto doc = nlohmann::json::parse(text);
  // Positions (36 bytes), indices (6 bytes), two bytes of padding.
  EXPECT_EQ(doc["bufferViews"][1]["byteOffset"], 36);
  // The length leaves the padding out: 36 + 6 = 42 bytes are used, and the second group starts at
  // 44. Four such groups fill 176 bytes, the last one's padding included.
  EXPECT_EQ(doc["bufferViews"][1]["byteLength"], 6);
  EXPECT_EQ(doc["bufferViews"][2]["byteOffset"], 44);
  EXPECT_EQ(doc["buffers"][0]["byteLength"], 4 * 44);
  std::vector<int> used;
  for (const auto& primitive : doc["meshes"][0]["primitives"]) used.push_back(primitive["material"]);
  // Materials are numbered by first use. Both groups without a name share entry 0, "glass" is 1,
  // and a name that the MTL lacks gets an entry of its own, 2, with the default values.
  EXPECT_THAT(used, ::testing::ElementsAre(0, 1, 0, 2));
  // Matched against the raw text, because parsing would sort the keys and hide both their order
  // and the form of the numbers.
  EXPECT_THAT(text, HasSubstr(R"("materials":[)"
                              R"({"pbrMetallicRoughness":{"baseColorFactor":[1.0,1.0,1.0,1.0],"metallicFactor":0.0,"roughnessFactor":1.0},"alphaMode":"OPAQUE","doubleSided":false},)"
                              R"({"pbrMetallicRoughness":{"baseColorFactor":[0.5,0.5,0.5,0.5],"metallicFactor":0.0,"roughnessFactor":1.0},"alphaMode":"BLEND","doubleSided":true},)"
                              R"({"pbrMetallicRoughness":{"baseColorFactor":[1.0,1.0,1.0,1.0],"metallicFactor":0.0,"roughnessFactor":1.0},"alphaMode":"OPAQUE","doubleSided":false}]})"));
  // The x values of three vertices are 0, 1 and 2, while y and z are constant, so their minimum
  // and maximum agree.
  EXPECT_THAT(text, HasSubstr(R"("min":[0.0,-1.0,0.5],"max":[2.0,-1.0,0.5])"));
  EXPECT_THAT(text, Not(HasSubstr("images")));
}

fs::path Texture() { return fs::path(SUITE_SOURCE_DIR) / "src/glb2tiles/testdata/texture_4x4.png"; }

// A textured quad beside its MTL and texture.
fs::path WriteQuad(const ScratchDir& dir, const std::string& map_kd = "map_Kd skin.png") {
  fs::copy_file(Texture(), dir.Path("skin.png"), fs::copy_options::overwrite_existing);
  dir.WriteText("quad.mtl", "newmtl skin\nKd 1 1 1\n" + map_kd + "\n");
  return dir.WriteText("quad.obj",
                       "mtllib quad.mtl\n" + std::string(kQuad) +
                           "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\nusemtl skin\n"
                           "f 1/1/1 2/2/1 3/3/1 4/4/1\n");
}

TEST(ConvertTest, TexturedQuadGivesItsExactFile) {
  ScratchDir dir;
  // With neither path given, the MTL is found through "mtllib" and the image through "map_Kd", so
  // this covers the whole chain.
  const auto glb_path = convert_obj_to_glb(WriteQuad(dir), std::nullopt, std::nullopt);
  ASSERT_TRUE(glb_path.has_value()) << glb_path.error().message;
  EXPECT_EQ(*glb_path, dir.Path("quad.glb"));
  const std::string glb = dir.ReadText("quad.glb");
  const std::string png = testutil::ReadFile(Texture());
  // The lengths 98 and 240 below depend on this image; stopping here makes a changed test image
  // easy to recognize.
  ASSERT_EQ(png.size(), 98u);

  // The offsets add up from four vertices: 48 bytes of positions, 48 of normals, 32 of texture
  // coordinates and 12 for six 16-bit indices, which puts the image at 140. It ends at 238, padded
  // to 240.
  const std::string json =
      R"({"asset":{"version":"2.0","generator":"Corvane obj2gltf"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
      R"("meshes":[{"primitives":[{"attributes":{"POSITION":0,"NORMAL":1,"TEXCOORD_0":2},"indices":3,"material":0,"mode":4}]}],)"
      R"("accessors":[{"bufferView":0,"byteOffset":0,"componentType":5126,"count":4,"type":"VEC3","min":[0.0,0.0,0.0],"max":[1.0,1.0,0.0]},)"
      R"({"bufferView":1,"byteOffset":0,"componentType":5126,"count":4,"type":"VEC3"},)"
      R"({"bufferView":2,"byteOffset":0,"componentType":5126,"count":4,"type":"VEC2"},)"
      R"({"bufferView":3,"byteOffset":0,"componentType":5123,"count":6,"type":"SCALAR"}],)"
      R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":48,"byteStride":12,"target":34962},)"
      R"({"buffer":0,"byteOffset":48,"byteLength":48,"byteStride":12,"target":34962},)"
      R"({"buffer":0,"byteOffset":96,"byteLength":32,"byteStride":8,"target":34962},)"
      R"({"buffer":0,"byteOffset":128,"byteLength":12,"target":34963},)"
      R"({"buffer":0,"byteOffset":140,"byteLength":98}],"buffers":[{"byteLength":240}],)"
      R"("materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":0},"baseColorFactor":[1.0,1.0,1.0,1.0],"metallicFactor":0.0,"roughnessFactor":1.0},"alphaMode":"OPAQUE","doubleSided":false}],)"
      R"("images":[{"bufferView":4,"mimeType":"image/png"}],"textures":[{"sampler":0,"source":0}],)"
      R"("samplers":[{"magFilter":9729,"minFilter":9987,"wrapS":10497,"wrapT":10497}]})";
  // A GLB chunk's length must be a multiple of 4, so the JSON length is rounded up: 1001 bytes
  // would become 1004.
  const std::size_t n = (json.size() + 3) / 4 * 4;
  // The 28 bytes are the 12-byte file header and two chunk headers of 8 bytes each.
  ASSERT_EQ(glb.size(), 28 + n + 240);
  EXPECT_EQ(glb.substr(0, 4), "glTF");
  EXPECT_EQ(LoadU32(glb, 4), 2u);
  EXPECT_EQ(LoadU32(glb, 8), glb.size());
  EXPECT_EQ(LoadU32(glb, 12), n);
  EXPECT_EQ(glb.substr(16, 4), "JSON");
  // The JSON chunk is padded with spaces, so that it remains valid JSON text, whereas the BIN
  // chunk is padded with zero bytes.
  EXPECT_EQ(glb.substr(20, n), json + std::string(n - json.size(), ' '));
  EXPECT_EQ(LoadU32(glb, 20 + n), 240u);
  // The length is passed because the chunk type ends in a zero byte, at which a plain literal
  // would be cut off.
  EXPECT_EQ(glb.substr(24 + n, 4), std::string("BIN\0", 4));
  const std::string bin = glb.substr(28 + n);
  // Positions and normals lie back to back, so one copy takes 12 floats of each.
  float floats[24];
  std::memcpy(floats, bin.data(), sizeof floats);
  EXPECT_THAT(floats, ::testing::ElementsAre(0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0,  // positions
                                             0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1));  // normals
  float uv[8];
  std::memcpy(uv, bin.data() + 96, sizeof uv);
  // The file's v values 0, 0, 1, 1 appear as 1, 1, 0, 0: flipped exactly once.
  EXPECT_THAT(uv, ::testing::ElementsAre(0, 1, 1, 1, 1, 0, 0, 0));
  std::uint16_t indices[6];
  std::memcpy(indices, bin.data() + 128, sizeof indices);
  EXPECT_THAT(indices, ::testing::ElementsAre(0, 1, 2, 0, 2, 3));
  EXPECT_EQ(bin.substr(140, 98), png);
  EXPECT_EQ(bin.substr(238), std::string(2, '\0'));

  // The outside loader finds the same mesh and image.
  const auto loaded = glb2tiles::testing::LoadWithTinyGltf(dir.Path("quad.glb"));
  ASSERT_EQ(loaded.primitives.size(), 1u);
  EXPECT_EQ(loaded.primitives[0].positions, (Vec3s{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}));
  EXPECT_EQ(loaded.primitives[0].texcoords, (Vec2s{{0, 1}, {1, 1}, {1, 0}, {0, 0}}));
  EXPECT_EQ(loaded.primitives[0].indices, (Indices{0, 1, 2, 0, 2, 3}));
  ASSERT_EQ(loaded.model.images.size(), 1u);
  EXPECT_EQ(loaded.model.images[0].width, 4);
}

TEST(ConvertTest, MissingOrRefusedTextureLeavesTheImageOut) {
  ScratchDir dir;
  // Each line fails for a different reason: no such file, a path that climbs out, and an absolute
  // path. The last one is refused even though it names a real image in the right folder.
  for (const std::string& map_kd :
       std::vector<std::string>{"map_Kd gone.png", "map_Kd ../skin.png",
                                "map_Kd " + dir.Path("skin.png").string()}) {
    SCOPED_TRACE(map_kd);
    const auto glb_path = convert_obj_to_glb(WriteQuad(dir, map_kd), std::nullopt, std::nullopt);
    ASSERT_TRUE(glb_path.has_value()) << glb_path.error().message;
    const std::string text = JsonChunk(testutil::ReadFile(*glb_path));
    EXPECT_THAT(text, Not(HasSubstr("images")));
    EXPECT_THAT(text, Not(HasSubstr("samplers")));
    EXPECT_THAT(text, Not(HasSubstr("baseColorTexture")));
    const auto loaded = glb2tiles::testing::LoadWithTinyGltf(*glb_path);
    ASSERT_EQ(loaded.primitives.size(), 1u);
    // Losing the image doesn't drop the texture coordinates, which come from the OBJ.
    EXPECT_EQ(loaded.primitives[0].texcoords.size(), 4u);
  }
}

TEST(ConvertTest, GivenPathsWinAndFailuresAreReported) {
  ScratchDir dir;
  const fs::path obj = WriteQuad(dir);
  dir.WriteText("other.mtl", "newmtl skin\nKd 0.5 0.5 0.5\n");
  // A directory passes as an existing path but can't be read as a file, which brings about the
  // read error without relying on file permissions.
  fs::create_directories(dir.Path("picture.jpg"));
  // A texture that exists but cannot be read fails the conversion.
  auto glb = convert_obj_to_glb(obj, dir.Path("other.mtl"), dir.Path("picture.jpg"));
  ASSERT_FALSE(glb.has_value());
  EXPECT_EQ(glb.error().message, "Is a directory (os error 21)");
  // The given MTL replaces the OBJ's and names no texture.
  glb = convert_obj_to_glb(obj, dir.Path("other.mtl"), std::nullopt);
  // The grey factor shows that the given MTL was used, since quad.mtl has white for the same
  // material name.
  ASSERT_TRUE(glb.has_value());
  EXPECT_THAT(JsonChunk(testutil::ReadFile(*glb)), HasSubstr(R"("baseColorFactor":[0.5,0.5,0.5,1.0])"));

  const auto missing = convert_obj_to_glb(dir.Path("none.obj"), std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  // The byte e9 opens a three-byte sequence in UTF-8, so a line feed straight after it makes the
  // text invalid.
  const auto latin1 = convert_obj_to_glb(dir.WriteText("latin1.obj", "g caf\xe9\n"), std::nullopt,
                                         std::nullopt);
  ASSERT_FALSE(latin1.has_value());
  EXPECT_TRUE(latin1.error().invalid_data());
  EXPECT_EQ(latin1.error().message, "OBJ file is not UTF-8 text");
}

}  // namespace
}  // namespace corvane::obj2gltf
