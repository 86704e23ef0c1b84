/*
 * Checks the GLB reader, writer and container from both sides. Reader tests build a file by hand:
 * a JSON document and raw little-endian data go through Glb(), which pads and frames them, into a
 * ScratchDir file that read_glb opens. Writer tests run write_glb on a small mesh and compare the
 * JSON chunk text exactly, so member order and number format are part of what is pinned. Two tests
 * use tinygltf as an independent reader and writer, so that an error shared by read_glb and
 * write_glb cannot cancel itself out. Tests share no state; each has its own ScratchDir.
 */
#include "src/glb2tiles/glb_io.h"

#include <sys/mman.h>

#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/testing.h"
#include "src/glb2tiles/glb_testing.h"

namespace corvane::glb2tiles {
namespace {

using nlohmann::json;
using testing::JsonChunk;
using testing::LoadU32;
using testutil::ScratchDir;
using ::testing::HasSubstr;

// Copies the in-memory form of the floats, 4 bytes each, so 9 values give 36 bytes. This equals
// the GLB byte order only on a little-endian host.
std::string Floats(std::initializer_list<float> values) {
  std::string out;
  for (const float v : values) out.append(reinterpret_cast<const char*>(&v), 4);
  return out;
}

// T sets the width stored, so callers spell it out: Ints<std::uint16_t>({0, 1, 2}) gives 6 bytes,
// the same list as std::uint8_t gives 3. A bare list of literals would deduce int and store 4
// bytes per value.
template <typename T>
std::string Ints(std::initializer_list<T> values) {
  std::string out;
  for (const T v : values) out.append(reinterpret_cast<const char*>(&v), sizeof(T));
  return out;
}

// Pads a copy of `bin`, because glb_file_bytes leaves the multiple of 4 to its caller. The result
// is dereferenced without a check, so this suits only documents far below the 4 GiB limit.
std::string Glb(const json& doc, const std::string& bin) {
  std::string buffer = bin;
  pad_to_four(buffer);
  return *glb_file_bytes(doc.dump(), buffer);
}

// A document with one primitive over one BIN chunk: positions of 3 vertices
// at 0, indices (u16 0, 1, 2) at 36.
json TriangleDoc() {
  // The accessors carry no "type" and the views no "buffer"; the reader must manage without both,
  // since the tests that patch this document count on the rest of it being acceptable.
  return json::parse(R"({
    "meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}],
    "accessors":[{"bufferView":0,"count":3},{"bufferView":1,"count":3,"componentType":5123}],
    "bufferViews":[{"byteOffset":0,"byteLength":36},{"byteOffset":36,"byteLength":6}]})");
}

// 36 bytes of positions and 6 of indices make 42; Glb() pads them to 44. Tests that append more
// data have to add those two bytes themselves to start on a multiple of 4.
std::string TriangleBin() {
  return Floats({0, 0, 0, 1, 0, 0, 0, 1, 0}) + Ints<std::uint16_t>({0, 1, 2});
}

// Each case breaks one thing and expects the error that names it. When a patch leaves several
// things broken, the expected text also pins which one is met first.
TEST(GlbIoTest, ReadRefusesBrokenFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // A JSON merge patch removes a member given as null and replaces an array as a whole. A patch
  // for one accessor must therefore repeat the others: {"accessors":[{"count":3}]} also removes
  // accessor 1, which the indices need, and the case still expects the complaint about the
  // positions, so those are read first.
  auto with = [](const char* patch) {
    json doc = TriangleDoc();
    doc.merge_patch(json::parse(patch));
    return Glb(doc, TriangleBin());
  };
  // The binary strings pass their length because a plain literal would end at its first zero byte.
  // In "no JSON chunk", offset 16 is the chunk type, after the 12-byte header and the 4-byte chunk
  // length. In "view past the BIN chunk", 8 + 40 = 48 exceeds the 44 padded bytes. Index 3 is the
  // smallest invalid one for 3 vertices, so the last case sits right on the bound.
  const Case cases[] = {
      {"eleven bytes", std::string("glTF\2\0\0\0\0\0\0", 11), "GLB too short"},
      {"twelve bytes", std::string("glTF\2\0\0\0\14\0\0\0", 12), "GLB missing JSON chunk"},
      {"wrong magic", "glTf" + std::string(16, '\0'), "Not a valid GLB file"},
      {"no JSON chunk", std::string(glb_file_bytes("", "")->replace(16, 4, "JSOX")), "GLB missing JSON chunk"},
      {"syntax error", *glb_file_bytes("{\"meshes\":", ""), "parse error"},
      {"no meshes", with(R"({"meshes":null})"), "No meshes in GLB"},
      {"meshes not an array", with(R"({"meshes":{"a":1}})"), "No meshes in GLB"},
      {"accessor out of range",
       with(R"({"meshes":[{"primitives":[{"attributes":{"POSITION":5}}]}]})"),
       "Accessor out of range"},
      {"accessors missing", with(R"({"accessors":null})"), "Accessor out of range"},
      {"accessor without view", with(R"({"accessors":[{"count":3}]})"), "Missing bufferView"},
      {"view out of range", with(R"({"accessors":[{"bufferView":9,"count":3}]})"),
       "BufferView out of range"},
      {"view without length", with(R"({"bufferViews":[{"byteOffset":0}]})"), "Missing byteLength"},
      {"view past the BIN chunk", with(R"({"bufferViews":[{"byteOffset":8,"byteLength":40}]})"),
       "BufferView extends past binary chunk"},
      {"float indices",
       with(R"({"accessors":[{"bufferView":0,"count":3},{"bufferView":1,"count":3,"componentType":5126}]})"),
       "Unsupported index componentType 5126"},
      {"index type absent", with(R"({"accessors":[{"bufferView":0,"count":3},{"bufferView":1,"count":3}]})"),
       "Unsupported index componentType 0"},
      {"index beyond the vertices",
       Glb(TriangleDoc(), Floats({0, 0, 0, 1, 0, 0, 0, 1, 0}) + Ints<std::uint16_t>({0, 1, 3})),
       "Index 3 out of range for 3 vertices"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.WriteText("broken.glb", c.bytes);
    const auto mesh = read_glb(path);
    // Must stop the test here: calling error() on a result that holds a mesh is undefined.
    ASSERT_FALSE(mesh.has_value());
    EXPECT_TRUE(mesh.error().invalid_data());
    // A substring match, since the JSON parser adds its own position and detail after "parse
    // error".
    EXPECT_THAT(mesh.error().message, HasSubstr(c.message));
  }
}

// A file-system failure must stay distinguishable from bad content, hence the check that
// invalid_data() is false. The text is the system's message for ENOENT, whose number is 2 on
// Linux.
TEST(GlbIoTest, ReadOfAMissingFileIsTheSystemError) {
  ScratchDir dir;
  const auto mesh = read_glb(dir.Path("none.glb"));
  ASSERT_FALSE(mesh.has_value());
  EXPECT_FALSE(mesh.error().invalid_data());
  EXPECT_EQ(mesh.error().message, "No such file or directory (os error 2)");
}

TEST(GlbIoTest, ReadMergesPrimitivesAndCutsWhatRunsShort) {
  // Primitive 0: 3 vertices with normals and 10 claimed texture coordinates
  // over a 40-byte view (5 of them); primitive 1: 4 vertices, no normals.
  // Indices of both are [0, 1, 2], as u8 and u32.
  const std::string positions0 = Floats({0, 0, 0, 1, 0, 0, 0, 1, 0});       // 0..36
  const std::string normals0 = Floats({0, 0, 1, 0, 0, 1, 0, 0, 1});         // 36..72
  const std::string uv = Floats({0, 0, 1, 0, 1, 1, 0, 1, .5f, .5f});        // 72..112
  const std::string positions1 = Floats({5, 5, 5, 6, 5, 5, 6, 6, 5, 5, 6, 5});  // 112..160
  // Three one-byte indices plus a zero byte, so that the 32-bit indices after them start at 164, a
  // multiple of 4.
  const std::string indices0 = Ints<std::uint8_t>({0, 1, 2}) + '\0';        // 160..164
  const std::string indices1 = Ints<std::uint32_t>({0, 1, 2});              // 164..176
  const std::string image = "not really a png";                            // 176..192
  // Accessor 5 claims 9 indices but its 12-byte view holds 3, so the count is cut as it is for the
  // texture coordinates. The second mesh has a string where its primitives should be and is passed
  // over without an error. Stride 12 on view 4 equals the packed size of a position, so it changes
  // nothing. View 8 reaches past the chunk; an image there is dropped, whereas the same fault in a
  // position view fails the whole read.
  const json doc = json::parse(R"({
    "meshes":[{"primitives":[
      {"attributes":{"POSITION":0,"NORMAL":1,"TEXCOORD_0":2},"indices":3},
      {"attributes":{"POSITION":4},"indices":5}]},
      {"primitives":"none"}],
    "accessors":[{"bufferView":0,"count":3},{"bufferView":1,"count":3},
                 {"bufferView":2,"count":10},{"bufferView":5,"count":3,"componentType":5121},
                 {"bufferView":4,"count":4},{"bufferView":6,"count":9,"componentType":5125}],
    "bufferViews":[{"byteOffset":0,"byteLength":36},{"byteOffset":36,"byteLength":36},
                   {"byteOffset":72,"byteLength":40},{"byteOffset":112,"byteLength":48},
                   {"byteOffset":112,"byteLength":48,"byteStride":12},
                   {"byteOffset":160,"byteLength":3},{"byteOffset":164,"byteLength":12},
                   {"byteOffset":176,"byteLength":16},{"byteOffset":176,"byteLength":999}],
    "images":[{"bufferView":7,"mimeType":"image/x-test"},{"uri":"outside.png"},
              {"bufferView":8},{"bufferView":7}]})");
  ScratchDir dir;
  const auto path = dir.WriteText(
      "two parts.glb",
      Glb(doc, positions0 + normals0 + uv + positions1 + indices0 + indices1 + image));
  const auto mesh = read_glb(path);
  ASSERT_TRUE(mesh.has_value()) << mesh.error().message;
  EXPECT_EQ(mesh->name, "two parts");
  EXPECT_EQ(mesh->positions.size(), 7u);
  EXPECT_EQ(mesh->positions[3], (std::array<float, 3>{5, 5, 5}));
  // Indices of the second primitive are shifted by the 3 vertices merged before it: 0, 1, 2 become
  // 3, 4, 5.
  EXPECT_EQ(mesh->indices, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(mesh->normals.empty()) << "3 normals for 7 vertices are dropped";
  EXPECT_TRUE(mesh->texcoords.empty()) << "5 coordinates for 7 vertices are dropped";
  ASSERT_EQ(mesh->images.size(), 2u) << "the external image and the one past the chunk drop out";
  EXPECT_EQ(mesh->images[0].data, image);
  EXPECT_EQ(mesh->images[0].mime_type, "image/x-test");
  // The last image entry names no "mimeType", so the reader falls back to PNG.
  EXPECT_EQ(mesh->images[1].mime_type, "image/png");
}

// The counterpart of the ragged case: 10 texture coordinates are claimed, but the 24-byte view
// holds 3, which is one per vertex, so the list is kept.
TEST(GlbIoTest, ReadKeepsCompleteAttributesAndCutsAClaimingChunk) {
  json doc = TriangleDoc();
  doc["meshes"][0]["primitives"][0]["attributes"]["TEXCOORD_0"] = 2;
  doc["accessors"].push_back({{"bufferView", 2}, {"count", 10}});
  doc["bufferViews"].push_back({{"byteOffset", 44}, {"byteLength", 24}});
  // The two zero bytes move the texture coordinates from 42 to 44, the byteOffset given to the new
  // view.
  std::string bytes = Glb(doc, TriangleBin() + std::string(2, '\0') + Floats({0, 0, 1, 0, 1, 1}));
  // The BIN chunk claims 1000 bytes more than the file holds.
  const std::size_t bin_header = 20 + LoadU32(bytes, 12);
  // The chunk really holds 44 + 24 = 68 bytes, so the header now says 1068. The reader has to go
  // by the bytes present, and the views still fit within those.
  const std::uint32_t claimed = LoadU32(bytes, bin_header) + 1000;
  std::memcpy(bytes.data() + bin_header, &claimed, 4);
  ScratchDir dir;
  const auto mesh = read_glb(dir.WriteText("tri.glb", bytes));
  ASSERT_TRUE(mesh.has_value()) << mesh.error().message;
  EXPECT_EQ(mesh->texcoords.size(), 3u);
  EXPECT_EQ(mesh->texcoords[2], (std::array<float, 2>{1, 1}));
  EXPECT_EQ(mesh->indices, (std::vector<std::uint32_t>{0, 1, 2}));
}

// Covers the edges of the number format: the sign of negative zero, a value that would usually
// print with an exponent (1e-7), a fraction that needs all its digits to read back as the same
// float, and the largest float written out in full.
TEST(GlbIoTest, FloatTexts) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {12.0f, "12.0"},
      {-3.0f, "-3.0"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {0.125f, "0.125"},
      {1234.5677f, "1234.5677"},
      {0.1f, "0.1"},
      {1e-7f, "0.0000001"},
      {std::numeric_limits<float>::max(), "340282346638528859811704183484516925440.0"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_glb_float(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

// 101 characters need 3 blanks to reach 104. The JSON chunk's data runs from 20 to 124, its blanks
// from 121, then come the BIN length at 124, its type at 128 and the data at 132, for a total of
// 140. The text is not valid JSON, which shows that the container does not look inside it.
TEST(GlbIoTest, ContainerPadsTheJsonWithBlanks) {
  const std::string json(101, 'x');
  const auto bytes = glb_file_bytes(json, std::string(8, '\1'));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->substr(0, 4), "glTF");
  EXPECT_EQ(LoadU32(*bytes, 4), 2u);
  EXPECT_EQ(LoadU32(*bytes, 8), 12u + 8 + 104 + 8 + 8);
  EXPECT_EQ(LoadU32(*bytes, 8), bytes->size());
  EXPECT_EQ(LoadU32(*bytes, 12), 104u);
  EXPECT_EQ(bytes->substr(16, 4), "JSON");
  EXPECT_EQ(bytes->substr(121, 3), "   ");
  EXPECT_EQ(LoadU32(*bytes, 124), 8u);
  EXPECT_EQ(bytes->substr(128, 4), std::string("BIN\0", 4));
}

TEST(GlbIoTest, ContainerRefusesFourGibibytes) {
  // Address space that is never touched stands in for a 4 GiB buffer.
  const std::size_t size = std::size_t{1} << 32;
  // Read-only and without reserved swap, so the mapping costs address space but no memory as long
  // as the size check comes before any copying of the buffer.
  void* const space = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                             -1, 0);
  ASSERT_NE(space, MAP_FAILED);
  // The overhead is 32 bytes: header 12, JSON chunk header 8, "{}" padded to 4, BIN chunk header
  // 8. With a buffer of 4 GiB - 28 the total is 4 GiB + 4, although the buffer's own length still
  // fits 32 bits. A sum kept in 32 bits would wrap to 4 and pass.
  const auto bytes = glb_file_bytes("{}", std::string_view(static_cast<const char*>(space), size - 28));
  ::munmap(space, size);
  // Checked after the unmapping, because a failed ASSERT returns at once and would leave the space
  // mapped.
  ASSERT_FALSE(bytes.has_value());
  EXPECT_TRUE(bytes.error().invalid_data());
  EXPECT_EQ(bytes.error().message, "GLB would exceed 4 GiB");
}

// Normals and texture coordinates are complete, one per vertex, so a test can take away just the
// part it is about.
GlbMesh Quad() {
  GlbMesh mesh;
  mesh.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0.5f}};
  mesh.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  mesh.texcoords = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
  mesh.indices = {0, 1, 2, 0, 2, 3};
  return mesh;
}

// The position (1, 2, 3) has three different values, so a wrong axis or sign shows up; stored it
// is (1, 3, -2). The bounds must be those of the turned position, not of the mesh's own.
TEST(GlbIoTest, WriteTurnsTheFrameAndWritesItsBounds) {
  GlbMesh mesh;
  mesh.positions = {{1, 2, 3}};
  // A degenerate triangle, enough to have valid indices with a single vertex.
  mesh.indices = {0, 0, 0};
  ScratchDir dir;
  ASSERT_TRUE(write_glb(mesh, dir.Path("one.glb")).has_value());
  const std::string bytes = dir.ReadText("one.glb");
  EXPECT_THAT(JsonChunk(bytes),
              HasSubstr(R"("count":1,"type":"VEC3","min":[1.0,3.0,-2.0],"max":[1.0,3.0,-2.0]})"));
  // Header 12 and two chunk headers of 8 around the JSON text put the BIN data at 28 plus the JSON
  // length. The positions are its first block.
  const std::size_t bin = 28 + LoadU32(bytes, 12);
  float stored[3];
  std::memcpy(stored, bytes.data() + bin, sizeof stored);
  EXPECT_EQ(stored[0], 1.0f);
  EXPECT_EQ(stored[1], 3.0f);
  EXPECT_EQ(stored[2], -2.0f);

  // Read back, the turn stays.
  const auto back = read_glb(dir.Path("one.glb"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->positions[0], (std::array<float, 3>{1, 3, -2}));
}

// With no vertex to narrow them, the bounds keep their inverted start, the largest float as
// minimum and its negative as maximum. Both are finite, so they can still be written as JSON
// numbers.
TEST(GlbIoTest, WriteOfNoVerticesKeepsTheStartingBounds) {
  ScratchDir dir;
  ASSERT_TRUE(write_glb(GlbMesh{}, dir.Path("empty.glb")).has_value());
  const std::string bytes = dir.ReadText("empty.glb");
  EXPECT_THAT(JsonChunk(bytes),
              HasSubstr(R"("count":0,"type":"VEC3","min":[340282346638528859811704183484516925440.0,)"
                        R"(340282346638528859811704183484516925440.0,340282346638528859811704183484516925440.0],)"
                        R"("max":[-340282346638528859811704183484516925440.0,)"));
  EXPECT_THAT(JsonChunk(bytes), HasSubstr(R"("buffers":[{"byteLength":0}])"));
  EXPECT_EQ(LoadU32(bytes, 20 + LoadU32(bytes, 12)), 0u) << "the empty BIN chunk is there";
  EXPECT_EQ(LoadU32(bytes, 8), bytes.size());
}

// An image is embedded only together with texture coordinates. The grey text ends with the brace
// that closes the document, so a match also proves that no images, textures or samplers follow.
TEST(GlbIoTest, WriteChoosesMaterialAndSections) {
  struct Case {
    const char* name;
    bool texcoords;
    bool images;
    bool textured;
  };
  const Case cases[] = {
      {"texture coordinates and an image", true, true, true},
      {"texture coordinates only", true, false, false},
      {"an image only", false, true, false},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlbMesh mesh = Quad();
    if (!c.texcoords) mesh.texcoords.clear();
    // Four bytes that are no complete PNG will do, as the writer stores image data undecoded. The
    // quotes in the type check that it is escaped; unescaped they would make the JSON invalid.
    if (c.images) mesh.images = {{"\x89PNG", "image/\"odd\""}};
    ASSERT_TRUE(write_glb(mesh, dir.Path("quad.glb")).has_value());
    const std::string text = JsonChunk(dir.ReadText("quad.glb"));
    EXPECT_TRUE(json::accept(text));
    if (c.textured) {
      // The image has bufferView 4 because positions, normals, texture coordinates and indices
      // take views 0 to 3 before it.
      EXPECT_THAT(text, HasSubstr(R"("materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":0},"baseColorFactor":[1.0,1.0,1.0,1.0],"metallicFactor":0.0,"roughnessFactor":1.0},"doubleSided":true}],"images":[{"bufferView":4,"mimeType":"image/\"odd\""}],"textures":[{"sampler":0,"source":0}],"samplers":[{"magFilter":9729,"minFilter":9987,"wrapS":10497,"wrapT":10497}]})"));
    } else {
      EXPECT_THAT(text, HasSubstr(R"("materials":[{"pbrMetallicRoughness":{"baseColorFactor":[0.8,0.8,0.8,1.0],"metallicFactor":0.0,"roughnessFactor":1.0},"doubleSided":true}]})"));
    }
  }
}

