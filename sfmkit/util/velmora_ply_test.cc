/*
 * Builds splat files in a scratch directory from generated headers and rows, then checks the
 * header parser, the bulk row reader and the range stream against them. The values in a generated
 * body are computed from row and column, so an expected number can be derived without reading the
 * file. The refusal tests compare message texts, some with the checked expression included, so
 * renaming a variable inside such a condition in the reader breaks them.
 */
#include "sfmkit/util/velmora_ply.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Passes only if `f` throws std::invalid_argument with `text` somewhere in its message; a
// different exception type fails the test.
template <typename F>
void ExpectInvalidArgument(F&& f, const std::string& text) {
  EXPECT_THAT(f, ThrowsMessage<std::invalid_argument>(HasSubstr(text)));
}

// The vertex properties of a degree-3 splat as the trainer writes them.
std::vector<std::string> SplatProperties(int num_rest = 45) {
  // Column order matters to the tests that index directly: f_rest_i is at 6 + i, and opacity
  // follows the last of them. With 45 rest columns there are 59 names, or 236 bytes a row.
  std::vector<std::string> names = {"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2"};
  for (int i = 0; i < num_rest; ++i) names.push_back("f_rest_" + std::to_string(i));
  names.push_back("opacity");
  for (const char* name : {"scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"}) {
    names.push_back(name);
  }
  return names;
}

// Value of column `column` of row `row` in the files the tests make.
float Value(uint64_t row, size_t column) { return static_cast<float>(row) * 100.0f + column; }

// `extra` lands right before `end_header` and has to bring its own line end. The length of the
// result is the data offset the reader should find.
std::string Header(const std::vector<std::string>& properties, uint64_t rows,
                   const std::string& extra = "", const std::string& eol = "\n") {
  std::string header = "ply" + eol + "format binary_little_endian 1.0" + eol +
                       "comment made by a test" + eol + "element vertex " +
                       std::to_string(rows) + eol;
  for (const std::string& name : properties) header += "property float " + name + eol;
  return header + extra + "end_header" + eol;
}

std::string Rows(size_t num_properties, uint64_t rows) {
  std::string body;
  for (uint64_t i = 0; i < rows; ++i) {
    for (size_t k = 0; k < num_properties; ++k) {
      // Row times 100 plus column is unique per cell while there are fewer than 100 columns, and
      // whole numbers stay exact in a float up to 2^24; row 19999 gives about two million.
      const float v = Value(i, k);
      uint32_t word;
      std::memcpy(&word, &v, 4);
      // Low byte first, whatever the host's order, to match the declared format.
      for (int b = 0; b < 4; ++b) body.push_back(static_cast<char>((word >> (8 * b)) & 0xFF));
    }
  }
  return body;
}

// Fixture whose files are called splat.ply by default, so a test that writes several in turn uses
// one path.
class SplatPlyTest : public testutil::ScratchDirTest {
 protected:
  fs::path Write(const std::string& content, const std::string& name = "splat.ply") {
    testutil::WriteFile(dir_ / name, content);
    return dir_ / name;
  }
  fs::path WriteSplat(const std::vector<std::string>& properties, uint64_t rows) {
    return Write(Header(properties, rows) + Rows(properties.size(), rows));
  }
};

// Gives properties.size() for an unknown name, so callers must pass one that exists.
size_t Column(const std::vector<std::string>& properties, const std::string& name) {
  return std::find(properties.begin(), properties.end(), name) - properties.begin();
}

