/*
 * Checks the PLY reader from end to end by writing small files into a scratch directory, parsing
 * their headers and comparing what the two read functions return. Most bodies are spelled out as
 * text or assembled byte by byte, so the expected numbers can be followed by hand; larger binary
 * clouds come from `WriteBinaryCloud`. `AsciiHeader` and `kXyz` build the common headers, and
 * `ReadAll` gathers a streaming pass into one vector. Error texts are compared in full, including
 * the path, so a change of wording in the reader fails here.
 */
#include "src/pointcloud/ply.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "src/common/testing.h"
#include "src/pointcloud/cloud_testing.h"

namespace corvane::pointcloud {
namespace {

namespace fs = std::filesystem;

// Must directly follow an "element vertex" line to give that element its coordinates; further
// properties appended after it start at column 3.
const std::string kXyz = "property float x\nproperty float y\nproperty float z\n";

// Adds three lines of its own, which counts when a test checks `skip_lines`. Each line in
// `elements` must end with a line feed, or `end_header` would run into the last one.
std::string AsciiHeader(const std::string& elements) {
  return "ply\nformat ascii 1.0\n" + elements + "end_header\n";
}

// Copies every chunk because the reader reuses its storage. Sizes are appended to `chunks` without
// clearing it, so a caller that uses the same vector twice sees both passes.
std::vector<CloudPoint> ReadAll(const PlyCloud& cloud, std::vector<std::size_t>* chunks = nullptr) {
  std::vector<CloudPoint> points;
  auto status = read_points_streaming(cloud, [&](std::span<const CloudPoint> chunk) -> PlyStatus {
    if (chunks) chunks->push_back(chunk.size());
    points.insert(points.end(), chunk.begin(), chunk.end());
    return {};
  });
  EXPECT_TRUE(status.has_value()) << status.error();
  return points;
}

TEST(PlyHeaderTest, AcceptsAndRefusesHeaders) {
  const testutil::ScratchDir dir;
  const fs::path path = dir.Path("cloud.ply");
  const std::string name = path.string();
  // A row with an empty `error` must parse and give `vertices`; any other row must fail with
  // exactly that text. In the row that starts with a blank-padded "ply", the helper adds a second
  // "ply" line, which is accepted because unknown keywords are ignored. The face list appears
  // twice: refused before a binary vertex element, accepted in text, where it is skipped by lines.
  const struct {
    std::string text;
    std::uint64_t vertices;  // when `error` is empty
    std::string error;       // after the path, or the whole text when it holds {}
  } cases[] = {
      {"ply\r\nformat ascii 1.0\r\nelement vertex 0\r\n" + kXyz + "end_header\r\n", 0, ""},
      {"  ply\n" + AsciiHeader("element vertex 2\n" + kXyz), 2, ""},
      {"PLY\n" + AsciiHeader("element vertex 2\n" + kXyz).substr(4), 0, "{} is not a PLY file"},
      {"ply 1.0\nformat ascii 1.0\n", 0, "{} is not a PLY file"},
      {"", 0, "{} is not a PLY file"},
      {AsciiHeader("element vertex +12\n" + kXyz), 12, ""},
      {AsciiHeader("element vertex -1\n" + kXyz), 0,
       "PLY {} has an element line without a valid count: `element vertex -1`"},
      {AsciiHeader("element vertex 1x\n" + kXyz), 0,
       "PLY {} has an element line without a valid count: `element vertex 1x`"},
      {AsciiHeader("  element vertex  \n" + kXyz), 0,
       "PLY {} has an element line without a valid count: `element vertex`"},
      {AsciiHeader("element vertex 1\nproperty float32 x\nproperty float y\nproperty float z\n"), 1,
       ""},
      {AsciiHeader("element vertex 1\nproperty float16 x\n"), 0,
       "PLY {} declares unsupported property type `float16`"},
      {"ply\nformat binary 1.0\n", 0, "PLY {} declares unsupported format `binary`"},
      {"ply\nformat\n", 0, "PLY {} declares unsupported format ``"},
      {"ply\nformat ascii 1.0\nproperty float x\n", 0,
       "PLY {} declares a property before any element"},
      {"ply\nelement vertex 1\n" + kXyz + "end_header\n", 0, "PLY {} has no `format` line"},
      {AsciiHeader("element face 1\n" + kXyz), 0,
       "PLY {} declares no `vertex` element — nothing to index"},
      {"ply\nformat ascii 1.0\nelement vertex 1\n", 0, "PLY {} ended before `end_header`"},
      {"ply\nformat binary_little_endian 1.0\nelement face 1\nproperty list uchar int "
       "vertex_indices\nelement vertex 1\n" +
           kXyz + "end_header\n",
       0,
       "PLY {} has a list property in element `face` before `vertex`; its size cannot be computed"},
      {AsciiHeader("element face 1\nproperty list uchar int vertex_indices\nelement vertex 1\n" +
                   kXyz),
       1, ""},
      {AsciiHeader("element vertex 1\n" + kXyz + "property list uchar int n\n"), 0,
       "PLY {} has a list property in its `vertex` element, which this reader does not support"},
      {AsciiHeader("element vertex 1\nproperty float x\nproperty float y\n"), 0,
       "PLY {} has no `z` vertex property"},
      {"ply\ncomment \xff\xfe\n", 0, "Failed to read PLY {}: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testutil::WriteFile(path, c.text);
    auto cloud = read_point_cloud(path);
    if (c.error.empty()) {
      // An assertion rather than an expectation, since the next line dereferences the result.
      ASSERT_TRUE(cloud.has_value()) << cloud.error();
      EXPECT_EQ(cloud->vertex_count, c.vertices);
    } else {
      std::string expected = c.error;
      // Puts the real path in place of the braces, so each expected error must contain them;
      // without them `find` gives no valid position and `replace` throws.
      expected.replace(expected.find("{}"), 2, name);
      EXPECT_EQ(cloud.error(), expected);
    }
  }
  // The file is never created, so this shows the system's own error text being passed on.
  EXPECT_EQ(read_point_cloud(dir.Path("missing.ply")).error(),
            "Failed to open PLY " + dir.Path("missing.ply").string() +
                ": No such file or directory (os error 2)");
}

TEST(PlyHeaderTest, StopsReadingAfterAHundredThousandAndOneLines) {
  const testutil::ScratchDir dir;
  const fs::path path = dir.Path("cloud.ply");
  // 100001 - 7 = 99,994 comments. With the 6 lines before them and `end_header` after them the
  // header has exactly 100,001 lines, the most the reader takes.
  std::string comments;
  // "ply", "format", "element", three properties: 6 lines before the comments.
  for (int i = 0; i < 100001 - 7; ++i) comments += "comment c\n";
  testutil::WriteFile(
      path, "ply\nformat ascii 1.0\nelement vertex 0\n" + kXyz + comments + "end_header\n");
  EXPECT_TRUE(read_point_cloud(path).has_value());
  testutil::WriteFile(path, "ply\nformat ascii 1.0\nelement vertex 0\n" + kXyz + comments +
                                "comment c\nend_header\n");
  EXPECT_EQ(read_point_cloud(path).error(),
            "PLY " + path.string() + " header exceeds 100000 lines — refusing to keep reading");
}

TEST(PlyColourTest, FloatChannelsInZeroToOneAreFractions) {
  // The rows sit at the edges of the rule. 0.25 becomes 63.75 and rounds to 64, while 0.5 becomes
  // 127.5 and 254.5 stays unscaled, and both halves round up. 1.0 is 255 as a float but 1 as a
  // uchar. -3 and 300 hit the clamp, and NaN has to give 0.
  const struct {
    double value;
    PlyScalarType type;
    int byte;
  } cases[] = {
      {0.5, PlyScalarType::kFloat, 128},        {1.0, PlyScalarType::kFloat, 255},
      {200.0, PlyScalarType::kFloat, 200},      {0.25, PlyScalarType::kDouble, 64},
      {0.0, PlyScalarType::kFloat, 0},          {-3.0, PlyScalarType::kFloat, 0},
      {300.0, PlyScalarType::kDouble, 255},     {1.0, PlyScalarType::kUchar, 1},
      {254.5, PlyScalarType::kFloat, 255},      {300.0, PlyScalarType::kUshort, 255},
      {std::nan(""), PlyScalarType::kFloat, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colour_channel_to_byte(c.value, c.type), c.byte) << c.value;
  }
}

TEST(PlyColourTest, ChoosesTheColourPropertiesByName) {
  const testutil::ScratchDir dir;
  const fs::path path = dir.Path("cloud.ply");
  // Columns 0 to 2 hold the position, so colours start at the fourth word. In the first row "red",
  // "r" and "diffuse_red" hold 10, 20 and 30, and the preferred name gives 10. In the row without
  // blue, the 7 and 8 are ignored and the point is white. The float row mixes scales: 0.5 and 1.0
  // are fractions, while 200 is taken as it is.
  const struct {
    std::string properties;
    std::string line;
    std::array<int, 3> colour;
  } cases[] = {
      {"property uchar red\nproperty uchar r\nproperty uchar diffuse_red\nproperty uchar green\n"
       "property uchar blue\n",
       "0 0 0 10 20 30 40 50",
       {10, 40, 50}},
      {"property uchar diffuse_red\nproperty uchar green\nproperty uchar blue\n",
       "0 0 0 7 8 9",
       {7, 8, 9}},
      {"property uchar red\nproperty uchar green\n", "0 0 0 7 8", {255, 255, 255}},
      {"property float red\nproperty float green\nproperty float blue\n",
       "0 0 0 0.5 1.0 200",
       {128, 255, 200}},
      {"property uchar red\nproperty uchar green\nproperty uchar blue\n", "0 0 0 1 1 1", {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.properties);
    testutil::WriteFile(path,
                        AsciiHeader("element vertex 1\n" + kXyz + c.properties) + c.line + "\n");
    auto cloud = read_point_cloud(path);
    ASSERT_TRUE(cloud.has_value()) << cloud.error();
    const std::vector<CloudPoint> points = ReadAll(*cloud);
    ASSERT_EQ(points.size(), 1u);
    // The same colour is expected from the streaming pass here and from the pick below, which
    // build their results separately.
    EXPECT_EQ((std::array<int, 3>{points[0].red, points[0].green, points[0].blue}), c.colour);
    const std::uint32_t index = 0;
    auto picked = read_points_at(*cloud, std::span(&index, 1));
    ASSERT_TRUE(picked.has_value()) << picked.error();
    EXPECT_EQ(
        (std::array<int, 3>{(*picked)[0].color[0], (*picked)[0].color[1], (*picked)[0].color[2]}),
        c.colour);
  }
}

TEST(PlyStreamTest, ReadsTextBodies) {
  const testutil::ScratchDir dir;
  const fs::path path = dir.Path("cloud.ply");
  // After two face lines come four vertex lines: a full one, one without z, an empty one, and one
  // with a word that is no number and a fourth word too many. The last line belongs to the edge
  // element and must not be read as a vertex.
  testutil::WriteFile(
      path, AsciiHeader("element face 2\nproperty list uchar int v\nelement vertex 4\n" + kXyz +
                        "element edge 1\nproperty int a\n") +
                "3 0 1 2\n3 1 2 3\n1 2 3\n4 5\n\n7 nope 1e2 99\n0 1\n");
  auto cloud = read_point_cloud(path);
  ASSERT_TRUE(cloud.has_value()) << cloud.error();
  // Eleven header lines, from "ply" to `end_header`, and one line for each of the two faces.
  EXPECT_EQ(cloud->skip_lines, 11u + 2u);
  const std::vector<CloudPoint> points = ReadAll(*cloud);
  ASSERT_EQ(points.size(), 4u);
  // Missing and unreadable words count as 0, and the blank line is still a vertex, at the origin.
  // "1e2" reads as 100, and the 99 behind it is ignored.
  const float expected[4][3] = {{1, 2, 3}, {4, 5, 0}, {0, 0, 0}, {7, 0, 100}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(points[i].index, i);
    EXPECT_EQ(points[i].x, expected[i][0]);
    EXPECT_EQ(points[i].y, expected[i][1]);
    EXPECT_EQ(points[i].z, expected[i][2]);
    EXPECT_EQ(points[i].red, 255);
  }
  // Three vertices are declared but one line follows, so the pass must fail instead of returning a
  // short cloud.
  testutil::WriteFile(path, AsciiHeader("element vertex 3\n" + kXyz) + "1 2 3\n");
  cloud = read_point_cloud(path);
  auto status =
      read_points_streaming(*cloud, [](std::span<const CloudPoint>) -> PlyStatus { return {}; });
  EXPECT_EQ(status.error(), "PLY " + path.string() + " ended early — expected 3 points");
}

TEST(PlyStreamTest, ReadsBigEndianDoubles) {
  const testutil::ScratchDir dir;
  const fs::path path = dir.Path("cloud.ply");
  std::string body;
  for (double v : {1.5, -2.25, 1e10}) {
    unsigned char bytes[8];
    std::memcpy(bytes, &v, 8);
    // The machine stores the lowest byte first, so pushing from byte 7 down to byte 0 writes the
    // value in big-endian order.
    for (int i = 7; i >= 0; --i) body.push_back(static_cast<char>(bytes[i]));
  }
  testutil::WriteFile(path,
                      "ply\nformat binary_big_endian 1.0\nelement vertex 1\nproperty double x\n"
                      "property double y\nproperty double z\nend_header\n" +
                          body);
  auto cloud = read_point_cloud(path);
  ASSERT_TRUE(cloud.has_value()) << cloud.error();
  const std::vector<CloudPoint> points = ReadAll(*cloud);
  ASSERT_EQ(points.size(), 1u);
  // Exact comparison works because all three values fit a float without rounding, 1e10 included.
  EXPECT_EQ(points[0].x, 1.5f);
  EXPECT_EQ(points[0].y, -2.25f);
  EXPECT_EQ(points[0].z, 1e10f);
}

TEST(PlyStreamTest, HandsOverChunksOf65536) {
  const testutil::ScratchDir dir;
  const fs::path path = dir.Path("cloud.ply");
  std::vector<std::size_t> chunks;
  testing::WriteBinaryCloud(path, {});
  ReadAll(*read_point_cloud(path), &chunks);
  // A cloud without vertices must not call the visitor, not even with an empty chunk.
  EXPECT_TRUE(chunks.empty());

  // One point more than a chunk holds, so the pass has to split into 65,536 and 1.
  std::vector<testing::TestPoint> points(65537);
  // Whole numbers of this size are exact in a float, so x can be compared with the index.
  for (std::size_t i = 0; i < points.size(); ++i) points[i].x = static_cast<float>(i);
  testing::WriteBinaryCloud(path, points);
  const std::vector<CloudPoint> read = ReadAll(*read_point_cloud(path), &chunks);
  EXPECT_EQ(chunks, (std::vector<std::size_t>{65536, 1}));
  EXPECT_EQ(read.back().x, 65536.0f);
  EXPECT_EQ(read.back().index, 65536u);

  // One byte short: the whole first chunk arrives, then the failure.
  fs::resize_file(path, fs::file_size(path) - 1);
  chunks.clear();
  auto status = read_points_streaming(*read_point_cloud(path),
                                      [&](std::span<const CloudPoint> chunk) -> PlyStatus {
                                        chunks.push_back(chunk.size());
                                        return {};
                                      });
  // The second chunk lacks a byte and must not be delivered in part.
  EXPECT_EQ(chunks, (std::vector<std::size_t>{65536}));
  EXPECT_EQ(
      status.error(),
      "PLY " + path.string() + " ended early — expected 65537 points: failed to fill whole buffer");
  // The visitor's error ends the pass unchanged.
  status =
      read_points_streaming(*read_point_cloud(path), [](std::span<const CloudPoint>) -> PlyStatus {
        // The file is still one byte short, yet "stop" is expected: the visitor refuses the first
        // chunk before the reader gets to the cut.
        return std::unexpected(std::string("stop"));
      });
  EXPECT_EQ(status.error(), "stop");
}

TEST(PlyPickTest, AnswersInRequestOrder) {
  const testutil::ScratchDir dir;
  const fs::path path = dir.Path("cloud.ply");
  std::vector<testing::TestPoint> points(10);
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Every value follows from the index, so a wrong record is easy to tell: vertex 7 is at 7, 14,
    // 21 with red 7.
    points[i] = {static_cast<float>(i), 2.0f * i, 3.0f * i, static_cast<std::uint8_t>(i), 1, 2};
  }
  testing::WriteBinaryCloud(path, points);
  auto cloud = read_point_cloud(path);
  ASSERT_TRUE(cloud.has_value());
  // Out of order and with a repeat, so the reader must sort for reading, put the answers back in
  // the order asked, and fill both slots of vertex 7.
  const std::vector<std::uint32_t> asked = {7, 3, 7};
  auto picked = read_points_at(*cloud, asked);
  ASSERT_TRUE(picked.has_value()) << picked.error();
  ASSERT_EQ(picked->size(), 3u);
  EXPECT_EQ((*picked)[0], (PickedPoint{7, {7, 14, 21}, {7, 1, 2}}));
  EXPECT_EQ((*picked)[1], (PickedPoint{3, {3, 6, 9}, {3, 1, 2}}));
  EXPECT_EQ((*picked)[2], (*picked)[0]);
  // Comparing the text also fixes the order of the keys and the decimal point in whole
  // coordinates.
  EXPECT_EQ((*picked)[0].to_json().dump(),
            R"({"sourceIndex":7,"position":[7.0,14.0,21.0],"color":[7,1,2]})");

  // Refused before the file is opened; nothing asked, nothing read.
  fs::remove(path);
  // Index 10 is the first past the end of ten points. Index 2 is valid, but the request fails as a
  // whole. With the file gone, getting this text rather than an open error shows that the check
  // comes first.
  const std::vector<std::uint32_t> past = {2, 10};
  EXPECT_EQ(read_points_at(*cloud, past).error(),
            "PLY " + path.string() + " holds 10 points; point 10 was asked for");
  EXPECT_TRUE(read_points_at(*cloud, {}).value().empty());
}

TEST(PlyPickTest, ReadsExactDoublesAndTextLines) {
  const testutil::ScratchDir dir;
  const fs::path path = dir.Path("cloud.ply");
  // A float would round this to 1, so equality below shows that a pick does not pass through
  // float.
  const double exact = 1.0000000001;
  std::string body(24, '\0');
  // Three doubles of 8 bytes fill the 24-byte record, copied in the machine's order, which is the
  // little-endian order the header declares.
  for (int i = 0; i < 3; ++i) std::memcpy(body.data() + 8 * i, &exact, 8);
  testutil::WriteFile(path,
                      "ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty double x\n"
                      "property double y\nproperty double z\nend_header\n" +
                          body);
  const std::uint32_t zero = 0;
  auto picked = read_points_at(*read_point_cloud(path), std::span(&zero, 1));
  ASSERT_TRUE(picked.has_value()) << picked.error();
  EXPECT_EQ((*picked)[0], (PickedPoint{0, {exact, exact, exact}, {255, 255, 255}}));

  // Declares five vertices but writes three. Picks up to index 2 still succeed, because text is
  // read no further than the highest index asked for.
  testutil::WriteFile(path, AsciiHeader("element vertex 5\n" + kXyz +
                                        "property float red\n"
                                        "property float green\nproperty float blue\n") +
                                "0 0 0 1 1 1\n1 1 1 0.25 0.5 1\n2.5 2 2 1 1 1\n");
  auto cloud = read_point_cloud(path);
  const std::vector<std::uint32_t> asked = {2, 1, 2};
  picked = read_points_at(*cloud, asked);
  ASSERT_TRUE(picked.has_value()) << picked.error();
  EXPECT_EQ((*picked)[0], (PickedPoint{2, {2.5, 2, 2}, {255, 255, 255}}));
  // Float channels 0.25, 0.5 and 1 become 64, 128 and 255.
  EXPECT_EQ((*picked)[1], (PickedPoint{1, {1, 1, 1}, {64, 128, 255}}));
  EXPECT_EQ((*picked)[2], (*picked)[0]);
  // Passes the check against the declared count, since 4 is below 5, and fails only when the lines
  // run out.
  const std::uint32_t missing = 4;
  EXPECT_EQ(read_points_at(*cloud, std::span(&missing, 1)).error(),
            "PLY " + path.string() + " ended before point 4");
}

}  // namespace
}  // namespace corvane::pointcloud
