/*
 * These tests check the helpers shared by the folder and video imports by calling them directly;
 * neither command body is run. Most of them walk a table of local cases in which input and
 * expected result stand side by side, so a new rule usually needs just one more row. Two tests
 * need an app handle: one reads back the events that were sent, the other supplies the resource
 * folder. The ExifTool test also works on real files in scratch folders and on the PATH variable
 * of the process.
 */
#include "src/add_chunk/add_chunk_command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/common/app_handle_testing.h"
#include "src/common/testing.h"

namespace corvane::add_chunk::add_chunk_command {
namespace {

// Rows that break several rules pin the order of the checks. A lone p2 lacks both fx and p1, yet
// 97UIP is expected rather than 100UIP, the code a lone p1 gives once fx and k1 to k3 are present.
TEST(UserPriorsTest, FirstBrokenRuleDecides) {
  struct Case {
    common::UserIntrinsicPriors priors;
    std::string code;  // empty: accepted
  };
  using P = common::UserIntrinsicPriors;
  // Builds priors in which only the listed keys are set, the rest staying absent. A key without a
  // line below is silently ignored, so a case that uses another prior needs its own line first.
  auto make = [](std::initializer_list<std::pair<const char*, double>> values) {
    P p;
    for (auto [key, value] : values) {
      std::string k = key;
      if (k == "fx") p.fx = value;
      if (k == "cx") p.cx = value;
      if (k == "k1") p.k1 = value;
      if (k == "k2") p.k2 = value;
      if (k == "k3") p.k3 = value;
      if (k == "k4") p.k4 = value;
      if (k == "p1") p.p1 = value;
      if (k == "p2") p.p2 = value;
    }
    return p;
  };
  // Presence counts here, not value: k1 to k3 given as 0 satisfy the rule that p1 and p2 need
  // them, while p1 given as 0 without p2 is still refused with 100UIP.
  for (const Case& c : std::vector<Case>{
           {make({}), ""},
           {make({{"fx", 3000}, {"cx", 10}}), ""},
           {make({{"fx", 3000}, {"k1", 0}, {"k2", 0}, {"k3", 0}}), ""},
           {make({{"fx", 3000}, {"k1", 0}, {"k2", 0}, {"k3", 0}, {"p1", 0}, {"p2", 0}}), ""},
           {make({{"p2", 0.1}}), "97UIP"},
           {make({{"fx", 3000}, {"k4", 0.1}}), "98UIP"},
           {make({{"fx", 3000}, {"k1", 0.1}}), "99UIP"},
           {make({{"fx", 3000}, {"k1", 0}, {"k2", 0}, {"k3", 0}, {"p1", 0}}), "100UIP"},
           {make({{"fx", 3000}, {"p1", 0.1}, {"p2", 0.1}}), "101UIP"},
       }) {
    auto broken = check_user_priors(c.priors, common::ErrorContext::kAddImageFolder);
    EXPECT_EQ(broken ? broken->error_code : "", c.code);
    if (broken) {
      EXPECT_TRUE(broken->is_fatal);
      EXPECT_TRUE(broken->params.empty());
      EXPECT_EQ(broken->context_code, "addImageFolder");
    }
  }
}

TEST(ChunkIdentityTest, NamesAndPreviews) {
  struct Case {
    std::string path;
    std::string name;
  };
  // Only the last extension is cut, and the leading dot of ".hidden" does not start one. A
  // trailing slash is looked past, so "/data/Flight.01/" still gives "Flight". The byte 0xff
  // cannot occur in UTF-8, which leads to the default name.
  for (const Case& c : std::vector<Case>{{"/data/site.2024", "site"},
                                         {"/data/Flight.01/", "Flight"},
                                         {"/data/.hidden", ".hidden"},
                                         {"/", "New Segment"},
                                         {"/data/\xff", "New Segment"}}) {
    EXPECT_EQ(default_segment_name(c.path).name, c.name) << c.path;
  }
  const std::string id = default_segment_name("/a").id.ToString();
  // In the 8-4-4-4-12 text form, index 14 follows eight digits, a dash, four digits and a dash. It
  // holds the version digit, and 4 marks a random id.
  EXPECT_EQ(id[14], '4');
  // The same path must give a fresh id on a second call, so importing one folder twice yields two
  // distinct chunks.
  EXPECT_NE(id, default_segment_name("/a").id.ToString());
  const std::vector<std::string> four = {"a", "b", "c", "d"};
  EXPECT_EQ(name_preview(four), "a, b, c, \u2026");
  EXPECT_EQ(name_preview(std::span(four).first(3)), "a, b, c");
  EXPECT_EQ(name_preview(std::span(four).first(1)), "a");
}


// Which cameras count as lacking a focal length, how they are labelled and
// what the warning carries.
TEST(PlaceholderFocalWarningTest, SelectedCamerasLabelsAndParams) {
  using common::CameraFamily;
  using common::CameraPriorRung;
  auto camera = [](std::string name, CameraFamily family, CameraPriorRung rung,
                   std::optional<std::string> make = {}, std::optional<std::string> model = {},
                   std::string make_model = {}) {
    common::ChunkCamera c;
    c.camera_name = std::move(name);
    c.family = family;
    c.prior_rung = rung;
    c.camera_make = std::move(make);
    c.camera_model_name = std::move(model);
    c.camera_make_model = std::move(make_model);
    return c;
  };
  const auto frame = CameraFamily::kFrame;
  const auto c0 = CameraPriorRung::kC0;
  struct Case {
    std::string name;
    std::vector<common::ChunkCamera> cameras;
    common::ErrorContext context;
    std::string payload;  // empty: no warning
  };
  // The total counts spherical cameras although they are never selected: in the third case A and C
  // are picked out of five, and D is passed over despite its rung c0. The label " Old Cam " loses
  // its outer spaces, and "DJI" is not repeated before "DJI Mini". With four labels, the last one
  // shows only as the ellipsis.
  const std::vector<Case> cases = {
      {"every camera has a prior rung above c0",
       {camera("A", frame, CameraPriorRung::kC1), camera("B", frame, CameraPriorRung::kC3)},
       common::ErrorContext::kAddImageFolder, ""},
      {"the only camera without focal length is spherical",
       {camera("S", CameraFamily::kSphere, c0), camera("B", frame, CameraPriorRung::kC2)},
       common::ErrorContext::kAddImageFolder, ""},
      {"two of five, labelled by make and model, then the make-model text, then the name",
       {camera("A", frame, c0, "Acme", "X1"), camera("B", frame, CameraPriorRung::kC1),
        camera("C", frame, c0, {}, {}, " Old Cam "), camera("D", CameraFamily::kSphere, c0),
        camera("E", frame, CameraPriorRung::kC2)},
       common::ErrorContext::kAddVideoSegment,
       "2 of 5 camera(s) supplied no focal length (Acme X1, Old Cam)."},
      {"four labels, the last by its name",
       {camera("A", frame, c0, "Acme"), camera("B", frame, c0, {}, "M2"),
        camera("C", frame, c0, "DJI", "DJI Mini"), camera("D", frame, c0)},
       common::ErrorContext::kAddImageFolder,
       "4 of 4 camera(s) supplied no focal length (Acme, M2, DJI Mini, \u2026)."},
  };
  for (const Case& c : cases) {
    common::RecordingAppHandle app;
    placeholder_focal_warning(app, c.cameras, c.context);
    const auto events = app.events();
    if (c.payload.empty()) {
      EXPECT_TRUE(events.empty()) << c.name;
      continue;
    }
    // Stops the test here when the count is off, because the lines below index the first event.
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].name, kErrorEvent);
    const nlohmann::json record = nlohmann::json::parse(events[0].payload);
    const std::string message = record["userFriendlyMessage"];
    // The expected text is read as the inside of a JSON string, so a quote or backslash in a new
    // case has to be escaped for JSON as well as for C++.
    const std::string expected = nlohmann::json::parse("\"" + c.payload + "\"");
    EXPECT_TRUE(message.starts_with(expected)) << c.name << ": " << message;
    EXPECT_TRUE(message.ends_with(" A placeholder is used instead, so the reconstruction has to "
                                  "solve the focal length from the images alone and may be less "
                                  "accurate."))
        << message;
    EXPECT_EQ(record["errorCode"], "480AC");
    EXPECT_EQ(record["isFatal"], false);
    EXPECT_EQ(record["isWarning"], true);
    EXPECT_EQ(record["contextCode"], c.context == common::ErrorContext::kAddImageFolder
                                         ? "addImageFolder"
                                         : "addVideoSegment");
    // The search runs from the end because "camera(s)" holds an earlier parenthesis. The length
    // drops everything up to the opening one and the closing ")." as well: in the third case 61 -
    // 42 - 3 = 16, the length of "Acme X1, Old Cam".
    const std::size_t open = expected.rfind('(');
    const std::string names = expected.substr(open + 1, expected.size() - open - 3);
    // The selected count is taken from the front of the expected text: std::stod stops at the
    // first space, so "2 of 5" gives 2.
    EXPECT_EQ(record["params"],
              (nlohmann::json{{"cameras", static_cast<double>(c.cameras.size())},
                              {"names", names},
                              {"placeholderCameras", std::stod(expected)}}))
        << c.name;
  }
}

