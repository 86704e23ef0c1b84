// The report build: its early failures, its folders and names, and a whole
// build with this build's resources and the bundled typst.
#include "src/export/report/report_command.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "src/app_state/app_state.h"
#include "src/common/app_handle_testing.h"
#include "src/common/model_files_testing.h"
#include "src/common/testing.h"
#include "src/export/report/testing/four_point_model.h"

namespace corvane::exports::report {
namespace {

namespace fs = std::filesystem;

// A local segment of the report tests' four-point model.
common::ProjectChunk SmallChunk(const fs::path& model) {
  testing::WriteFourPointModel(model);
  common::ProjectChunk chunk;
  // The slash, colon, spaces, question mark and non-ASCII letter make this a hard case for the
  // PDF's file name.
  chunk.chunk_name = "Site/A: north ?Ä";
  chunk.reconstruction_info.is_reconstructed = true;
  chunk.reconstruction_info.sparse_dir_path = model.string();
  return chunk;
}

// Holds a request that can succeed as it stands. Each test spoils or changes one part of it, or of
// the files behind it, before calling Build(), which records the progress steps in the order they
// arrive.
class ReportBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_->SetFolder(common::BaseFolder::kResource, fs::path(SUITE_BINARY_DIR) / "src");
    app_->Manage(std::make_shared<app_state::AppState>(common::HardwareInfo{},
                                                       common::HardwareCapability{}));
    request_.chunk = SmallChunk(dir_.Path("model"));
    // The name already starts with "CORVANE_EXPORT_", so the build uses this folder itself and
    // makes no new export folder inside it; the tests below look for "report" directly under it.
    request_.destination = dir_.Path("CORVANE_EXPORT_test");
    request_.language = "en";
    fs::create_directories(request_.destination);
  }

  std::expected<ReportBuildResult, ReportError> Build() {
    return build_report(app_, request_, [this](std::string_view key, int percent) {
      // The key arrives as a view, so it is copied into a string that outlives the call.
      progress_.emplace_back(std::string(key), percent);
    });
  }

  testutil::ScratchDir dir_{"report_build"};
  std::shared_ptr<common::RecordingAppHandle> app_ = std::make_shared<common::RecordingAppHandle>();
  ReportBuildRequest request_;
  std::vector<std::pair<std::string, int>> progress_;
};

TEST_F(ReportBuildTest, EarlyFailuresCreateNothing) {
  request_.destination = dir_.Path("gone");
  auto missing = Build();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "110RC");
  EXPECT_EQ(missing.error().detail, "destination missing: " + dir_.Path("gone").string());
  EXPECT_FALSE(fs::exists(dir_.Path("gone")));

  request_.destination = dir_.Path("CORVANE_EXPORT_test");
  fs::remove(dir_.Path("model/cameras.bin"));
  // A folder in place of "cameras.bin" leaves the name present but gives nothing that can be read
  // as a file.
  fs::create_directories(dir_.Path("model/cameras.bin"));
  auto no_model = Build();
  ASSERT_FALSE(no_model.has_value());
  EXPECT_EQ(no_model.error().code, "121RC");
  EXPECT_TRUE(fs::is_empty(request_.destination));
  // Nothing clears the list between the two builds, so this covers both: neither got as far as its
  // first progress step.
  EXPECT_TRUE(progress_.empty());
}

TEST_F(ReportBuildTest, AnUnwritableDestinationIs138RC) {
  // Root is not bound by the permission bits, so the build would not fail as expected.
  if (geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  fs::permissions(request_.destination, fs::perms::owner_read | fs::perms::owner_exec);
  auto result = Build();
  // Restored before the first ASSERT, which would otherwise leave the test with the folder still
  // read-only.
  fs::permissions(request_.destination, fs::perms::owner_all);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "138RC");
}

