/*
 * Each test writes a small ASCII PLY into its own scratch folder, runs write_las on it and decodes
 * the resulting bytes with ReadLas, so the expected values don't depend on a LAS library. ReadLas
 * checks the layout itself while it parses, and the tests then compare the fields it returns. The
 * cases cover scale and offset, header fields, CRS records, class codes, colours, given positions
 * and failures. One test also runs the las_file program through the shell and holds its output to
 * the same expectations. The tests share only the file names cloud.ply and cloud.las, which each
 * new case in a test overwrites.
 */
#include "src/export/las_writer.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/epsg/epsg_validator.h"

namespace corvane::exports {
namespace {

namespace fs = std::filesystem;

// ---- A reader of LAS 1.2 and 1.4 written from the layouts, for checks ----

struct ReadRecord {
  // The name under which the record's id is defined; a record is recognised by the pair of user_id
  // and record_id, as with "LASF_Projection" and 34735.
  std::string user_id;
  std::uint16_t record_id = 0;
  std::string description;
  // The payload as raw bytes, with any NUL kept, so a test can check the terminator of a WKT too.
  std::string data;
};

// One decoded point. Fields that the point format does not have keep their zeros, so a test may
// expect gps_time 0 or black from a format without them.
struct ReadPoint {
  // The stored integers; x, y and z below are these times the scale plus the offset of the header.
  std::int32_t xi = 0, yi = 0, zi = 0;
  double x = 0, y = 0, z = 0;
  std::uint16_t intensity = 0;
  // `returns` is the undivided byte that packs the return number and the number of returns; the
  // width of the two parts depends on the point format.
  std::uint8_t returns = 0, classification = 0;
  double gps_time = 0;
  std::uint16_t rgb[3] = {0, 0, 0};
};

struct ReadLasFile {
  int minor = 0;
  // Kept raw: bit 7 marks LAZ compression and the low bits give the point format, so users mask it
  // with 0x80 or 0x7F.
  std::uint8_t format_byte = 0;
  std::uint16_t global_encoding = 0, day = 0, year = 0, record_length = 0, file_source = 0;
  std::string system, software;
  // `legacy_count` is the 32-bit field at byte 107 in both versions. `count` equals it in LAS 1.2
  // but comes from the 64-bit field in LAS 1.4, where the legacy field is expected to be 0.
  std::uint64_t count = 0, legacy_count = 0, first_return_count = 0;
  double scale[3] = {}, offset[3] = {}, min[3] = {}, max[3] = {};
  // `records` lie between header and points and have a 16-bit length; `extended` ones follow the
  // points in LAS 1.4 and have a 64-bit length.
  std::vector<ReadRecord> records, extended;
  std::vector<ReadPoint> points;
};

// Copies the bytes instead of casting the pointer, because LAS fields sit at unaligned offsets
// such as 105 or 131. LAS is little-endian and nothing is swapped here, so the host must be
// little-endian too.
template <typename T>
T At(const std::string& b, std::size_t at) {
  T v{};
  std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}

// Reads a fixed-width, NUL-padded field. Without a NUL, find gives npos and the full n characters
// stay, which is right for a name that fills its field.
std::string Text(const std::string& b, std::size_t at, std::size_t n) {
  std::string s = b.substr(at, n);
  return s.substr(0, s.find('\0'));
}

// Parses in file order: header, variable length records, extended records, points. Layout
// mismatches are reported with EXPECT, so parsing goes on after one and the caller still gets a
// result.
ReadLasFile ReadLas(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), {});
  ReadLasFile f;
  EXPECT_EQ(b.substr(0, 4), "LASF");
  f.file_source = At<std::uint16_t>(b, 4);
  f.global_encoding = At<std::uint16_t>(b, 6);
  f.minor = b[25];
  f.system = Text(b, 26, 32);
  f.software = Text(b, 58, 32);
  f.day = At<std::uint16_t>(b, 90);
  f.year = At<std::uint16_t>(b, 92);
  const auto header_size = At<std::uint16_t>(b, 94);
  const auto point_offset = At<std::uint32_t>(b, 96);
  const auto record_count = At<std::uint32_t>(b, 100);
  f.format_byte = static_cast<std::uint8_t>(b[104]);
  f.record_length = At<std::uint16_t>(b, 105);
  f.legacy_count = At<std::uint32_t>(b, 107);
  f.first_return_count = At<std::uint32_t>(b, 111);
  // Scales and offsets are two runs of three doubles, but the bounds alternate as max x, min x,
  // max y, min y and so on, hence the stride of 16 and max before min.
  for (int a = 0; a < 3; ++a) {
    f.scale[a] = At<double>(b, 131 + 8 * a);
    f.offset[a] = At<double>(b, 155 + 8 * a);
    f.max[a] = At<double>(b, 179 + 16 * a);
    f.min[a] = At<double>(b, 187 + 16 * a);
  }
  f.count = f.legacy_count;
  std::uint64_t evlr_at = 0;
  std::uint32_t evlr_count = 0;
  // The LAS 1.4 header extends the 1.2 one from byte 227 on. Its 64-bit counts replace the legacy
  // values read above, while `legacy_count` keeps the old field for the tests.
  if (f.minor == 4) {
    EXPECT_EQ(header_size, 375);
    evlr_at = At<std::uint64_t>(b, 235);
    evlr_count = At<std::uint32_t>(b, 243);
    f.count = At<std::uint64_t>(b, 247);
    f.first_return_count = At<std::uint64_t>(b, 255);
  } else {
    EXPECT_EQ(header_size, 227);
  }
  std::size_t at = header_size;
  for (std::uint32_t i = 0; i < record_count; ++i) {
    // A record header takes 54 bytes: 2 reserved, 16 of user id, 2 of record id, 2 of length and
    // 32 of description. The payload follows directly.
    ReadRecord r{Text(b, at + 2, 16), At<std::uint16_t>(b, at + 18), Text(b, at + 22, 32), ""};
    const auto length = At<std::uint16_t>(b, at + 20);
    r.data = b.substr(at + 54, length);
    at += 54 + length;
    f.records.push_back(r);
  }
  // The walk over the records must end exactly where the points begin; a wrong record length or
  // padding before the points shows up here.
  EXPECT_EQ(at, point_offset);
  at = evlr_at;
  for (std::uint32_t i = 0; i < evlr_count; ++i) {
    // The length field is 8 bytes instead of 2, which moves the description from 22 to 28 and
    // makes the header 60 bytes.
    ReadRecord r{Text(b, at + 2, 16), At<std::uint16_t>(b, at + 18), Text(b, at + 28, 32), ""};
    const auto length = At<std::uint64_t>(b, at + 20);
    r.data = b.substr(at + 60, length);
    at += 60 + length;
    f.extended.push_back(r);
  }
  // Without a decompressor the point bytes mean nothing here, so `points` stays empty and the size
  // check at the end is skipped for LAZ files.
  if (f.format_byte & 0x80) return f;  // compressed points are judged elsewhere
  const int format = f.format_byte;
  for (std::uint64_t i = 0; i < f.count; ++i) {
    // Steps by the record length the header declares, so a wrong declared length garbles every
    // point after the first.
    const std::size_t p = point_offset + i * f.record_length;
    ReadPoint q;
    q.xi = At<std::int32_t>(b, p);
    q.yi = At<std::int32_t>(b, p + 4);
    q.zi = At<std::int32_t>(b, p + 8);
    q.x = q.xi * f.scale[0] + f.offset[0];
    q.y = q.yi * f.scale[1] + f.offset[1];
    q.z = q.zi * f.scale[2] + f.offset[2];
    q.intensity = At<std::uint16_t>(b, p + 12);
    q.returns = static_cast<std::uint8_t>(b[p + 14]);
    std::size_t rgb_at = p + 20;
    if (format < 6) {
      // In formats below 6 the class has only the low 5 bits and flags fill the rest. The whole
      // byte is taken, so a stray flag or a code above 31 would make a comparison fail.
      q.classification = static_cast<std::uint8_t>(b[p + 15]);
    } else {
      q.classification = static_cast<std::uint8_t>(b[p + 16]);
      q.gps_time = At<double>(b, p + 22);
      // Formats 6 and up carry a 30-byte base with the GPS time at 22, so colour starts at 30;
      // format 2 adds its colour right after the 20 bytes of format 0.
      rgb_at = p + 30;
    }
    if (format == 2 || format == 7) {
      for (int c = 0; c < 3; ++c) q.rgb[c] = At<std::uint16_t>(b, rgb_at + 2 * c);
    }
    f.points.push_back(q);
  }
  if (f.count != 0) {
    // The points must fill the space up to the extended records, or up to the end of the file when
    // the header gives no position for any. It catches missing points as well as trailing bytes.
    EXPECT_EQ(point_offset + f.count * f.record_length, evlr_at ? evlr_at : b.size());
  }
  return f;
}

