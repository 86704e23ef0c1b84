#include "src/velmora/velmora_view.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/common/testing.h"

namespace corvane::velmora {
namespace {

namespace fs = std::filesystem;

TEST(EnuOriginFileTest, ReadsTheFirstDataLine) {
  testutil::ScratchDir scratch("enu_origin");
  const struct Case {
    std::string name, text;
    std::string expected;  // "ellipsoid lat lon alt" or the error text
  } cases[] = {
      {"enu_origin.txt", "# origin\n\n  WGS84 47.5 8.25 400\nignored\n", "WGS84 47.5 8.25 400"},
      {"other.txt", "\t# indented comment\r\nWGS84\t-33.9  151.2 50 extra\r\n",
       "WGS84 -33.9 151.2 50"},
      {"comments.txt", "# a\n\n   \n#b\n",
       "ENU origin file {} has no data line (only comments or empty)"},
      {"short.txt", "WGS84 47.5 8.25\n",
       "Malformed ENU origin file {}: data line has 3 fields, expected 4 (ellipsoid latitude "
       "longitude altitude): 'WGS84 47.5 8.25'"},
      {"bad.txt", "WGS84 north east up\n",
       "Malformed ENU origin file {}: invalid latitude value 'north': invalid float literal"},
  };
  for (const Case& c : cases) {
    const fs::path file = scratch.WriteText(c.name, c.text);
    auto origin = read_enu_origin_file(c.name == "enu_origin.txt" ? scratch.path() : file);
    std::string expected = c.expected;
    if (const std::size_t at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, file.string());
    }
    if (origin) {
      EXPECT_EQ(fmt::format("{} {} {} {}", origin->ellipsoid, origin->latitude, origin->longitude,
                            origin->altitude),
                expected);
    } else {
      EXPECT_EQ(origin.error(), expected);
    }
  }
  EXPECT_TRUE(read_enu_origin_file(scratch.Path("missing.txt"))
                  .error()
                  .starts_with("Failed to read ENU origin file " +
                               scratch.Path("missing.txt").string() + ": "));
}

TEST(HeaderCommentTest, CopiesWithTheCommentAfterTheFormatLine) {
  testutil::ScratchDir scratch("header_comment");
  const std::string body("\x00\x01\r\n\xff", 5);
  const std::string long_header =
      "ply\n" + std::string(1 << 20, 'x') + "\nend_header\n";
  const struct Case {
    std::string header;
    std::string comment;
    std::string expected;  // the copy's header, or the error after "<source>: "
  } cases[] = {
      {"ply\nformat binary_little_endian 1.0\nelement vertex 1\nend_header\n", "georef",
       "ply\nformat binary_little_endian 1.0\ncomment georef\nelement vertex 1\nend_header\n"},
      {"ply  \r\nformat ascii 1.0\r\nend_header\r\n", "crlf",
       "ply  \r\nformat ascii 1.0\r\ncomment crlf\r\nend_header\r\n"},
      {"ply\nelement vertex 0\nend_header\n", "no format",
       "ply\ncomment no format\nelement vertex 0\nend_header\n"},
      {"ply\nformat ascii 1.0\nend_header\n", "two\r\nlines\n",
       "ply\nformat ascii 1.0\ncomment two  lines \nend_header\n"},
      {"plyx\nend_header\n", "c", "error: not a PLY file"},
      {long_header, "c", "error: the PLY header is implausibly long"},
      {"ply\n\xff\xfe\nend_header\n", "c", "error: the PLY header is not text"},
  };
  for (const Case& c : cases) {
    const fs::path source = scratch.WriteText("in.ply", c.header + body);
    const fs::path destination = scratch.Path("out.ply");
    fs::remove(destination);
    auto copied = copy_splat_ply_with_comment(source, destination, c.comment);
    if (c.expected.starts_with("error: ")) {
      ASSERT_FALSE(copied.has_value()) << c.expected;
      EXPECT_EQ(copied.error(), source.string() + ": " + c.expected.substr(7));
      EXPECT_FALSE(fs::exists(destination));
    } else {
      ASSERT_TRUE(copied.has_value()) << copied.error();
      EXPECT_EQ(testutil::ReadFile(destination), c.expected + body);
    }
    // Nothing but the source and the copy: no temporary is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()),
              copied ? 2 : 1);
  }
  // No end_header at all: nothing is created.
  const fs::path truncated = scratch.WriteText("truncated.ply", "ply\nformat ascii 1.0\n");
  EXPECT_EQ(copy_splat_ply_with_comment(truncated, scratch.Path("t.ply"), "c").error(),
            truncated.string() + ": the PLY header ends before `end_header`");
  EXPECT_FALSE(fs::exists(scratch.Path("t.ply")));
  EXPECT_EQ(insert_header_comment({}, "only"), std::vector<std::string>{"comment only\n"});
  EXPECT_EQ(insert_header_comment({"ply\r", "format ascii 1.0\r"}, "cr"),
            (std::vector<std::string>{"ply\r", "format ascii 1.0\r", "comment cr\r"}));
  EXPECT_TRUE(copy_splat_ply_with_comment(scratch.Path("none.ply"), scratch.Path("x.ply"), "c")
                  .error()
                  .starts_with("Failed to open "));
}

}  // namespace
}  // namespace corvane::velmora
