/*
 * Exercises import, removal, path resolution and the first-pixel check on real files in scratch
 * folders. The fixture tests run the command bodies or call the functions behind them, then read
 * the store folder directly to see what each call left behind. The path test works on an
 * application handle that first has no folders and later has two, so its errors show which check
 * comes first. The probe test puts a shell script where the raster tool is looked up, and so
 * controls the output and exit code that the check sees.
 */
#include "src/geoid/geoid_command.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "src/common/app_handle_testing.h"
#include "src/common/testing.h"
#include "src/lib/call_testing.h"
#include "src/process/process_registry.h"

namespace corvane::geoid {
namespace {

namespace fs = std::filesystem;

// An application with resource and data folders (GDAL from PATH) and a
// one-band 2 x 2 GeoTIFF whose first pixel is -9999, made by gdal_translate.
class GeoidStoreTest : public ::testing::Test {
 protected:
  // Only the resource folder is created. The data folder is merely registered, so the first import
  // also has to create the store and the folders above it.
  void SetUp() override {
    fs::create_directories(scratch_.Path("resources"));
    app_->SetFolder(common::BaseFolder::kResource, scratch_.Path("resources"));
    app_->SetFolder(common::BaseFolder::kAppData, scratch_.Path("data"));
    // Grid rows run from north to south, so -9999 is the pixel at column 0, row 0. The import
    // check must accept this negative value as a number.
    scratch_.WriteText("grid.asc",
                       "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n-9999 1\n2 3\n");
    ::platform::process::Command translate;
    translate.program = "gdal_translate";
    translate.args = {"-q", "-of", "GTiff", scratch_.Path("grid.asc").string(), Grid().string()};
    // Both streams are piped so that the tool's error text can be shown when the conversion fails.
    translate.stdout_mode = translate.stderr_mode = ::platform::process::Stdio::kPipe;
    auto made = process::output(translate);
    ASSERT_TRUE(made.has_value() && made->status.success()) << made->stderr_bytes;
  }