// ---- Fixtures ----

struct Vertex {
  double x, y, z;
};

// Gives each test an empty folder and builders for its input and output paths.
class LasWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time in separate processes out of
    // each other's folders.
    dir_ = fs::temp_directory_path() /
           fmt::format("las_writer_test_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An ASCII PLY of the vertices, with colour properties of `color_type`
  // holding `color` when the type is given.
  fs::path Ply(const std::vector<Vertex>& vertices, const std::string& color_type = "",
               const std::string& color = "") {
    // A fixed name: a second call in the same test replaces the earlier cloud, so a path returned
    // before then refers to the new content.
    const fs::path path = dir_ / "cloud.ply";
    std::ofstream out(path);
    out << "ply\nformat ascii 1.0\nelement vertex " << vertices.size()
        << "\nproperty double x\nproperty double y\nproperty double z\n";
    if (!color_type.empty()) {
      for (const char* c : {"red", "green", "blue"}) out << "property " << color_type << " " << c << "\n";
    }
    out << "end_header\n";
    for (const Vertex& v : vertices) {
      // fmt prints the shortest text that reads back as the same double, so the PLY passes the
      // coordinates on without loss.
      out << fmt::format("{} {} {}", v.x, v.y, v.z);
      if (!color_type.empty()) out << " " << color << " " << color << " " << color;
      out << "\n";
    }
    return path;
  }

  // The same path for every write of a test, which is why tests that check for a missing file must
  // first remove one written earlier.
  fs::path Out() const { return dir_ / "cloud.las"; }

  fs::path dir_;
};