// The order of the pairs shows only when a key repeats, since the JSON objects compared here
// ignore the order of their keys.
TEST(ErrorParamsTest, PairsAreAddedInOrderAndALaterKeyWins) {
  struct Case {
    std::vector<std::pair<std::string, common::ParamValue>> pairs;
    std::string params;
  };
  const std::vector<Case> cases = {
      {{}, "{}"},
      {{{"b", 1.0}, {"a", std::string("x")}}, R"({"a":"x","b":1.0})"},
      {{{"k", 1.0}, {"k", std::string("later")}}, R"({"k":"later"})"},
  };
  for (const Case& c : cases) {
    auto record = common::FrontendErrorMessage::New(common::ErrorContext::kAddImageFolder, false,
                                                    true, "480AC", "m");
    // The record already carries "k" before the pairs are added, which shows that existing params
    // survive unless a pair overwrites them.
    record = std::move(record).with_param_value("k", std::string("earlier"));
    const auto with = with_error_params(std::move(record), c.pairs);
    nlohmann::json expected = nlohmann::json::parse(c.params);
    // Cases that do not mention "k" expect the earlier value to remain; the third case keeps
    // "later", which replaces both "earlier" and 1.0.
    if (!expected.contains("k")) expected["k"] = "earlier";
    EXPECT_EQ(nlohmann::json::parse(with.serialize())["params"], expected) << c.params;
  }
}

