/*
 * Checks the splat export from bytes to files. Random host arrays become Splats on the shared test
 * device and are exported; the result is compared with a header spelled out here, with single
 * floats at known offsets, and with what two readers make of it: the trainer's own SplatPlyReader
 * and the one in sfmkit. Tests that write files work in a temporary folder of their own, which the
 * fixture removes before and after each test.
 */
#include "crates/marrel-serde/export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "crates/marrel-render/sh.h"
#include "crates/marrel-serde/import.h"
#include "crates/marrel-serde/ply_testing.h"
#include "platform/tensor/testing.h"
#include "sfmkit/util/velmora_ply.h"

namespace marrel::serde {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::FloatNear;
using ::testing::Pointwise;
using platform::tensor::testing::SharedTestDevice;
using render::SplatRenderMode;
using render::Splats;

// Host arrays of a splat set, SH coefficient-major with channels innermost.
struct HostSplats {
  // Each splat takes 3 means, 4 rotation values, 3 log-scales, 3·k SH values and 1 opacity.
  std::vector<float> means, rotations, log_scales, sh, opacities;
  size_t k = 1;
};

// The generator is seeded, so a failure repeats. Rotations are not normalised here, which lets the
// tests see whether the export does it.
HostSplats RandomSplats(size_t n, uint32_t degree, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-2, 2);
  HostSplats h;
  h.k = render::sh_coeffs_for_degree(degree);
  for (size_t i = 0; i < n; ++i) {
    for (int a = 0; a < 3; ++a) h.means.push_back(u(rng));
    for (int a = 0; a < 4; ++a) h.rotations.push_back(u(rng));
    for (int a = 0; a < 3; ++a) h.log_scales.push_back(u(rng));
    for (size_t c = 0; c < 3 * h.k; ++c) h.sh.push_back(u(rng));
    h.opacities.push_back(u(rng));
  }
  return h;
}