// Traces the scale rule at its edges. Extent 1000 gives e = 3 - 7 = -4, and 999.9 gives 2 - 7 =
// -5. Extent 250000 would give -2 and is held at -3. A minimum of -0.5 with extent 150 has e = -5,
// so its offset is rounded down to a multiple of 100, which is -100 and not 0.
TEST_F(LasWriterTest, ScaleAndOffsetFollowTheLargestExtent) {
  struct Case {
    double min_x, extent;
    bool georeferenced;
    double scale, offset_x;
  };
  const Case cases[] = {
      {0.0, 1000.0, false, 1e-4, 0.0},
      {0.0, 999.9, false, 1e-5, 0.0},
      {0.0, 10000.0, false, 1e-3, 0.0},
      {0.0, 250000.0, false, 1e-3, 0.0},
      {0.0, 0.05, false, 1e-9, 0.0},
      {0.0, 0.05, true, 1e-3, 0.0},
      {12345.0, 10.0, true, 1e-3, 10000.0},
      {-0.5, 150.0, false, 1e-5, -100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("min {} extent {} georeferenced {}", c.min_x, c.extent, c.georeferenced));
    // Both vertices share y and z, so the extent along x alone decides the scale.
    const fs::path ply = Ply({{c.min_x, 1.0, 2.0}, {c.min_x + c.extent, 1.0, 2.0}});
    LasWriteOptions options;
    options.georeferenced = c.georeferenced;
    ASSERT_EQ(write_las(ply, std::nullopt, Out(), options).value(), 2u);
    const ReadLasFile f = ReadLas(Out());
    for (double s : f.scale) EXPECT_EQ(s, c.scale);
    EXPECT_EQ(f.offset[0], c.offset_x);
    ASSERT_EQ(f.points.size(), 2u);
    // Rounding to the nearest step may move a coordinate by half a step at most; truncation would
    // exceed this tolerance.
    EXPECT_NEAR(f.points[1].x, c.min_x + c.extent, c.scale / 2);
    EXPECT_NEAR(f.points[0].x, c.min_x, c.scale / 2);
  }
}