// Three normals for four vertices are left out, and the later accessors move up: texture
// coordinates become 1 and indices 2. Fixed accessor numbers in the writer would fail here.
TEST(GlbIoTest, WriteDropsRaggedListsAndRefusesNonFinitePositions) {
  GlbMesh mesh = Quad();
  mesh.normals.pop_back();
  ScratchDir dir;
  ASSERT_TRUE(write_glb(mesh, dir.Path("quad.glb")).has_value());
  EXPECT_THAT(JsonChunk(dir.ReadText("quad.glb")),
              HasSubstr(R"("attributes":{"POSITION":0,"TEXCOORD_0":1},"indices":2)"));

  // Only the y of vertex 2 is spoiled, so the message must name the vertex, not the component or
  // the first vertex.
  mesh.positions[2][1] = std::numeric_limits<float>::quiet_NaN();
  const auto written = write_glb(mesh, dir.Path("nan.glb"));
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().invalid_data());
  EXPECT_EQ(written.error().message, "Vertex 2 has a position that is not finite");
}

// A grid mesh of `count` vertices (two triangles per quad of a row pair).
GlbMesh Strip(std::size_t count) {
  // Vertices alternate between the two rows: vertex i lies in column i / 2 (integer division) and
  // row i % 2, so 5 is at (2, 1).
  GlbMesh mesh;
  for (std::size_t i = 0; i < count; ++i) {
    mesh.positions.push_back({static_cast<float>(i / 2), static_cast<float>(i % 2), 0.0f});
    mesh.texcoords.push_back({static_cast<float>(i / 2) / static_cast<float>(count), 
                              static_cast<float>(i % 2)});
  }
  // One quad per step of two vertices, from i to i + 3. Fewer than 4 vertices give no triangles,
  // and an odd last vertex stays unused.
  for (std::uint32_t i = 0; i + 3 < count; i += 2) {
    mesh.indices.insert(mesh.indices.end(), {i, i + 1, i + 3, i, i + 3, i + 2});
  }
  return mesh;
}

