/*
 * Round-trips point clouds and triangle meshes through files in a scratch folder to pin down how
 * the PLY readers and writers and the OBJ export behave. Small in-memory tables are turned into a
 * text, little-endian or big-endian file by the builder functions, the readers load that file, and
 * comparison helpers check the result against the same table. Writer tests run the other way: they
 * write a product, measure its bytes or text, and in most cases read it back. Failure tests match
 * fragments of the exception message, so the wording and the printed values are part of what is
 * checked here.
 */
#include "sfmkit/util/ply.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"
#include <glog/logging.h>
#include <unistd.h>

#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Chooses both the format line and the way the builders serialise rows, so a header and its body
// cannot disagree about the encoding.
enum class Body { kAscii, kLittleEndian, kBigEndian };

// The text doubles as the trace label in tests that loop over the encodings. The empty string is
// returned only for a value that is none of the enumerators.
const char* FormatLine(Body body) {
  switch (body) {
    case Body::kAscii:
      return "format ascii 1.0";
    case Body::kLittleEndian:
      return "format binary_little_endian 1.0";
    case Body::kBigEndian:
      return "format binary_big_endian 1.0";
  }
  return "";
}

// Appends binary values in the byte order of a PLY body.
class BinaryWriter {
 public:
  explicit BinaryWriter(bool little_endian) : little_endian_(little_endian) {}

  // The static type of the argument decides how many bytes are appended, so it must match the
  // property type declared in the header. Put(0.5) appends an 8-byte double and Put(uint16_t{7})
  // appends 2 bytes, while a bare integer literal would append an int.
  template <typename T>
  BinaryWriter& Put(T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    // The bytes are reversed only when the host order differs from the requested one. On a
    // little-endian host 1.5f lies in memory as 00 00 C0 3F and goes into a big-endian body as 3F
    // C0 00 00. For a single byte the reversal changes nothing.
    if ((std::endian::native == std::endian::little) != little_endian_) {
      std::reverse(bytes, bytes + sizeof(T));
    }
    data_.append(bytes, sizeof(T));
    return *this;
  }
  // Converts to float before the type is deduced, so F(0) appends four bytes of float zero and not
  // an int. Returning the writer lets a whole row be chained in column order.
  BinaryWriter& F(float v) { return Put(v); }
  BinaryWriter& U8(uint8_t v) { return Put(v); }

  const std::string& data() const { return data_; }

 private:
  bool little_endian_;
  std::string data_;
};

// Gives the tests a scratch folder, reached through the inherited dir_. Write returns the full
// path so that it can be nested inside a reader call, and loops reuse one file name, each case
// replacing the content of the one before.
class PlyTest : public testutil::ScratchDirTest {
 protected:
  fs::path Write(const std::string& name, const std::string& content) {
    testutil::WriteFile(dir_ / name, content);
    return dir_ / name;
  }
  static std::string ReadFile(const fs::path& path) { return testutil::ReadFile(path); }
};

// Takes the callable without running it; the matcher invokes it and inspects what is thrown. Both
// the type std::invalid_argument and the message fragment must match, so cases that end in
// std::out_of_range need EXPECT_THROW instead.
template <typename F>
void ExpectInvalidArgument(F&& f, const std::string& text) {
  EXPECT_THAT(f, ThrowsMessage<std::invalid_argument>(HasSubstr(text)));
}

// --- Point files --------------------------------------------------------

struct TestPoint {
  float x, y, z, nx, ny, nz;
  uint8_t r, g, b;
};

// Every colour triple has three different values, so swapped channels show up, and 0 and 255 cover
// both ends of the byte range. Tests depend on there being three entries: the progress check
// expects 3 of 3, and the writer test takes prefixes of up to three points.
const std::vector<TestPoint> kPoints = {
    {1.5f, -2.25f, 3.0f, 0.0f, 0.6f, 0.8f, 255, 0, 17},
    {-1e-3f, 1234.5f, 0.125f, 1.0f, 0.0f, 0.0f, 1, 128, 254},
    {0.0f, 0.0f, -7.75f, 0.0f, -1.0f, 0.0f, 10, 20, 30},
};

// A point file with an extra unrecognised column between the normals and the
// colours, so that rows are not just the recognised properties.
std::string MakePointFile(Body body, const std::vector<TestPoint>& points) {
  // A binary row is 24 bytes of floats, 8 bytes of confidence and 3 bytes of colour, 35 in all.
  // With no points the result is the bare header, which the layout test uses to see where the
  // stream stops.
  std::ostringstream header;
  header << "ply\n" << FormatLine(body) << "\n"
         << "comment made by a test\n"
         << "element vertex " << points.size() << "\n"
         << "property float x\nproperty float y\nproperty float z\n"
         << "property float nx\nproperty float ny\nproperty float nz\n"
         << "property double confidence\n"
         << "property uchar red\nproperty uchar green\nproperty uchar blue\n"
         << "end_header\n";
  if (body == Body::kAscii) {
    std::ostringstream text;
    // Nine significant digits are enough to restore any 32-bit float exactly. With the stream's
    // default of six, a value could come back as a neighbouring float and the exact comparisons
    // would fail.
    text.precision(9);
    for (const TestPoint& p : points) {
      // The colours are cast to int because a stream prints a uint8_t as a character, not as a
      // number.
      text << p.x << " " << p.y << " " << p.z << " " << p.nx << " " << p.ny << " " << p.nz
           << " 0.5 " << int(p.r) << " " << int(p.g) << " " << int(p.b) << "\n";
    }
    return header.str() + text.str();
  }
  BinaryWriter w(body == Body::kLittleEndian);
  for (const TestPoint& p : points) {
    // The literal 0.5 is a double and so fills the 8 bytes that "property double confidence"
    // announces. As 0.5f it would shift the colours, and every later row, by four bytes.
    w.F(p.x).F(p.y).F(p.z).F(p.nx).F(p.ny).F(p.nz).Put(0.5).U8(p.r).U8(p.g).U8(p.b);
  }
  return header.str() + w.data();
}

// Compares floats exactly, since neither binary storage nor nine-digit text loses anything. With
// `with_normals` false the normals must be 0 whatever the table holds, which is how a file without
// normals reads back.
void ExpectPointsEqual(const std::vector<PlyPoint>& points, const std::vector<TestPoint>& want,
                       bool with_normals = true) {
  // The fatal check leaves this helper when the sizes differ, so the loop cannot index past the
  // shorter vector. It does not end the calling test.
  ASSERT_EQ(points.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(points[i].x, want[i].x);
    EXPECT_EQ(points[i].y, want[i].y);
    EXPECT_EQ(points[i].z, want[i].z);
    EXPECT_EQ(points[i].nx, with_normals ? want[i].nx : 0.0f);
    EXPECT_EQ(points[i].ny, with_normals ? want[i].ny : 0.0f);
    EXPECT_EQ(points[i].nz, with_normals ? want[i].nz : 0.0f);
    EXPECT_EQ(points[i].r, want[i].r);
    EXPECT_EQ(points[i].g, want[i].g);
    EXPECT_EQ(points[i].b, want[i].b);
  }
}