Splats ToSplats(const HostSplats& h, SplatRenderMode mode = SplatRenderMode::Default) {
  auto s = Splats::from_raw(h.means, h.rotations, h.log_scales, h.sh, h.opacities, mode,
                            SharedTestDevice());
  if (!s) ADD_FAILURE() << s.error().message();
  return std::move(*s);
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Spells the header out apart from WriteSplatRows, so a change of wording or order there shows up
// as a difference. It fits files with at least one splat, since the property lines are always
// included. Degree 3 gives 3 · (16 − 1) = 45 f_rest lines.
std::string ExpectedHeader(size_t n, uint32_t degree, std::string_view axis = "y",
                           std::string_view mode = "default") {
  std::string h = fmt::format(
      "ply\nformat binary_little_endian 1.0\ncomment Exported from Marrel\ncomment Vertical "
      "axis: {}\ncomment SH degree: {}\ncomment SplatRenderMode: {}\nelement vertex {}\n",
      axis, degree, mode, n);
  for (std::string_view p : SplatPlyRow::kFixedNames) h += fmt::format("property float {}\n", p);
  const size_t rest = 3 * (render::sh_coeffs_for_degree(degree) - 1);
  for (size_t i = 0; i < rest; ++i) h += fmt::format("property float f_rest_{}\n", i);
  return h + "end_header\n";
}

SplatMessage ReadBack(const std::vector<uint8_t>& bytes) {
  SplatPlyReader reader(testing::Source(Text(bytes)), {}, false);
  // The reader must yield exactly one message and then report its end, so a file that is split or
  // has more to read fails here.
  auto item = reader.Next();
  EXPECT_TRUE(item && item->has_value());
  EXPECT_FALSE(reader.Next().has_value());
  return std::move(**item);
}

// Adds the squares in the same order and uses the same floor as the export, so both sides round
// alike.
std::vector<float> Normalised(const std::vector<float>& q) {
  std::vector<float> out;
  for (size_t i = 0; i < q.size(); i += 4) {
    const float l = std::max(
        std::sqrt(((q[i] * q[i] + q[i + 1] * q[i + 1]) + q[i + 2] * q[i + 2]) + q[i + 3] * q[i + 3]),
        1e-12f);
    for (int a = 0; a < 4; ++a) out.push_back(q[i + a] / l);
  }
  return out;
}

// A file that cannot be opened gives an empty vector.
std::vector<uint8_t> FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run at the same time out of each
    // other's folder.
    dir_ = fs::temp_directory_path() /
           fmt::format("marrel_export_test_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run may have left under the same name. The folder is not created
    // here, so the exports have to create it themselves.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ExportTest, EveryDegreeReadsBackUnchanged) {
  for (uint32_t degree = 0; degree <= 4; ++degree) {
    for (size_t n : {1, 300}) {
      SCOPED_TRACE(fmt::format("degree {}, {} splats", degree, n));
      const HostSplats h = RandomSplats(n, degree, 7 * degree + n);
      auto bytes = SplatToPly(ToSplats(h), std::nullopt);
      ASSERT_TRUE(bytes.has_value()) << bytes.error().Report();
      const std::string header = ExpectedHeader(n, degree);
      const size_t rest = 3 * (h.k - 1);
      // At degree 4 a row is 14 + 72 = 86 floats, or 344 bytes.
      ASSERT_EQ(bytes->size(), header.size() + n * (14 + rest) * 4);
      EXPECT_EQ(Text(*bytes).substr(0, header.size()), header);

      const SplatMessage m = ReadBack(*bytes);
      EXPECT_EQ(m.total_splats, n);
      EXPECT_EQ(m.render_mode, SplatRenderMode::Default);
      // No axis was passed, so the file says "Vertical axis: y", which the reader turns into 0 -1
      // 0.
      EXPECT_EQ(m.up_axis, (std::array<float, 3>{0, -1, 0}));
      EXPECT_THAT(m.data.means, Pointwise(FloatEq(), h.means));
      EXPECT_THAT(*m.data.log_scales, Pointwise(FloatEq(), h.log_scales));
      EXPECT_THAT(*m.data.raw_opacities, Pointwise(FloatEq(), h.opacities));
      EXPECT_THAT(*m.data.rotations, Pointwise(FloatEq(), Normalised(h.rotations)));
      // The file groups coefficients by channel while `h.sh` groups them by coefficient, so
      // equality means that the reader exactly undoes the export's regrouping.
      EXPECT_THAT(*m.data.sh_coeffs, Pointwise(FloatEq(), h.sh));
    }
  }
}

// Each SH value is set to its own index, so a float found in the file tells where it came from.
// Green coefficient 1 is 3 · 1 + 1 = 4 and blue coefficient 15 is 3 · 15 + 2 = 47. The round trip
// alone would miss a wrong order that writer and reader share.
TEST_F(ExportTest, RestCoefficientsAreChannelMajor) {
  HostSplats h = RandomSplats(1, 3, 1);
  for (size_t i = 0; i < h.sh.size(); ++i) h.sh[i] = float(i);  // 3·coefficient + channel
  auto bytes = SplatToPly(ToSplats(h), std::nullopt);
  ASSERT_TRUE(bytes.has_value());
  // A degree 3 row has 14 + 45 = 59 floats, and with one splat the last 59 floats are the whole
  // body.
  const size_t body = bytes->size() - 59 * 4;
  auto at = [&](size_t property) {
    float v;
    // The body starts wherever the header text ends, which need not be a multiple of four, so the
    // float is copied out instead of read through a cast pointer.
    std::memcpy(&v, bytes->data() + body + 4 * property, 4);
    return v;
  };
  EXPECT_EQ(at(11), 0.0f);       // f_dc_0: red DC
  EXPECT_EQ(at(13), 2.0f);       // f_dc_2: blue DC
  EXPECT_EQ(at(14), 3.0f);       // f_rest_0: red coefficient 1
  EXPECT_EQ(at(14 + 15), 4.0f);  // f_rest_15: green coefficient 1
  EXPECT_EQ(at(14 + 44), 47.0f);  // f_rest_44: blue coefficient 15
}

TEST_F(ExportTest, QuaternionsAreNormalisedAndZeroStaysZero) {
  HostSplats h = RandomSplats(2, 0, 2);
  // The first quaternion has length 2 and becomes a unit one; the second is all zeros and must
  // come back as zeros, not NaN.
  h.rotations = {2, 0, 0, 0, 0, 0, 0, 0};
  auto bytes = SplatToPly(ToSplats(h), std::nullopt);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_THAT(*ReadBack(*bytes).data.rotations, ElementsAre(1, 0, 0, 0, 0, 0, 0, 0));
}

TEST(SplatPlyCommentsTest, AxisTextsAndRenderMode) {
  EXPECT_THAT(SplatPlyComments(std::array<float, 3>{0, -1, 0}, 3, SplatRenderMode::Mip),
              ElementsAre("Exported from Marrel", "Vertical axis: 0 -1 0", "SH degree: 3",
                          "SplatRenderMode: mip"));
  // Negative zero keeps its sign, and 0.1f prints as 0.1, not as the longer decimal expansion of
  // the stored float.
  EXPECT_EQ(SplatPlyComments(std::array<float, 3>{-0.5f, -0.0f, 0.1f}, 0,
                             SplatRenderMode::Default)[1],
            "Vertical axis: -0.5 -0 0.1");
  EXPECT_EQ(SplatPlyComments(std::nullopt, 0, SplatRenderMode::Default)[1], "Vertical axis: y");
  EXPECT_EQ(ShortestDecimal(1e-7f), "0.0000001");
  // Floats of this size are 8 apart, so 123456790 still reads back as 123456792 and needs one
  // significant digit less.
  EXPECT_EQ(ShortestDecimal(123456792.0f), "123456790");
  EXPECT_EQ(ShortestDecimal(1.0f), "1");
  EXPECT_EQ(ShortestDecimal(-0.0f), "-0");
  EXPECT_EQ(ShortestDecimal(12.375f), "12.375");
  EXPECT_EQ(ShortestDecimal(0.70710677f), "0.70710677");
}

TEST(WriteSplatRowsTest, NoRowsGiveAHeaderWithoutProperties) {
  const std::vector<std::string> comments = {"a", "b"};
  EXPECT_EQ(Text(WriteSplatRows(comments, {})),
            "ply\nformat binary_little_endian 1.0\ncomment a\ncomment b\nelement vertex "
            "0\nend_header\n");
}

TEST_F(ExportTest, ExportScalesNamesAndReplacesFiles) {
  const HostSplats h = RandomSplats(3, 1, 3);
  // 30000 has five digits, so step 5 becomes 00005. Neither "a" nor "b" exists yet, so the export
  // has to create both.
  auto exported = ExportSplatPly(ToSplats(h, SplatRenderMode::Mip), dir_ / "a" / "b",
                                 "export_{iter}.ply", 5, 30000, 1000.0f,
                                 std::array<float, 3>{0, 0, 1});
  ASSERT_TRUE(exported.has_value()) << exported.error().Report();
  const fs::path file = dir_ / "a" / "b" / "export_00005.ply";
  ASSERT_TRUE(fs::exists(file));
  // The temporary sibling must be gone once the export has succeeded.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  const std::vector<uint8_t> first = FileBytes(file);
  EXPECT_EQ(Text(first).substr(0, ExpectedHeader(3, 1, "0 0 1", "mip").size()),
            ExpectedHeader(3, 1, "0 0 1", "mip"));
  const SplatMessage m = ReadBack(first);
  std::vector<float> means, scales;
  // Scaling by 1000 multiplies positions but adds ln 1000, about 6.908, to the scales, which are
  // stored as logarithms. Opacities stay as they were.
  for (float v : h.means) means.push_back(v * 1000);
  for (float v : h.log_scales) scales.push_back(v + std::log(1000.0f));
  // Positions reach about 2000 here, where neighbouring floats lie about 0.0001 apart, so the
  // tolerance is wider than for the log-scales.
  EXPECT_THAT(m.data.means, Pointwise(FloatNear(1e-3f), means));
  EXPECT_THAT(*m.data.log_scales, Pointwise(FloatNear(1e-5f), scales));
  EXPECT_THAT(*m.data.raw_opacities, Pointwise(FloatEq(), h.opacities));

  struct Name {
    uint32_t step, reference;
    std::string file;
  };
  // References 0 and 9 both count as one digit, so nothing is padded; a step with more digits than
  // its reference is written in full, not cut.
  for (const Name& c : std::vector<Name>{{5, 0, "export_5.ply"}, {5, 9, "export_5.ply"},
                                         {123456, 30000, "export_123456.ply"}}) {
    ASSERT_TRUE(ExportSplatPly(ToSplats(h), dir_, "export_{iter}.ply", c.step, c.reference, 1.0f,
                               std::nullopt)
                    .has_value());
    EXPECT_TRUE(fs::exists(dir_ / c.file)) << c.file;
  }
  // A second export of the same name replaces the file.
  ASSERT_TRUE(ExportSplatPly(ToSplats(RandomSplats(1, 1, 4)), dir_ / "a" / "b",
                             "export_{iter}.ply", 5, 30000, 1.0f, std::nullopt)
                  .has_value());
  // The first file held 3 splats, so a count of 1 can only come from the second export.
  EXPECT_EQ(ReadBack(FileBytes(file)).total_splats, 1u);
}

TEST_F(ExportTest, FailedExportsReportTheirStageAndKeepTheEarlierFile) {
  const HostSplats h = RandomSplats(2, 0, 5);
  const fs::path folder = dir_ / "out";
  // The template has no "{iter}", so every step maps to the same file name and the second export
  // below aims at this file.
  ASSERT_TRUE(ExportSplatPly(ToSplats(h), folder, "splats.ply", 1, 1, 1.0f, std::nullopt));
  const std::vector<uint8_t> before = FileBytes(folder / "splats.ply");
  // The temporary sibling cannot be created: the write fails.
  fs::create_directories(folder / "splats.ply.tmp");
  auto failed = ExportSplatPly(ToSplats(RandomSplats(5, 0, 6)), folder, "splats.ply", 2, 1, 1.0f,
                               std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Failed to export ply \"" + folder.string() + "\"");
  // The failed export carried 5 splats and this file holds 2, so even a partial overwrite would
  // change the bytes.
  EXPECT_EQ(FileBytes(folder / "splats.ply"), before);

  // A regular file stands where a parent folder is needed, so creating "sub" below it must fail.
  // The unnamed stream closes at the end of the statement, which leaves the file in place for the
  // export.
  std::ofstream(dir_ / "plain") << "x";
  auto no_folder = ExportSplatPly(ToSplats(h), dir_ / "plain" / "sub", "s.ply", 1, 1, 1.0f,
                                  std::nullopt);
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().message(),
            "Creating export directory " + (dir_ / "plain" / "sub").string());
  // Both the backslash and the quotes gain a backslash, and the whole is wrapped in quotes.
  EXPECT_EQ(QuotedText("C:\\out \"x\""), "\"C:\\\\out \\\"x\\\"\"");
}