// The two sizes sit on either side of the switch in index width. Both give the same 32766 quads
// with 65533 as the highest index, so the wider type at 65535 vertices comes from the vertex
// count, not from the indices used.
TEST(GlbIoTest, OutsideLoaderReadsWhatIsWritten) {
  struct Case {
    std::size_t vertices;
    bool with_image;
    int component_type;
  };
  // A real PNG is needed here, because the loader decodes it and the test checks its width.
  const std::string png =
      testutil::ReadFile(std::filesystem::path(SUITE_SOURCE_DIR) / "src/glb2tiles/testdata/texture_4x4.png");
  ASSERT_FALSE(png.empty());
  const Case cases[] = {{65534, true, 5123}, {65535, false, 5125}};
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vertices);
    GlbMesh mesh = Strip(c.vertices);
    if (c.with_image) mesh.images = {{png, "image/png"}};
    ASSERT_TRUE(write_glb(mesh, dir.Path("strip.glb")).has_value());
    EXPECT_THAT(JsonChunk(dir.ReadText("strip.glb")),
                HasSubstr(fmt::format(R"("componentType":{},"count":{},"type":"SCALAR")",
                                      c.component_type, mesh.indices.size())));
    const auto loaded = testing::LoadWithTinyGltf(dir.Path("strip.glb"));
    ASSERT_EQ(loaded.primitives.size(), 1u);
    const auto& primitive = loaded.primitives[0];
    EXPECT_EQ(primitive.index_component_type, c.component_type);
    EXPECT_EQ(primitive.indices, mesh.indices);
    ASSERT_EQ(primitive.positions.size(), mesh.positions.size());
    // Samples 66 vertices, which keeps the run short; the expected value applies the writer's turn
    // to the mesh's own position.
    for (std::size_t i = 0; i < mesh.positions.size(); i += 997) {
      const auto& p = mesh.positions[i];
      EXPECT_EQ(primitive.positions[i], (std::array<float, 3>{p[0], p[2], -p[1]}));
    }
    EXPECT_EQ(primitive.texcoords, mesh.texcoords);
    ASSERT_EQ(loaded.model.images.size(), c.with_image ? 1u : 0u);
    if (c.with_image) {
      EXPECT_EQ(loaded.model.images[0].width, 4);
      EXPECT_EQ(loaded.model.images[0].mimeType, "image/png");
    }
  }
}