TEST_F(SplatPlyTest, ReadsEveryAttributeOfADegreeThreeSplat) {
  std::vector<std::string> with_normals = SplatProperties();
  // The normals push every later column back by three, so the reader has to find columns by name.
  // 62 names make 248 bytes.
  with_normals.insert(with_normals.begin() + 3, {"nx", "ny", "nz"});
  struct Case {
    std::vector<std::string> properties;
    uint64_t row_bytes;
  };
  // 8200 rows: more than one read block.
  const uint64_t rows = 8200;
  for (const Case& c : {Case{SplatProperties(), 236}, Case{with_normals, 248}}) {
    SCOPED_TRACE(c.row_bytes);
    const fs::path path = WriteSplat(c.properties, rows);
    const SplatPlyHeader header = ReadSplatPly(path);
    EXPECT_EQ(header.vertex_count, rows);
    EXPECT_EQ(header.row_bytes, c.row_bytes);
    EXPECT_EQ(header.properties, c.properties);
    EXPECT_EQ(header.data_offset, Header(c.properties, rows).size());
    uint8_t bands = 0;
    EXPECT_EQ(SplatPlyReader::ShRestCount(header, &bands), 45u);
    EXPECT_EQ(bands, 3);

    const SplatPlyData data = ReadSplatPlyRows(path, header, /*stream_sh_rest=*/false);
    EXPECT_EQ(data.count, rows);
    EXPECT_EQ(data.sh_bands, 3);
    EXPECT_EQ(data.num_sh_rest, 45u);
    ASSERT_EQ(data.sh_rest.size(), 45 * rows);
    const auto& p = c.properties;
    // 8191 and 8192 lie on either side of the block boundary; rows - 1 ends the short second block
    // of 8 rows.
    for (const uint64_t i : {uint64_t{0}, uint64_t{8191}, uint64_t{8192}, rows - 1}) {
      SCOPED_TRACE(i);
      EXPECT_EQ(data.positions[3 * i + 2], Value(i, Column(p, "z")));
      EXPECT_EQ(data.scales[3 * i + 1], Value(i, Column(p, "scale_1")));
      EXPECT_EQ(data.rotations[4 * i + 3], Value(i, Column(p, "rot_3")));
      EXPECT_EQ(data.opacities[i], Value(i, Column(p, "opacity")));
      EXPECT_EQ(data.sh_dc[3 * i], Value(i, Column(p, "f_dc_0")));
      EXPECT_EQ(data.sh_rest[45 * i + 44], Value(i, Column(p, "f_rest_44")));
    }

    const SplatPlyData streamed = ReadSplatPlyRows(path, header, /*stream_sh_rest=*/true);
    EXPECT_TRUE(streamed.sh_rest.empty());
    EXPECT_EQ(streamed.num_sh_rest, 45u);
    // Skipping the rest columns must not shift the others.
    EXPECT_EQ(streamed.opacities, data.opacities);
  }
}

TEST_F(SplatPlyTest, DegreesFollowTheRestColumns) {
  for (const auto& [num_rest, degree] :
       std::vector<std::pair<int, int>>{{0, 0}, {9, 1}, {24, 2}, {45, 3}}) {
    SCOPED_TRACE(num_rest);
    const SplatPlyHeader header = ReadSplatPly(WriteSplat(SplatProperties(num_rest), 2));
    // A value that no accepted file yields, to show that Validate() stores the count even when it
    // is 0.
    uint64_t n = 99;
    EXPECT_EQ(header.Validate(&n), degree);
    EXPECT_EQ(n, uint64_t(num_rest));
    const SplatPlyData data = ReadSplatPlyRows(dir_ / "splat.ply", header, false);
    EXPECT_EQ(data.sh_rest.size(), 2u * num_rest);
  }
}

TEST_F(SplatPlyTest, HeaderLineEndsAreCountedInTheDataOffset) {
  const std::vector<std::string> properties = SplatProperties(0);
  // `\r\n` adds one byte per header line; if these were not counted, the rows would be read from
  // inside the header.
  const std::string header = Header(properties, 3, "", "\r\n");
  const fs::path path = Write(header + Rows(properties.size(), 3));
  const SplatPlyHeader parsed = ReadSplatPly(path);
  EXPECT_EQ(parsed.data_offset, header.size());
  EXPECT_EQ(parsed.properties, properties);
  // Row 2, column y: 2 * 100 + 1 = 201.
  EXPECT_EQ(ReadSplatPlyRows(path, parsed, false).positions[3 * 2 + 1], Value(2, 1));
}