  fs::path Grid() const { return scratch_.Path("grid.tif"); }
  fs::path Store() const { return scratch_.Path("data") / "geoid_models"; }
  // The names come in directory order, which is unspecified, so a test expecting more than one
  // name must sort them first.
  std::vector<std::string> Stored() const {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code overload a missing store gives an empty range instead of an exception,
    // so "no store yet" and "empty store" both read as no names.
    for (const auto& entry : fs::directory_iterator(Store(), error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // Answers the call's outcome as one line: "ok " or "err " followed by the JSON text, for example
  // "ok null" after a removal.
  std::string Run(command::CommandHandler body, const std::string& name, const std::string& args) {
    return lib::testing::RunBody(body, app_, name, args);
  }

  testutil::ScratchDir scratch_{"geoid"};
  std::shared_ptr<common::RecordingAppHandle> app_ = std::make_shared<common::RecordingAppHandle>();
};

TEST_F(GeoidStoreTest, ImportsAGridUnderANewId) {
  // The blanks around the name are deliberate: "  My geoid " must be stored as "My geoid".
  const std::string answer = Run(
      &import_geoid_model_command, "import_geoid_model_command",
      R"({"sourcePath":")" + Grid().string() + R"(","name":"  My geoid ","verticalEpsg":5773})");
  // This has to stop the test on failure, since the next step cuts off exactly the three
  // characters of "ok " and parses the rest as the model.
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  const common::GeoidModel model =
      common::GeoidModel::from_json_value(nlohmann::json::parse(answer.substr(3))).value();
  // Parsing the id and printing it again must give the same text, which shows that it is already
  // in canonical form.
  EXPECT_EQ(common::Uuid::Parse(model.id).value().ToString(), model.id);
  // The groups of a UUID have 8, 4, 4, 4 and 12 digits, so index 8 + 1 + 4 + 1 = 14 is the first
  // digit of the third group, which holds the version.
  EXPECT_EQ(model.id[14], '4');  // version 4
  EXPECT_EQ(model.name, "My geoid");
  EXPECT_EQ(model.file_name, model.id + ".tif");
  EXPECT_EQ(model.vertical_epsg, 5773u);
  EXPECT_FALSE(model.builtin);
  // Comparing the whole listing also shows that no temporary file of the copy stays in the store.
  EXPECT_EQ(Stored(), std::vector<std::string>{model.file_name});
  EXPECT_EQ(testutil::ReadFile(Store() / model.file_name), testutil::ReadFile(Grid()));
  EXPECT_EQ(resolve_geoid_model_path(*app_, model).value(), Store() / model.file_name);

  // Removed once, and once more when already gone: null both times.
  const std::string args = R"({"model":)" + model.to_json().value() + "}";
  EXPECT_EQ(Run(&remove_geoid_model_command, "remove_geoid_model_command", args), "ok null");
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(Run(&remove_geoid_model_command, "remove_geoid_model_command", args), "ok null");
}

// Each refused row breaks one rule and keeps the other inputs valid, so the code it yields belongs
// to that rule alone.
TEST_F(GeoidStoreTest, ImportRefusals) {
  fs::copy_file(Grid(), scratch_.Path("upper.TIF"));
  fs::copy_file(Grid(), scratch_.Path("mixed.Tiff"));
  fs::copy_file(Grid(), scratch_.Path("long.geotiff"));
  fs::copy_file(Grid(), scratch_.Path("noextension"));
  // Its name ends in an accepted extension, so it can only be refused for not being a file.
  fs::create_directories(scratch_.Path("folder.tif"));
  // This one passes the name and extension checks and is copied, so only the raster check can
  // refuse it.
  scratch_.WriteText("text.tif", "not a raster\n");
  const struct {
    fs::path source;
    std::string name;
    std::optional<std::uint32_t> epsg;
    std::string code;  // "" for success; else the record's code
    std::string extension;
  } cases[] = {
      {scratch_.Path("upper.TIF"), "Upper", std::nullopt, "", "tif"},
      {scratch_.Path("mixed.Tiff"), "Mixed", std::nullopt, "", "tiff"},
      {Grid(), " \t ", std::nullopt, "43GMC", ""},
      {scratch_.Path("long.geotiff"), "G", std::nullopt, "55GMC", ""},
      {scratch_.Path("noextension"), "G", std::nullopt, "55GMC", ""},
      {scratch_.Path("folder.tif"), "G", std::nullopt, "55GMC", ""},
      {scratch_.Path("missing.tif"), "G", std::nullopt, "55GMC", ""},
      {Grid(), "G", 4326, "64GMC", ""},
      {scratch_.Path("text.tif"), "G", std::nullopt, "96GMC", ""},
  };
  for (const auto& c : cases) {
    auto imported = import_geoid_model(*app_, c.source, c.name, c.epsg);
    if (c.code.empty()) {
      ASSERT_TRUE(imported.has_value()) << c.source;
      EXPECT_EQ(imported->file_name, imported->id + "." + c.extension);
      EXPECT_EQ(imported->vertical_epsg, std::nullopt);
      // The refused rows below expect an entirely empty store, so each successful import has to be
      // cleared away before the next row.
      fs::remove(Store() / imported->file_name);
      continue;
    }
    ASSERT_FALSE(imported.has_value()) << c.source;
    const common::FrontendErrorMessage& error = imported.error();
    EXPECT_EQ(error.error_code, c.code) << c.source;
    EXPECT_TRUE(error.is_fatal);
    EXPECT_FALSE(error.is_warning);
    EXPECT_EQ(error.user_friendly_context, "Geoid Model");
    EXPECT_EQ(error.context_code, "geoidModel");
    EXPECT_TRUE(Stored().empty()) << c.code;  // a stored unreadable file is deleted again
  }
  // EPSG 4326 is a geographic system: the code exists but is not vertical. The table compares
  // single fields, while this compares the whole serialized record, including the code passed as a
  // text parameter.
  auto vertical = import_geoid_model(*app_, Grid(), "G", 4326);
  EXPECT_EQ(vertical.error().serialize(),
            R"({"isFatal":true,"isWarning":false,"userFriendlyMessage":"EPSG:4326 is not a )"
            R"(vertical coordinate reference system, so it cannot be recorded for the geoid )"
            R"(model.","userFriendlyContext":"Geoid Model","errorCode":"64GMC",)"
            R"("params":{"code":"4326"},"contextCode":"geoidModel"})");

  // A store that cannot be made: 86GMC.
  app_->SetFolder(common::BaseFolder::kAppData, scratch_.WriteText("data-file", ""));
  // The application data path is now a regular file, so no store folder can be created beneath it.
  // The source and name are valid, so the import gets as far as the copy.
  EXPECT_EQ(import_geoid_model(*app_, Grid(), "G", std::nullopt).error().error_code, "86GMC");
}

// Covers the refusals, a file already gone and a failed deletion, then checks that the store still
// holds what it held before.
TEST_F(GeoidStoreTest, Removals) {
  const std::string builtin = R"({"model":)" + builtin_geoid_model().to_json().value() + "}";
  EXPECT_EQ(builtin,
            R"({"model":{"id":"builtin-egm96-15","name":"EGM96","fileName":"us_nga_egm96_15.tif",)"
            R"("verticalEpsg":5773,"builtin":true}})");
  fs::create_directories(Store());
  scratch_.WriteText("data/geoid_models/kept.tif", "x");
  // A folder with content in the model's place cannot be deleted, also not by root.
  fs::create_directories(Store() / "stuck.tif");
  // The inner file keeps the folder from being empty, so a plain, non-recursive delete fails on
  // it.
  scratch_.WriteText("data/geoid_models/stuck.tif/inner", "x");
  auto refused = [](const std::string& code, const std::string& message) {
    return R"(err {"isFatal":true,"isWarning":false,"userFriendlyMessage":")" + message +
           R"(","userFriendlyContext":"Geoid Model","errorCode":")" + code +
           R"(","params":{},"contextCode":"geoidModel"})";
  };
  // Built-in models and names that are not plain share this answer, so the caller cannot tell the
  // two refusals apart.
  const std::string builtin_refusal =
      refused("159GMC", "This geoid model is part of the application and cannot be removed.");
  const struct {
    std::string args, answer;
  } cases[] = {
      {builtin, builtin_refusal},
      {R"({"model":{"id":"a","name":"A","fileName":"../kept.tif","builtin":false}})",
       builtin_refusal},
      {R"({"model":{"id":"a","name":"A","fileName":"..","builtin":false}})", builtin_refusal},
      {R"({"model":{"id":"a","name":"A","fileName":"gone.tif","builtin":false}})", "ok null"},
      {R"({"model":{"id":"a","name":"A","fileName":"stuck.tif","builtin":false}})",
       refused("167GMC", "The geoid model file could not be deleted.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(&remove_geoid_model_command, "remove_geoid_model_command", c.args), c.answer)
        << c.args;
  }
  std::vector<std::string> left = Stored();
  // The listing order is unspecified, so it is sorted before the comparison. Folders are listed
  // too, which is why "stuck.tif" is expected.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"kept.tif", "stuck.tif"}));
}

TEST(GeoidModelPathTest, ResolvesPlainNamesOnly) {
  common::RecordingAppHandle app;
  // Leaves the id, name and EPSG code at their defaults, as the resolved path depends on the file
  // name and the built-in flag.
  auto model = [](std::string file, bool builtin) {
    common::GeoidModel m;
    m.file_name = std::move(file);
    m.builtin = builtin;
    return m;
  };
  EXPECT_EQ(geoid_models_dir(app).error(), "Failed to resolve the app data folder: unknown path");
  const struct {
    common::GeoidModel model;
    std::string outcome;
  } cases[] = {
      {model("us_nga_egm96_15.tif", true),
       "Failed to resolve the built-in geoid model: unknown path"},
      {model("g.tif", false), "Failed to resolve the app data folder: unknown path"},
      {model("other.tif", true), "Unknown built-in geoid model file: other.tif"},
      {model("", false), "Geoid model file name is not a plain file name: "},
      {model(".", false), "Geoid model file name is not a plain file name: ."},
      {model("a\\b.tif", false), "Geoid model file name is not a plain file name: a\\b.tif"},
      {model("/etc/passwd", true), "Geoid model file name is not a plain file name: /etc/passwd"},
  };
  // No folder is registered yet, so the texts reveal the order of checks. "/etc/passwd" fails as
  // not plain although it is marked built-in, and "other.tif" is rejected as unknown before the
  // resource folder is asked for.
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_geoid_model_path(app, c.model).error(), c.outcome) << c.model.file_name;
  }
  // Nothing is created under these folders here: resolving composes a path and does not require
  // the file to exist.
  app.SetFolder(common::BaseFolder::kResource, "/opt/corvane");
  app.SetFolder(common::BaseFolder::kAppData, "/home/u/.local/share/corvane");
  EXPECT_EQ(resolve_geoid_model_path(app, builtin_geoid_model()).value(),
            "/opt/corvane/static/geoid/us_nga_egm96_15.tif");
  EXPECT_EQ(resolve_geoid_model_path(app, model("g.tif", false)).value(),
            "/home/u/.local/share/corvane/geoid_models/g.tif");
  // The store takes plain names only.
  for (const char* name : {"", "..", "sub/g.tif", "..\\g.tif"}) {
    // The source is not created here either, yet the error is about the name, so the name is
    // checked before the copy is tried.
    EXPECT_EQ(copy_into_model_store(app, "/tmp/g.tif", name).error(),
              std::string("Geoid model file name is not a plain file name: ") + name);
  }
}