// The engine reads the trainer's exports of degrees 0 to 3; it refuses
// degree 4, which the trainer can write.
TEST_F(ExportTest, TheEngineReadsExportsUpToDegreeThree) {
  fs::create_directories(dir_);
  for (uint32_t degree = 0; degree <= 4; ++degree) {
    SCOPED_TRACE(degree);
    const HostSplats h = RandomSplats(4, degree, 11 + degree);
    const std::string name = fmt::format("d{}.ply", degree);
    ASSERT_TRUE(ExportSplatPly(ToSplats(h), dir_, name, 0, 0, 1.0f, std::nullopt));
    // Outside the throw check on purpose: the header of a degree 4 file must still parse, and the
    // refusal comes when the rows are read.
    const sfmkit::SplatPlyHeader header = sfmkit::ReadSplatPly(dir_ / name);
    if (degree == 4) {
      EXPECT_ANY_THROW(sfmkit::ReadSplatPlyRows(dir_ / name, header, false));
      continue;
    }
    const sfmkit::SplatPlyData data = sfmkit::ReadSplatPlyRows(dir_ / name, header, false);
    EXPECT_EQ(data.count, 4u);
    EXPECT_EQ(data.sh_bands, degree);
    EXPECT_THAT(data.positions, Pointwise(FloatEq(), h.means));
    EXPECT_THAT(data.opacities, Pointwise(FloatEq(), h.opacities));
    std::vector<float> dc;
    // With channels innermost, the first three values of a splat's 3·k are its red, green and blue
    // DC terms.
    for (size_t i = 0; i < 4; ++i) dc.insert(dc.end(), &h.sh[3 * h.k * i], &h.sh[3 * h.k * i] + 3);
    EXPECT_THAT(data.sh_dc, Pointwise(FloatEq(), dc));
    // Only the number of rest values is checked here; their order is covered by
    // RestCoefficientsAreChannelMajor.
    EXPECT_EQ(data.sh_rest.size(), 4 * 3 * (h.k - 1));
  }
}

}  // namespace
}  // namespace marrel::serde
