/*
 * Checks the splat PLY reader, row reader, filter and join against real files in a scratch folder,
 * comparing exact error texts and whole output bytes. Most tests walk a table of cases that reuses
 * one file name, so each case overwrites the file before it. A header from read_splat_ply is
 * normally fed on to read_positions, write_filtered_ply or concatenate; one test builds the header
 * by hand to reach the row reader with files the strict check refuses. The writer tests also
 * compare files before and after a refused call, since a failure must leave earlier outputs as
 * they were.
 */
#include "src/velmora/velmora_ply.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <limits>
#include <tuple>
#include <variant>

#include "src/velmora/testing/splat_ply_testing.h"

namespace corvane::velmora {
namespace {

using testing::FloatBytes;
using testing::SplatHeaderText;
using testing::WriteSplat;

// A format pattern whose {} takes the vertex count as text, so a case can also pass a count that
// is not a valid number. Three float columns make a row of 12 bytes, which the body sizes in the
// cases rely on: a count of 12 needs 144 bytes and a count of 2 needs 24.
const std::string kXyzHeader =
    "ply\nformat binary_little_endian 1.0\nelement vertex {}\nproperty float x\nproperty float "
    "y\nproperty float z\nend_header\n";

// `lines` empty lines after the first, the shape of a long header.
std::string ManyLines(std::size_t lines, bool end) {
  std::string text = "ply\nformat binary_little_endian 1.0\nelement vertex 0\nproperty float x\n";
  // The opening text already holds four lines, so this brings the total before end_header to
  // exactly the requested number: 100000 adds 99996 empty lines. The argument must be at least 4,
  // because the unsigned subtraction would wrap below that.
  text.append(lines - 4, '\n');
  if (end) text += "end_header\n";
  return text;
}

// Each case writes a header text plus a number of body bytes and expects either a vertex count or
// the full error text. The texts are compared whole, so rewording a message in the reader means
// changing it here as well.
TEST(ReadSplatPly, ChecksTheHeaderStrictly) {
  struct Case {
    std::string name;
    std::string header;
    // Only the length counts, because the header check compares the file size with the declared
    // size and does not look at the bytes themselves.
    std::size_t body;  // bytes after the header
    // The vertex count when accepted, or the error's text.
    std::variant<std::uint64_t, std::string> expected;
  };
  const auto xyz = [](const std::string& count) {
    // The pattern is a string built at run time, so fmt cannot check it during compilation and
    // needs the runtime wrapper.
    return fmt::format(fmt::runtime(kXyzHeader), count);
  };
  // Still holds a {} for the format word, which the big endian and ascii cases fill in.
  const std::string bad_format =
      "format is `{}`, but only `binary_little_endian` can be filtered without re-encoding every "
      "column";
  // Expected counts carry the u suffix because a plain int would narrow to std::uint64_t, and the
  // variant then accepts no alternative. The boundary cases come in pairs: 100000 lines before
  // end_header pass while 100001 lines without it fail, and 2 rows of 12 bytes pass with 24 body
  // bytes but fail with 23. In the overflow case the largest 64-bit count times 12 does not fit,
  // and the expected byte count stays at the maximum instead of wrapping to a small number that an
  // empty body might satisfy.
  const std::vector<Case> cases = {
      {"trailing blanks after ply", "ply  \t\nformat binary_little_endian 1.0\nelement vertex 1\n"
                                    "property float x\nend_header\n", 4, 1u},
      {"upper-case first line", "PLY\nformat binary_little_endian 1.0\nend_header\n", 0,
       "malformed ply: the first line is not `ply`"},
      {"count with plus", xyz("+12"), 144, 12u},
      {"negative count", xyz("-1"), 0, "malformed ply: bad element line: `element vertex -1`"},
      {"exponent count", xyz("1e3"), 0, "malformed ply: bad element line: `element vertex 1e3`"},
      {"element without count", "ply\nformat binary_little_endian 1.0\nelement vertex\nend_header\n",
       0, "malformed ply: bad element line: `element vertex`"},
      {"format without version", "ply\nformat binary_little_endian\nelement vertex 1\n"
                                 "property float x\nend_header\n", 4, 1u},
      {"big endian", "ply\nformat binary_big_endian 1.0\nend_header\n", 0,
       "unsupported splat ply: " + fmt::format(fmt::runtime(bad_format), "binary_big_endian")},
      {"ascii", "ply\ncomment before the format\nformat ascii 1.0\nend_header\n", 0,
       "unsupported splat ply: " + fmt::format(fmt::runtime(bad_format), "ascii")},
      {"float32", "ply\nformat binary_little_endian 1.0\nelement vertex 1\n"
                  "property float32 x\nend_header\n", 4, 1u},
      {"double", "ply\nformat binary_little_endian 1.0\nelement vertex 1\n"
                 "property double x\nend_header\n", 8,
       "unsupported splat ply: vertex property `x` has type `double`, but every property must be "
       "`float`"},
      {"uchar", "ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\n"
                "property uchar red\nend_header\n", 8,
       "unsupported splat ply: vertex property `red` has type `uchar`, but every property must be "
       "`float`"},
      {"named list", "ply\nformat binary_little_endian 1.0\nelement vertex 1\n"
                     "property list uchar int vertex_indices\nend_header\n", 0,
       "unsupported splat ply: vertex property `vertex_indices` is a list, which gives rows a "
       "variable size"},
      {"unnamed list", "ply\nformat binary_little_endian 1.0\nelement vertex 1\n"
                       "property list uchar int\nend_header\n", 0,
       "unsupported splat ply: vertex property `<unnamed>` is a list, which gives rows a variable "
       "size"},
      {"later element of 0 rows", "ply\nformat binary_little_endian 1.0\nelement vertex 1\n"
                                  "property float x\nelement face 0\nproperty double q\n"
                                  "property list uchar int vertex_indices\nend_header\n", 4, 1u},
      {"later element of 1 row", "ply\nformat binary_little_endian 1.0\nelement vertex 1\n"
                                 "property float x\nelement face 1\nend_header\n", 4,
       "unsupported splat ply: the file has a second non-empty element `face` (1 rows) after "
       "`vertex`"},
      {"100000 lines then end_header", ManyLines(100000, true), 0, 0u},
      {"100001 lines without end_header", ManyLines(100001, false), 0,
       "malformed ply: no `end_header` in the first 100000 lines — this is probably not a ply "
       "file"},
      {"exact size", xyz("2"), 24, 2u},
      {"one byte short", xyz("2"), 23,
       "malformed ply: the header declares 2 vertices (24 bytes) but only 23 bytes follow it — "
       "the file is truncated"},
      {"size overflows", xyz("18446744073709551615"), 0,
       "malformed ply: the header declares 18446744073709551615 vertices (18446744073709551615 "
       "bytes) but only 0 bytes follow it — the file is truncated"},
      {"no end_header", "ply\nformat binary_little_endian 1.0\n", 0,
       "malformed ply: the file ended before `end_header`"},
      {"no format", "ply\nelement vertex 0\nproperty float x\nend_header\n", 0,
       "malformed ply: the header has no `format` line"},
      {"property first", "ply\nformat binary_little_endian 1.0\nproperty float x\nend_header\n", 0,
       "malformed ply: property declared before any element: `property float x`"},
      {"bad property line", "ply\nformat binary_little_endian 1.0\nelement vertex 0\n"
                            "property float\nend_header\n", 0,
       "malformed ply: bad property line: `property float`"},
      {"no element", "ply\nformat binary_little_endian 1.0\nend_header\n", 0,
       "unsupported splat ply: the first element is `<none>`, not `vertex`"},
      {"face first", "ply\nformat binary_little_endian 1.0\nelement face 0\nend_header\n", 0,
       "unsupported splat ply: the first element is `face`, not `vertex`"},
      {"no properties", "ply\nformat binary_little_endian 1.0\nelement vertex 0\nend_header\n", 0,
       "malformed ply: the vertex element declares no properties"},
  };
  testutil::ScratchDir folder;
  for (const Case& c : cases) {
    const std::filesystem::path path = folder.Path("case.ply");
    // The body is made of zero bytes, and the round brackets matter: they select the
    // count-and-character constructor, where braces would make a two-character string.
    testutil::WriteFile(path, c.header + std::string(c.body, '\0'));
    const auto header = read_splat_ply(path);
    if (std::holds_alternative<std::uint64_t>(c.expected)) {
      // A failed ASSERT leaves the whole test, so the accesses below run only on a header that
      // exists. The streamed message is evaluated only on failure, which is why calling error()
      // here is valid.
      ASSERT_TRUE(header.has_value()) << c.name << ": " << header.error().text();
      EXPECT_EQ(header->vertex_count, std::get<std::uint64_t>(c.expected)) << c.name;
      // The offset must land on the first body byte, which in these files is exactly the length of
      // the header text.
      EXPECT_EQ(header->data_offset, c.header.size()) << c.name;
    } else {
      ASSERT_FALSE(header.has_value()) << c.name;
      // Error cases are told apart by text alone; the prefix already shows whether the kind was
      // unsupported or malformed.
      EXPECT_EQ(header.error().text(), std::get<std::string>(c.expected)) << c.name;
    }
  }
  // This name was not written above, so opening it fails, and the expected text is the path
  // followed by the operating system's error for a missing file.
  const auto missing = read_splat_ply(folder.Path("missing.ply"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            (folder.Path("missing.ply")).string() + ": No such file or directory (os error 2)");
}

// The strict check accepts CR LF line ends and strips them from the returned lines, while the row
// reader refuses the very same file.
TEST(ReadSplatPly, ReturnsTheWholeHeaderAndPassesCrLf) {
  testutil::ScratchDir folder;
  const std::filesystem::path path = folder.Path("crlf.ply");
  const std::string text = SplatHeaderText(2, {"x", "y", "z", "f_dc_0"}, "\r\n");
  testutil::WriteFile(path, text + FloatBytes({{1, 2, 3, 4}, {5, 6, 7, 8}}));
  const auto header = read_splat_ply(path);
  ASSERT_TRUE(header.has_value()) << header.error().text();
  SplatHeader expected;
  // The comment line is kept in the list, so the vertex element is the fourth line and its index
  // is 3.
  expected.header_lines = {"ply",
                           "format binary_little_endian 1.0",
                           "comment written by a test",
                           "element vertex 2",
                           "property float x",
                           "property float y",
                           "property float z",
                           "property float f_dc_0",
                           "end_header"};
  expected.properties = {"x", "y", "z", "f_dc_0"};
  expected.vertex_line = 3;
  expected.vertex_count = 2;
  // Four float columns of 4 bytes each.
  expected.row_size = 16;
  // Counts the CR characters too: the offset refers to the raw file and not to the stripped lines.
  expected.data_offset = text.size();
  // Compares every field through the defaulted operator, so a field added to SplatHeader with a
  // value other than its default must be set above as well.
  EXPECT_EQ(*header, expected);
  // The row reader wants `end_header` and one LF.
  const auto columns = read_positions(path, *header);
  ASSERT_FALSE(columns.has_value());
  EXPECT_EQ(columns.error().kind, SplatPlyError::Kind::kMalformed);
}

// Columns are found by name, in whatever order the file declares them. Scales, rotations and
// opacities are optional and leave an empty vector when absent.
TEST(ReadPositions, ColumnsByNameAndFiniteFlags) {
  testutil::ScratchDir folder;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<std::string> columns;
    std::vector<std::vector<float>> rows;
    // Whether each optional group is expected to hold one entry per row. A group is all or
    // nothing: with rot_0 to rot_2 but no rot_3, the rotations stay empty.
    bool scales, rotations, opacities;
    // One flag per row, covering the columns that have no slot of their own as well: an infinite
    // f_dc_0 or a NaN in f_rest_5 marks the row as not finite although its position is fine.
    std::vector<bool> finite;
  };
  std::vector<std::string> rest = {"x", "y", "z"};
  for (int i = 0; i < 8; ++i) rest.push_back("f_rest_" + std::to_string(i));
  // Eleven values for x, y, z and f_rest_0 to f_rest_7; the NaN at index 8 is therefore f_rest_5.
  std::vector<float> rest_row = {1, 2, 3, 0, 0, 0, 0, 0, nan, 0, 0};
  const std::vector<Case> cases = {
      {"every column, in another order",
       {"opacity", "rot_3", "rot_2", "rot_1", "rot_0", "scale_2", "scale_1", "scale_0", "z", "y",
        "x", "nx"},
       {{0.5f, 4, 3, 2, 1, -3, -2, -1, 30, 20, 10, 9}},
       true, true, true, {true}},
      {"no rot_3", {"x", "y", "z", "rot_0", "rot_1", "rot_2"}, {{1, 2, 3, 1, 0, 0}}, false, false,
       false, {true}},
      {"colour only", {"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2"},
       {{1, 2, 3, 0.1f, 0.2f, 0.3f}, {4, 5, 6, std::numeric_limits<float>::infinity(), 0, 0}},
       false, false, false, {true, false}},
      {"NaN f_rest_5", rest, {rest_row, {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0}}, false, false, false,
       {false, true}},
      {"no rows", {"x", "y", "z", "opacity"}, {}, false, false, true, {}},
  };
  for (const Case& c : cases) {
    const std::filesystem::path path = folder.Path("columns.ply");
    WriteSplat(path, c.columns, c.rows);
    const auto header = read_splat_ply(path);
    ASSERT_TRUE(header.has_value()) << c.name;
    const auto columns = read_positions(path, *header);
    ASSERT_TRUE(columns.has_value()) << c.name << ": " << columns.error().text();
    EXPECT_EQ(columns->rows, c.rows.size()) << c.name;
    EXPECT_EQ(columns->positions.size(), c.rows.size()) << c.name;
    EXPECT_EQ(columns->finite, c.finite) << c.name;
    // An absent group must be empty rather than filled with defaults, so its size tells whether
    // the file had the columns.
    EXPECT_EQ(columns->log_scales.size(), c.scales ? c.rows.size() : 0) << c.name;
    EXPECT_EQ(columns->rotations.size(), c.rotations ? c.rows.size() : 0) << c.name;
    EXPECT_EQ(columns->opacities.size(), c.opacities ? c.rows.size() : 0) << c.name;
  }
  // The first case's values by slot.
  WriteSplat(folder.Path("all.ply"), cases[0].columns, cases[0].rows);
  const auto header = read_splat_ply(folder.Path("all.ply"));
  const auto columns = read_positions(folder.Path("all.ply"), *header);
  ASSERT_TRUE(columns.has_value());
  // The row stores its columns almost backwards, so reading by position instead of by name would
  // mix the values up: x is the eleventh value, 10, and the rotation 4, 3, 2, 1 comes back as 1,
  // 2, 3, 4. Scales, rotation and opacity are returned as stored, without being exponentiated,
  // normalised or otherwise converted.
  EXPECT_EQ(columns->positions[0], (Vec3f{10, 20, 30}));
  EXPECT_EQ(columns->log_scales[0], (Vec3f{-1, -2, -3}));
  EXPECT_EQ(columns->rotations[0], (std::array<float, 4>{1, 2, 3, 4}));
  EXPECT_EQ(columns->opacities[0], 0.5f);
}

// Each file here passes the header check and is refused only by the row reader, which pins down
// where the second is stricter.
TEST(ReadPositions, Refusals) {
  testutil::ScratchDir folder;
  struct Case {
    std::string name;
    std::string file;
    std::string text;
  };
  // The files after the first declare only x, yet the expected text names the bad header line: a
  // header the row reader cannot parse is reported ahead of missing x, y or z columns.
  const std::vector<Case> cases = {
      {"no x", SplatHeaderText(1, {"y", "z"}) + FloatBytes({{1, 2}}),
       "malformed ply: the vertex element has no x/y/z properties"},
      {"format without version",
       "ply\nformat binary_little_endian\nelement vertex 1\nproperty float x\nend_header\n" +
           FloatBytes({{1}}),
       "malformed ply: Invalid format line"},
      {"short property line of a later element",
       "ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\n"
       "element face 0\nproperty int\nend_header\n" + FloatBytes({{1}}),
       "malformed ply: Invalid property line"},
      {"short list line of a later element",
       "ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\n"
       "element face 0\nproperty list uchar int\nend_header\n" + FloatBytes({{1}}),
       "malformed ply: Invalid list property line"},
      {"unknown type in a later element",
       "ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\n"
       "element face 0\nproperty quad q\nend_header\n" + FloatBytes({{1}}),
       "malformed ply: Unknown scalar type: quad"},
  };
  for (const Case& c : cases) {
    const std::filesystem::path path = folder.Path("refused.ply");
    testutil::WriteFile(path, c.file);
    const auto header = read_splat_ply(path);
    // The header check has to succeed first; otherwise the case would not show a difference
    // between the two readers.
    ASSERT_TRUE(header.has_value()) << c.name << ": " << header.error().text();
    const auto columns = read_positions(path, *header);
    ASSERT_FALSE(columns.has_value()) << c.name;
    EXPECT_EQ(columns.error().text(), c.text) << c.name;
  }
  // A header that no longer matches its file: fewer rows than declared.
  WriteSplat(folder.Path("two.ply"), {"x", "y", "z"}, {{1, 2, 3}, {4, 5, 6}});
  auto header = read_splat_ply(folder.Path("two.ply"));
  ASSERT_TRUE(header.has_value());
  // The file is replaced after its header was taken, so the caller still holds a count of 2 while
  // the file has 1 row. The count in the message comes from the caller's header, and a short
  // result is an error rather than a shorter set of columns.
  WriteSplat(folder.Path("two.ply"), {"x", "y", "z"}, {{1, 2, 3}});
  const auto columns = read_positions(folder.Path("two.ply"), *header);
  ASSERT_FALSE(columns.has_value());
  EXPECT_EQ(columns.error().text(),
            "malformed ply: the header declares 2 vertices but only 1 could be read");
}

TEST(ReadPositions, TheRowReaderDecodesEveryFormatAndType) {
  // The same two rows in ascii, big-endian and little-endian form, typed
  // double, int, uchar and float; the row reader is handed a header of
  // the same names (the strict check would refuse these files).
  const std::string properties =
      "element vertex 2\nproperty double x\nproperty int y\nproperty uchar z\n"
      "property float opacity\nelement face 1\nproperty list uchar int vertex_indices\n"
      "end_header\n";
  // Builds two rows of 17 bytes (8 + 4 + 1 + 4) and one face row. Values are copied in the byte
  // order of the host, so the unreversed form is little-endian only on a little-endian machine.
  const auto binary = [](bool big) {
    std::string bytes;
    const auto put = [&](const void* value, std::size_t size) {
      std::string raw(static_cast<const char*>(value), size);
      // Each value is reversed on its own; reversing the whole row would change the column order
      // too.
      if (big) std::reverse(raw.begin(), raw.end());
      bytes += raw;
    };
    for (const auto& [x, y, z, o] : std::vector<std::tuple<double, std::int32_t, std::uint8_t, float>>{
             {1.5, -7, 200, 0.25f}, {1e300, 3, 0, -1.0f}}) {
      put(&x, 8), put(&y, 4), put(&z, 1), put(&o, 4);
    }
    // The length is given explicitly because the literal contains zero bytes and would otherwise
    // end at the first one. It is one uchar count plus three 4-byte ints, 13 bytes, appended
    // unchanged for both byte orders since no expectation looks at the face values.
    return bytes + std::string("\x03\0\0\0\x01\0\0\0\x02\0\0\0\0", 13);
  };
  struct Case {
    std::string format;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"ascii", "1.5 -7 200 0.25\n1e300 3 0 -1\n3 0 1 2\n"},
      {"binary_big_endian", binary(true)},
      {"binary_little_endian", binary(false)},
  };
  // Only the names and the count are filled in, as these are the two fields read_positions uses.
  SplatHeader header;
  header.properties = {"x", "y", "z", "opacity"};
  header.vertex_count = 2;
  testutil::ScratchDir folder;
  for (const Case& c : cases) {
    const std::filesystem::path path = folder.Path("typed.ply");
    testutil::WriteFile(path, "ply\nformat " + c.format + " 1.0\n" + properties + c.body);
    const auto columns = read_positions(path, header);
    ASSERT_TRUE(columns.has_value()) << c.format << ": " << columns.error().text();
    // 1e300 is a finite double but far beyond the float range, so it is expected as infinity. The
    // finite flag below is judged on the narrowed value, which is why the second row is false.
    EXPECT_EQ(columns->positions,
              (std::vector<Vec3f>{{1.5f, -7, 200}, {std::numeric_limits<float>::infinity(), 3, 0}}))
        << c.format;
    EXPECT_EQ(columns->opacities, (std::vector<float>{0.25f, -1.0f})) << c.format;
    EXPECT_EQ(columns->finite, (std::vector<bool>{true, false})) << c.format;
  }
  // A list in the first element fails the row.
  testutil::WriteFile(folder.Path("list.ply"),
                      "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\n"
                      "property list uchar int i\nend_header\n1 1 5\n");
  header.properties = {"x"};
  header.vertex_count = 1;
  const auto list = read_positions(folder.Path("list.ply"), header);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind, SplatPlyError::Kind::kMalformed);
}

