/*
 * Exercises the path from ENU positions to a finished PLY or OBJ, running GDAL programs from the
 * resources folder where a real projection is needed and small shell scripts where a failure has
 * to be staged. The fixture gives its tests a scratch folder for inputs, outputs and the
 * pipeline's coordinate files. Results in EPSG:4978 are checked against a separate closed-form
 * ECEF computation, so an error in the iterative geodetic conversion cannot cancel itself out.
 * Tests that end with a folder listing also prove that temporary files are gone, so a file newly
 * written by such a test must be added to its list or removed first.
 */
#include "src/common/geo_transformer/geo_transformer.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "src/common/number_text.h"
#include "src/common/testing.h"
#include "src/process/process_registry.h"

namespace corvane::common {
namespace {

namespace fs = std::filesystem;
namespace pp = ::platform::process;

const fs::path kGdalFolder = fs::path(CORVANE_RESOURCES) / "binaries/gdal-linux-x86_64";

TEST(EnuToGeodeticTest, WorkedValues) {
  const struct Case {
    // Inputs give latitude before longitude, while the expected outputs are longitude first, in
    // the order the function returns them.
    double e, n, u, lat, lon, h;
    double out_lon, out_lat, out_h;
  } cases[] = {
      {0, 0, 0, 47.5, 8.25, 400, 8.25, 47.5, 400},
      {100, 200, 10, 47.5, 8.25, 400, 8.2513272135, 47.5017987514, 410.0039218767},
      {1000, -2000, -30, -33.9, 151.2, 50, 151.2108138826, -33.9180303604, 20.3930083979},
      {0, 0, 0, 90, 0, 0, 0, 90, 0},  // the polar branch
  };
  for (const Case& c : cases) {
    const auto [lon, lat, h] = enu_to_geodetic(c.e, c.n, c.u, c.lat, c.lon, c.h);
    EXPECT_NEAR(lon, c.out_lon, 1e-10) << c.e;
    // 1e-10 degrees of latitude is about 0.01 mm on the ground, so the angle checks are tighter
    // than the height check of 1e-6 m.
    EXPECT_NEAR(lat, c.out_lat, 1e-10) << c.e;
    EXPECT_NEAR(h, c.out_h, 1e-6) << c.e;
  }
}

class GeoTransformTest : public ::testing::Test {
 protected:
  CrsTarget Target(std::uint32_t epsg, EnuFrameOrigin origin = {47.5, 8.25, 400}) const {
    // The null geoid keeps heights ellipsoidal; a test that wants them lowered sets the pointer
    // afterwards.
    return CrsTarget{origin, epsg, kGdalFolder / "gdaltransform", kGdalFolder, nullptr};
  }
  // Only the named files are left in the scratch folder.
  void ExpectOnly(std::vector<std::string> names) const {
    // Directory iteration has no fixed order, so both lists are sorted before comparing. A
    // leftover coordinates file, temporary sibling or subfolder would appear as an extra name and
    // fail the test.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(scratch_.path())) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(found, names);
  }
  testutil::ScratchDir scratch_{"geo_transform"};
};

// ECEF of an ENU offset, computed independently with Eigen.
Eigen::Vector3d Ecef(double lat, double lon, double h, const Eigen::Vector3d& enu) {
  // The WGS84 semi-major axis in metres and the squared first eccentricity.
  const double a = 6378137.0, e2 = 0.0066943799901413165;
  const double phi = lat * M_PI / 180, lam = lon * M_PI / 180;
  // The prime vertical radius of curvature: equal to a at the equator and growing towards the
  // poles.
  const double n = a / std::sqrt(1 - e2 * std::sin(phi) * std::sin(phi));
  const Eigen::Vector3d origin((n + h) * std::cos(phi) * std::cos(lam),
                               (n + h) * std::cos(phi) * std::sin(lam),
                               (n * (1 - e2) + h) * std::sin(phi));
  // The columns are the east, north and up unit vectors in ECEF axes. At latitude 0, longitude 0
  // they are (0,1,0), (0,0,1) and (1,0,0), so an offset "up" moves along X.
  Eigen::Matrix3d r;
  r.col(0) << -std::sin(lam), std::cos(lam), 0;
  r.col(1) << -std::sin(phi) * std::cos(lam), -std::sin(phi) * std::sin(lam), std::cos(phi);
  r.col(2) << std::cos(phi) * std::cos(lam), std::cos(phi) * std::sin(lam), std::sin(phi);
  return origin + r * enu;
}

// Position columns sit between unrelated properties, so widening them to double must shift what
// follows: a row grows from 17 bytes (4 + 3×4 + 1) to 29 (4 + 3×8 + 1).
TEST_F(GeoTransformTest, BinarySplatToEcef) {
  // 100,000 splats: float x, y, z between two other properties.
  constexpr int kCount = 100000;
  std::string ply = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                    std::to_string(kCount) +
                    "\nproperty float opacity\nproperty float x\nproperty float y\nproperty float z\n"
                    "property uchar red\nend_header\n";
  std::vector<Eigen::Vector3d> enu;
  for (int i = 0; i < kCount; ++i) {
    // Values vary by row so that a swapped or shifted vertex is noticed: row 1234 has opacity
    // 1234.5 and position (-399, -97.75, 13).
    const float v[4] = {0.5f + i, static_cast<float>((i % 1000) - 500) * 1.5f,
                        static_cast<float>(i / 1000) * 2.25f - 100, static_cast<float>(i % 37)};
    // Taken from the stored floats, not from the formula in double, so the expectation starts from
    // exactly what the file holds.
    enu.emplace_back(v[1], v[2], v[3]);
    ply.append(reinterpret_cast<const char*>(v), 16);
    ply += static_cast<char>(i % 256);
  }
  const fs::path input = scratch_.WriteText("splat.ply", ply);
  ASSERT_TRUE(transform_splat_ply(input, Target(4978), scratch_.Path("ecef.ply"), "EPSG:4978")
                  .has_value());
  const std::string out = testutil::ReadFile(scratch_.Path("ecef.ply"));
  const std::string header =
      "ply\nformat binary_little_endian 1.0\ncomment EPSG:4978\nelement vertex 100000\n"
      "property float opacity\nproperty double x\nproperty double y\nproperty double z\n"
      "property uchar red\nend_header\n";
  ASSERT_EQ(out.substr(0, header.size()), header);
  ASSERT_EQ(out.size(), header.size() + 29u * kCount);
  // The input body is located from the end, as the row size is fixed and nothing follows the
  // vertices.
  const std::size_t body = ply.size() - 17u * kCount;
  for (int i = 0; i < kCount; ++i) {
    const char* row = out.data() + header.size() + 29u * i;
    const char* source = ply.data() + body + 17u * i;
    ASSERT_EQ(std::memcmp(row, source, 4), 0) << i;       // opacity
    ASSERT_EQ(row[28], source[16]) << i;                  // red
    double xyz[3];
    std::memcpy(xyz, row + 4, 24);
    const Eigen::Vector3d expected = Ecef(47.5, 8.25, 400, enu[i]);
    // The limit is 1 mm of distance in ECEF, checked for each vertex in file order.
    ASSERT_LT((Eigen::Vector3d(xyz[0], xyz[1], xyz[2]) - expected).norm(), 1e-3) << i;
  }
  ExpectOnly({"splat.ply", "ecef.ply"});
}

// The input mixes CRLF endings, a double space between fields and a face element after the
// vertices, which the writer has to carry over without treating its row as a position.
TEST_F(GeoTransformTest, AsciiToUtmAndGeoidHeights) {
  // On 9° E, the central meridian of zone 32: easting 500000.
  const fs::path input = scratch_.WriteText(
      "cloud.ply",
      "ply\r\nformat ascii 1.0\r\nelement vertex 2\r\nproperty double x\r\nproperty float y\r\n"
      "property float z\r\nproperty uchar red\r\nelement face 1\r\n"
      "property list uchar int vertex_indices\r\nend_header\r\n0 0 0  255\r\n10 20 5 7\r\n"
      "3 0 1 1\r\n");
  auto positions = transform_ply_crs(input, Target(32632, {47.5, 9.0, 400}), scratch_.path());
  ASSERT_TRUE(positions.has_value()) << positions.error();
  ASSERT_EQ(positions->size(), 2u);
  EXPECT_NEAR((*positions)[0][0], 500000.0, 1e-6);
  EXPECT_NEAR((*positions)[0][2], 400.0, 1e-6);
  ASSERT_TRUE(write_transformed_ply(input, *positions, scratch_.Path("utm.ply"), std::nullopt)
                  .has_value());
  const std::string out = testutil::ReadFile(scratch_.Path("utm.ply"));
  EXPECT_NE(out.find("property double y\r\nproperty double z\r\n"), std::string::npos) << out;
  // Rewritten vertex rows come out with single spaces and a bare line feed, whereas header lines
  // and the face row below keep their CRLF.
  EXPECT_NE(out.find(fmt::format("end_header\r\n{} {} {} 255\n",
                                 FormatPlainDecimal((*positions)[0][0]),
                                 FormatPlainDecimal((*positions)[0][1]),
                                 FormatPlainDecimal((*positions)[0][2]))),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("3 0 1 1\r\n"));

  // A geoid of 47.3 m everywhere lowers every height by 47.3.
  scratch_.WriteText("geoid.asc",
                     "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 40\ncellsize 10\n47.3 47.3\n47.3 47.3\n");
  pp::Command translate;
  translate.program = kGdalFolder / "gdal_translate";
  // The grid starts at longitude 0, latitude 40 and has two 10 degree cells each way, so it covers
  // 0 to 20 and 40 to 60 and contains the origin. With one value everywhere, the interpolation
  // method does not affect the result.
  translate.args = {"-q", "-ot", "Float64", "-a_srs", "EPSG:4326",
                    scratch_.Path("geoid.asc").string(), scratch_.Path("geoid.tif").string()};
  ASSERT_TRUE(process::output(translate)->status.success());
  geoid::GeoidSampler sampler;
  sampler.model.name = "Flat";
  sampler.raster = scratch_.Path("geoid.tif");
  sampler.tools.folder = kGdalFolder;
  sampler.program = kGdalFolder / "gdallocationinfo";
  CrsTarget target = Target(32632, {47.5, 9.0, 400});
  // The target holds only a pointer, so the sampler must outlive the transform that uses it.
  target.geoid = &sampler;
  auto lowered = transform_ply_crs(input, target, scratch_.path());
  ASSERT_TRUE(lowered.has_value()) << lowered.error();
  for (std::size_t i = 0; i < 2; ++i) {
    // Exact equality is intended: the geoid step changes heights only, and the projection ran on
    // the same input both times.
    EXPECT_EQ((*lowered)[i][0], (*positions)[i][0]);
    // The grid holds 47.3 as a single-precision value.
    EXPECT_NEAR((*lowered)[i][2], (*positions)[i][2] - 47.3, 1e-6);
  }
  ExpectOnly({"cloud.ply", "utm.ply", "geoid.asc", "geoid.tif"});
}

TEST_F(GeoTransformTest, HeaderEdgeCases) {
  // Several headers stop right after the bad line, so their expected text appears only if that
  // line is rejected as it is read, before the end of the file is noticed. The accepted case has
  // no format line, a count of "+0" and a CRLF after end_header.
  const struct Case {
    std::string text;
    std::string error;  // "" reads
  } cases[] = {
      {"", "Not a valid PLY file: expected 'ply' magic, got ''"},
      {"ply\nformat ascii 1.0\nelement vertex 1\nproperty double x\nproperty int y\n"
       "property float z\nend_header\n",
       "Vertex property 'y' has type 'int'; only float or double coordinates can be transformed"},
      {"ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
       "property float z\nproperty list uchar int idx\nend_header\n",
       "Vertex element has list property 'idx', which is not supported for transformation"},
      {"ply\nelement vertex -5\n", "Invalid element count '-5': invalid digit found in string"},
      {"ply\nelement vertex +0\nproperty float x\nproperty float y\nproperty float z\n"
       "end_header\r\n",
       ""},
      {"ply\nformat binary_middle_endian 1.0\n", "Unsupported PLY format: binary_middle_endian"},
      {"ply\nproperty float x\n", "Property defined before any element in PLY header"},
      {"ply\nelement face 0\nend_header\n", "PLY file has no 'vertex' element"},
      {"ply\nelement vertex 0\nproperty float x\nproperty float y\n",
       "Unexpected end of file while reading PLY header"},
      {"ply\nelement vertex 0\nproperty half x\n", "Unsupported PLY property type 'half'"},
  };
  for (const Case& c : cases) {
    // The parsed header owns the open file, and it is destroyed at the end of each pass, before
    // the next case overwrites h.ply.
    auto header = read_ply_vertices(scratch_.WriteText("h.ply", c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(header.has_value()) << header.error();
    } else {
      ASSERT_FALSE(header.has_value()) << c.text;
      EXPECT_EQ(header.error(), c.error);
    }
  }
}

TEST_F(GeoTransformTest, BigEndianVerticesColoursAndFaceRows) {
  std::string ply =
      "ply\nformat binary_big_endian 1.0\nelement face 1\nproperty list float int idx\n"
      "element vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
      "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
  // The count is declared as float, yet its bytes hold the integer 2. The vertex behind it is
  // reached only if the count is read as an integer, which makes the row 4 + 2×4 = 12 bytes. The
  // explicit length keeps the zero bytes in the string.
  ply += std::string("\0\0\0\x02", 4) + std::string(8, '\x01');  // a face of two indices
  for (float v : {1.5f, -2.0f, 3.25f}) {
    char bytes[4];
    std::memcpy(bytes, &v, 4);
    // Turns the host's little-endian bytes into the big-endian order the header declares.
    std::reverse(bytes, bytes + 4);
    ply.append(bytes, 4);
  }
  ply += std::string("\xff\x80\x00", 3);
  auto reader = read_ply_body(scratch_.WriteText("be.ply", ply));
  ASSERT_TRUE(reader.has_value()) << reader.error();
  auto vertex = read_ascii_ply_vertices(*reader);
  ASSERT_TRUE(vertex.has_value() && vertex->has_value());
  EXPECT_EQ((*vertex)->x, 1.5);
  EXPECT_EQ((*vertex)->y, -2.0);
  EXPECT_EQ((*vertex)->z, 3.25);
  // 8-bit channels are scaled by 257, so the full range maps onto the full range: 255 gives 65535
  // and 128 gives 32896.
  EXPECT_EQ((*vertex)->red, 65535);
  EXPECT_EQ((*vertex)->green, 32896);
  EXPECT_EQ((*vertex)->blue, 0);
  // The end is a successful result holding an empty optional, not an error.
  EXPECT_FALSE(read_ascii_ply_vertices(*reader)->has_value());
  // Float colours run from 0 to 1: 0.5 × 65535 = 32767.5 rounds up to 32768. Values outside a
  // type's range are clamped, as the next two checks show.
  EXPECT_EQ(color_to_u16(0.5, "float"), 32768);
  EXPECT_EQ(color_to_u16(70000, "ushort"), 65535);
  EXPECT_EQ(color_to_u16(-1, "uchar"), 0);
}

// With no vertices the copy is byte for byte, and x, y, z stay float instead of becoming double. A
// comment, when given, goes directly after the format line.
TEST_F(GeoTransformTest, ZeroVerticesAreCopied) {
  const std::string ply =
      "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\nproperty float y\n"
      "property float z\nend_header\n";
  const fs::path input = scratch_.WriteText("empty.ply", ply);
  ASSERT_TRUE(transform_splat_ply(input, Target(4978), scratch_.Path("a.ply"), std::nullopt)
                  .has_value());
  ASSERT_TRUE(
      transform_splat_ply(input, Target(4978), scratch_.Path("b.ply"), "note").has_value());
  EXPECT_EQ(testutil::ReadFile(scratch_.Path("a.ply")), ply);
  EXPECT_EQ(testutil::ReadFile(scratch_.Path("b.ply")),
            "ply\nformat ascii 1.0\ncomment note\nelement vertex 0\nproperty float x\n"
            "property float y\nproperty float z\nend_header\n");
  ExpectOnly({"empty.ply", "a.ply", "b.ply"});
}

TEST_F(GeoTransformTest, FailingGdaltransform) {
  const fs::path input = scratch_.WriteText(
      "c.ply",
      "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
      "property float z\nend_header\n1 2 3\n4 5 6\n");
  const struct Case {
    std::string script, error;
  } cases[] = {
      {"cat >/dev/null; echo '1 2 3'; echo 'transformation failed.'",
       "gdaltransform failed to transform coordinate at line 1. This usually means the source "
       "or target CRS definition is invalid, or the coordinates are outside the valid domain of "
       "the projection."},
      {"cat >/dev/null; echo 'bad crs' >&2; exit 1", "gdaltransform failed with exit code 1: bad crs\n"},
      {"cat >/dev/null; echo '1 2 3'", "gdaltransform produced 1 coordinates, expected 2"},
  };
  const fs::path tool = scratch_.Path("tools/gdaltransform");
  fs::create_directories(tool.parent_path());
  CrsTarget target = Target(4978);
  target.gdaltransform = tool;
  for (const Case& c : cases) {
    testutil::WriteFile(tool, "#!/bin/sh\n" + c.script + "\n");
    // The script must be executable to be started, and writing its text does not grant that.
    fs::permissions(tool, fs::perms::owner_all);
    auto result = transform_splat_ply(input, target, scratch_.Path("out.ply"), std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  target.gdaltransform = scratch_.Path("none");
  EXPECT_EQ(transform_ply_crs(input, target, scratch_.path()).error(),
            "gdaltransform binary not found: " + scratch_.Path("none").string());
  // Removing the tools folder first leaves c.ply as the only permitted name, so the listing also
  // proves that no failed run left an out.ply behind.
  fs::remove_all(tool.parent_path());
  ExpectOnly({"c.ply"});
}

TEST_F(GeoTransformTest, ObjKeepsWordsAfterZAndEndsLinesWithLineFeeds) {
  const fs::path input = scratch_.WriteText(
      "mesh.obj",
      "# mesh\r\nmtllib m.mtl\r\n  v 0 0 0 0.5\r\nv 1 2 3 0.1 0.2 0.3\r\nvn 0 0 1\r\n"
      "v 4 5 6 # corner\r\n  f 1 2 3\r\n");
  ASSERT_TRUE(transform_obj_crs(input, Target(4978), scratch_.Path("out.obj")).has_value());
  const std::string out = testutil::ReadFile(scratch_.Path("out.obj"));
  std::vector<std::string> lines;
  // Only text ended by a line feed counts as a line, so the expected seven also require the last
  // line to be terminated.
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(out.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 7u) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(lines[0], "# mesh");
  EXPECT_EQ(lines[4], "vn 0 0 1");
  EXPECT_EQ(lines[6], "  f 1 2 3");
  // A moved vertex line loses its indentation, while the indented face line above is copied with
  // its spaces.
  EXPECT_TRUE(lines[2].starts_with("v ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" 0.5")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with(" 0.1 0.2 0.3")) << lines[3];
  EXPECT_TRUE(lines[5].ends_with(" # corner")) << lines[5];
  const Eigen::Vector3d origin = Ecef(47.5, 8.25, 400, Eigen::Vector3d::Zero());
  double x, y, z;
  // This vertex has a zero offset, so it must land on the frame origin itself.
  ASSERT_EQ(std::sscanf(lines[2].c_str(), "v %lf %lf %lf", &x, &y, &z), 3);
  EXPECT_LT((Eigen::Vector3d(x, y, z) - origin).norm(), 1e-3);

  const fs::path short_line = scratch_.WriteText("short.obj", "v 1 2\n");
  // The field count includes the "v" word, so two coordinates make 3 fields. The listing below
  // confirms that the failed transform leaves no s.obj.
  EXPECT_EQ(transform_obj_crs(short_line, Target(4978), scratch_.Path("s.obj")).error(),
            "OBJ vertex line has 3 fields, expected at least 4 (v x y z): 'v 1 2'");
  ExpectOnly({"mesh.obj", "out.obj", "short.obj"});
}

}  // namespace
}  // namespace corvane::common