TEST_F(LasWriterTest, AnEmptyCloudGivesNoPointsAtTheDefaultScale) {
  const fs::path ply = Ply({});
  for (bool v14 : {false, true}) {
    LasWriteOptions options;
    options.las_1_4 = v14;
    ASSERT_EQ(write_las(ply, std::nullopt, Out(), options).value(), 0u);
    const ReadLasFile f = ReadLas(Out());
    EXPECT_EQ(f.count, 0u);
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(f.scale[a], 0.001);
      EXPECT_EQ(f.offset[a], 0.0);
    }
  }
}

TEST_F(LasWriterTest, HeaderValuesByVersionColourAndCompression) {
  struct Case {
    bool v14, color, compress;
    int minor, format, record_length;
  };
  // Six of the eight combinations; the two that compress LAS 1.4 are refused and have their own
  // test below.
  const Case cases[] = {
      {false, false, false, 2, 0, 20}, {false, true, false, 2, 2, 26},
      {true, false, false, 4, 6, 30},  {true, true, false, 4, 7, 36},
      {false, false, true, 2, 0, 20},  {false, true, true, 2, 2, 26},
  };
  const std::vector<Vertex> vertices = {{1.0, 2.0, 3.0}, {4.0, -5.0, 6.5}, {2.0, 0.0, 3.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("1.{} format {} compressed {}", c.minor, c.format, c.compress));
    const fs::path ply = c.color ? Ply(vertices, "uchar", "7") : Ply(vertices);
    LasWriteOptions options;
    options.las_1_4 = c.v14;
    options.compress = c.compress;
    ASSERT_EQ(write_las(ply, std::nullopt, Out(), options).value(), 3u);
    // The header is expected to hold the local date, not UTC. tm_yday counts from 0 and LAS days
    // from 1, and tm_year counts from 1900, hence the two additions.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const ReadLasFile f = ReadLas(Out());
    EXPECT_EQ(f.minor, c.minor);
    EXPECT_EQ(f.format_byte & 0x7F, c.format);
    EXPECT_EQ((f.format_byte & 0x80) != 0, c.compress);
    EXPECT_EQ(f.record_length, c.record_length);
    EXPECT_EQ(f.system, "OTHER");
    EXPECT_EQ(f.software, "Corvane");
    EXPECT_EQ(f.day, local.tm_yday + 1);
    EXPECT_EQ(f.year, local.tm_year + 1900);
    EXPECT_EQ(f.global_encoding, 0);
    EXPECT_EQ(f.file_source, 0);
    EXPECT_EQ(f.count, 3u);
    EXPECT_EQ(f.first_return_count, 3u);
    EXPECT_EQ(f.legacy_count, c.v14 ? 0u : 3u);
    const double min[3] = {1.0, -5.0, 3.0}, max[3] = {4.0, 2.0, 6.5};
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(f.min[a], min[a], 1e-9);
      EXPECT_NEAR(f.max[a], max[a], 1e-9);
    }
    // Looks at the last record only; has_laszip_record must also be false for plain files, so a
    // leftover LASzip record fails the test.
    const bool has_laszip_record =
        !f.records.empty() && f.records.back().record_id == 22204 &&
        f.records.back().user_id == "laszip encoded";
    EXPECT_EQ(has_laszip_record, c.compress);
    for (const ReadPoint& p : f.points) {
      // Both bytes say return 1 of 1. LAS 1.2 packs two 3-bit numbers, 1 + (1 << 3) = 0x09; LAS
      // 1.4 packs two 4-bit ones, 1 + (1 << 4) = 0x11. For compressed cases the loop has no points
      // to visit.
      EXPECT_EQ(p.returns, c.v14 ? 0x11 : 0x09);
      EXPECT_EQ(p.intensity, 0);
      EXPECT_EQ(p.classification, 0);
      EXPECT_EQ(p.gps_time, 0.0);
      // An 8-bit channel is widened by 257, so that 255 reaches exactly 65535; the 7 of the PLY
      // becomes 1799.
      EXPECT_EQ(p.rgb[0], c.color ? 7 * 257 : 0);
    }
  }
}