TEST(GeoidProbeTest, FirstPixelMustBeANumber) {
  const struct {
    std::string text;
    bool number;
  } numbers[] = {{"-9999", true}, {"+1.5e3", true},    {"1.", true},    {".5", true},
                 {"INF", true},   {"-Infinity", true}, {"nan", true},   {"", false},
                 {".", false},    {"1e", false},       {"e5", false},   {"1 2", false},
                 {"0x10", false}, {"--1", false},      {"1.5.2", false}};
  // A digit is needed on at least one side of the point, so "1." and ".5" pass but "." fails. An
  // exponent needs digits before and after the "e", and the whole text must be used up, which
  // rules out "1 2" and "1.5.2".
  for (const auto& c : numbers) EXPECT_EQ(parses_as_float(c.text), c.number) << c.text;

  // A stand-in tool shows what it was given and how it ends.
  testutil::ScratchDir resources("geoid_probe");
  common::RecordingAppHandle app;
  app.SetFolder(common::BaseFolder::kResource, resources.path());
  const fs::path tool = resources.path() / "binaries" / "gdal-linux-x86_64" / "gdallocationinfo";
  fs::create_directories(tool.parent_path());
  // A number alone is not enough: the third script prints 7 but exits with 1 and fails. The second
  // exits with 0 but prints nothing, and fails with an empty text because its standard error is
  // empty.
  const struct {
    std::string script;
    std::expected<void, std::string> outcome;
  } cases[] = {
      {"echo ' 12.5 '", {}},
      {"exit 0", std::unexpected(std::string())},
      {"echo 7; echo \"bad $2\" >&2; exit 1",
       std::unexpected("bad " + fs::absolute("-g.tif").string())},
      {"echo 'x'; echo ' no value ' >&2", std::unexpected(std::string("no value"))},
  };
  for (const auto& c : cases) {
    testutil::WriteFile(tool, "#!/bin/sh\n" + c.script + "\n");
    // The script is started as a program, so it needs the execute permission.
    fs::permissions(tool, fs::perms::owner_all);
    // The leading dash would read as an option if passed on as it is. The third script echoes its
    // second argument, which must be the absolute form, ending in "/-g.tif".
    EXPECT_EQ(probe_geoid_model(app, "-g.tif"), c.outcome) << c.script;
  }
  // Only the tool goes and its folder stays, so the failure comes from starting the program, not
  // from anything it printed.
  fs::remove(tool);
  EXPECT_EQ(probe_geoid_model(app, "/g.tif").error(),
            "Failed to execute gdallocationinfo: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvane::geoid