TEST(GlbIoTest, ReadsWhatTheOutsideWriterWrote) {
  // One triangle with normals and texture coordinates, built and written by
  // tinygltf.
  const std::string bin = Floats({0, 0, 0, 2, 0, 0, 0, 3, 1}) + Floats({0, 0, 1, 0, 0, 1, 0, 0, 1}) +
                          Floats({0, 0, 1, 0, 0, 1}) + Ints<std::uint16_t>({0, 1, 2});
  tinygltf::Model model;
  model.asset.version = "2.0";
  tinygltf::Buffer buffer;
  buffer.data.assign(bin.begin(), bin.end());
  model.buffers.push_back(buffer);
  // Offset and length of each block in `bin`, in accessor order: 36 + 36 + 24 + 6 = 102 bytes.
  // View i belongs to accessor i.
  const std::pair<std::size_t, std::size_t> ranges[] = {{0, 36}, {36, 36}, {72, 24}, {96, 6}};
  for (const auto& [offset, length] : ranges) {
    tinygltf::BufferView view;
    view.buffer = 0;
    view.byteOffset = offset;
    view.byteLength = length;
    model.bufferViews.push_back(view);
  }
  const int types[] = {TINYGLTF_TYPE_VEC3, TINYGLTF_TYPE_VEC3, TINYGLTF_TYPE_VEC2, TINYGLTF_TYPE_SCALAR};
  for (int i = 0; i < 4; ++i) {
    tinygltf::Accessor accessor;
    accessor.bufferView = i;
    accessor.count = 3;
    accessor.type = types[i];
    accessor.componentType =
        i == 3 ? TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT : TINYGLTF_COMPONENT_TYPE_FLOAT;
    // glTF requires minimum and maximum on position accessors; here they are the bounds of the
    // three vertices above.
    if (i == 0) {
      accessor.minValues = {0, 0, 0};
      accessor.maxValues = {2, 3, 1};
    }
    model.accessors.push_back(accessor);
  }
  tinygltf::Primitive primitive;
  primitive.attributes = {{"POSITION", 0}, {"NORMAL", 1}, {"TEXCOORD_0", 2}};
  primitive.indices = 3;
  primitive.mode = TINYGLTF_MODE_TRIANGLES;
  tinygltf::Mesh gltf_mesh;
  gltf_mesh.primitives.push_back(primitive);
  model.meshes.push_back(gltf_mesh);
  tinygltf::Node node;
  node.mesh = 0;
  model.nodes.push_back(node);
  model.scenes.push_back(tinygltf::Scene{});
  model.scenes[0].nodes = {0};

  ScratchDir dir;
  tinygltf::TinyGLTF writer;
  // The flags ask for embedded images, embedded buffers, no pretty printing and binary output.
  // Embedding the buffer puts it in the BIN chunk, the one place read_glb takes data from.
  ASSERT_TRUE(writer.WriteGltfSceneToFile(&model, dir.Path("outside.glb").string(), true, true,
                                          false, true));
  const auto mesh = read_glb(dir.Path("outside.glb"));
  ASSERT_TRUE(mesh.has_value()) << mesh.error().message;
  // The positions come back exactly as stored, since reading applies no turn.
  EXPECT_EQ(mesh->positions, (std::vector<std::array<float, 3>>{{0, 0, 0}, {2, 0, 0}, {0, 3, 1}}));
  EXPECT_EQ(mesh->normals, (std::vector<std::array<float, 3>>(3, {0, 0, 1})));
  EXPECT_EQ(mesh->texcoords, (std::vector<std::array<float, 2>>{{0, 0}, {1, 0}, {0, 1}}));
  EXPECT_EQ(mesh->indices, (std::vector<std::uint32_t>{0, 1, 2}));
}

}  // namespace
}  // namespace corvane::glb2tiles