// Lays the words out in host byte order, which matches the file on the little-endian hosts that At
// needs as well.
std::string Words(std::vector<std::uint16_t> words) {
  std::string data;
  for (auto w : words) data.append(reinterpret_cast<const char*>(&w), 2);
  return data;
}

// The expected directory has a header of four words, the last being the key count, then four words
// per key with the id first and the value last. Two keys thus take 12 words and four take 20. The
// cases sit on both sides of the limit: 32766 is stored, 32767 is not.
TEST_F(LasWriterTest, Las12DeclaresItsCrsAsGeoTiffKeys) {
  struct Case {
    std::uint32_t horizontal;
    std::optional<std::uint32_t> vertical;
    // A horizontal code that does not fit drops the whole record, even with a good vertical code;
    // a vertical code that does not fit drops only the vertical keys.
    std::string data;  // empty: no record
    std::string warning;
  };
  const Case cases[] = {
      {32766, std::nullopt, Words({1, 1, 0, 2, 1024, 0, 1, 1, 3072, 0, 1, 32766}), ""},
      {32632, 5773,
       Words({1, 1, 0, 4, 1024, 0, 1, 1, 3072, 0, 1, 32632, 4096, 0, 1, 5773, 4099, 0, 1, 9001}),
       ""},
      {32767, 5773, "", "  EPSG:32767 does not fit a GeoTIFF key; the LAS 1.2 file declares no CRS"},
      {32632, 32767, Words({1, 1, 0, 2, 1024, 0, 1, 1, 3072, 0, 1, 32632}),
       "  Vertical EPSG:32767 does not fit a GeoTIFF key; the LAS 1.2 file declares no vertical "
       "CRS"},
  };
  const fs::path ply = Ply({{500000.0, 4000000.0, 10.0}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.horizontal);
    // Created anew for each case, so a warning of an earlier case cannot count for this one.
    log::Capture capture;
    // The WKT is given on purpose: LAS 1.2 must ignore it and leave the WKT bit of global_encoding
    // unset.
    LasCrs crs{"ignored in LAS 1.2", c.vertical, c.horizontal};
    LasWriteOptions options;
    options.crs = &crs;
    ASSERT_TRUE(write_las(ply, std::nullopt, Out(), options).has_value());
    const ReadLasFile f = ReadLas(Out());
    if (c.data.empty()) {
      EXPECT_TRUE(f.records.empty());
    } else {
      ASSERT_EQ(f.records.size(), 1u);
      EXPECT_EQ(f.records[0].user_id, "LASF_Projection");
      EXPECT_EQ(f.records[0].record_id, 34735);
      EXPECT_EQ(f.records[0].description, "GeoTIFF GeoKeyDirectoryTag");
      EXPECT_EQ(f.records[0].data, c.data);
    }
    const auto warnings = capture.Messages(log::Level::kWarn, "corvane_lib::export::las_writer");
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    }
    EXPECT_EQ(f.global_encoding, 0);
  }
}