// The rows of a 3-column file: row i is (i, 10 i, 100 i).
std::vector<std::vector<float>> Rows(int count, int first = 0) {
  // Starting at a later index keeps rows of different files distinguishable: Rows(4, 10)[1] is
  // (11, 110, 1100). The values are whole numbers small enough for a float to hold exactly, so
  // byte comparisons are reliable.
  std::vector<std::vector<float>> rows;
  for (int i = first; i < first + count; ++i) {
    rows.push_back({float(i), 10.0f * i, 100.0f * i});
  }
  return rows;
}

// The whole output file is compared byte for byte with a header for the new count followed by the
// expected rows.
TEST(WriteFilteredPly, CopiesTheKeptRowsUnderANewCount) {
  testutil::ScratchDir folder;
  const std::filesystem::path input = folder.Path("in.ply");
  // 5000 rows: more than one run of 4096 rows.
  const std::vector<std::vector<float>> rows = Rows(5000);
  // The input has CR LF line ends while the expected output header below does not, so the writer
  // is shown to emit its own line ends rather than copy the header bytes.
  WriteSplat(input, {"x", "y", "z"}, rows, "\r\n");
  const auto header = read_splat_ply(input);
  ASSERT_TRUE(header.has_value());

  struct Case {
    std::string name;
    std::function<bool(std::size_t)> keep;
  };
  // The patterns vary the length of the kept stretches: every third row keeps 1667 isolated rows,
  // and the long skip keeps rows 0 to 9 and 4501 to 4999, 509 in all, with a gap that spans row
  // 4096.
  const std::vector<Case> cases = {
      {"every row", [](std::size_t) { return true; }},
      {"none", [](std::size_t) { return false; }},
      {"every third", [](std::size_t i) { return i % 3 == 0; }},
      {"a long skip", [](std::size_t i) { return i < 10 || i > 4500; }},
  };
  for (const Case& c : cases) {
    // The mask needs exactly one entry per vertex of the input, dropped rows included.
    KeepMask mask(rows.size());
    std::vector<std::vector<float>> expected_rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      mask[i] = c.keep(i) ? 1 : 0;
      if (mask[i] == 1) expected_rows.push_back(rows[i]);
    }
    // Neither folder exists before the first case, so the writer has to create them; the later
    // cases replace the file the previous one left.
    const std::filesystem::path output = folder.Path("out") / "deeper" / "filtered.ply";
    const auto written = write_filtered_ply(input, output, *header, mask);
    ASSERT_TRUE(written.has_value()) << c.name << ": " << written.error().text();
    EXPECT_EQ(*written, expected_rows.size()) << c.name;
    EXPECT_EQ(testutil::ReadFile(output),
              SplatHeaderText(expected_rows.size(), {"x", "y", "z"}) + FloatBytes(expected_rows))
        << c.name;
    // The result must itself pass the strict check, also when no row was kept and the file is a
    // header with a count of 0.
    const auto reread = read_splat_ply(output);
    ASSERT_TRUE(reread.has_value()) << c.name;
    EXPECT_EQ(reread->vertex_count, expected_rows.size());
  }
  // The output folder holds nothing else.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path("out") / "deeper"),
                          std::filesystem::directory_iterator()),
            1);
}

