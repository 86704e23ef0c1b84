// A command-line helper beside the tests: converts a splat PLY to SOG, or
// writes the HTML viewer page of a scene, and prints what happened.
//
//   splat_file sog PLY OUT.sog --engine QUENDAR
//   splat_file html SCENE OUT.html --resources DIR [--stream]
//
// Prints the bytes written, or the failure's code and message (exit 1).
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/app_handle_testing.h"
#include "src/export/html_writer.h"
#include "src/export/sog_writer.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: splat_file sog PLY OUT.sog --engine QUENDAR\n"
               "       splat_file html SCENE OUT.html --resources DIR [--stream]\n");
  return 2;
}

int failed(std::string_view code, const std::string& message) {
  std::printf("%.*s %s\n", static_cast<int>(code.size()), code.data(), message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 5) return usage();
  if (args[0] == "sog" && args[3] == "--engine") {
    auto result = exports::write_sog(args[1], args[2], exports::SogOptions{}, args[4]);
    if (!result) return failed(result.error().code(), result.error().user_message());
    std::printf("%llu\n", static_cast<unsigned long long>(result->bytes));
    return 0;
  }
  if (args[0] == "html" && args[3] == "--resources") {
    const bool streamed = args.size() > 5 && args[5] == "--stream";
    common::RecordingAppHandle app;
    app.SetFolder(common::BaseFolder::kResource, args[4]);
    auto written = exports::write_html_viewer(app, {streamed, args[1]}, std::nullopt, args[2]);
    if (!written) return failed(written.error().code(), written.error().message());
    std::printf("%llu\n", static_cast<unsigned long long>(*written));
    return 0;
  }
  return usage();
}