TEST_F(SplatPlyTest, RefusesWhatCannotBeAddressedByOffset) {
  const std::vector<std::string> splat = SplatProperties(0);
  const std::string rows = Rows(splat.size(), 1);
  const std::string head = Header(splat, 1);
  // Changes the first match only and keeps the one-row body. A `from` that is absent makes
  // replace() throw std::out_of_range, so a case cannot silently test the unchanged header.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string header = head;
    header.replace(header.find(from), from.size(), to);
    return header + rows;
  };
  struct Case {
    std::string name;
    std::string file;
    std::string message;
  };
  std::vector<std::string> eight_rest = SplatProperties(9);
  // Index 14 is f_rest_8; removing it leaves 8 columns, a count not allowed.
  eight_rest.erase(eight_rest.begin() + 6 + 8);
  std::vector<std::string> missing_eighth = SplatProperties(9);
  // Renaming keeps the count at 9, so only the check of each index can notice the gap.
  missing_eighth[6 + 8] = "f_rest_9";
  std::vector<std::string> no_opacity = SplatProperties(0);
  no_opacity.erase(no_opacity.begin() + Column(no_opacity, "opacity"));

  // Many of the cases edit one detail of a valid one-row file. `property list uchar` has three
  // fields, too few for a name, so the list is reported as unnamed. The 14 float columns make a
  // 56-byte row, and dropping the last byte leaves 55.
  const std::vector<Case> cases = {
      {"ascii", replace("binary_little_endian 1.0", "ascii 1.0"),
       "Check failed: encoding == \"binary_little_endian\" (ascii vs. binary_little_endian) "
       "Unsupported splat ply: format is `ascii`, but only `binary_little_endian` rows can be "
       "addressed by offset"},
      {"big endian", replace("binary_little_endian", "binary_big_endian"),
       "format is `binary_big_endian`"},
      {"no format", replace("format binary_little_endian 1.0\n", ""),
       "Check failed: format_seen Malformed ply: the header has no `format` line"},
      {"first line", replace("ply\n", "plyx\n"), "Malformed ply: the first line is not `ply`"},
      {"uchar", replace("property float opacity", "property uchar opacity"),
       "Check failed: data_type == \"float\" || data_type == \"float32\" Unsupported splat ply: "
       "vertex property `opacity` has type `uchar`, but every property must be `float`"},
      {"double", replace("property float x", "property double x"),
       "Unsupported splat ply: vertex property `x` is a double. Splats are processed as 32-bit "
       "floats"},
      {"unnamed list", replace("property float x", "property list uchar"),
       "Unsupported splat ply: vertex property `<unnamed>` is a list, which gives rows a "
       "variable size"},
      {"named list", replace("property float x", "property list uchar int ids"),
       "vertex property `ids` is a list"},
      {"short property", replace("property float x", "property float"),
       "Malformed ply: bad property line: `property float`"},
      {"plus count", replace("element vertex 1", "element vertex +1"),
       "Check failed: is_digits Malformed ply: bad element count in `element vertex +1`"},
      {"short element", replace("element vertex 1", "element vertex"),
       "Malformed ply: bad element line: `element vertex`"},
      {"too many", replace("element vertex 1", "element vertex 4294967297"),
       "Check failed: vertex.count <= kMaxPlyVertices (4294967297 vs. 4294967296) Ply file "
       "declares too many vertices"},
      {"property first", replace("element vertex 1", "property float w\nelement vertex 1"),
       "Malformed ply: property declared before any element: `property float w`"},
      {"no elements",
       "ply\nformat binary_little_endian 1.0\nend_header\n", "Malformed ply: the header has no elements"},
      {"first element", replace("element vertex 1", "element camera 0\nelement vertex 1"),
       "Unsupported splat ply: the first element is `camera`, not `vertex`"},
      {"second element", replace("end_header", "element face 12\nproperty list uchar int v\nend_header"),
       "Check failed: elements[i].count == 0u (12 vs. 0) Unsupported splat ply: the file has a "
       "second non-empty element `face` (12 rows) after `vertex`"},
      {"no properties", "ply\nformat binary_little_endian 1.0\nelement vertex 0\nend_header\n",
       "Malformed ply: the vertex element declares no properties"},
      {"short payload", (head + rows).substr(0, head.size() + rows.size() - 1),
       "Check failed: available >= payload (55 vs. 56) Malformed ply: the header declares 1 "
       "vertices (56 bytes) but only 55 bytes follow it — the file is truncated"},
      {"eof in header", "ply\nformat binary_little_endian 1.0\nelement vertex 0\n",
       "the file ended before `end_header`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = Write(c.file);
    ExpectInvalidArgument([&] { ReadSplatPly(path); }, c.message);
  }

  // A later element without rows is accepted.
  EXPECT_EQ(ReadSplatPly(Write(replace("end_header", "element face 0\nend_header"))).vertex_count,
            1u);

  // Columns that the header accepts but a splat lacks.
  const std::vector<std::pair<std::vector<std::string>, std::string>> column_cases = {
      {eight_rest,
       "Check failed: found != std::end(kSplatShRestCounts) Unsupported splat ply: the ply has 8 "
       "`f_rest_*` columns; a gaussian splat carries 0, 9, 24 or 45"},
      {missing_eighth,
       "Check failed: layout.HasProperty(\"f_rest_\" + std::to_string(index)) Unsupported splat "
       "ply: the ply declares 9 `f_rest_*` columns but `f_rest_8` is not among them"},
      {no_opacity,
       "Check failed: index >= 0 (-1 vs. 0) Unsupported splat ply: the ply has no `opacity` "
       "column, so it is not a gaussian splat"},
  };
  for (const auto& [properties, message] : column_cases) {
    SCOPED_TRACE(message);
    const fs::path path = WriteSplat(properties, 1);
    // The header pass does not look at which columns exist, so it succeeds; the column checks run
    // in ReadSplatPlyRows().
    const SplatPlyHeader header = ReadSplatPly(path);
    ExpectInvalidArgument([&] { ReadSplatPlyRows(path, header, false); }, message);
  }
}

