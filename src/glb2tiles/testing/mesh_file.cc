// Mesh file tools for the tests that judge written files with outside
// readers:
//   mesh_file obj2glb OBJ
//   mesh_file rewrite IN OUT
//   mesh_file tiles GLB0 GLB1 GLB2 GLB3 LAT LON HEIGHT OUT [DEPTH]
// Each prints the written path, or the failure with exit status 1.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/glb2tiles/glb2tiles.h"
#include "src/glb2tiles/glb_io.h"
#include "src/obj2gltf/convert.h"

namespace {

using namespace corvane;

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

int done(const std::filesystem::path& path) {
  std::printf("%s\n", path.c_str());
  return 0;
}

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int usage() {
  return fail(
      "usage: mesh_file obj2glb OBJ | rewrite IN OUT | "
      "tiles GLB0 GLB1 GLB2 GLB3 LAT LON HEIGHT OUT [DEPTH]");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "obj2glb" && argc == 3) {
    auto glb = obj2gltf::convert_obj_to_glb(argv[2], std::nullopt, std::nullopt);
    return glb ? done(*glb) : fail(glb.error().message);
  }
  if (command == "rewrite" && argc == 4) {
    auto mesh = glb2tiles::read_glb(argv[2]);
    if (!mesh) return fail(mesh.error().message);
    auto written = glb2tiles::write_glb(*mesh, argv[3]);
    return written ? done(argv[3]) : fail(written.error().message);
  }
  if (command == "tiles" && (argc == 10 || argc == 11)) {
    const auto latitude = number<double>(argv[6]);
    const auto longitude = number<double>(argv[7]);
    const auto height = number<double>(argv[8]);
    const auto depth = argc == 11 ? number<std::uint32_t>(argv[10]) : std::optional<std::uint32_t>(0);
    if (!latitude || !longitude || !height || !depth) return usage();
    auto tileset = glb2tiles::build_tiles({argv[2], argv[3], argv[4], argv[5]}, *latitude,
                                          *longitude, *height, *depth, argv[9]);
    return tileset ? done(*tileset) : fail(tileset.error());
  }
  return usage();
}
