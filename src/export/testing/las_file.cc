// las_file PLY OUT [--las14] [--laz] [--georeferenced] [--epsg H]
//          [--vertical-epsg V] [--wkt FILE] [--classes FILE] [--resources DIR]
//
// Writes one LAS or LAZ file from a PLY through the export's writer, for
// the checks that read it with other software. The classes file holds one
// byte per vertex. A LAS 1.4 file with an EPSG code and no WKT file declares
// the WKT that the export looks up for the codes, with the GDAL folder of
// the resource folder DIR (gdalsrsinfo on PATH when DIR has no GDAL folder;
// without DIR the lookup fails). Prints "points: N", or the failure text
// and exits 1.
#include <charconv>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/app_handle.h"
#include "src/epsg/epsg_validator.h"
#include "src/export/las_writer.h"

namespace {

std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::uint32_t> ParseCode(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An application handle that knows only its resource folder, if any.
class ResourceApp : public corvane::common::AppHandle {
 public:
  explicit ResourceApp(std::optional<std::filesystem::path> resources)
      : resources_(std::move(resources)) {}
  std::expected<void, std::string> Emit(std::string_view, std::string_view) override { return {}; }
  std::expected<std::filesystem::path, std::string> Folder(
      corvane::common::BaseFolder folder) const override {
    if (folder == corvane::common::BaseFolder::kResource && resources_) return *resources_;
    return std::unexpected(std::string("unknown path"));
  }

 private:
  std::optional<std::filesystem::path> resources_;
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    return Fail("usage: las_file PLY OUT [--las14] [--laz] [--georeferenced] [--epsg H] "
                "[--vertical-epsg V] [--wkt FILE] [--classes FILE] [--resources DIR]");
  }
  corvane::exports::LasWriteOptions options;
  corvane::exports::LasCrs crs;
  bool has_crs = false;
  std::vector<std::uint8_t> classes;
  std::optional<std::filesystem::path> resources;
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--las14") {
      options.las_1_4 = true;
    } else if (arg == "--laz") {
      options.compress = true;
    } else if (arg == "--georeferenced") {
      options.georeferenced = true;
    } else if ((arg == "--epsg" || arg == "--vertical-epsg") && has_value) {
      const auto code = ParseCode(argv[++i]);
      if (!code) return Fail(std::string("not an EPSG code: ") + argv[i]);
      if (arg == "--epsg") {
        crs.horizontal_epsg = *code;
        has_crs = true;
      } else {
        crs.vertical_epsg = *code;
      }
    } else if ((arg == "--wkt" || arg == "--classes") && has_value) {
      const auto content = ReadFile(argv[++i]);
      if (!content) return Fail(std::string("cannot read ") + argv[i]);
      if (arg == "--wkt") {
        crs.wkt = *content;
      } else {
        classes.assign(content->begin(), content->end());
        options.classes = std::span<const std::uint8_t>(classes);
      }
    } else if (arg == "--resources" && has_value) {
      resources = argv[++i];
    } else {
      return Fail(std::string("unknown option ") + std::string(arg));
    }
  }
  if (has_crs && options.las_1_4 && !crs.wkt) {
    const ResourceApp app(resources);
    auto wkt = corvane::epsg::las_crs_wkt(app, crs.horizontal_epsg, crs.vertical_epsg);
    if (!wkt) return Fail(wkt.error());
    crs.wkt = std::move(*wkt);
  }
  if (has_crs) options.crs = &crs;
  const auto written = corvane::exports::write_las(argv[1], std::nullopt, argv[2], options);
  if (!written) return Fail(written.error());
  std::printf("points: %llu\n", static_cast<unsigned long long>(*written));
  return 0;
}