TEST_F(SplatPlyTest, HeaderLineLimit) {
  const std::string start =
      "ply\nformat binary_little_endian 1.0\nelement vertex 0\nproperty float x\n";
  std::string lines = start;
  // `start` holds 4 lines, so the loop brings the total to exactly 100000, the most allowed ahead
  // of `end_header`.
  for (int i = 4; i < 100000; ++i) lines += "comment\n";
  EXPECT_EQ(ReadSplatPly(Write(lines + "end_header\n")).vertex_count, 0u);
  const fs::path path = Write(lines + "comment\nend_header\n");
  ExpectInvalidArgument([&] { ReadSplatPly(path); },
                        "Check failed: header_lines.size() <= kMaxHeaderLines (100001 vs. 100000) "
                        "Malformed ply \"" + path.string() +
                            "\": no `end_header` in the first 100000 lines — this is probably "
                            "not a ply file");
}

TEST_F(SplatPlyTest, FilesThatShrinkAfterTheHeaderFail) {
  const std::vector<std::string> properties = SplatProperties(9);
  const uint64_t rows = 10000;
  const fs::path path = WriteSplat(properties, rows);
  // Read while the file is whole; after the cut its length check would refuse the file.
  const SplatPlyHeader header = ReadSplatPly(path);
  std::unique_ptr<SplatPlyStream> stream = OpenSplatPlyStream(path, header);
  // Cut the file in the middle of row 9000.
  fs::resize_file(path, header.data_offset + 9000 * header.row_bytes + 7);

  // Rows are 23 columns or 92 bytes. The second block wants 10000 - 8192 = 1808 rows, 166336
  // bytes, and gets 808 rows and 7 bytes, 74343 in all, so 8192 + 808 = 9000 whole rows are
  // reported.
  ExpectInvalidArgument([&] { ReadSplatPlyRows(path, header, true); },
                        "Check failed: file.gcount() == wanted (74343 vs. 166336) Malformed "
                        "ply \"" + path.string() +
                            "\": the vertex payload ended after 9000 of 10000 rows");

  std::vector<float> out(9 * 2000);
  // 2000 rows fit one block, so the message names row 8000, where that block starts, not the row
  // at which the data ends.
  ExpectInvalidArgument([&] { stream->ReadShRows(8000, 2000, out.data()); },
                        "Malformed ply \"" + path.string() +
                            "\": the vertex payload ended inside the tile at splat 8000");
  // The stream stays usable and seeks again.
  const uint64_t seeks = stream->num_seeks();
  // Rows 8000 to 8999 are still whole. The failed read forgot its position, so this one has to
  // clear the error and seek.
  stream->ReadShRows(8000, 1000, out.data());
  EXPECT_EQ(stream->num_seeks(), seeks + 1);
  // Last coefficient of the last row read, at 9 * 999 + 8.
  EXPECT_EQ(out[9 * 999 + 8], Value(8999, Column(properties, "f_rest_8")));
}