TEST_F(PlyTest, PointFilesReadAlikeInEveryBodyForm) {
  for (Body body : {Body::kAscii, Body::kLittleEndian, Body::kBigEndian}) {
    SCOPED_TRACE(FormatLine(body));
    const fs::path path = Write("points.ply", MakePointFile(body, kPoints));
    ExpectPointsEqual(ReadPly(path), kPoints);

    std::vector<std::pair<size_t, size_t>> calls;
    // The callback records each report, so the number of calls can be checked as well as their
    // values.
    const std::vector<Eigen::Vector3d> positions =
        ReadPlyPositions(path, [&calls](size_t done, size_t total) {
          calls.emplace_back(done, total);
        });
    ASSERT_EQ(positions.size(), kPoints.size());
    for (size_t i = 0; i < kPoints.size(); ++i) {
      // Widening a float to double is exact, so the positions can be compared for equality
      // although the two readers return different types.
      EXPECT_EQ(positions[i], Eigen::Vector3d(kPoints[i].x, kPoints[i].y, kPoints[i].z));
    }
    // Three points fit into a single block, so exactly one report is expected, made once all of
    // them are in.
    EXPECT_THAT(calls, ElementsAre(std::make_pair(size_t{3}, size_t{3})));
  }
}

TEST_F(PlyTest, LayoutMeasuresRowsAndFindsColumns) {
  // The header is built without points, so nothing follows "end_header" and a stream left on the
  // body must be at its end.
  std::istringstream header(MakePointFile(Body::kBigEndian, {}));
  const PlyPointLayout layout = ReadPlyPointLayout(header, true);
  EXPECT_TRUE(layout.is_binary);
  EXPECT_FALSE(layout.is_little_endian);
  // 6 floats, one double and 3 uchars.
  EXPECT_EQ(layout.num_bytes_per_line, 6 * 4 + 8 + 3u);
  // Columns count every vertex property, recognised or not. The six floats take columns 0 to 5 and
  // confidence takes 6, which puts red at column 7 and at byte 6 * 4 + 8 = 32, and blue two bytes
  // later at 34.
  EXPECT_EQ(layout.X_index, 0);
  EXPECT_EQ(layout.NZ_index, 5);
  EXPECT_EQ(layout.R_index, 7);
  EXPECT_EQ(layout.R_byte_pos, 32);
  EXPECT_EQ(layout.B_byte_pos, 34);
  // The stream is left on the body.
  EXPECT_EQ(header.peek(), std::char_traits<char>::eof());
}

TEST_F(PlyTest, HeaderFormsThatSelectTheTextBody) {
  const std::string vertices =
      "element vertex 2\nproperty float x\nproperty float y\nproperty float z\n";
  // The body is 12 characters of text. Two binary rows of three floats would need 24 bytes, so a
  // header wrongly taken as binary leads to a failed read and cannot pass by accident.
  const std::string body = "1 2 3\n4 5 6\n";
  const std::vector<std::string> headers = {
      "ply\n" + vertices + "end_header\n",                                          // no format
      "ply\nformat binary_little_endian 2.0\n" + vertices + "end_header\n",         // other version
      "ply\r\nformat ascii 1.0\r\n" + StringReplace(vertices, "\n", "\r\n") + "end_header\r\n",
      "ply\n  format ascii 1.0\t\n" + vertices + "  end_header  \n",                // blanks
  };
  // The headers differ in format line, line ends and surrounding blanks, yet each must yield the
  // same two points through both readers. Only the second point is inspected, because reaching it
  // also shows that the first row was consumed as one line.
  for (const std::string& header : headers) {
    SCOPED_TRACE(header);
    const fs::path path = Write("text.ply", header + body);
    const std::vector<PlyPoint> points = ReadPly(path);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[1].x, 4.0f);
    EXPECT_EQ(points[1].z, 6.0f);
    EXPECT_EQ(ReadPlyPositions(path)[1], Eigen::Vector3d(4, 5, 6));
  }
}

TEST_F(PlyTest, IncompleteNormalsAndNonByteColoursAreNotRead) {
  const std::string header =
      "ply\nformat ascii 1.0\nelement vertex 1\n"
      "property float x\nproperty float y\nproperty float z\n"
      "property float nx\nproperty float ny\n"
      "property float red\nproperty float green\nproperty float blue\nend_header\n";
  // The row carries 0.5 for two normal components and 9 for each colour, so anything taken from
  // the incomplete normal or the float colours would show as a nonzero field. The file is still
  // accepted, with its position intact.
  const std::vector<PlyPoint> points = ReadPly(Write("p.ply", header + "1 2 3 0.5 0.5 9 9 9\n"));
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].x, 1.0f);
  EXPECT_EQ(points[0].nx, 0.0f);
  EXPECT_EQ(points[0].ny, 0.0f);
  EXPECT_EQ(points[0].r, 0);
  EXPECT_EQ(points[0].b, 0);
}

TEST_F(PlyTest, OtherElementsAreIgnoredWithOneWarningWhenTheyHaveRows) {
  // The count of 10 promises face rows that the body does not contain, so the read succeeds only
  // if nothing after the vertices is touched. The list and int16 properties belong to the face
  // element and must not be measured as part of the vertex row.
  for (const int num_faces : {10, 0}) {
    SCOPED_TRACE(num_faces);
    BinaryWriter w(true);
    w.F(1).F(2).F(3).U8(4).U8(5).U8(6);
    const std::string file =
        "ply\nformat binary_little_endian 1.0\nelement vertex 1\n"
        "property float x\nproperty float y\nproperty float z\n"
        "property uchar r\nproperty uchar g\nproperty uchar b\n"
        "element face " + std::to_string(num_faces) + "\n"
        "property list uchar int vertex_indices\nproperty int16 flags\nend_header\n" + w.data();
    // A new capture is made for each count before the read, so a warning from the first pass
    // cannot be counted in the second.
    testutil::LogCapture sink;
    const std::vector<PlyPoint> points = ReadPly(Write("p.ply", file));
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].z, 3.0f);
    EXPECT_EQ(points[0].b, 6);
    if (num_faces > 0) {
      // ElementsAre with one entry requires exactly one warning, so repeating it for each of the
      // two face properties would fail.
      EXPECT_THAT(sink.Warnings(), ElementsAre("Only vertex elements supported; ignoring face"));
    } else {
      EXPECT_TRUE(sink.Warnings().empty());
    }
  }
}

TEST_F(PlyTest, DoublePositionsAndNormals) {
  const std::string double_x =
      "ply\nformat ascii 1.0\nelement vertex 1\n"
      "property double x\nproperty float y\nproperty float z\nend_header\n1 2 3\n";
  const fs::path x_path = Write("x.ply", double_x);
  ExpectInvalidArgument([&] { ReadPly(x_path); },
                        "Check failed: type != \"double\" && type != \"float64\" PLY property `x` "
                        "is a double, but positions and normals must be 32-bit float.");
  // Positions are needed by both readers, so a double x is refused by both. The double normal
  // below is refused only by ReadPly, since ReadPlyPositions does not deliver normals and can
  // still return 1, 2, 3.
  ExpectInvalidArgument([&] { ReadPlyPositions(x_path); }, "PLY property `x` is a double");

  const std::string double_normal =
      "ply\nformat ascii 1.0\nelement vertex 1\n"
      "property float x\nproperty float y\nproperty float z\n"
      "property float64 nx\nproperty float ny\nproperty float nz\nend_header\n1 2 3 4 5 6\n";
  const fs::path n_path = Write("n.ply", double_normal);
  ExpectInvalidArgument([&] { ReadPly(n_path); }, "PLY property `nx` is a double");
  EXPECT_EQ(ReadPlyPositions(n_path)[0], Eigen::Vector3d(1, 2, 3));
}