TEST_F(LasWriterTest, Las14DeclaresItsCrsAsWkt) {
  const std::string short_wkt = "PROJCRS[\"WGS 84 / UTM zone 32N\"]";
  // 70011 characters, more than the 16-bit length of a normal record can state, which forces the
  // extended record.
  const std::string long_wkt = "PROJCRS[\"" + std::string(70000, 'x') + "\"]";
  const fs::path ply = Ply({{500000.0, 4000000.0, 10.0}, {500001.0, 4000001.0, 11.0}});
  for (const std::string& wkt : {short_wkt, long_wkt}) {
    LasCrs crs{wkt, 5773, 32632};
    LasWriteOptions options;
    options.las_1_4 = true;
    options.crs = &crs;
    ASSERT_EQ(write_las(ply, std::nullopt, Out(), options).value(), 2u);
    const ReadLasFile f = ReadLas(Out());
    // Bit 4 of the global encoding, value 16, says that the CRS is WKT; it must be set wherever
    // the record is stored.
    EXPECT_EQ(f.global_encoding, 16);
    // The terminating NUL counts towards the length, so 65534 characters are the most a normal
    // record can take.
    const bool extended = wkt.size() + 1 > 65535;
    const auto& list = extended ? f.extended : f.records;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE((extended ? f.records : f.extended).empty());
    EXPECT_EQ(list[0].user_id, "LASF_Projection");
    EXPECT_EQ(list[0].record_id, 2112);
    EXPECT_EQ(list[0].description, "");
    EXPECT_EQ(list[0].data, wkt + '\0');
    ASSERT_EQ(f.points.size(), 2u);
    EXPECT_NEAR(f.points[1].z, 11.0, 0.0005);
  }
  LasWriteOptions none;
  none.las_1_4 = true;
  ASSERT_TRUE(write_las(ply, std::nullopt, Out(), none).has_value());
  EXPECT_TRUE(ReadLas(Out()).records.empty());
  EXPECT_EQ(ReadLas(Out()).global_encoding, 0);
  // Removes the good file, so the check after the refused write can only find a file that write
  // left.
  fs::remove(Out());

  // An EPSG code alone is not enough for LAS 1.4: the write must fail instead of producing a file
  // without its CRS.
  LasCrs no_wkt{std::nullopt, std::nullopt, 32632};
  none.crs = &no_wkt;
  EXPECT_EQ(write_las(ply, std::nullopt, Out(), none).error(),
            "LAS 1.4 needs its CRS as WKT, and none was looked up");
  EXPECT_FALSE(fs::exists(Out()));
}

// The WKT that the export looks up for its codes, from the real gdalsrsinfo
// of the GDAL folder laid out beside the built program, goes into the file
// unchanged, written by the writer and by las_file alike.
TEST_F(LasWriterTest, Las14DeclaresTheWktGdalGivesForTheCodes) {
  common::RecordingAppHandle app;
  app.SetFolder(common::BaseFolder::kResource, CORVANE_RESOURCES);
  const fs::path ply = Ply({{500000.0, 4000000.0, 10.0}, {500001.5, 4000002.5, 12.0}});
  struct Case {
    std::optional<std::uint32_t> vertical;
    std::string start;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "PROJCS[\"WGS 84 / UTM zone 32N\""},
      {5773, "COMPD_CS[\"WGS 84 / UTM zone 32N + EGM96 height\""},
  };
  // ASSERT inside this lambda leaves only the lambda, so the test goes on with its next step after
  // such a failure.
  const auto expect_wkt_file = [&](const std::string& wkt, const std::string& what) {
    const ReadLasFile f = ReadLas(Out());
    EXPECT_EQ(f.minor, 4) << what;
    EXPECT_EQ(f.global_encoding, 16) << what;
    EXPECT_TRUE(f.extended.empty()) << what;
    ASSERT_EQ(f.records.size(), 1u) << what;
    EXPECT_EQ(f.records[0].user_id, "LASF_Projection") << what;
    EXPECT_EQ(f.records[0].record_id, 2112) << what;
    EXPECT_EQ(f.records[0].data, wkt + '\0') << what;
    ASSERT_EQ(f.points.size(), 2u) << what;
    EXPECT_NEAR(f.points[1].x, 500001.5, 0.0005) << what;
    EXPECT_NEAR(f.points[1].y, 4000002.5, 0.0005) << what;
  };
  for (const Case& c : cases) {
    const std::string what = c.vertical ? "compound" : "horizontal";
    const auto wkt = epsg::las_crs_wkt(app, 32632, c.vertical);
    ASSERT_TRUE(wkt.has_value()) << what << ": " << wkt.error();
    // Only the start is compared, which tells a compound CRS from a plain projected one; the rest
    // of the text is whatever GDAL gives.
    EXPECT_TRUE(wkt->starts_with(c.start)) << *wkt;

    LasCrs crs{*wkt, c.vertical, 32632};
    LasWriteOptions options;
    options.las_1_4 = true;
    options.crs = &crs;
    ASSERT_EQ(write_las(ply, std::nullopt, Out(), options).value(), 2u) << what;
    expect_wkt_file(*wkt, what);
    // Makes las_file create the file itself; otherwise the second check could pass on the writer's
    // output.
    fs::remove(Out());

    const fs::path said = dir_ / "said.txt";
    // Single quotes let the paths contain spaces, but not a single quote.
    std::string command = fmt::format("'{}' '{}' '{}' --las14 --epsg 32632 --resources '{}'",
                                      LAS_FILE_PATH, ply.string(), Out().string(),
                                      CORVANE_RESOURCES);
    if (c.vertical) command += fmt::format(" --vertical-epsg {}", *c.vertical);
    command += fmt::format(" > '{}' 2>&1", said.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << what;
    std::ifstream in(said);
    // Both output streams land in this file, so the exact comparison also rules out warnings or
    // other extra output.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "points: 2\n") << what;
    expect_wkt_file(*wkt, "las_file " + what);
    fs::remove(Out());
  }
}