TEST_F(SplatPlyTest, StreamReadsRestRowsAndSeeksOnlyWhenItMustJump) {
  const std::vector<std::string> properties = SplatProperties(24);
  const uint64_t rows = 20000;
  const fs::path path = WriteSplat(properties, rows);
  const SplatPlyHeader header = ReadSplatPly(path);
  const SplatPlyData data = ReadSplatPlyRows(path, header, false);
  std::unique_ptr<SplatPlyStream> stream = OpenSplatPlyStream(path, header);
  ASSERT_EQ(stream->num_sh_rest(), 24u);

  // `seeks_after` is the running total since the stream was opened, not the seeks of one read.
  struct Read {
    uint64_t first_row, num_rows, seeks_after;
  };
  // Continuing reads do not seek; a jump back does. 10000 rows span blocks.
  for (const Read& r : {Read{0, 100, 1}, Read{100, 100, 1}, Read{50, 100, 2},
                        Read{150, 10000, 2}, Read{19999, 1, 3}}) {
    // The first read seeks because the position is still unknown. Rows 100 and 150 are where the
    // read before them ended, while 50 and 19999 are jumps. The 10000 rows are read as 8192 and
    // then 1808.
    SCOPED_TRACE(r.first_row);
    // -1 occurs in no generated file, so a slot left unwritten would show.
    std::vector<float> out(24 * r.num_rows, -1.0f);
    stream->ReadShRows(r.first_row, r.num_rows, out.data());
    EXPECT_EQ(stream->num_seeks(), r.seeks_after);
    const std::vector<float> want(data.sh_rest.begin() + 24 * r.first_row,
                                  data.sh_rest.begin() + 24 * (r.first_row + r.num_rows));
    EXPECT_EQ(out, want);
  }

  // No rows: `out` is not looked at. Rows into nowhere, or past the end, fail.
  stream->ReadShRows(5, 0, nullptr);
  ExpectInvalidArgument([&] { stream->ReadShRows(5, 1, nullptr); }, "'out' Must be non NULL");
  float one[24];
  // The range check throws before anything is written, so room for one row is enough.
  ExpectInvalidArgument([&] { stream->ReadShRows(19999, 2, one); },
                        "Check failed: first_row + num_rows <= vertex_count_ (20001 vs. 20000)");
}

TEST_F(SplatPlyTest, StreamWithoutRestColumnsReadsNothing) {
  const fs::path path = WriteSplat(SplatProperties(0), 4);
  std::unique_ptr<SplatPlyStream> stream = OpenSplatPlyStream(path, ReadSplatPly(path));
  // Null is accepted here: with no rest columns the call returns before it looks at `out` or
  // seeks.
  stream->ReadShRows(0, 4, nullptr);
  EXPECT_EQ(stream->num_seeks(), 0u);
}

TEST_F(SplatPlyTest, MissingFileFailsTheOpenCheck) {
  const fs::path path = dir_ / "missing.ply";
  ExpectInvalidArgument([&] { ReadSplatPly(path); },
                        "Check failed: (file).is_open() Could not open \"" + path.string() +
                            "\". Is the path a directory or does the parent dir not exist?");
  // Made by hand, since ReadSplatPly() cannot supply a header for a missing file. The constructor
  // checks the open before it uses the columns.
  SplatPlyHeader header;
  header.properties = SplatProperties(0);
  ExpectInvalidArgument([&] { OpenSplatPlyStream(path, header); },
                        "Check failed: (file_).is_open() Could not open");
}

}  // namespace
}  // namespace sfmkit