TEST_F(PlyTest, MalformedHeadersFail) {
  const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
  struct Case {
    std::string header;
    std::string message;
  };
  // A uchar x is treated like a missing one, hence the shared message. The count 4294967297 is one
  // above the limit, and -1 has to end in the same refusal, not in a small or negative count.
  const std::vector<Case> cases = {
      {"ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nend_header\n",
       "Check failed: layout.X_index != -1 && layout.Y_index != -1 && layout.Z_index != -1 "
       "Invalid PLY file format: x, y, z properties missing"},
      {"ply\nformat ascii 1.0\nelement vertex 1\nproperty uchar x\nproperty float y\n"
       "property float z\nend_header\n",
       "Invalid PLY file format: x, y, z properties missing"},
      {"ply\nformat ascii 1.0\nelement vertex 1\n" + xyz + "property int flags\nend_header\n",
       "PLY import only supports float, double, and uchar data types"},
      {"ply\nformat ascii 1.0\nelement vertex 1\n" + xyz +
           "property list uchar int vertex_indices\nend_header\n",
       "PLY import only supports float, double, and uchar data types"},
      {"ply\nformat ascii 1.0\nelement vertex 4294967297\n" + xyz + "end_header\n",
       "Check failed: layout.num_vertices <= kMaxPlyVertices (4294967297 vs. 4294967296) "
       "PLY file declares too many vertices"},
      {"ply\nformat ascii 1.0\nelement vertex -1\n" + xyz + "end_header\n",
       "PLY file declares too many vertices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::istringstream stream(c.header);
    ExpectInvalidArgument([&] { ReadPlyPointLayout(stream, true); }, c.message);
  }

  std::istringstream at_limit("ply\nformat ascii 1.0\nelement vertex 4294967296\n" + xyz +
                              "end_header\n");
  // A count equal to the limit passes although the stream holds no rows, because the layout
  // function reads the header only. Missing rows are reported by the readers that go on to the
  // body.
  EXPECT_EQ(ReadPlyPointLayout(at_limit, true).num_vertices, 4294967296u);

  std::istringstream not_a_number("ply\nelement vertex many\n" + xyz + "end_header\n");
  // The exception type tells the two bad counts apart: text that is no number gives
  // std::invalid_argument, while the twenty-digit count, larger than 64 bits can hold, gives
  // std::out_of_range.
  EXPECT_THROW(ReadPlyPointLayout(not_a_number, true), std::invalid_argument);
  std::istringstream too_large("ply\nelement vertex 99999999999999999999\n" + xyz +
                               "end_header\n");
  EXPECT_THROW(ReadPlyPointLayout(too_large, true), std::out_of_range);
}

TEST_F(PlyTest, MissingFileFailsTheOpenCheck) {
  const fs::path path = dir_ / "missing" / "points.ply";
  // The parent folder does not exist either. The message repeats the failed expression and the
  // quoted path, and has to be the same for all three readers.
  const std::string message = "Check failed: (file).is_open() Could not open \"" +
                              path.string() +
                              "\". Is the path a directory or does the parent dir not exist?";
  ExpectInvalidArgument([&] { ReadPly(path); }, message);
  ExpectInvalidArgument([&] { ReadPlyPositions(path); }, message);
  ExpectInvalidArgument([&] { ReadPlyMesh(path); }, message);
}

TEST_F(PlyTest, TruncatedTextBodiesFail) {
  std::string file =
      "ply\nformat ascii 1.0\nelement vertex 10\n"
      "property float x\nproperty float y\nproperty float z\nend_header\n";
  for (int i = 0; i < 7; ++i) file += "1 2 3\n";
  const fs::path path = Write("short.ply", file);
  // Vertices are numbered from 0, so with seven rows present the first missing one is vertex 7.
  // ReadPly reports that index, whereas ReadPlyPositions reports the count of rows found; the two
  // numbers coincide.
  ExpectInvalidArgument([&] { ReadPly(path); }, "Unexpected end of PLY file at vertex 7");
  ExpectInvalidArgument([&] { ReadPlyPositions(path); },
                        "Check failed: static_cast<bool>(std::getline(file, line)) "
                        "PLY file ends after 7 of 10 vertices");
}

// A folder in the place of the file is named as such by every reader.
TEST_F(PlyTest, FolderInPlaceOfFileIsRefused) {
  // The folder bears the name of a point file, so the extension gives no hint. It must still be
  // empty after the three refusals.
  const fs::path folder = dir_ / "points.ply";
  fs::create_directory(folder);
  const std::string message = "it is a folder, not a PLY file";
  ExpectInvalidArgument([&] { ReadPly(folder); }, message);
  ExpectInvalidArgument([&] { ReadPlyPositions(folder); }, message);
  ExpectInvalidArgument([&] { ReadPlyMesh(folder); }, message);
  EXPECT_TRUE(fs::is_empty(folder));
}

// An empty file, and one whose first line is not "ply", are named as what
// they are by every reader, not as a header without positions.
TEST_F(PlyTest, FilesThatAreNotPlyAreRefusedAsSuch) {
  const std::string xyz =
      "format ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
      "property float z\nend_header\n1 2 3\n";
  struct Case {
    std::string content;
    std::string message;
  };
  const std::string not_ply = ": it is not a PLY file (its first line is not \"ply\")";
  // "plyx" shows that beginning with the right letters is not enough, and `xyz` alone is an
  // otherwise complete file that lacks only its first line. The binary sample is built with an
  // explicit length of 10 because it ends in zero bytes, at which a plain C string would stop.
  const std::vector<Case> cases = {
      {"", ": it is an empty file, not a PLY file"},
      {"x,y,z\n1,2,3\n", not_ply},
      {"plyx\n" + xyz, not_ply},
      {xyz, not_ply},
      {std::string("\x89PNG\r\n\x1a\n\0\0", 10), not_ply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 8));
    const fs::path path = Write("not.ply", c.content);
    const std::string message = "Could not read \"" + path.string() + "\"" + c.message;
    ExpectInvalidArgument([&] { ReadPly(path); }, message);
    ExpectInvalidArgument([&] { ReadPlyPositions(path); }, message);
    ExpectInvalidArgument([&] { ReadPlyMesh(path); }, message);
  }
  // Windows line ends and trailing blanks on the first line are still PLY.
  EXPECT_EQ(ReadPlyPositions(Write("crlf.ply", "ply \r\n" + xyz)).size(), 1u);
}

