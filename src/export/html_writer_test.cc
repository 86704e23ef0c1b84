/*
 * Tests the page writer, the settings and the base64 encoder, mostly against a small fixture
 * viewer, so that exact page text can be asserted. A `Viewer` owns a scratch folder and an app
 * handle, installs the viewer files under "res", runs the writer into "out" and reads the finished
 * page back. The failure tests damage or remove one input at a time and compare errors, which also
 * fixes the order in which the writer examines its inputs. The block at the end compiles only when
 * SUPERSPLAT_RESOURCES is defined, and writes a page from that real viewer.
 */
#include "src/export/html_writer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "src/common/app_handle_testing.h"
#include "src/common/testing.h"
#include "src/export/testing/export_testing.h"

namespace corvane::exports {

// Failures print as their messages.
void PrintTo(const HtmlWriterError& error, std::ostream* out) { *out << error.message(); }

namespace {

namespace fs = std::filesystem;
using Kind = HtmlWriterError::Kind;
using testing::kFixtureHtml;
using testing::kFixtureJs;

// Tests change files through `scratch` after construction and before `Write`; the writer then
// works from whatever is on disk.
struct Viewer {
  explicit Viewer(std::string html = kFixtureHtml, std::string js = kFixtureJs)
      : scratch("html_viewer") {
    testing::InstallViewer(app, scratch.Path("res"), html, js);
  }
  std::expected<std::uint64_t, HtmlWriterError> Write(const HtmlSceneSource& scene,
                                                      std::optional<SceneBox> box = {}) {
    return write_html_viewer(app, scene, box, scratch.Path("out/viewer.html"));
  }
  std::string Page() const { return testutil::ReadFile(scratch.Path("out/viewer.html")); }