// Code 12 is replaced in both versions, and codes above 31 only in LAS 1.2. So 12, 32 and 255 make
// three replacements there, while LAS 1.4 keeps 32 and 200 and replaces just the 12.
TEST_F(LasWriterTest, ClassCodesTheFormatCannotStoreBecomeUnclassified) {
  struct Case {
    bool v14;
    std::vector<std::uint8_t> classes;
    std::vector<std::uint8_t> written;
    int replaced;
  };
  const Case cases[] = {
      {false, {0, 12, 31, 32, 255, 2}, {0, 1, 31, 1, 1, 2}, 3},
      {true, {0, 12, 31, 32, 200, 2}, {0, 1, 31, 32, 200, 2}, 1},
      {true, {3, 5, 7, 9, 11, 13}, {3, 5, 7, 9, 11, 13}, 0},
  };
  // Six equal vertices: the points differ only in class, and duplicates must all be written, in
  // order.
  const fs::path ply = Ply(std::vector<Vertex>(6, {1.0, 2.0, 3.0}));
  for (const Case& c : cases) {
    log::Capture capture;
    LasWriteOptions options;
    options.las_1_4 = c.v14;
    options.classes = std::span<const std::uint8_t>(c.classes);
    ASSERT_EQ(write_las(ply, std::nullopt, Out(), options).value(), 6u);
    const ReadLasFile f = ReadLas(Out());
    std::vector<std::uint8_t> written;
    for (const ReadPoint& p : f.points) written.push_back(p.classification);
    EXPECT_EQ(written, c.written);
    const auto warnings = capture.Messages(log::Level::kWarn);
    // One warning sums up all replaced points; a cloud with none replaced must log no warning at
    // all.
    if (c.replaced == 0) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{fmt::format(
                              "  {} points carried a class this LAS point format cannot store and "
                              "were written as unclassified (1); LAS 1.4 stores codes up to 255",
                              c.replaced)});
    }
  }
}

// Bytes are multiplied by 257, 16-bit values pass unchanged, and floats are taken as 0 to 1 of
// 65535: 0.5 gives 32767.5, stored as 32768.
TEST_F(LasWriterTest, ColoursArriveAsSixteenBits) {
  struct Case {
    std::string type, value;
    std::uint16_t stored;
  };
  const Case cases[] = {{"uchar", "255", 65535}, {"uchar", "1", 257},
                        {"ushort", "1234", 1234}, {"float", "1.0", 65535},
                        {"float", "0.5", 32768}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.value);
    const fs::path ply = Ply({{0.0, 0.0, 0.0}}, c.type, c.value);
    for (bool v14 : {false, true}) {
      LasWriteOptions options;
      options.las_1_4 = v14;
      ASSERT_TRUE(write_las(ply, std::nullopt, Out(), options).has_value());
      const ReadLasFile f = ReadLas(Out());
      ASSERT_EQ(f.points.size(), 1u);
      for (auto channel : f.points[0].rgb) EXPECT_EQ(channel, c.stored);
    }
  }
}