TEST_F(PlyTest, BadTextTokensFail) {
  const std::string header =
      "ply\nformat ascii 1.0\nelement vertex 1\n"
      "property float x\nproperty float y\nproperty float z\nend_header\n";
  const fs::path missing = Write("missing.ply", header + "1 2\n");
  // A row with too few values and a value that is no number surface as different exception types,
  // and both readers have to agree on them.
  EXPECT_THROW(ReadPly(missing), std::out_of_range);
  EXPECT_THROW(ReadPlyPositions(missing), std::out_of_range);
  const fs::path garbage = Write("garbage.ply", header + "1 two 3\n");
  EXPECT_THROW(ReadPly(garbage), std::invalid_argument);
  EXPECT_THROW(ReadPlyPositions(garbage), std::invalid_argument);

  // Each message names the file, the vertex and what the row lacks.
  const std::string colour_header =
      "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
      "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
      "end_header\n1 2 3 4 5 6\n";
  struct Case {
    std::string row;
    std::string message;
  };
  // The header already includes one good row, so the row under test is vertex 1. Values within a
  // row are counted from 1: blue is the sixth, so a row of five lacks value 6, and z is the third.
  const std::vector<Case> cases = {
      {"1 2 3 4 5", "vertex 1: property blue is value 6, but the row has 5 values"},
      {"1 2", "vertex 1: property z is value 3, but the row has 2 values"},
      {"1 2 x 4 5 6", "vertex 1: property z must be a number, found \"x\""},
      {"1 2 3 300 5 6", "vertex 1: colour red must be an integer from 0 to 255, found \"300\""},
      {"1 2 3 4 -1 6", "vertex 1: colour green must be an integer from 0 to 255, found \"-1\""},
      {"1 2 3 4 5 blue", "vertex 1: colour blue must be an integer from 0 to 255"},
  };
  for (const Case& c : cases) {
    const fs::path path = Write("row.ply", colour_header + c.row + "\n");
    // Short rows and bad tokens do not share an exception type, as the checks above show, so the
    // message is fetched without fixing the type. Each one must name the file as well as the
    // fault.
    const std::string message = testutil::AnyThrownMessage([&] { ReadPly(path); });
    EXPECT_THAT(message, HasSubstr(c.message)) << c.row;
    EXPECT_THAT(message, HasSubstr(path.string())) << c.row;
  }
  // Both ends of the colour range, 0 and 255, are valid values.
  const fs::path fine = Write("row.ply", colour_header + "1 2 3 0 255 7\n");
  EXPECT_EQ(ReadPly(fine)[1].g, 255);
}

TEST_F(PlyTest, TruncatedBinaryBodiesFail) {
  // The header below repeats this count as text, so the two must be changed together. At 12 bytes
  // a row the body has 1,200,000 bytes, more than one block of 65536 vertices holds.
  const uint64_t num_vertices = 100000;
  BinaryWriter w(true);
  for (uint64_t i = 0; i < num_vertices; ++i) w.F(float(i)).F(0).F(1);
  std::string file =
      "ply\nformat binary_little_endian 1.0\nelement vertex 100000\n"
      "property float x\nproperty float y\nproperty float z\nend_header\n" + w.data();
  // Dropping one byte cuts only the last row, so reading row by row fails at vertex 99999. Reading
  // in blocks can only say that the shortfall lies in the second block, from 65536 to 100000.
  file.pop_back();
  const fs::path path = Write("cut.ply", file);

  ExpectInvalidArgument([&] { ReadPly(path); },
                        "Check failed: file.good() Unexpected end of PLY file at vertex 99999");
  std::vector<std::pair<size_t, size_t>> calls;
  ExpectInvalidArgument(
      [&] {
        ReadPlyPositions(path, [&](size_t done, size_t total) { calls.emplace_back(done, total); });
      },
      "Unexpected end of PLY file within vertices 65536 to 100000 of 100000");
  // Progress is reported only for completed blocks: the first block was announced before the
  // failure, the cut one was not.
  EXPECT_THAT(calls, ElementsAre(std::make_pair(size_t{65536}, size_t{100000})));
}

TEST_F(PlyTest, ForgedVertexCountsFailWithoutReservingForThem) {
  // The largest allowed count in a file holding a single vertex: the readers
  // must report the missing rows, not try to reserve room for 2^32 of them.
  const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
  BinaryWriter w(true);
  // This single 12-byte vertex is the whole body of the binary point file and is used again as the
  // vertex part of the mesh file below, which therefore has no face data at all.
  w.F(1).F(2).F(3);
  const fs::path binary = Write(
      "binary.ply",
      "ply\nformat binary_little_endian 1.0\nelement vertex 4294967296\n" + xyz +
          "end_header\n" + w.data());
  ExpectInvalidArgument([&] { ReadPly(binary); }, "Unexpected end of PLY file at vertex 1");
  // The block reader cannot tell how many rows of a block exist, so it names the range it asked
  // for, 0 to 65536, while ReadPly gets through vertex 0 and stops at vertex 1.
  ExpectInvalidArgument([&] { ReadPlyPositions(binary); },
                        "within vertices 0 to 65536 of 4294967296");

  const fs::path text =
      Write("text.ply", "ply\nformat ascii 1.0\nelement vertex 4294967296\n" + xyz +
                            "end_header\n1 2 3\n");
  ExpectInvalidArgument([&] { ReadPly(text); }, "Unexpected end of PLY file at vertex 1");
  ExpectInvalidArgument([&] { ReadPlyPositions(text); }, "ends after 1 of 4294967296 vertices");

  const fs::path mesh =
      Write("mesh.ply",
            "ply\nformat binary_little_endian 1.0\nelement vertex 1\n" + xyz +
                "element face 4294967296\nproperty list uchar int vertex_indices\nend_header\n" +
                w.data());
  ExpectInvalidArgument([&] { ReadPlyMesh(mesh); }, "Unexpected end of PLY file at face 0");
}

TEST_F(PlyTest, PositionProgressIsReportedPerBlock) {
  // One more than a full block, which is the smallest count that needs a second block and leaves a
  // single vertex in it. The header text repeats the number.
  const uint64_t num_vertices = 65537;
  for (Body body : {Body::kLittleEndian, Body::kAscii}) {
    SCOPED_TRACE(FormatLine(body));
    std::string file = std::string("ply\n") + FormatLine(body) +
                       "\nelement vertex 65537\nproperty float x\nproperty float y\n"
                       "property float z\nend_header\n";
    if (body == Body::kAscii) {
      for (uint64_t i = 0; i < num_vertices; ++i) file += std::to_string(i) + " 0 0\n";
    } else {
      BinaryWriter w(true);
      for (uint64_t i = 0; i < num_vertices; ++i) w.F(float(i)).F(0).F(0);
      file += w.data();
    }
    std::vector<std::pair<size_t, size_t>> calls;
    const std::vector<Eigen::Vector3d> positions = ReadPlyPositions(
        Write("many.ply", file), [&](size_t done, size_t total) { calls.emplace_back(done, total); });
    ASSERT_EQ(positions.size(), num_vertices);
    // Each x equals the row's index, so the last value shows that no row was lost or repeated at
    // the block boundary. Floats hold whole numbers of this size exactly.
    EXPECT_EQ(positions.back().x(), 65536.0);
    // Text bodies must report in the same steps as binary ones: after 65536 vertices, and again at
    // the end for the remaining one.
    EXPECT_THAT(calls, ElementsAre(std::make_pair(size_t{65536}, size_t{65537}),
                                   std::make_pair(size_t{65537}, size_t{65537})));
  }
}

// Normals are always copied, even for cases written without them. The zeros read back in those
// cases therefore come from the writer leaving the normals out, not from empty input.
std::vector<PlyPoint> ToPlyPoints(const std::vector<TestPoint>& points) {
  std::vector<PlyPoint> out;
  for (const TestPoint& p : points) {
    PlyPoint q;
    q.x = p.x, q.y = p.y, q.z = p.z, q.nx = p.nx, q.ny = p.ny, q.nz = p.nz;
    q.r = p.r, q.g = p.g, q.b = p.b;
    out.push_back(q);
  }
  return out;
}

