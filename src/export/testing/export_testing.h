// Test helpers of the export module: a stand-in engine and a small viewer.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "src/common/app_handle_testing.h"
#include "src/common/testing.h"

namespace corvane::exports::testing {

// A stand-in engine: a shell script with `body`, written into `folder`.
inline std::filesystem::path StandInEngine(const testutil::ScratchDir& folder,
                                           const std::string& body) {
  const std::filesystem::path path = folder.WriteText("engine.sh", "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Points the system temporary folder (TMPDIR) at `folder` while it lives, so
// that a test can see what is left there.
class TemporaryFolderOverride {
 public:
  explicit TemporaryFolderOverride(const std::filesystem::path& folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TemporaryFolderOverride() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TemporaryFolderOverride(const TemporaryFolderOverride&) = delete;
  TemporaryFolderOverride& operator=(const TemporaryFolderOverride&) = delete;

 private:
  std::optional<std::string> old_;
};

// A small viewer with every anchor the HTML writer patches, some twice.
inline const std::string kFixtureHtml =
    "<html><head><link rel=\"stylesheet\" href=\"./index.css\"></head><body>\n"
    "<script type=\"module\">\nimport { main } from './index.js';\n"
    "const contentUrl = './scene.compressed.ply'; fetch(contentUrl);\n"
    "main({ settings: fetch(settingsUrl).then(response => response.json()) });\n"
    "</script>\n<p>.compressed.ply</p></body>\n</html>\n";
inline const std::string kFixtureCss = "body {\r\n  margin: 0;\n}\n";
inline const std::string kFixtureJs =
    "export function main(o) { entity.setLocalEulerAngles(0, 0, 180); "
    "entity.setLocalEulerAngles(0, 0, 180); }";

// Writes the viewer files below `resources`/static/supersplat and makes
// `resources` the application's resource folder.
inline void InstallViewer(common::RecordingAppHandle& app, const std::filesystem::path& resources,
                          const std::string& html = kFixtureHtml,
                          const std::string& js = kFixtureJs) {
  const std::filesystem::path folder = resources / "static/supersplat";
  std::filesystem::create_directories(folder);
  testutil::WriteFile(folder / "index.html", html);
  testutil::WriteFile(folder / "index.css", kFixtureCss);
  testutil::WriteFile(folder / "index.js", js);
  app.SetFolder(common::BaseFolder::kResource, resources);
}

}  // namespace corvane::exports::testing