TEST(FileNameTextTest, FinalComponentOrFallback) {
  struct Case {
    std::string path;
    std::string text;
  };
  // A path ending in a slash has an empty final component and so takes the fallback, unlike
  // default_segment_name, which names such a folder.
  for (const Case& c : std::vector<Case>{{"/data/clip.mp4", "clip.mp4"},
                                         {"relative/a b", "a b"},
                                         {"/data/", "fallback"},
                                         {"/", "fallback"},
                                         {"/data/\xff.jpg", "fallback"},
                                         {"", "fallback"}}) {
    EXPECT_EQ(file_name_text(c.path, "fallback"), c.text) << c.path;
  }
}

TEST(PathTextTest, WholePathWithInvalidBytesReplaced) {
  struct Case {
    std::string path;
    std::string text;
  };
  // Valid multi-byte text and a trailing slash pass unchanged. The single byte 0xff becomes the
  // three bytes EF BF BD, the UTF-8 form of U+FFFD, so the result can be longer than the path.
  for (const Case& c : std::vector<Case>{{"/data/clip.mp4", "/data/clip.mp4"},
                                         {"rel/\xc3\xa9t\xc3\xa9/", "rel/\xc3\xa9t\xc3\xa9/"},
                                         {"/data/\xff.jpg", "/data/\xef\xbf\xbd.jpg"},
                                         {"", ""}}) {
    EXPECT_EQ(path_text(c.path), c.text) << c.path;
  }
}

// The bundled program below the resources first, then PATH; the texts name
// the path tried.
TEST(ResolveExifToolTest, BundledProgramThenPath) {
  testutil::ScratchDir dir("exiftool_resources");
  const std::filesystem::path bundled = dir.Path(std::string(kExifToolFolder) + "/exiftool");
  std::filesystem::create_directories(bundled.parent_path());
  testutil::WriteFile(bundled, "#!/bin/sh\n");
  // Serves both as a resource folder without the bundled program and as the parent of the "bin"
  // folder that the second case puts on PATH.
  testutil::ScratchDir empty_dir("exiftool_empty");
  std::filesystem::create_directories(empty_dir.Path("bin"));
  testutil::WriteFile(empty_dir.Path("bin/exiftool"), "#!/bin/sh\n");
  // Makes the script executable, the condition a PATH lookup normally sets for a candidate.
  std::filesystem::permissions(empty_dir.Path("bin/exiftool"),
                               std::filesystem::perms::owner_all);
  struct Case {
    std::string name;
    std::optional<std::filesystem::path> resources;
    std::string path_variable;
    std::string program;  // empty: fails with `error`
    std::string error;
  };
  // Pointing PATH at a folder that does not exist keeps an ExifTool installed on the test machine
  // from being found, so the first case can only succeed through the resources and the last two
  // must fail.
  const std::vector<Case> cases = {
      {"bundled", dir.path(), "/nonexistent", bundled.string(), ""},
      {"on PATH", empty_dir.path(), empty_dir.Path("bin").string(),
       empty_dir.Path("bin/exiftool").string(), ""},
      {"neither", empty_dir.path(), "/nonexistent", "",
       "ExifTool executable not found at " +
           (empty_dir.path() / kExifToolFolder / "exiftool").string() + " nor on PATH"},
      {"no resources", std::nullopt, "/nonexistent", "",
       "Failed to resolve the ExifTool resource directory: unknown path"},
  };
  for (const Case& c : cases) {
    // Set inside the loop, before the lookup, so that each case searches its own PATH.
    testutil::ScopedEnv path("PATH", c.path_variable);
    common::RecordingAppHandle app;
    // Without this call the handle has no resource folder, and the expected error then speaks of
    // the directory instead of a path that was tried.
    if (c.resources) app.SetFolder(common::BaseFolder::kResource, *c.resources);
    const auto found = resolve_exiftool(app);
    if (c.program.empty()) {
      ASSERT_FALSE(found.has_value()) << c.name;
      EXPECT_EQ(found.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error();
      EXPECT_EQ(found->program, c.program) << c.name;
      EXPECT_TRUE(found->leading_args.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane::add_chunk::add_chunk_command