TEST_F(PlyTest, WrittenPointsHaveTheDocumentedLayoutAndReadBack) {
  struct Case {
    size_t num_points;
    bool write_normals;
    size_t header_lines;
    size_t body_bytes;
  };
  // A row is 12 bytes of position and 3 of colour, plus 12 for normals: 2 * 15 = 30, 2 * 27 = 54
  // and 3 * 27 = 81. Normals add three property lines to the header, hence 13 instead of 10. No
  // points is a valid case that gives a header and an empty body.
  for (const Case& c : {Case{2, false, 10, 30}, Case{2, true, 13, 54}, Case{0, false, 10, 0},
                        Case{3, true, 13, 81}}) {
    SCOPED_TRACE(testing::Message() << c.num_points << " " << c.write_normals);
    const std::vector<TestPoint> want(kPoints.begin(), kPoints.begin() + c.num_points);
    const fs::path path = dir_ / "out.ply";
    WritePlyPoints(path, ToPlyPoints(want), c.write_normals);
    EXPECT_FALSE(fs::exists(dir_ / "out.ply.tmp"));

    const std::string content = ReadFile(path);
    const size_t end = content.find("end_header\n");
    ASSERT_NE(end, std::string::npos);
    // 11 is the length of "end_header" with its newline, so the header slice ends exactly where
    // the body starts.
    const std::string header = content.substr(0, end + 11);
    EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), long(c.header_lines));
    EXPECT_THAT(header, HasSubstr("element vertex " + std::to_string(c.num_points) + "\n"));
    EXPECT_EQ(content.size() - header.size(), c.body_bytes);

    ExpectPointsEqual(ReadPly(path), want, c.write_normals);
  }
}

// On Linux a write to /dev/full fails for lack of space although opening it succeeds. Linking the
// temporary name to it makes the failure strike after the open check, where the old product could
// be lost if the writer replaced it too early.
TEST_F(PlyTest, WritersNeverLeaveAPartialFile) {
  const fs::path path = Write("out.ply", "previous product");
  const std::vector<PlyPoint> points = ToPlyPoints(kPoints);
  PlyTexturedMesh mesh;
  mesh.mesh.vertices.resize(3);
  mesh.mesh.faces.push_back({0, 1, 2});

  // A write that fails on the device: the temporary goes to a full disk.
  fs::create_symlink("/dev/full", dir_ / "out.ply.tmp");
  ExpectInvalidArgument([&] { WritePlyPoints(path, points, true); }, "Could not write");
  EXPECT_EQ(ReadFile(path), "previous product");
  // symlink_status looks at the link itself and does not follow it to the device, so this asks
  // whether the temporary name was removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "out.ply.tmp")));

  // The failed point write has removed the link, so it has to be set up again for the mesh writer.
  fs::create_symlink("/dev/full", dir_ / "out.ply.tmp");
  ExpectInvalidArgument([&] { WritePlyMesh(path, mesh); }, "Could not write");
  EXPECT_EQ(ReadFile(path), "previous product");

  const fs::path obj = Write("out.obj", "previous obj");
  fs::create_symlink("/dev/full", dir_ / "out.obj.tmp");
  ExpectInvalidArgument([&] { WriteTexturedMeshObj(obj, mesh); }, "Could not write");
  EXPECT_EQ(ReadFile(obj), "previous obj");

  // A face index out of range stops the mesh writer; the old file stays.
  mesh.mesh.faces.push_back({0, 1, 3});
  // With three vertices the valid indices are 0 to 2, so index 3 is the first one out of range.
  // Neither the old product nor the temporary name may be affected by this failure.
  ExpectInvalidArgument([&] { WritePlyMesh(path, mesh); },
                        "Check failed: face.vertex_idx3 < mesh.mesh.vertices.size() (3 vs. 3)");
  EXPECT_EQ(ReadFile(path), "previous product");
  EXPECT_FALSE(fs::exists(dir_ / "out.ply.tmp"));
}

TEST_F(PlyTest, WritersRefuseADirectoryAtThePath) {
  const fs::path path = dir_ / "products";
  fs::create_directory(path);
  // A file inside the folder makes any attempt to replace or clear the folder visible afterwards.
  Write("products/keep.txt", "x");
  PlyTexturedMesh mesh;
  ExpectInvalidArgument([&] { WritePlyPoints(path, {}, false); },
                        "Check failed: (text_file).is_open() Could not open \"" + path.string() +
                            "\". Is the path a directory or does the parent dir not exist?");
  ExpectInvalidArgument([&] { WritePlyMesh(path, mesh); }, "(text_file).is_open()");
  ExpectInvalidArgument([&] { WriteTexturedMeshObj(path, mesh); }, "(obj_file).is_open()");
  EXPECT_TRUE(fs::exists(dir_ / "products" / "keep.txt"));
  // A missing parent folder fails at the same open check, which is why one message asks about both
  // causes.
  ExpectInvalidArgument([&] { WritePlyPoints(dir_ / "no" / "p.ply", {}, false); },
                        "Is the path a directory or does the parent dir not exist?");
}

// --- Meshes -------------------------------------------------------------

struct TestMesh {
  std::vector<std::array<float, 3>> positions;
  std::vector<std::array<uint8_t, 3>> colors;  // empty: no colour properties
  // The indices are signed and 64 bits wide so that a case can hold -1 or an index beyond the
  // vertices. Three indices are stored whatever the count says, so a count of 4 makes a row that
  // contradicts itself.
  std::vector<std::array<int64_t, 4>> faces;   // count, then indices
  // The length of each inner vector is written as that face's list count, so a face with a wrong
  // number of coordinates is made simply by giving it a vector of another length.
  std::vector<std::vector<float>> uvs;         // empty: no texcoord list; else per face
};