// Covers refusals made before anything is written and failures in the middle of a copy.
TEST(WriteFilteredPly, RefusalsAndFailuresLeaveEarlierOutputs) {
  testutil::ScratchDir folder;
  const std::filesystem::path input = folder.Path("in.ply");
  WriteSplat(input, {"x", "y", "z"}, Rows(3));
  const auto header = read_splat_ply(input);
  ASSERT_TRUE(header.has_value());
  const KeepMask all = {1, 1, 1};
  const std::string input_bytes = testutil::ReadFile(input);

  struct Case {
    std::string name;
    std::filesystem::path output;
    KeepMask mask;
    std::string text;
  };
  const std::string same = "unsupported splat ply: the cleaned splat cannot be written over its "
                           "own input (" + input.string() + ")";
  // The second and third outputs spell the input's path differently, so comparing the path strings
  // would miss them and the copy would replace its own source.
  const std::vector<Case> cases = {
      {"same path", input, all, same},
      {"doubled separator", folder.path().string() + "//in.ply", all, same},
      {"current-folder component", folder.Path(".") / "in.ply", all, same},
      {"mask too short", folder.Path("out.ply"), {1, 1},
       "malformed ply: keep mask has 2 entries for 3 vertices"},
  };
  for (const Case& c : cases) {
    const auto written = write_filtered_ply(input, c.output, *header, c.mask);
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_EQ(written.error().text(), c.text) << c.name;
  }
  EXPECT_EQ(testutil::ReadFile(input), input_bytes);
  // The short mask was aimed at this path, so a refused call must not even create the file.
  EXPECT_FALSE(std::filesystem::exists(folder.Path("out.ply")));

  // A body shorter than its header says fails on the input when the copy
  // reaches the missing rows; the earlier output stays and no temporary
  // file is left.
  const std::filesystem::path output = folder.Path("out.ply");
  testutil::WriteFile(output, "earlier output");
  // Cuts one float off the body: 3 rows need 36 bytes and 32 remain, so the z of the last row is
  // missing while the header taken earlier still declares 3.
  testutil::WriteFile(input, input_bytes.substr(0, input_bytes.size() - 4));
  const auto short_body = write_filtered_ply(input, output, *header, all);
  ASSERT_FALSE(short_body.has_value());
  EXPECT_EQ(short_body.error().kind, SplatPlyError::Kind::kIo);
  // The error names the input, which shows that reading failed and not writing.
  EXPECT_EQ(short_body.error().path, input);
  EXPECT_EQ(testutil::ReadFile(output), "earlier output");
  // The two entries are in.ply and out.ply; a temporary sibling left behind would be a third.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                          std::filesystem::directory_iterator()),
            2);
  // An output parent that is a file.
  const auto no_parent = write_filtered_ply(input, output / "sub.ply", *header, all);
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().kind, SplatPlyError::Kind::kIo);
  // The folder cannot be created because out.ply is a regular file, and the error names that
  // parent instead of the full output path. The input is still truncated here, so the parent is
  // dealt with before the copy reaches the missing row.
  EXPECT_EQ(no_parent.error().path, output);
}

