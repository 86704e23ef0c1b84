/*
 * Covers the splat export command: how failures become frontend records, and what export_splats
 * writes for PLY, SOG and HTML. The first tests are tables that build an error by hand and compare
 * the resulting record field by field. The later ones run real exports through SplatRun, which
 * sets up a scratch folder with a scripted engine, a viewer and a splat, and then they look at the
 * returned names, the export folder, the temporary folder and the number of engine runs. SplatRun
 * starts as a small splat, and MakeLarge turns it into a tiled one with a stream, which takes the
 * path without encoding.
 */
#include "src/export/export_command.h"

#include <gtest/gtest.h>

#include <map>

#include "src/export/report/report_command.h"

namespace corvane::exports {
namespace {

using Params = std::map<std::string, common::ParamValue>;
using SogKind = SogExportError::Kind;

// The kind alone does not decide the record here: update_pending picks between code 73SE when
// false and 75SE when true, so both values get a row in the table below.
ExportError not_ready(bool update_pending) {
  ExportError error = ExportError::of(ExportError::Kind::kStreamNotReady);
  error.update_pending = update_pending;
  return error;
}

// ExportError::of takes only the kind, so the detail is set afterwards. It shows up twice in the
// record, at the end of the message and as the "detail" parameter.
ExportError scratch_folder(std::string detail) {
  ExportError error = ExportError::of(ExportError::Kind::kHtmlScratchFolder);
  error.detail = std::move(detail);
  return error;
}

// Pins code, message and parameters together, because the frontend receives them side by side and
// a change to one has to be matched in the others. A new error kind needs a row here. The three
// 152HW rows cover rounding to one decimal: 1,234,567,890 bytes give 1.2, 1,260,000,000 give 1.3,
// and 1,000,000,001 give 1.0, the same figure as the limit it exceeds.
TEST(ExportErrorCodesTest, EveryFailureHasItsRecord) {
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  // The text of a system error differs between platforms, so the expected messages are put
  // together from the same error code instead of being spelled out.
  const std::string denied_text = denied.message();
  // Params is a map, so the order in which a row lists its parameters does not matter. An empty
  // map is a check too: the GPU row passes "no vulkan" and expects it in neither the message nor
  // the parameters.
  struct Case {
    ExportError error;
    std::string code;
    std::string message;
    Params params;
  };
  const Case cases[] = {
      {ExportError::of(ExportError::Kind::kPlyExportFailed), "138EC",
       "Failed to export the Gaussian splat as PLY.", {}},
      {ExportError::of(ExportError::Kind::kTileMergeFailed), "520EC",
       "Failed to merge the splat's tiles into one PLY.", {}},
      {ExportError::of(ExportError::Kind::kStreamCopyFailed), "139EC",
       "Failed to copy the splat stream into the export folder.", {}},
      {scratch_folder("disk full"), "157EC",
       "Failed to create a scratch folder for the HTML viewer: disk full",
       {{"detail", "disk full"}}},
      {not_ready(false), "73SE",
       "The splat's stream has not been built, so it cannot be exported. Use \"Build stream\" "
       "in the splat viewer, then export again.",
       {}},
      {not_ready(true), "75SE",
       "An update of the splat's stream did not finish. Use \"Finish update\" in the splat "
       "viewer, then export again.",
       {}},
      {ExportError::of(ExportError::Kind::kStreamFolderMissing), "527EC",
       "The splat's stream folder could not be found.", {}},
      {ExportError::of(ExportError::Kind::kEncoderUnavailable), "529EC",
       "Cannot encode the splat: the converter was not prepared for this export.", {}},
      {ExportError::of(ExportError::Kind::kExportCancelled), "531EC",
       "The export was canceled.", {}},
      // The wrapped SOG failures.
      {ExportError::from(SogExportError::io("/out/a.sog", denied)), "119SW",
       "Could not write the SOG export to /out/a.sog: " + denied_text,
       {{"path", "/out/a.sog"}, {"detail", denied_text}}},
      {ExportError::from(SogExportError::spawn_failed("/bin/quendar", "not found")), "124SW",
       "The SOG converter could not be started (/bin/quendar): not found. The application may "
       "be corrupted or incompletely installed.",
       {{"path", "/bin/quendar"}, {"detail", "not found"}}},
      {ExportError::from(SogExportError::of(SogKind::kConversionFailed, "Bad PLY")), "129SW",
       "The Gaussian splat could not be converted to SOG: Bad PLY", {{"detail", "Bad PLY"}}},
      {ExportError::from(SogExportError::of(SogKind::kGpuUnavailable, "no vulkan")), "131SW",
       "Exporting to SOG needs a working GPU, and none was available. This export runs its "
       "compression on the graphics device and has no processor-only fallback.",
       {}},
      {ExportError::from(SogExportError::of(SogKind::kOutputUnreadable, "/t/meta.json: x")),
       "134SW", "The SOG converter finished but its output could not be read back: "
       "/t/meta.json: x.",
       {{"detail", "/t/meta.json: x"}}},
      {ExportError::from(SogExportError::of(SogKind::kArchive, "zip refused")), "135SW",
       "The .sog archive could not be written: zip refused.", {{"detail", "zip refused"}}},
      {ExportError::from(SogExportError::input_not_found("/in/s.ply")), "137SW",
       "The Gaussian splat to convert was not found at /in/s.ply.", {{"path", "/in/s.ply"}}},
      {ExportError::from(SogExportError::cancelled()), "138SW", "The SOG export was canceled.",
       {}},
      // The wrapped HTML failures.
      {ExportError::from(HtmlWriterError::write_failed("/out/v.html", denied)), "146HW",
       "Could not write the HTML viewer to /out/v.html: " + denied_text,
       {{"path", "/out/v.html"}, {"detail", denied_text}}},
      {ExportError::from(HtmlWriterError::viewer_missing("static/supersplat/index.html: gone")),
       "148HW",
       "The bundled splat viewer could not be found (static/supersplat/index.html: gone). The "
       "application may be incorrectly installed.",
       {{"detail", "static/supersplat/index.html: gone"}}},
      {ExportError::from(HtmlWriterError::viewer_mismatch("</body>")), "150HW",
       "The bundled splat viewer does not match what this version expects (`</body>` is "
       "missing), so the scene could not be embedded in it.",
       {{"anchor", "</body>"}}},
      {ExportError::from(HtmlWriterError::stream_too_large(1'234'567'890)), "152HW",
       "The splat is too large for an HTML viewer: its stream is 1.2 GB, and a page can carry "
       "at most 1.0 GB. Export it as SOG instead.",
       {{"streamGb", 1.2}, {"limitGb", 1.0}}},
      {ExportError::from(HtmlWriterError::stream_too_large(1'260'000'000)), "152HW",
       "The splat is too large for an HTML viewer: its stream is 1.3 GB, and a page can carry "
       "at most 1.0 GB. Export it as SOG instead.",
       {{"streamGb", 1.3}, {"limitGb", 1.0}}},
      {ExportError::from(HtmlWriterError::stream_too_large(1'000'000'001)), "152HW",
       "The splat is too large for an HTML viewer: its stream is 1.0 GB, and a page can carry "
       "at most 1.0 GB. Export it as SOG instead.",
       {{"streamGb", 1.0}, {"limitGb", 1.0}}},
      // The wrapped side-file failures.
      {ExportError::from(SplatCrsError{SplatCrsError::Kind::kSerialize, "", "bad number"}),
       "99SC", "Failed to serialize corvane_splat_crs.json: bad number",
       {{"file", "corvane_splat_crs.json"}, {"detail", "bad number"}}},
      {ExportError::from(SplatCrsError{SplatCrsError::Kind::kWrite, "/out/corvane_splat_crs.json",
                                       "read-only"}),
       "100SC", "Failed to write /out/corvane_splat_crs.json: read-only",
       {{"path", "/out/corvane_splat_crs.json"}, {"detail", "read-only"}}},
  };
  for (const Case& c : cases) {
    // Names the code when a check fails. Rows that share a code, such as those for 152HW, have to
    // be told apart by the message in the failure output.
    SCOPED_TRACE(c.code);
    const common::FrontendErrorMessage record = export_error_codes(c.error);
    EXPECT_EQ(record.error_code, c.code);
    EXPECT_EQ(record.user_friendly_message, c.message);
    EXPECT_EQ(record.params, c.params);
    // The flags and the context are the same for the whole table: an export failure is fatal, is
    // not a warning, and is filed under "export" even when it wraps a SOG, HTML or side-file
    // error.
    EXPECT_TRUE(record.is_fatal);
    EXPECT_FALSE(record.is_warning);
    EXPECT_EQ(record.context_code, "export");
  }
}

// A SOG error can also be turned into a record without being wrapped in an ExportError. The
// context is then the one the caller passes, not "export", while code and parameters stay as in
// the table above.
TEST(ExportErrorCodesTest, SogFailureBuildsItsOwnContext) {
  const auto record = SogExportError::input_not_found("/a.ply")
                          .into_frontend_error(common::ErrorContext::kSplatConversion);
  EXPECT_EQ(record.error_code, "137SW");
  EXPECT_EQ(record.context_code, std::string(common::context_key(
                                     common::ErrorContext::kSplatConversion)));
  EXPECT_EQ(record.params, (Params{{"path", "/a.ply"}}));
}

// Checks which part of a tool failure goes where. The last field of ReportError takes the
// technical text, such as a package list, a path or a log. Only the compile failure also shows its
// detail in the message and as a parameter, with "log" kept apart in the last field.
TEST(ReportErrorTest, ReportToolFailures) {
  using report::ReportError;
  using Compile = report::typst::TypstCompileError;
  struct Case {
    ReportError got;
    ReportError expected;
  };
  const Case cases[] = {
      {report::template_components_error("These Typst packages are imported but not bundled: x"),
       {"214RC",
        "The report template requires components that are not bundled with the application. "
        "The installation may be incomplete.",
        {}, "These Typst packages are imported but not bundled: x"}},
      {report::template_compile_error({Compile::Kind::kTypstMissing, "/opt/typst", "", ""}),
       {"226RC",
        "Failed to locate the tool that builds PDF reports. The application may be corrupted "
        "or incompletely installed.",
        {}, "/opt/typst"}},
      {report::template_compile_error({Compile::Kind::kCompileFailed, "", "error: x at 3:4", "log"}),
       {"234RC", "The report template failed to compile: error: x at 3:4",
        {{"detail", "error: x at 3:4"}}, "log"}},
      {report::template_compile_error({Compile::Kind::kIo, "Permission denied", "", ""}),
       {"239RC",
        "The report could not be generated because the PDF compiler could not be started.", {},
        "Permission denied"}},
  };
  // Compares whole ReportError values, so a difference in the last field, which the message does
  // not show, fails the test as well.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace corvane::exports

#include <cstdlib>

#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/export/testing/export_testing.h"
#include "src/velmora/testing/splat_ply_testing.h"

namespace corvane::exports {
namespace {

namespace fs = std::filesystem;

// One export run of a splat in a scratch folder: a stand-in engine that
// counts its runs, the fixture viewer, and a small or a large splat.
struct SplatRun {
  // The comma expression creates the tmp folder before the override is constructed with its path.
  // The context keeps pointers to app and view inside this same object, so a SplatRun must stay
  // where it was built and must not be copied or moved.
  SplatRun()
      : scratch("splat_run"),
        temporary((fs::create_directories(scratch.Path("tmp")), scratch.Path("tmp"))) {
    fs::create_directories(scratch.Path("export"));
    testing::InstallViewer(app, scratch.Path("res"));
    // The script adds one line to "runs" for each start, which EngineRuns counts later, and then
    // leaves a meta.json and one image in the folder given as its fifth argument, enough for the
    // export to go on.
    engine = testing::StandInEngine(
        scratch, "echo run >> \"" + scratch.Path("runs").string() +
                     "\"\nprintf '{\"count\": 2}' > \"$5/meta.json\"\nprintf 'w' > \"$5/a.webp\"");
    const auto columns = velmora::testing::TrainerColumns();
    // A single splat with 0.5 in each column. The row must have as many values as there are
    // columns, so its length is taken from the column list.
    velmora::testing::WriteSplat(scratch.Path("splat.ply"), columns,
                                 {std::vector<float>(columns.size(), 0.5f)});
    context.stem = "Quarry_splat";
    context.app = &app;
    context.splat.ply = scratch.Path("splat.ply");
    context.splat.view = &view;
    context.export_dir = scratch.Path("export");
    context.encoder = engine;
  }
  // Makes the splat large: `tiles` tile PLYs of two splats and a stream.
  void MakeLarge(int tiles) {
    const auto columns = velmora::testing::TrainerColumns();
    for (int t = 0; t < tiles; ++t) {
      common::SplatTile tile;
      tile.ply = scratch.Path("tile" + std::to_string(t) + ".ply").string();
      velmora::testing::WriteSplat(tile.ply, columns,
                                   {std::vector<float>(columns.size(), float(t)),
                                    std::vector<float>(columns.size(), float(t))});
      view.tiles.push_back(tile);
    }
    fs::create_directories(scratch.Path("view/stream/0"));
    // view_path names the lod-meta.json inside the stream folder, not the folder itself. Removing
    // this file is how a test makes the stream count as not built.
    view.view_path = scratch.WriteText("view/stream/lod-meta.json", "{}").string();
    scratch.WriteText("view/stream/0/t.webp", "tile");
  }

  int EngineRuns() const {
    // The engine script creates the file on its first start, so a missing file means zero runs.
    // Two starts leave "run\nrun\n", which counts as 2.
    if (!fs::exists(scratch.Path("runs"))) return 0;
    const std::string text = testutil::ReadFile(scratch.Path("runs"));
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // Lists the top level only, so a copied stream folder would appear as one name.
  std::vector<std::string> Exported() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch.Path("export"))) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives no fixed order, so the names are sorted to be comparable with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
  }
  bool TemporaryEmpty() const { return fs::is_empty(scratch.Path("tmp")); }

  // The order of these members matters. They are built from top to bottom, so scratch exists
  // before the override that uses its path, and they are destroyed in reverse, so the folder goes
  // after everything that refers to it. The context comes last because it points to app and view.
  testutil::ScratchDir scratch;
  testing::TemporaryFolderOverride temporary;
  common::RecordingAppHandle app;
  common::SplatViewInfo view;
  fs::path engine;
  SplatExportContext context;
};

using Names = std::vector<std::string>;

// The order of the calls is the point: SOG comes before HTML with the same context, and a count of
// 1 after both shows that the HTML export started no second encoding. The returned names also show
// that the side file belongs to the SOG export and not to the other two.
TEST(ExportSplatsTest, SmallSplatSogAndHtmlEncodeOnce) {
  SplatRun run;
  EXPECT_EQ(export_splats(run.context, SplatFormat::kPly).value(), Names{"Quarry_splat.ply"});
  EXPECT_EQ(export_splats(run.context, SplatFormat::kSog).value(),
            (Names{"Quarry_splat.sog", "corvane_splat_crs.json"}));
  EXPECT_EQ(export_splats(run.context, SplatFormat::kHtml).value(), Names{"Quarry_splat.html"});
  EXPECT_EQ(run.EngineRuns(), 1);
  EXPECT_EQ(run.Exported(), (Names{"Quarry_splat.html", "Quarry_splat.ply", "Quarry_splat.sog",
                                   "corvane_splat_crs.json"}));
  EXPECT_TRUE(run.TemporaryEmpty());
}

// Without an earlier SOG export the HTML export has to encode by itself. The .sog made on the way
// must not remain, neither in the export folder nor in the temporary one.
TEST(ExportSplatsTest, HtmlAloneLeavesNoScratch) {
  SplatRun run;
  EXPECT_EQ(export_splats(run.context, SplatFormat::kHtml).value(), Names{"Quarry_splat.html"});
  EXPECT_EQ(run.EngineRuns(), 1);
  EXPECT_EQ(run.Exported(), Names{"Quarry_splat.html"});
  EXPECT_TRUE(run.TemporaryEmpty());
}

// Each row breaks one thing in a fresh run and names the code expected for it. The engine must not
// have been started and the temporary folder must be empty whichever row fails.
TEST(ExportSplatsTest, FailuresBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::function<void(SplatRun&)> set_up;
    SplatFormat format;
    std::string code;
  };
  const Case cases[] = {
      {"no encoder for SOG", [](SplatRun& r) { r.context.encoder.reset(); }, SplatFormat::kSog,
       "529EC"},
      {"no encoder for HTML", [](SplatRun& r) { r.context.encoder.reset(); }, SplatFormat::kHtml,
       "529EC"},
      {"stream not built",
       [](SplatRun& r) {
         // Both conditions hold at once here, a missing stream file and a pending update. The
         // expected 73SE shows that the missing stream is reported first, since finishing an
         // update is no help without a stream.
         r.MakeLarge(2);
         fs::remove(r.view.view_path);
         r.view.pending_stream_update.push_back({});
       },
       SplatFormat::kSog, "73SE"},
      {"stream update pending",
       [](SplatRun& r) {
         // The stream file is still there this time, so the pending update is what stops the
         // export and the code becomes 75SE.
         r.MakeLarge(2);
         r.view.pending_stream_update.push_back({});
       },
       SplatFormat::kHtml, "75SE"},
      {"tiles of other columns",
       [](SplatRun& r) {
         // Rewrites the third tile with a different set of columns, so its rows cannot be joined
         // to those of the first two and the merge has to refuse.
         r.MakeLarge(3);
         velmora::testing::WriteSplat(r.view.tiles[2].ply, velmora::testing::TrainerColumns(3),
                                      {std::vector<float>(17, 0.0f)});
       },
       SplatFormat::kPly, "520EC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new run for each row, so that files, tiles and engine counts from one case cannot reach
    // the next.
    SplatRun run;
    c.set_up(run);
    auto result = export_splats(run.context, c.format);
    // An ASSERT rather than an EXPECT, because error() below may only be read when the result
    // holds no value. A failure here ends the test, and later rows are not tried.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(export_error_codes(result.error()).error_code, c.code);
    EXPECT_EQ(run.EngineRuns(), 0);
    EXPECT_TRUE(run.TemporaryEmpty());
    // The merge row is left out because it fails while tiles are being merged, later than the
    // checks on encoder and stream. Nothing is claimed about the export folder for it.
    if (c.code != "520EC") {
      EXPECT_TRUE(run.Exported().empty());
    }
  }
}

TEST(ExportSplatsTest, LargeSplatCopiesItsStreamAndMergesItsTiles) {
  SplatRun run;
  run.MakeLarge(3);
  // Two of the three tiles are marked, which is where the 2 in the expected warning comes from.
  // Stale tiles lead to a warning and do not stop the export.
  run.view.tiles[0].lod_stale = true;
  run.view.tiles[2].lod_stale = true;
  run.context.encoder.reset();  // a stream needs no converter
  // Has to exist before the export runs, or the warning would not be recorded.
  log::Capture capture;
  // The trailing slash in the returned name marks a folder. Exported() would list the same entry
  // without it.
  EXPECT_EQ(export_splats(run.context, SplatFormat::kSog).value(),
            (Names{"Quarry_splat_stream/", "corvane_splat_crs.json"}));
  EXPECT_EQ(capture.Count(log::Level::kWarn,
                          "  2 tile(s) have outdated coarser levels; the stream is exported as "
                          "it is"),
            1);
  EXPECT_EQ(testutil::ReadFile(run.scratch.Path("export/Quarry_splat_stream/0/t.webp")), "tile");

  // Georeferenced with a code but no tools: merged into the scratch file,
  // copied unchanged, the scratch file removed.
  run.context.splat.georeferenced = true;
  run.context.target_epsg = 2056;
  EXPECT_EQ(export_splats(run.context, SplatFormat::kPly).value(), Names{"Quarry_splat.ply"});
  // Three tiles of two splats each make 6, so no tile was dropped or merged twice.
  EXPECT_EQ(velmora::read_splat_ply(run.scratch.Path("export/Quarry_splat.ply"))->vertex_count,
            6u);
  EXPECT_FALSE(fs::exists(run.scratch.Path("export/.Quarry_splat_merged.ply")));
  EXPECT_EQ(export_splats(run.context, SplatFormat::kHtml).value(), Names{"Quarry_splat.html"});
  // Covers the SOG, PLY and HTML exports above together: a large splat goes through all three
  // formats without the engine.
  EXPECT_EQ(run.EngineRuns(), 0);
}

// A missing PLY is not an error. The call succeeds with an empty list of names and logs one
// warning, so three formats give a count of 3.
TEST(ExportSplatsTest, MissingSmallSplatIsSkipped) {
  SplatRun run;
  fs::remove(run.context.splat.ply);
  log::Capture capture;
  for (SplatFormat format : {SplatFormat::kPly, SplatFormat::kSog, SplatFormat::kHtml}) {
    EXPECT_EQ(export_splats(run.context, format).value(), Names{});
  }
  EXPECT_EQ(capture.Count(log::Level::kWarn, "  Splat PLY not found at " +
                                                 run.context.splat.ply.string() + ", skipping"),
            3);
  EXPECT_TRUE(run.Exported().empty());
}

TEST(ExportSplatsTest, CopyPly) {
  testutil::ScratchDir scratch("copy_ply");
  scratch.WriteText("a.ply", "new");
  // The old content is longer than the new one on purpose: if the copy wrote over it without
  // cutting the file, "new" would be followed by leftovers.
  scratch.WriteText("b.ply", "old old");
  ASSERT_TRUE(copy_ply(scratch.Path("a.ply"), scratch.Path("b.ply")).has_value());
  EXPECT_EQ(scratch.ReadText("b.ply"), "new");
  EXPECT_EQ(copy_ply(scratch.Path("none.ply"), scratch.Path("c.ply")).error(),
            "Failed to copy PLY: No such file or directory");
  // A failed copy must not leave an empty destination behind that could be taken for an export.
  EXPECT_FALSE(fs::exists(scratch.Path("c.ply")));
}

}  // namespace
}  // namespace corvane::exports