// A mesh file with an extra vertex column; face lists of the given types.
std::string MakeMeshFile(Body body, const TestMesh& m, const std::string& count_type = "uchar",
                         const std::string& index_type = "int",
                         const std::string& extra_header = "") {
  std::ostringstream header;
  // `extra_header` is inserted as it stands between the format line and the elements, so it must
  // consist of whole lines, each with its own newline.
  header << "ply\n" << FormatLine(body) << "\n" << extra_header
         << "element vertex " << m.positions.size() << "\n"
         << "property float x\nproperty float y\nproperty float z\nproperty ushort quality\n";
  if (!m.colors.empty()) {
    header << "property uchar red\nproperty uchar green\nproperty uchar blue\n";
  }
  header << "element face " << m.faces.size() << "\n"
         << "property list " << count_type << " " << index_type << " vertex_indices\n";
  if (!m.uvs.empty()) header << "property list uchar float texcoord\n";
  header << "end_header\n";

  if (body == Body::kAscii) {
    std::ostringstream text;
    text.precision(9);
    for (size_t i = 0; i < m.positions.size(); ++i) {
      text << m.positions[i][0] << " " << m.positions[i][1] << " " << m.positions[i][2] << " 7";
      if (!m.colors.empty()) {
        text << " " << int(m.colors[i][0]) << " " << int(m.colors[i][1]) << " "
             << int(m.colors[i][2]);
      }
      text << "\n";
    }
    for (size_t i = 0; i < m.faces.size(); ++i) {
      // Text rows show the plain signed values whatever integer types the header declares, so an
      // index of -1 is written as "-1" even for an unsigned type.
      for (size_t k = 0; k < 4; ++k) text << (k ? " " : "") << m.faces[i][k];
      if (!m.uvs.empty()) {
        text << " " << m.uvs[i].size();
        for (float v : m.uvs[i]) text << " " << v;
      }
      text << "\n";
    }
    return header.str() + text.str();
  }

  BinaryWriter w(body == Body::kLittleEndian);
  // Only the width of the type matters when writing: -1 becomes four FF bytes for both "int" and
  // "uint", and the declared type decides how the reader takes them. Names other than the one-byte
  // and two-byte ones fall through to four bytes.
  auto put_int = [&w](const std::string& type, int64_t v) {
    if (type == "uchar" || type == "char") w.Put(static_cast<uint8_t>(v));
    else if (type == "short" || type == "ushort") w.Put(static_cast<uint16_t>(v));
    else w.Put(static_cast<uint32_t>(v));
  };
  for (size_t i = 0; i < m.positions.size(); ++i) {
    // The 2-byte quality column makes the vertex row 14 bytes, or 17 with colours, so a reader
    // that assumed packed positions and colours would drift after the first row.
    w.F(m.positions[i][0]).F(m.positions[i][1]).F(m.positions[i][2]).Put(uint16_t{7});
    if (!m.colors.empty()) w.U8(m.colors[i][0]).U8(m.colors[i][1]).U8(m.colors[i][2]);
  }
  for (size_t i = 0; i < m.faces.size(); ++i) {
    put_int(count_type, m.faces[i][0]);
    for (size_t k = 1; k < 4; ++k) put_int(index_type, m.faces[i][k]);
    if (!m.uvs.empty()) {
      w.U8(static_cast<uint8_t>(m.uvs[i].size()));
      for (float v : m.uvs[i]) w.F(v);
    }
  }
  return header.str() + w.data();
}

// The two triangles share the edge between vertices 1 and 2. The second one lists its corners as
// 2, 1, 3, so sorted or swapped indices would be noticed, and its six texture coordinates are all
// different.
const TestMesh kMesh = {
    {{0, 0, 0}, {1.5f, 0, -2}, {0, 1, 3.25f}, {1, 1, 1}},
    {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 8, 7}},
    {{3, 0, 1, 2}, {3, 2, 1, 3}},
    {{0, 0, 1, 0, 0, 1}, {0.25f, 0.5f, 0.75f, 1, 0.125f, 0}},
};

// With `with_colors` false each vertex must have the default 200, 200, 200, and the colours of
// `want` are not accessed, so that table may be empty.
void ExpectMeshEqual(const PlyTexturedMesh& got, const TestMesh& want, bool with_colors) {
  ASSERT_EQ(got.mesh.vertices.size(), want.positions.size());
  for (size_t i = 0; i < want.positions.size(); ++i) {
    SCOPED_TRACE(i);
    const PlyMeshVertex& v = got.mesh.vertices[i];
    EXPECT_EQ(v.x, want.positions[i][0]);
    EXPECT_EQ(v.y, want.positions[i][1]);
    EXPECT_EQ(v.z, want.positions[i][2]);
    const std::array<uint8_t, 3> color =
        with_colors ? want.colors[i] : std::array<uint8_t, 3>{200, 200, 200};
    EXPECT_EQ(v.r, color[0]);
    EXPECT_EQ(v.g, color[1]);
    EXPECT_EQ(v.b, color[2]);
  }
  ASSERT_EQ(got.mesh.faces.size(), want.faces.size());
  // The per-face lists are joined face after face, the order in which the reader stores them. When
  // `want` has none, the result must be empty as well.
  std::vector<float> uvs;
  for (size_t i = 0; i < want.faces.size(); ++i) {
    EXPECT_EQ(got.mesh.faces[i].vertex_idx1, uint64_t(want.faces[i][1]));
    EXPECT_EQ(got.mesh.faces[i].vertex_idx2, uint64_t(want.faces[i][2]));
    EXPECT_EQ(got.mesh.faces[i].vertex_idx3, uint64_t(want.faces[i][3]));
    if (!want.uvs.empty()) uvs.insert(uvs.end(), want.uvs[i].begin(), want.uvs[i].end());
  }
  EXPECT_EQ(got.face_uvs, uvs);
}

TEST_F(PlyTest, MeshesReadAlikeInEveryBodyForm) {
  // Starts from the same mesh but drops the optional colours and texture coordinates, which also
  // removes their declarations from the header.
  TestMesh plain = kMesh;
  plain.colors.clear();
  plain.uvs.clear();
  for (Body body : {Body::kAscii, Body::kLittleEndian, Body::kBigEndian}) {
    SCOPED_TRACE(FormatLine(body));
    ExpectMeshEqual(ReadPlyMesh(Write("mesh.ply", MakeMeshFile(body, kMesh))), kMesh, true);
    ExpectMeshEqual(ReadPlyMesh(Write("plain.ply", MakeMeshFile(body, plain))), plain, false);
    // Face lists of other integer types.
    for (const auto& [count_type, index_type] :
         std::vector<std::pair<std::string, std::string>>{
             {"int", "int"}, {"uchar", "uint"}, {"ushort", "short"}, {"char", "uchar"}}) {
      SCOPED_TRACE(count_type + " " + index_type);
      ExpectMeshEqual(ReadPlyMesh(Write("typed.ply", MakeMeshFile(body, kMesh, count_type,
                                                                  index_type))),
                      kMesh, true);
    }
  }
}

// The row still holds 4 and 5 for the two channels that are declared. They must be passed over as
// a pair, with no mixing of file values and defaults.
TEST_F(PlyTest, MeshColoursNeedAllThreeChannels) {
  const std::string file =
      "ply\nformat ascii 1.0\nelement vertex 1\n"
      "property float x\nproperty float y\nproperty float z\n"
      "property uchar red\nproperty uchar green\nelement face 0\nend_header\n1 2 3 4 5\n";
  const PlyTexturedMesh mesh = ReadPlyMesh(Write("rg.ply", file));
  ASSERT_EQ(mesh.mesh.vertices.size(), 1u);
  EXPECT_EQ(mesh.mesh.vertices[0].r, 200);
  EXPECT_EQ(mesh.mesh.vertices[0].g, 200);
  EXPECT_EQ(mesh.mesh.vertices[0].b, 200);
}

TEST_F(PlyTest, MeshTextureFileComment) {
  struct Case {
    std::string comment;
    std::string texture_file;
  };
  // The keyword with no name, or with nothing but blanks after it, counts as having no texture, as
  // does an unrelated comment. The body is binary, so the comment lines must not disturb where it
  // begins.
  for (const Case& c : {Case{"comment TextureFile texture_0.png\n", "texture_0.png"},
                        Case{"comment TextureFile\n", ""},
                        Case{"comment TextureFile  \n", ""},
                        Case{"comment made by hand\n", ""}}) {
    SCOPED_TRACE(c.comment);
    const PlyTexturedMesh mesh = ReadPlyMesh(
        Write("t.ply", MakeMeshFile(Body::kLittleEndian, kMesh, "uchar", "int", c.comment)));
    EXPECT_EQ(mesh.texture_file, c.texture_file);
  }
}