  testutil::ScratchDir scratch;
  common::RecordingAppHandle app;
};

TEST(HtmlWriterTest, PatchesInOrderAndEmbedsTheScene) {
  Viewer viewer;
  // Two bytes leave one padding character: "ab" must appear as "YWI=" in the last piece.
  viewer.scratch.WriteText("scene.sog", "ab");
  auto written = viewer.Write({false, viewer.scratch.Path("scene.sog")});
  ASSERT_TRUE(written.has_value()) << written.error().message();
  const std::string page = viewer.Page();
  // The answer counts every byte of the finished page, not just the embedded scene.
  EXPECT_EQ(*written, page.size());
  const std::string settings = viewer_settings(std::nullopt).dump();
  // Each piece in page order; the anchors that occur twice keep their second.
  const std::string pieces[] = {
      "<style>\n            body {\n              margin: 0;\n            }\n        </style>",
      "<script>\n        (function () {",
      "        })();\n        </script>\n        <script type=\"module\">\n",
      "export function main(o) { /* no roll: the scene is already in the viewer's axes */ "
      "entity.setLocalEulerAngles(0, 0, 180); }",
      "const contentUrl = './scene/scene.sog'; fetch(contentUrl);",
      "main({ settings: " + settings + " });",
      "<p>.compressed.ply</p><script type=\"application/x-corvane-file\" data-path=\"scene.sog\">"
      "YWI=</script>\n\n    </body>\n</html>\n",
  };
  // Each search starts where the previous match ended, so the pieces must appear in this order and
  // without overlap; the same text earlier in the page doesn't count.
  std::size_t at = 0;
  for (const std::string& piece : pieces) {
    const std::size_t found = page.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\n---\n" << page;
    at = found + piece.size();
  }
  // This text must be gone from the whole page, which the ordered search above would not notice.
  EXPECT_EQ(page.find("corvane:scene-files"), std::string::npos);
}

TEST(HtmlWriterTest, FirstMissingAnchorIsNamed) {
  const std::string anchors[] = {
      "fetch(contentUrl)",
      ".compressed.ply",
      "<script type=\"module\">",
      "</body>",
      "<link rel=\"stylesheet\" href=\"./index.css\">",
      "settings: fetch(settingsUrl).then(response => response.json())",
      "import { main } from './index.js';",
  };
  for (const std::string& anchor : anchors) {
    SCOPED_TRACE(anchor);
    std::string html = kFixtureHtml;
    // Removes every occurrence, since some anchors occur twice and a remaining one could still
    // match. Searching from the start each time also catches an anchor formed by joining the text
    // around a removed one.
    for (std::size_t at; (at = html.find(anchor)) != std::string::npos;) html.erase(at, anchor.size());
    Viewer viewer(html);
    viewer.scratch.WriteText("scene.sog", "x");
    auto written = viewer.Write({false, viewer.scratch.Path("scene.sog")});
    ASSERT_FALSE(written.has_value());
    // Equality covers all fields of the error, so the detail must be exactly the removed anchor,
    // and path and stream_bytes must keep their defaults.
    EXPECT_EQ(written.error(), HtmlWriterError::viewer_mismatch(anchor));
  }
  // The script is examined before the page.
  Viewer viewer("<html></html>", "export function main() {}");
  // Here both the page and the script lack their anchors, so the one that is named shows which is
  // looked at first.
  viewer.scratch.WriteText("scene.sog", "x");
  EXPECT_EQ(viewer.Write({false, viewer.scratch.Path("scene.sog")}).error(),
            HtmlWriterError::viewer_mismatch("entity.setLocalEulerAngles(0, 0, 180);"));
}

// The files are created in a different order from the one expected, which is by relative path:
// "0/a…", "0/one.bin", "0/two.bin", "lod-meta.json". One, two and three bytes of content cover
// both padding lengths and none.
TEST(HtmlWriterTest, StreamFilesEscapedAndEncoded) {
  Viewer viewer;
  fs::create_directories(viewer.scratch.Path("stream/0"));
  viewer.scratch.WriteText("stream/lod-meta.json", "{}");
  viewer.scratch.WriteText("stream/0/one.bin", "M");
  viewer.scratch.WriteText("stream/0/two.bin", "Ma");
  viewer.scratch.WriteText("stream/0/a&b\"<c.bin", "Man");
  auto written = viewer.Write({true, viewer.scratch.Path("stream")});
  ASSERT_TRUE(written.has_value()) << written.error().message();
  const std::string page = viewer.Page();
  const std::string tag = "<script type=\"application/x-corvane-file\" data-path=\"";
  // A single search string spans all four blocks, so nothing may stand between them. Only the path
  // is escaped; base64 text has no character that needs it.
  EXPECT_NE(page.find(tag + "0/a&amp;b&quot;&lt;c.bin\">TWFu</script>\n" + tag +
                      "0/one.bin\">TQ==</script>\n" + tag + "0/two.bin\">TWE=</script>\n" + tag +
                      "lod-meta.json\">e30=</script>\n"),
            std::string::npos)
      << page;
  // A streamed scene points the viewer at its own entry file instead of "scene.sog".
  EXPECT_NE(page.find("'./scene/lod-meta.json'"), std::string::npos);
}

// The limit is inclusive: 1,000,000,000 bytes pass the size check and 1,000,000,001 do not.
TEST(HtmlWriterTest, StreamLimitIsChecked) {
  struct Case {
    std::uint64_t bytes;
    HtmlWriterError expected;
  };
  // A viewer without its script anchor: a stream within the limit gets past
  // the size check and stops at the viewer, before anything is written.
  const Case cases[] = {
      {kHtmlStreamLimit, HtmlWriterError::viewer_mismatch("fetch(contentUrl)")},
      {kHtmlStreamLimit + 1, HtmlWriterError::stream_too_large(kHtmlStreamLimit + 1)},
  };
  for (const Case& c : cases) {
    Viewer viewer("<html></html>");
    fs::create_directories(viewer.scratch.Path("stream"));
    const fs::path sparse = viewer.scratch.Path("stream/tile.bin");
    testutil::WriteFile(sparse, "");
    // Growing an empty file with truncate sets its size without writing data, so file systems with
    // sparse files need no gigabyte of disk space.
    ASSERT_EQ(::truncate(sparse.c_str(), static_cast<off_t>(c.bytes)), 0);
    auto written = viewer.Write({true, viewer.scratch.Path("stream")});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), c.expected);
    // Neither failure may leave an output file, not even an empty one.
    EXPECT_FALSE(fs::exists(viewer.scratch.Path("out/viewer.html")));
  }
}

TEST(HtmlWriterTest, MissingViewerAndScene) {
  Viewer viewer;
  // With the viewer intact, an unreadable scene is reported as a write failure that carries the
  // scene's path, not the output's.
  auto missing_scene = viewer.Write({false, viewer.scratch.Path("none.sog")});
  ASSERT_FALSE(missing_scene.has_value());
  EXPECT_EQ(missing_scene.error().kind, Kind::kWriteFailed);
  EXPECT_EQ(missing_scene.error().path, viewer.scratch.Path("none.sog").string());

  // Now the style and the scene are both missing; the error must name the style, so the viewer's
  // files are read before the scene.
  fs::remove(viewer.scratch.Path("res/static/supersplat/index.css"));
  auto missing_css = viewer.Write({false, viewer.scratch.Path("none.sog")});
  ASSERT_FALSE(missing_css.has_value());
  EXPECT_EQ(missing_css.error(),
            HtmlWriterError::viewer_missing(
                viewer.scratch.Path("res/static/supersplat/index.css").string() +
                ": No such file or directory"));

  // Without a resource folder there is no full path to report, so the detail holds the relative
  // one. The placeholders "x" and "y" don't matter, as the lookup fails first.
  common::RecordingAppHandle no_resources;
  auto unresolved = write_html_viewer(no_resources, {false, "x"}, {}, "y");
  EXPECT_EQ(unresolved.error(),
            HtmlWriterError::viewer_missing("static/supersplat/index.html: unknown path"));
}

