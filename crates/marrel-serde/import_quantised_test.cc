/*
 * Builds packed splat files in memory and checks what the reader makes of them, from single packed
 * words up to whole files and their error messages. Chunks, Vertices and Sh each describe one PLY
 * element, MakePly turns a list of them into file bytes, and ReadAll collects what the reader
 * hands over. The order of the elements matters: chunk comes first with the bounds, then vertex
 * with the words decoded between those bounds, then an optional sh element. The first test pins
 * the bit decoders, and later tests reuse its worked values.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "crates/marrel-serde/import.h"
#include "crates/marrel-serde/ply_testing.h"

namespace marrel::serde {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::FloatNear;
using ::testing::Pointwise;
using testing::El;
using testing::MakePly;
using testing::Prop;
using testing::ReadAll;
using testing::Source;
using Enc = ply::Encoding;

// The names stand in the order in which Chunks writes their values. The two lists pair up by
// position, so moving a name without its value would attach a bound to the wrong axis or channel.
constexpr const char* kMetaNames[18] = {
    "min_x",       "max_x",       "min_y",       "max_y", "min_z", "max_z",
    "min_scale_x", "max_scale_x", "min_scale_y", "max_scale_y", "min_scale_z",
    "max_scale_z", "min_r",       "max_r",       "min_g", "max_g", "min_b", "max_b"};

// Packs red into the top byte and alpha into the lowest. Nothing is masked, so an argument above
// 255 would spill into its neighbour. Rgba(255, 128, 0, 255) gives 0xFF8000FF.
uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return (r << 24) | (g << 16) | (b << 8) | a;
}

// Chunks whose position bounds are -1..1 + 10·chunk on x, scale bounds
// -2..0, colour bounds 0..1.
El Chunks(size_t count) {
  std::vector<Prop> props;
  for (const char* n : kMetaNames) props.emplace_back("float", n);
  El el("chunk", props, {});
  for (size_t c = 0; c < count; ++c) {
    std::vector<std::vector<double>> row;
    const double off = 10.0 * c;
    // Minimum and maximum alternate as in kMetaNames. Only x depends on the chunk: chunk 1 spans
    // 9..11, so a row decoded with the wrong chunk shows up in its x.
    for (double v : {-1 + off, 1 + off, -1.0, 1.0, -1.0, 1.0, -2.0, 0.0, -2.0, 0.0, -2.0, 0.0,
                     0.0, 1.0, 0.0, 1.0, 0.0, 1.0}) {
      row.push_back({v});
    }
    el.rows.push_back(row);
  }
  return el;
}

El Vertices(const std::vector<std::array<uint32_t, 4>>& words) {
  El el("vertex",
        {{"uint", "packed_position"}, {"uint", "packed_scale"}, {"uint", "packed_rotation"},
         {"uint", "packed_color"}},
        {});
  // A double holds every 32-bit word exactly, so no bits are lost on the way through the double
  // rows of El.
  for (const auto& w : words) el.rows.push_back({{double(w[0])}, {double(w[1])}, {double(w[2])}, {double(w[3])}});
  return el;
}

// `rows` sh rows of `k` bytes, row j holding bytes j, j + 1, ...
El Sh(size_t rows, size_t k, const char* name = "sh") {
  std::vector<Prop> props;
  for (size_t i = 0; i < k; ++i) props.emplace_back("uchar", fmt::format("f_rest_{}", i));
  El el(name, props, {});
  for (size_t j = 0; j < rows; ++j) {
    std::vector<std::vector<double>> row;
    // The modulus keeps the value within a uchar, and starting at j lets the first byte tell which
    // row was read.
    for (size_t i = 0; i < k; ++i) row.push_back({double((j + i) % 256)});
    el.rows.push_back(row);
  }
  return el;
}


TEST(QuantisedDecodeTest, WorkedValues) {
  EXPECT_THAT(DecodeVec11_10_11(0xFFFFFFFFu), ElementsAre(1, 1, 1));
  EXPECT_THAT(DecodeVec11_10_11(0), ElementsAre(0, 0, 0));
  // The top two bits name the component left out, here 3. Each stored 512 decodes to (512/1023 -
  // 0.5)·√2, about 0.000691, and the missing one follows from unit length: √(1 - 3·0.000691²),
  // about 0.9999993.
  const auto q = DecodeQuat2_10_10_10((3u << 30) | (512u << 20) | (512u << 10) | 512u);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(q[i], 0.000691f, 1e-6f);
  EXPECT_NEAR(q[3], 0.9999993f, 1e-6f);
  // The stored 1023 decodes to 0.5·√2, about 0.7071, which leaves about half of the squared length
  // for the component that is not stored.
  const auto index1 = DecodeQuat2_10_10_10((1u << 30) | (1023u << 20) | (512u << 10) | 512u);
  EXPECT_GT(index1[0], 0.7f);  // the first stored value goes to component 0
  EXPECT_NEAR(index1[1], 0.7071f, 1e-3f);  // component 1 is the one not stored
  // Word 0 stores -0.7071 three times. Their squares add up to 1.5, so the left-out component 0 is
  // the root of a negative number. The NaN is the expected result, not an error.
  EXPECT_TRUE(std::isnan(DecodeQuat2_10_10_10(0)[0]));
  EXPECT_THAT(DecodeRgba8888(Rgba(255, 128, 0, 255)), ElementsAre(1.0f, 128 / 255.0f, 0.0f, 1.0f));
  EXPECT_EQ(DecodeShByte(0), -4.0f);
  EXPECT_EQ(DecodeShByte(255), 4.0f);
  // A byte b maps to b/255·8 - 4, so 128 lands just above zero and no byte gives exactly 0.
  EXPECT_NEAR(DecodeShByte(128), 0.0157f, 1e-4f);
}

TEST(QuantisedReaderTest, RowsDecodeBetweenTheirChunkBounds) {
  const uint32_t rotation = (3u << 30) | (512u << 20) | (512u << 10) | 512u;
  // One chunk covers 256 vertex rows, so 257 rows are the fewest that reach into the second chunk.
  // Row 256 keeps position word 0 and must therefore decode to the minimum x of chunk 1, which is
  // 9.
  std::vector<std::array<uint32_t, 4>> words(257, {0, 0, rotation, Rgba(0, 0, 0, 128)});
  words[0] = {0xFFFFFFFFu, 0xFFFFFFFFu, rotation, Rgba(255, 128, 0, 255)};
  words[1] = {0, 0, rotation, Rgba(0, 0, 0, 0)};
  for (Enc e : {Enc::kAscii, Enc::kBinaryLittleEndian, Enc::kBinaryBigEndian}) {
    SCOPED_TRACE(testing::EncodingName(e));
    auto items = ReadAll(MakePly(e, {Chunks(2), Vertices(words)}));
    ASSERT_EQ(items.size(), 1u);
    ASSERT_TRUE(items[0].has_value()) << items[0].error().message();
    const SplatMessage& m = *items[0];
    EXPECT_EQ(m.progress, 1.0f);
    EXPECT_EQ(m.total_splats, 257u);
    const SplatData& d = m.data;
    EXPECT_THAT(std::vector<float>(d.means.begin(), d.means.begin() + 6),
                ElementsAre(1, 1, 1, -1, -1, -1));
    EXPECT_EQ(d.means[3 * 256], 9.0f);  // row 256 lies in the second chunk
    EXPECT_THAT(std::vector<float>(d.log_scales->begin(), d.log_scales->begin() + 6),
                ElementsAre(0, 0, 0, -2, -2, -2));
    EXPECT_NEAR((*d.rotations)[3], 0.9999993f, 1e-6f);
    // Full and zero alpha stay finite: clamped half a step inside the byte range.
    EXPECT_NEAR((*d.raw_opacities)[0], std::log(254.5 / 0.5), 1e-4);
    EXPECT_NEAR((*d.raw_opacities)[1], -std::log(254.5 / 0.5), 1e-4);
    EXPECT_THAT(std::vector<float>(d.sh_coeffs->begin(), d.sh_coeffs->begin() + 3),
                Pointwise(FloatEq(), std::vector<float>{(1 - 0.5f) / kShC0,
                                                        (128 / 255.0f - 0.5f) / kShC0,
                                                        -0.5f / kShC0}));
    // Without an sh element a splat has just its three base colour coefficients, and the whole
    // file comes out as the single message asserted above.
    EXPECT_EQ(d.sh_coeffs->size(), 3u * 257);
  }
}

TEST(QuantisedReaderTest, AnShElementAddsAFinalMessage) {
  std::vector<std::array<uint32_t, 4>> words(5, {0, 0, 0, Rgba(128, 128, 128, 128)});
  for (uint32_t i = 0; i < 5; ++i) words[i][0] = i << 21;  // x grows with the row
  // With n = 2 rows 1 and 3 are taken, of the vertices and of the sh rows.
  auto items = ReadAll(MakePly(Enc::kBinaryLittleEndian, {Chunks(1), Vertices(words), Sh(5, 9)}), 2);
  ASSERT_EQ(items.size(), 2u);
  ASSERT_TRUE(items[0].has_value() && items[1].has_value());
  EXPECT_FLOAT_EQ(items[0]->progress, 0.8f);
  EXPECT_EQ(items[0]->total_splats, 2u);
  // The first message carries the base colours alone, three for each of the two splats. The sh
  // rows follow the vertices in the file and are merged into the second message.
  EXPECT_EQ(items[0]->data.sh_coeffs->size(), 6u);
  EXPECT_EQ(items[1]->progress, 1.0f);
  EXPECT_EQ(items[1]->total_splats, 2u);
  const float dc = (128 / 255.0f - 0.5f) / kShC0;
  const std::vector<float> sh = *items[1]->data.sh_coeffs;
  ASSERT_EQ(sh.size(), 24u);
  // Splat 0 is sh row 1 (bytes 1..9), red 1,2,3 green 4,5,6 blue 7,8,9.
  EXPECT_THAT(std::vector<float>(sh.begin(), sh.begin() + 6),
              Pointwise(FloatEq(), std::vector<float>{dc, dc, dc, DecodeShByte(1), DecodeShByte(4),
                                                      DecodeShByte(7)}));
  // A splat takes 3 + 9 = 12 coefficients, so index 12 + 3 is the first red sh value of splat 1,
  // which is byte 0 of sh row 3.
  EXPECT_EQ(sh[12 + 3], DecodeShByte(3));  // splat 1 is sh row 3
  // x fills the top 11 bits of the position word, so row i lies at the fraction i/2047 between the
  // bounds -1 and 1. The y and z bits are zero and give the minimum.
  EXPECT_THAT(items[1]->data.means,
              Pointwise(FloatNear(1e-6f), std::vector<float>{-1 + 2 * 1.0f / 2047, -1, -1,
                                                             -1 + 2 * 3.0f / 2047, -1, -1}));

  // Degree 4: 75 coefficients a splat.
  auto full = ReadAll(MakePly(Enc::kBinaryLittleEndian, {Chunks(1), Vertices(words), Sh(5, 72)}));
  ASSERT_EQ(full.size(), 2u);
  ASSERT_TRUE(full[1].has_value());
  EXPECT_EQ(full[1]->data.sh_coeffs->size(), 5u * 75);
}

TEST(QuantisedReaderTest, MalformedFilesAreRefused) {
  const std::vector<std::array<uint32_t, 4>> words(3, {0, 0, 0, 0});
  El no_color = Vertices(words);
  // The property and its value in each row have to go together, or the body would no longer match
  // the header and a different error would surface.
  no_color.props.pop_back();
  for (auto& row : no_color.rows) row.pop_back();
  El no_position = Vertices(words);
  no_position.props.erase(no_position.props.begin());
  for (auto& row : no_position.rows) row.erase(row.begin());
  El float_word = Vertices(words);
  float_word.props[1].type = "float";
  for (auto& row : float_word.rows) row[1] = {1.5};
  El signed_word = Vertices(words);
  signed_word.props[1].type = "int";
  for (auto& row : signed_word.rows) row[1] = {-1};
  El big_byte = Sh(3, 9);
  // The wider type is needed for 300 to be written at all; the reader must then reject the value
  // itself, not its type.
  big_byte.props[0].type = "ushort";
  big_byte.rows[0][0] = {300};
  struct Case {
    std::string name;
    std::vector<El> elements;
    std::string error;
  };
  // The message depends on which property is missing: without the last one the reader reports the
  // length, without the first one it names the field. The sh counts must agree with the vertex
  // counts after subsampling, which is why those messages speak of kept splats.
  const std::vector<Case> cases = {
      {"no packed_color", {Chunks(1), no_color},
       "invalid length 3, expected struct QuantSplat with 4 elements"},
      {"no packed_position", {Chunks(1), no_position}, "missing field `packed_position`"},
      {"float word", {Chunks(1), float_word}, "invalid type: floating point `1.5`, expected u32"},
      {"negative word", {Chunks(1), signed_word}, "invalid value: integer `-1`, expected u32"},
      {"sh byte above 255", {Chunks(1), Vertices(words), big_byte},
       "invalid value: integer `300`, expected u8"},
      {"vertex not after the chunks", {Chunks(1), Sh(3, 9), Vertices(words)}, "Unknown format"},
      {"no vertex", {Chunks(1)}, "Unknown format"},
      {"too few chunk rows", {Chunks(1), Vertices(std::vector<std::array<uint32_t, 4>>(257))},
       "quantised splat file: 1 chunk rows for 257 vertex rows, 2 needed"},
      {"fewer sh rows", {Chunks(1), Vertices(words), Sh(2, 9)},
       "quantised splat file: 2 sh rows for 3 vertex rows keep 2 and 3 splats"},
      {"more sh rows", {Chunks(1), Vertices(words), Sh(4, 9)},
       "quantised splat file: 4 sh rows for 3 vertex rows keep 4 and 3 splats"},
      {"ten sh properties", {Chunks(1), Vertices(words), Sh(3, 10)},
       "quantised splat file: 10 sh properties (expected 0, 9, 24, 45 or 72)"},
      {"third element not sh", {Chunks(1), Vertices(words), Sh(3, 9, "extra")},
       "quantised splat file: third element \"extra\" is not \"sh\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = ReadAll(MakePly(Enc::kBinaryLittleEndian, c.elements));
    ASSERT_FALSE(items.empty());
    // Just the last item has to be the error, so a case may hand over a good message before it
    // fails. The check for an empty list comes first because back() on one is undefined.
    ASSERT_FALSE(items.back().has_value());
    EXPECT_EQ(items.back().error().message(), c.error);
    EXPECT_EQ(items.back().error().kind(), IoError::Kind::kInvalidData);
  }
  // A header with "vertex" first is read as the standard layout.
  auto standard = ReadAll(MakePly(Enc::kBinaryLittleEndian, {Vertices(words), Chunks(1)}));
  ASSERT_FALSE(standard[0].has_value());
  EXPECT_EQ(standard[0].error().message(), "missing field `x`");
}

}  // namespace
}  // namespace marrel::serde