// Rows are expected in the order of the inputs and, within an input, in file order.
TEST(Concatenate, JoinsSelectedRowsOfInputsWithTheSameColumns) {
  testutil::ScratchDir folder;
  WriteSplat(folder.Path("a.ply"), {"x", "y", "z"}, Rows(3));
  WriteSplat(folder.Path("b.ply"), {"x", "y", "z"}, Rows(4, 10));
  WriteSplat(folder.Path("c.ply"), {"y", "x", "z"}, Rows(1));
  // Reads the header again on each call, so the file must already exist with the contents the case
  // needs.
  const auto input = [&](const std::string& name, KeepMask keep) {
    return SplatInput{folder.Path(name), *read_splat_ply(folder.Path(name)), std::move(keep)};
  };
  // Keeps rows 0 and 2 of the first file and rows 1 and 2 of the second, 2 + 2 = 4 rows.
  const std::vector<SplatInput> inputs = {input("a.ply", {1, 0, 1}), input("b.ply", {0, 1, 1, 0})};
  const auto joined = concatenate(inputs, folder.Path("joined.ply"));
  ASSERT_TRUE(joined.has_value()) << joined.error().text();
  EXPECT_EQ(*joined, 4u);
  EXPECT_EQ(testutil::ReadFile(folder.Path("joined.ply")),
            SplatHeaderText(4, {"x", "y", "z"}) +
                FloatBytes({Rows(3)[0], Rows(3)[2], Rows(4, 10)[1], Rows(4, 10)[2]}));

  struct Case {
    std::string name;
    std::vector<SplatInput> inputs;
    std::string text;
  };
  // Must come after the successful join, because the last case reads joined.ply as an input and
  // gives it a mask of 4 entries. The column case uses the same three names in another order: rows
  // are copied as raw bytes under the first header, so a y, x, z row would have its x and y
  // swapped.
  const std::vector<Case> cases = {
      {"nothing", {}, "malformed ply: there is nothing to concatenate"},
      {"different column order", {input("a.ply", {1, 1, 1}), input("c.ply", {1})},
       "unsupported splat ply: " + (folder.Path("c.ply")).string() +
           " has different columns from the other splats it is being joined with"},
      {"mask length", {input("a.ply", {1, 1, 1}), input("b.ply", {1})},
       "malformed ply: keep mask has 1 entries for 4 vertices in " + (folder.Path("b.ply")).string()},
      {"output is an input", {input("a.ply", {1, 1, 1}), input("joined.ply", {1, 1, 1, 1})},
       "unsupported splat ply: the joined splat cannot be written over one of its inputs (" +
           (folder.Path("joined.ply")).string() + ")"},
  };
  const std::string before = testutil::ReadFile(folder.Path("joined.ply"));
  for (const Case& c : cases) {
    const auto result = concatenate(c.inputs, folder.Path("joined.ply"));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), c.text) << c.name;
  }
  // Every refused join was aimed at this existing file, and it must still hold the bytes of the
  // first join.
  EXPECT_EQ(testutil::ReadFile(folder.Path("joined.ply")), before);
}

}  // namespace
}  // namespace corvane::velmora
