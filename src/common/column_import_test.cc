/*
 * Checks the reading of point files at three levels: cutting a line into fields, reading a field
 * as a number, and reading a file into rows or its first error. The first two call their functions
 * directly on tables of cases. The file tests share a fixture that writes text into a scratch
 * directory and reads it back through `read_column_rows`, so trimming, skipped lines, line numbers
 * and error texts are exercised together.
 */
#include "src/common/column_import.h"

#include <gtest/gtest.h>

#include "src/common/testing.h"

namespace corvane::common {
namespace {

ColumnSeparator Whitespace() { return {WhitespaceSeparator{}}; }
ColumnSeparator Tab() { return {TabSeparator{}}; }
ColumnSeparator Comma() { return {CommaSeparator{}}; }
ColumnSeparator Semicolon() { return {SemicolonSeparator{}}; }
ColumnSeparator Custom(std::string value) {
  CustomSeparator custom;
  // Assigned by name because in aggregate initialisation the `JsonRecord` base comes before
  // `value`, so a bare braced text would be aimed at the base.
  custom.value = std::move(value);
  return {custom};
}

TEST(SplitFieldsTest, CutsAtTheSeparatorWithoutTrimming) {
  struct Case {
    ColumnSeparator separator;
    // Owns the text, because the pieces returned by `split_fields` are views and must outlive the
    // comparison.
    std::string line;
    std::vector<std::string_view> fields;
  };
  // N separators give N + 1 pieces, so ";;" gives three empty ones, while a run of white space
  // counts as one cut. In "A:::1" the leftmost "::" is taken first, which leaves ":1". For an
  // empty line, `{}` expects no field and `{""}` expects one empty field.
  const Case cases[] = {
      {Comma(), "1,,3", {"1", "", "3"}},
      {Comma(), "a, b", {"a", " b"}},
      {Comma(), "A, 1.5 ,2", {"A", " 1.5 ", "2"}},
      {Semicolon(), ";;", {"", "", ""}},
      {Tab(), "a\tb\t", {"a", "b", ""}},
      {Whitespace(), "1   2\t", {"1", "2"}},
      {Whitespace(), "  a\u00A0b\u3000c ", {"a", "b", "c"}},
      {Custom("::"), "1::2", {"1", "2"}},
      {Custom("::"), "A:::1", {"A", ":1"}},
      {Custom(""), "1::2", {"1::2"}},
      {Comma(), "no separator", {"no separator"}},
      {Whitespace(), "", {}},
      {Tab(), "", {""}},
      {Comma(), "", {""}},
      {Semicolon(), "", {""}},
      {Custom("::"), "", {""}},
      {Custom(""), "", {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_fields(c.separator, c.line), c.fields) << c.line;
  }
}

TEST(ColumnNumberTest, AcceptsOnlyItsGrammar) {
  struct Case {
    std::string field;
    std::optional<double> value;  // none: refused
  };
  // Values are compared exactly, so 1E-2 has to give the same double as the literal 0.01. Blanks
  // on either side are refused here because trimming is the caller's work.
  const Case cases[] = {
      {"1e3", 1000.0}, {"-0.5", -0.5}, {".5", 0.5},   {"5.", 5.0},   {"+2", 2.0},
      {"1E-2", 0.01},  {"7e+1", 70.0}, {"-inf", -INFINITY}, {"Infinity", INFINITY},
      {"1,5", {}},     {"0x10", {}},   {"", {}},      {" 1", {}},    {"1 ", {}},
      {".", {}},       {"1e", {}},     {"e3", {}},    {"+-1", {}},   {"nan(1)", {}},
      {"1_000", {}},   {"--1", {}},    {"inf1", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_column_number(c.field), c.value) << c.field;
  }
  // NaN compares unequal even to itself, so these spellings cannot go in the table above and are
  // checked with `isnan`.
  for (const char* nan : {"NaN", "nan", "-NAN", "+nan"}) {
    const std::optional<double> value = parse_column_number(nan);
    ASSERT_TRUE(value.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*value)) << nan;
  }
}

class ReadColumnRowsTest : public ::testing::Test {
 protected:
  // Writes `text` to a file and reads it back with the given layout; the source coordinate system
  // keeps its default. The rows own their texts, so they can outlive the temporary path and
  // config.
  std::expected<std::vector<ColumnImportRow>, ColumnImportError> Read(
      const std::string& text, ColumnSeparator separator, std::vector<ColumnRole> roles) {
    ColumnImportConfig config;
    config.separator = std::move(separator);
    config.column_roles = std::move(roles);
    return read_column_rows(scratch_.WriteText("points.txt", text).string(), config);
  }
  testutil::ScratchDir scratch_{"column_rows"};
};

using R = ColumnRole;

TEST_F(ReadColumnRowsTest, ReadsRowsByTheLayout) {
  auto rows = Read("# id x y\n\n  # remark\r\nA, 1.5 ,2, extra\r\nB,1e3,-0.5\nC,.5,5.",
                   Comma(), {R::kGcpId, R::kCoordE, R::kCoordN});
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  // Fatal on a mismatch, because the checks below index the rows.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].gcp_id, "A");
  EXPECT_EQ((*rows)[0].coord_e, 1.5);
  EXPECT_EQ((*rows)[0].coord_n, 2.0);
  EXPECT_EQ((*rows)[0].line, 4u);
  EXPECT_EQ((*rows)[1].coord_e, 1000.0);
  EXPECT_EQ((*rows)[1].line, 5u);
  EXPECT_EQ((*rows)[2].coord_n, 5.0);
  EXPECT_EQ((*rows)[2].line, 6u);
  // Roles the layout lacks stay absent; texts are present even when empty.
  EXPECT_FALSE((*rows)[0].coord_h.has_value());
  EXPECT_FALSE((*rows)[0].image_name.has_value());
}

TEST_F(ReadColumnRowsTest, LineEndingsSeparatorsAndRepeatedRoles) {
  struct Case {
    std::string text;
    ColumnSeparator separator;
    std::vector<ColumnRole> roles;
    std::vector<ColumnImportRow> rows;
  };
  // Builds an expected row with only these fields set. As whole rows are compared, each case also
  // proves that the other fields stay absent.
  auto row = [](std::optional<std::string> id, std::optional<double> e, std::optional<double> n,
                std::uint64_t line) {
    ColumnImportRow r;
    r.gcp_id = std::move(id);
    r.coord_e = e;
    r.coord_n = n;
    r.line = line;
    return r;
  };
  const std::vector<ColumnRole> id_e_n = {R::kGcpId, R::kCoordE, R::kCoordN};
  // The first two cases expect equal rows from LF and CR LF endings. The tab and semicolon cases
  // show blanks around a field being trimmed after the cut. A file with only comments and blank
  // lines succeeds with an empty list.
  const Case cases[] = {
      {"A 1 2\nB 3 4\n", Whitespace(), id_e_n, {row("A", 1, 2, 1), row("B", 3, 4, 2)}},
      {"A 1 2\r\nB 3 4\r\n", Whitespace(), id_e_n, {row("A", 1, 2, 1), row("B", 3, 4, 2)}},
      {"A::1::2", Custom("::"), id_e_n, {row("A", 1, 2, 1)}},
      {"A\t 1\t2 ", Tab(), id_e_n, {row("A", 1, 2, 1)}},
      {" A ;1;2", Semicolon(), id_e_n, {row("A", 1, 2, 1)}},
      // The rightmost column of a repeated role wins.
      {"A,1,2,9", Comma(), {R::kGcpId, R::kCoordE, R::kCoordN, R::kCoordE},
       {row("A", 9, 2, 1)}},
      // An empty id field stays an empty text; "ignore" reads nothing.
      {",x,2", Comma(), {R::kGcpId, R::kIgnore, R::kCoordN}, {row("", {}, 2, 1)}},
      // No roles: a row without values per data line.
      {"anything\n# c\nmore", Whitespace(), {}, {row({}, {}, {}, 1), row({}, {}, {}, 3)}},
      {"# only\n\n   \n#", Comma(), id_e_n, {}},
  };
  for (const Case& c : cases) {
    auto rows = Read(c.text, c.separator, c.roles);
    ASSERT_TRUE(rows.has_value()) << c.text << ": " << rows.error().text();
    EXPECT_EQ(*rows, c.rows) << c.text;
  }
}

TEST_F(ReadColumnRowsTest, FailuresNameTheLineAndTheField) {
  struct Case {
    std::string text;
    ColumnSeparator separator;
    std::vector<ColumnRole> roles;
    std::string error;
  };
  const std::vector<ColumnRole> id_e_n = {R::kGcpId, R::kCoordE, R::kCoordN};
  // In "A,,2" the empty middle piece is kept and then refused as a number. An empty custom text
  // leaves "A 1 2" whole, hence one field found. The literal before "A" is split in two because a
  // hexadecimal escape takes in every hex digit that follows, and A is one.
  const Case cases[] = {
      {"A,,2", Comma(), id_e_n, "line 1: column 'coord_e' is not a number ('')"},
      {"A 1 2", Whitespace(), {R::kGcpId, R::kCoordE, R::kCoordN, R::kCoordH},
       "line 1: expected at least 4 columns, found 3"},
      {"#a\n#b\nA,1,5", Comma(), {R::kGcpId, R::kCoordE, R::kCoordN, R::kStdUp},
       "line 3: expected at least 4 columns, found 3"},
      {"#a\n\nA,1,0x10", Comma(), id_e_n, "line 3: column 'coord_n' is not a number ('0x10')"},
      {"A 1 2", Custom(""), id_e_n, "line 1: expected at least 3 columns, found 1"},
      // A byte-order mark makes a comment line data.
      {"\xEF\xBB\xBF# id x y\nA 1 2", Whitespace(), id_e_n,
       "line 1: column 'coord_e' is not a number ('id')"},
      // Text before a "#" is data.
      {"A # 1 2", Whitespace(), id_e_n, "line 1: column 'coord_e' is not a number ('#')"},
      {"A 1,5 2", Whitespace(), id_e_n, "line 1: column 'coord_e' is not a number ('1,5')"},
      {"\xFF\xFE" "A", Whitespace(), id_e_n,
       "I/O error reading file: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto rows = Read(c.text, c.separator, c.roles);
    ASSERT_FALSE(rows.has_value()) << c.text;
    EXPECT_EQ(rows.error().text(), c.error) << c.text;
  }
  auto too_few = Read("#\nA 1", Whitespace(), id_e_n);
  ASSERT_FALSE(too_few.has_value());
  EXPECT_EQ(too_few.error(), ColumnImportError::TooFewColumns("3", 2, 2));
}

TEST_F(ReadColumnRowsTest, UnreadablePaths) {
  ColumnImportConfig config;
  // A directory stands in for a path that exists but cannot be read as a file.
  auto folder = read_column_rows(scratch_.path().string(), config);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "I/O error reading file: Is a directory (os error 21)");
  auto missing = read_column_rows(scratch_.Path("missing.txt").string(), config);
  ASSERT_FALSE(missing.has_value());
  // Only the kind is checked here, not the system's text.
  EXPECT_EQ(missing.error().kind, ColumnImportError::Kind::kIo);
}

}  // namespace
}  // namespace corvane::common