TEST(PlyIntegerTest, DecodesBySizeSignAndByteOrder) {
  struct Case {
    std::vector<unsigned char> bytes;  // as stored in the file
    bool little_endian;
    bool is_unsigned;
    int64_t value;
  };
  // Four FF bytes are -1 when signed but 4294967295 when unsigned, which is why the result is 64
  // bits wide. 80 00 in big-endian order and 00 80 in little-endian order are the same 16-bit
  // value. For one byte the order has no effect and only the sign handling counts.
  const std::vector<Case> cases = {
      {{0xFF, 0xFF, 0xFF, 0xFF}, true, true, 4294967295LL},
      {{0xFF, 0xFF, 0xFF, 0xFF}, true, false, -1},
      {{0x01, 0x02, 0x03, 0x04}, true, false, 0x04030201},
      {{0x01, 0x02, 0x03, 0x04}, false, false, 0x01020304},
      {{0x80, 0x00}, false, false, -32768},
      {{0x80, 0x00}, false, true, 32768},
      {{0x00, 0x80}, true, false, -32768},
      {{0xFE}, true, false, -2},
      {{0xFE}, false, true, 254},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes.size() << " " << c.little_endian << " "
                                    << c.is_unsigned);
    EXPECT_EQ(ReadPlyInteger(c.little_endian, reinterpret_cast<const char*>(c.bytes.data()),
                             c.bytes.size(), c.is_unsigned),
              c.value);
  }
}