TEST(HtmlWriterTest, SettingsFrameTheBox) {
  // The exact text can be compared because nlohmann::json keeps object keys sorted. It also pins
  // number types: 75.0 is stored as a double, while the 2 in the position is an integer.
  EXPECT_EQ(viewer_settings(std::nullopt).dump(),
            "{\"animTracks\":[],\"annotations\":[],\"background\":{\"color\":[0.4,0.4,0.4]},"
            "\"cameras\":[{\"initial\":{\"fov\":75.0,\"position\":[2,2,-2],\"target\":[0,0,0]}}],"
            "\"highPrecisionRendering\":false,\"postEffectSettings\":{\"bloom\":{\"blurLevel\":2,"
            "\"enabled\":false,\"intensity\":1},\"fringing\":{\"enabled\":false,\"intensity\":0.5},"
            "\"grading\":{\"brightness\":0,\"contrast\":1,\"enabled\":false,\"saturation\":1,"
            "\"tint\":[1,1,1]},\"sharpness\":{\"amount\":0,\"enabled\":false},\"vignette\":{"
            "\"curvature\":1,\"enabled\":false,\"inner\":0.3,\"intensity\":0.5,\"outer\":0.75}},"
            "\"startMode\":\"default\",\"tonemapping\":\"none\",\"version\":2}");
  // A box shrunk to a point has a half diagonal of 0, so it gives the default camera.
  EXPECT_EQ(viewer_settings(SceneBox{3, 3, 3, 3, 3, 3}), viewer_settings(std::nullopt));
  // The sides 2, 4 and 6 give a diagonal of sqrt(56), about 7.483, and a centre of (1, 2, 3). Then
  // d is about 6.146 and the camera stands near (1, 5.525, 8.035), moved from the centre in y and
  // z only.
  const nlohmann::json framed = viewer_settings(SceneBox{0, 0, 0, 2, 4, 6})["cameras"][0]["initial"];
  const double d = 0.5 * std::sqrt(56.0) / 0.6087614290087207;
  EXPECT_EQ(framed["target"], (nlohmann::json{1.0, 2.0, 3.0}));
  EXPECT_DOUBLE_EQ(framed["position"][0].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(framed["position"][1].get<double>(), 2.0 + d * 0.573576436351046);
  EXPECT_DOUBLE_EQ(framed["position"][2].get<double>(), 3.0 + d * 0.8191520442889918);
  EXPECT_EQ(framed["fov"].dump(), "75.0");
}

TEST(HtmlWriterTest, Base64InPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::string text;
  };
  // The rows cover no input at all, both padding lengths, a group split across two writes, and
  // four bytes in three pieces. The zero byte is built with a count because a "\0" literal would
  // convert to an empty string. Bytes 0xff and 0xfe show that values above 127 are not treated as
  // negative.
  const Case cases[] = {
      {{}, ""},
      {{"M"}, "TQ=="},
      {{"Ma"}, "TWE="},
      {{"M", "an"}, "TWFu"},
      {{"\xff\xfe", std::string(1, '\0'), "\x01"}, "//4AAQ=="},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    Base64Encoder encoder(out);
    for (const std::string& piece : c.pieces) encoder.Write(piece);
    // One or two leftover bytes wait for this call, so the text is complete only afterwards; with
    // no input it adds nothing.
    encoder.Finish();
    EXPECT_EQ(out.str(), c.text);
    // Padding counts as written characters: "TQ==" is 4.
    EXPECT_EQ(encoder.written(), c.text.size());
  }
}

}  // namespace
}  // namespace corvane::exports

#ifdef SUPERSPLAT_RESOURCES
namespace corvane::exports {
namespace {

// The viewer copied into the resources at build time carries every anchor
// the writer patches: a page of it is written.
TEST(HtmlWriterTest, BundledViewerCarriesEveryAnchor) {
  // `fs` is still visible here, because unnamed namespaces in one translation unit are the same
  // namespace.
  testutil::ScratchDir scratch("bundled_viewer");
  scratch.WriteText("scene.sog", "sog");
  common::RecordingAppHandle app;
  app.SetFolder(common::BaseFolder::kResource, SUPERSPLAT_RESOURCES);
  auto written = write_html_viewer(app, {false, scratch.Path("scene.sog")}, std::nullopt,
                                   scratch.Path("viewer.html"));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(*written, fs::file_size(scratch.Path("viewer.html")));
}

}  // namespace
}  // namespace corvane::exports
#endif