// The PLY coordinates run from 0 to 2, far from the given ones, so any that leaked into bounds,
// offsets or points would show. Colours must still come from the PLY, matched by index.
TEST_F(LasWriterTest, GivenPositionsReplaceThoseOfThePly) {
  const fs::path ply = Ply({{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, {2.0, 2.0, 2.0}}, "uchar", "9");
  const std::vector<std::array<double, 3>> positions = {
      {500000.123456, 4649776.987654, 101.5}, {500010.5, 4649770.25, 99.0004},
      {499990.0001, 4649780.0, 100.0}};
  LasWriteOptions options;
  options.georeferenced = true;
  ASSERT_EQ(write_las(ply, std::span(positions), Out(), options).value(), 3u);
  const ReadLasFile f = ReadLas(Out());
  // A georeferenced scale of 0.001 means offsets in steps of 10000: the minimum 499990.0001 goes
  // down to 490000, and 99.0004 down to 0.
  EXPECT_EQ(f.offset[0], 490000.0);
  EXPECT_EQ(f.offset[1], 4640000.0);
  EXPECT_EQ(f.offset[2], 0.0);
  ASSERT_EQ(f.points.size(), 3u);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    EXPECT_NEAR(f.points[i].x, positions[i][0], 0.0005);
    EXPECT_NEAR(f.points[i].y, positions[i][1], 0.0005);
    EXPECT_NEAR(f.points[i].z, positions[i][2], 0.0005);
    EXPECT_EQ(f.points[i].rgb[1], 9 * 257);
  }
  EXPECT_NEAR(f.min[0], 499990.0001, 0.0005);
  EXPECT_NEAR(f.max[1], 4649780.0, 0.0005);
}

TEST_F(LasWriterTest, FailuresLeaveNoFile) {
  // An extent of 1e12 holds the scale at its upper limit of 0.001, so the second x would need the
  // integer 1e15, far beyond 32 bits. The first vertex fits, so the failure comes with the output
  // already begun.
  const fs::path ply = Ply({{0.0, 0.0, 0.0}, {1e12, 0.0, 0.0}});
  const std::vector<std::array<double, 3>> two = {{0, 0, 0}, {1, 1, 1}};
  const std::vector<std::array<double, 3>> one = {{0, 0, 0}};
  const std::vector<std::uint8_t> three = {1, 2, 3};
  // The spans point into the vectors above, which must outlive the cases.
  struct Case {
    std::string name;
    std::optional<std::span<const std::array<double, 3>>> positions;
    std::optional<std::span<const std::uint8_t>> classes;
    bool compress;
    fs::path out;
    std::string error;
  };
  const fs::path missing_dir = dir_ / "missing" / "cloud.las";
  const Case cases[] = {
      {"point out of range", std::nullopt, std::nullopt, false, Out(),
       "Failed to write LAS point 1: x coordinate 1000000000000 lies outside the 32-bit range of "
       "the file after scaling"},
      {"compressed point out of range", std::nullopt, std::nullopt, true, Out(),
       "Failed to write LAS point 1: x coordinate 1000000000000 lies outside the 32-bit range of "
       "the file after scaling"},
      {"positions count", std::span(one), std::nullopt, false, Out(),
       "1 transformed coordinates for 2 vertices"},
      {"classes count", std::span(two), std::span(three), false, Out(),
       "3 classifications for 2 vertices"},
      {"unwritable", std::span(two), std::nullopt, false, missing_dir,
       fmt::format("Failed to create {}: No such file or directory", missing_dir.string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LasWriteOptions options;
    options.compress = c.compress;
    options.classes = c.classes;
    EXPECT_EQ(write_las(ply, c.positions, c.out, options).error(), c.error);
    EXPECT_FALSE(fs::exists(c.out));
  }
  EXPECT_EQ(fs::directory_iterator(dir_)->path().filename(), "cloud.ply");
  // A PLY that cannot be opened must fail as well, before any output appears.
  EXPECT_FALSE(write_las(dir_ / "none.ply", std::nullopt, Out(), {}).has_value());
  EXPECT_FALSE(fs::exists(Out()));
}

// The refusal must come as an error, not as a silent fall back to an uncompressed file.
TEST_F(LasWriterTest, LazForLas14IsRefusedAndLeavesNoFile) {
  const fs::path ply = Ply({{0.0, 0.0, 0.0}});
  LasWriteOptions options;
  options.las_1_4 = true;
  options.compress = true;
  EXPECT_EQ(write_las(ply, std::nullopt, Out(), options).error(),
            "Failed to start the LAS file: LAZ compression of LAS 1.4 point formats is not "
            "available in this build");
  EXPECT_FALSE(fs::exists(Out()));
}

}  // namespace
}  // namespace corvane::exports