TEST_F(PlyTest, MalformedMeshesFail) {
  const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
  // Takes the mesh by value, so kMesh stays as it is, and replaces its last face. That is face 1,
  // the number the expected messages contain.
  auto with_face = [&](TestMesh m, std::array<int64_t, 4> face) {
    m.faces.back() = face;
    return m;
  };
  TestMesh bad_uv = kMesh;
  bad_uv.uvs[1] = {1, 2, 3, 4};

  struct Case {
    std::string name;
    std::string file;
    std::string message;
  };
  std::vector<Case> cases;
  for (Body body : {Body::kAscii, Body::kLittleEndian, Body::kBigEndian}) {
    const std::string form = FormatLine(body);
    // The first index out of range is 4, equal to the vertex count. The count of 4 has to be
    // refused for itself, since the row holds only three indices and reading a fourth would run
    // past it.
    cases.push_back({form + " quad", MakeMeshFile(body, with_face(kMesh, {4, 0, 1, 2})),
                     "num_face_vertices == 3 (4 vs. 3) Only triangular faces are supported"});
    cases.push_back({form + " index at count", MakeMeshFile(body, with_face(kMesh, {3, 0, 4, 1})),
                     "Face vertex index out of bounds at face 1"});
    cases.push_back({form + " negative index",
                     MakeMeshFile(body, with_face(kMesh, {3, 0, 1, -1})),
                     "Negative face vertex index at face 1"});
    cases.push_back({form + " texcoords", MakeMeshFile(body, bad_uv),
                     "num_texcoords == 6 (4 vs. 6) Expected 6 texture coordinates per "
                     "triangular face"});
  }
  // Read as unsigned, an all-ones index is far beyond the vertices, not negative.
  cases.push_back({"unsigned index",
                   MakeMeshFile(Body::kLittleEndian, with_face(kMesh, {3, 0, 1, -1}), "uchar",
                                "uint"),
                   "indices[j] < static_cast<int64_t>(num_vertices) (4294967295 vs. 4)"});
  // The bad value sits in the second position here and in the third in the next case, so the
  // variable named in the message shows which index was checked.
  cases.push_back({"ascii negative",
                   MakeMeshFile(Body::kAscii, with_face(kMesh, {3, 0, -2, 1})),
                   "Check failed: idx2 >= 0 (-2 vs. 0) Negative face vertex index at face 1"});
  cases.push_back({"ascii bounds", MakeMeshFile(Body::kAscii, with_face(kMesh, {3, 0, 1, 4})),
                   "Check failed: idx3 < static_cast<int>(num_vertices) (4 vs. 4)"});
  cases.push_back({"missing z",
                   "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\n"
                   "property float y\nelement face 0\nend_header\n",
                   "Check failed: X_index != -1 && Y_index != -1 && Z_index != -1 "
                   "Invalid PLY mesh format: x, y, z properties missing"});
  cases.push_back({"double z",
                   "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\n"
                   "property float y\nproperty double z\nend_header\n",
                   "PLY property `z` is a double"});
  cases.push_back({"list vertex property",
                   "ply\nformat ascii 1.0\nelement vertex 0\n" + xyz +
                       "property list uchar int ids\nend_header\n",
                   "Invalid vertex data type: list"});
  // Three uchar properties make a 3-byte row, but a position is read as a 4-byte float. For x that
  // means 0 + 4 > 3, and the layout is refused even though no vertex is declared.
  cases.push_back({"byte positions",
                   "ply\nformat binary_little_endian 1.0\nelement vertex 0\nproperty uchar x\n"
                   "property uchar y\nproperty uchar z\nend_header\n",
                   "Check failed: static_cast<size_t>(byte_pos) + type_size <= "
                   "num_bytes_per_vertex (4 vs. 3) PLY mesh property x byte position exceeds "
                   "vertex buffer size"});
  // No faces are declared, so the index type has to be rejected from the declaration alone, before
  // any row is read.
  cases.push_back({"float faces",
                   "ply\nformat binary_little_endian 1.0\nelement vertex 0\n" + xyz +
                       "element face 0\nproperty list uchar float vertex_indices\nend_header\n",
                   "Unsupported PLY face data type: float"});
  cases.push_back({"vertex count",
                   "ply\nformat ascii 1.0\nelement vertex 4294967297\n" + xyz + "end_header\n",
                   "num_vertices <= kMaxPlyVertices (4294967297 vs. 4294967296) PLY mesh "
                   "declares too many vertices"});
  cases.push_back({"face count",
                   "ply\nformat ascii 1.0\nelement vertex 0\n" + xyz +
                       "element face -1\nend_header\n",
                   "PLY mesh declares too many faces"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = Write("bad.ply", c.file);
    ExpectInvalidArgument([&] { ReadPlyMesh(path); }, c.message);
  }
}

TEST_F(PlyTest, TruncatedMeshesFail) {
  const std::string binary = MakeMeshFile(Body::kLittleEndian, kMesh);
  const std::string header = binary.substr(0, binary.find("end_header\n") + 11);
  // Four vertices of 17 bytes, 68 in all. The third case keeps the count byte, the first index and
  // half of the second, hence index 1. The last case keeps face 0 whole (13 + 25 bytes), then the
  // indices of face 1 and 3 bytes of its coordinate list.
  const size_t vertex_bytes = 4 * (3 * 4 + 2 + 3);
  struct Case {
    size_t keep;  // bytes of the body kept
    std::string message;
  };
  // Each face is 1 + 3 * 4 bytes, then 1 + 6 * 4 bytes of texture coordinates.
  for (const Case& c : {Case{vertex_bytes - 1, "Unexpected end of PLY file at vertex 3"},
                        Case{vertex_bytes, "Unexpected end of PLY file at face 0"},
                        Case{vertex_bytes + 1 + 4 + 2, "at face 0 index 1"},
                        Case{vertex_bytes + 13 + 25 + 13 + 3, "at face 1"}}) {
    SCOPED_TRACE(c.keep);
    const fs::path path = Write("cut.ply", binary.substr(0, header.size() + c.keep));
    ExpectInvalidArgument([&] { ReadPlyMesh(path); }, c.message);
  }

  const std::string text = MakeMeshFile(Body::kAscii, kMesh);
  const size_t last_vertex = text.find("1 1 1 7");
  // The search runs from the end, so it finds the final row. Keeping five more characters leaves
  // "3 2 1", a count and two of three indices. Dropping the last four characters of the text
  // leaves five of the six coordinates, the fifth cut from 0.125 to 0.12.
  const size_t last_face = text.rfind("3 2 1 3");
  ExpectInvalidArgument([&] { ReadPlyMesh(Write("cut.ply", text.substr(0, last_vertex))); },
                        "Unexpected end of PLY file at vertex 3");
  // Cut before the last face line, inside its indices and inside its texture
  // coordinates.
  for (const size_t keep : {last_face, last_face + 5, text.size() - 4}) {
    SCOPED_TRACE(keep);
    ExpectInvalidArgument([&] { ReadPlyMesh(Write("cut.ply", text.substr(0, keep))); },
                          "Unexpected end of PLY file at face 1");
  }
}

// The colours are 1, 2, 3 and not the reader's default of 200, so a mesh that reads back as 200
// proves that the writer left the colours out.
PlyTexturedMesh MakeTexturedMesh() {
  PlyTexturedMesh mesh;
  for (const auto& p : kMesh.positions) {
    PlyMeshVertex v;
    v.x = p[0], v.y = p[1], v.z = p[2];
    v.r = 1, v.g = 2, v.b = 3;
    mesh.mesh.vertices.push_back(v);
  }
  for (const auto& f : kMesh.faces) {
    mesh.mesh.faces.push_back({uint64_t(f[1]), uint64_t(f[2]), uint64_t(f[3])});
  }
  for (const auto& uv : kMesh.uvs) mesh.face_uvs.insert(mesh.face_uvs.end(), uv.begin(), uv.end());
  mesh.texture_file = "texture.png";
  return mesh;
}

TEST_F(PlyTest, WrittenMeshesReadBack) {
  TestMesh want = kMesh;
  PlyTexturedMesh textured = MakeTexturedMesh();
  PlyTexturedMesh plain = textured;
  plain.face_uvs.clear();
  plain.texture_file.clear();

  const fs::path path = dir_ / "mesh.ply";
  WritePlyMesh(path, textured);
  EXPECT_FALSE(fs::exists(dir_ / "mesh.ply.tmp"));
  PlyTexturedMesh read = ReadPlyMesh(path);
  ExpectMeshEqual(read, want, /*with_colors=*/false);
  EXPECT_EQ(read.texture_file, "texture.png");
  // The name of the index list depends on the content: "vertex_indices" when texture coordinates
  // follow, "vertex_index" when they do not. Both spellings must be accepted by the reader.
  EXPECT_THAT(ReadFile(path), HasSubstr("property list uchar int vertex_indices\n"
                                        "property list uchar float texcoord\nend_header\n"));

  // Writes over the textured product at the same path, so coordinates or a texture name left from
  // the first write would show up in the next read.
  WritePlyMesh(path, plain);
  want.uvs.clear();
  read = ReadPlyMesh(path);
  ExpectMeshEqual(read, want, false);
  EXPECT_EQ(read.texture_file, "");
  const std::string content = ReadFile(path);
  EXPECT_THAT(content, HasSubstr("property list uchar int vertex_index\nend_header\n"));
  // 4 vertices of 12 bytes, 2 faces of 13 bytes.
  EXPECT_EQ(content.size() - (content.find("end_header\n") + 11), 4 * 12 + 2 * 13u);

  // A mesh with no vertices and no faces is still written as a complete file that can be read
  // again.
  WritePlyMesh(path, PlyTexturedMesh());
  read = ReadPlyMesh(path);
  EXPECT_TRUE(read.mesh.vertices.empty());
  EXPECT_TRUE(read.mesh.faces.empty());
}

TEST_F(PlyTest, TexturedObjWithMaterial) {
  fs::create_directories(dir_ / "out" / "textured");
  const fs::path obj = dir_ / "out" / "textured" / "model.obj";
  PlyTexturedMesh mesh = MakeTexturedMesh();
  // Shows the number format of the export: six significant digits, so this value is written as
  // 1.23457e+06 and loses its lower digits, unlike in the binary formats.
  mesh.mesh.vertices[3].x = 1234567.5f;
  WriteTexturedMeshObj(obj, mesh);

  // OBJ indices start at 1, so face 0, 1, 2 becomes 1, 2, 3. Texture coordinates are not shared
  // between corners: corner k of face i refers to entry 3 * i + k + 1, which gives the second face
  // 4, 5 and 6. The material library is named without its folder, as it lies beside the OBJ.
  EXPECT_EQ(ReadFile(obj),
            "mtllib model.mtl\n"
            "usemtl material0\n"
            "v 0 0 0\n"
            "v 1.5 0 -2\n"
            "v 0 1 3.25\n"
            "v 1.23457e+06 1 1\n"
            "vt 0 0\n"
            "vt 1 0\n"
            "vt 0 1\n"
            "vt 0.25 0.5\n"
            "vt 0.75 1\n"
            "vt 0.125 0\n"
            "f 1/1 2/2 3/3\n"
            "f 3/4 2/5 4/6\n");
  EXPECT_EQ(ReadFile(dir_ / "out" / "textured" / "model.mtl"),
            "newmtl material0\nKa 1.0 1.0 1.0\nKd 1.0 1.0 1.0\nKs 0.0 0.0 0.0\nd 1.0\n"
            "map_Kd texture.png\n");
  // The OBJ and the material file each have a temporary of their own, and neither may remain after
  // success.
  EXPECT_FALSE(fs::exists(dir_ / "out" / "textured" / "model.obj.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "textured" / "model.mtl.tmp"));
}

TEST_F(PlyTest, UntexturedObjHasNoMaterial) {
  PlyTexturedMesh mesh = MakeTexturedMesh();
  mesh.face_uvs.clear();
  mesh.texture_file.clear();
  const fs::path obj = dir_ / "plain.obj";
  WriteTexturedMeshObj(obj, mesh);
  // Without texture coordinates each face corner is a bare vertex index with no slash, and without
  // a texture the file has no material lines at its head.
  EXPECT_EQ(ReadFile(obj),
            "v 0 0 0\nv 1.5 0 -2\nv 0 1 3.25\nv 1 1 1\nf 1 2 3\nf 3 2 4\n");
  EXPECT_FALSE(fs::exists(dir_ / "plain.mtl"));
}

TEST_F(PlyTest, MisSizedUvsAreRefusedBeforeAnythingIsWritten) {
  PlyTexturedMesh mesh = MakeTexturedMesh();
  // Five values for each of the two faces gives 10 where 12 are needed. A total divisible by the
  // face count is still refused, because the check is for exactly six per face.
  mesh.face_uvs.resize(5 * mesh.mesh.faces.size());
  const std::string message =
      "Check failed: mesh.face_uvs.size() == mesh.mesh.faces.size() * 6 (10 vs. 12) "
      "Expected 6 UV coordinates per face";
  ExpectInvalidArgument([&] { WriteTexturedMeshObj(dir_ / "m.obj", mesh); }, message);
  ExpectInvalidArgument([&] { WritePlyMesh(dir_ / "m.ply", mesh); }, message);
  // The whole folder is inspected, so a temporary or a material file written ahead of the size
  // check would be caught too.
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace sfmkit