TEST(ReportNames, ExportFolderAndPdfName) {
  EXPECT_EQ(report_export_folder("/x/CORVANE_EXPORT_1"), fs::path("/x/CORVANE_EXPORT_1"));
  const fs::path made = report_export_folder("/x/exports");
  EXPECT_EQ(made.parent_path(), fs::path("/x/exports"));
  EXPECT_TRUE(made.filename().string().starts_with("CORVANE_EXPORT_"));
  // Each unsuitable character becomes one underscore with no merging, so ": " and " ?" turn into
  // two each, while the two-byte letter is kept. The end of the name is not fixed, so only the
  // prefix and the extension are compared.
  const std::string name = report_pdf_name("Site/A: north ?\xC3\x84");
  EXPECT_TRUE(name.starts_with("Corvane_Report_Site_A__north__\xC3\x84_")) << name;
  EXPECT_TRUE(name.ends_with(".pdf"));
}

TEST_F(ReportBuildTest, BuildsThePdfAndRemovesTheSources) {
  if (!fs::exists(fs::path(SUITE_BINARY_DIR) / "src/binaries/typst-linux-x86_64/typst-0.10.0")) {
    GTEST_SKIP() << "no packaged typst";
  }
  auto result = Build();
  ASSERT_TRUE(result.has_value()) << result.error().code << " " << result.error().detail;
  EXPECT_TRUE(fs::is_regular_file(result->pdf_path));
  EXPECT_EQ(result->pdf_path.parent_path(), request_.destination / "report");
  EXPECT_FALSE(fs::exists(request_.destination / "report/source"));
  // The full sequence is compared, so a step that is added, dropped or moved has to be changed
  // here as well.
  const std::vector<std::pair<std::string, int>> expected = {
      {"progress.collecting", 10}, {"progress.residuals", 25}, {"progress.positions", 35},
      {"progress.staging", 45},    {"progress.rasters", 60},   {"progress.compiling", 75},
      {"progress.done", 100}};
  EXPECT_EQ(progress_, expected);
}

TEST_F(ReportBuildTest, AFailedCompileKeepsTheSources) {
  // A template that does not compile, in a copy of the resources.
  const fs::path resources = dir_.Path("resources");
  // Works on a copy, because the template is overwritten below and the other tests need the
  // build's own resources intact.
  for (const char* part : {"static/report", "static/images"}) {
    fs::create_directories(resources / part);
    fs::copy(fs::path(SUITE_BINARY_DIR) / "src" / part, resources / part,
             fs::copy_options::recursive);
  }
  fs::create_directories(resources / "binaries");
  // The compiler is linked, not copied. The canonical path is absolute, so the link holds even if
  // SUITE_BINARY_DIR is relative.
  fs::create_directory_symlink(
      fs::canonical(fs::path(SUITE_BINARY_DIR) / "src/binaries/typst-linux-x86_64"),
      resources / "binaries/typst-linux-x86_64");
  // The parameter list is never closed, so the compiler starts but rejects the template: 234RC,
  // not the code for a missing tool or a failed start.
  testutil::WriteFile(resources / "static/report/template/lib.typ", "#let report(data: none\n");
  app_->SetFolder(common::BaseFolder::kResource, resources);
  request_.section_switches["cameras"] = false;
  auto result = Build();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "234RC");
  ASSERT_EQ(result.error().params.size(), 1u);
  EXPECT_EQ(result.error().params[0].first, "detail");
  // After a failed compile the source folder has to stay with template, data and assets, whereas a
  // successful build removes it.
  const fs::path source = request_.destination / "report/source";
  EXPECT_TRUE(fs::is_regular_file(source / "report.typ"));
  EXPECT_TRUE(fs::is_regular_file(source / "data/report.json"));
  EXPECT_TRUE(fs::is_regular_file(source / "assets/corvane-logo.svg"));
  // The cameras were switched off: no residual pass.
  for (const auto& [key, percent] : progress_) EXPECT_NE(key, "progress.residuals");
}

}  // namespace
}  // namespace corvane::exports::report
