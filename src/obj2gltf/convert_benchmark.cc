// Conversion of one textured OBJ of about a million triangles, beside
// Debian's gltfpack on the same file, and the 3D Tiles of four levels of it.
// Run by hand: build/src/obj2gltf/corvane_obj2gltf_benchmark
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/glb2tiles/glb2tiles.h"
#include "src/obj2gltf/convert.h"

namespace corvane::obj2gltf {
namespace {

namespace fs = std::filesystem;

// The lambda runs on the first call alone, so the folder is made once per process. It lies outside
// the source tree and nothing here deletes it, so its files last into later runs.
const fs::path& Folder() {
  static const fs::path folder = [] {
    const fs::path dir = fs::temp_directory_path() / "corvane-convert-benchmark";
    fs::create_directories(dir);
    return dir;
  }();
  return folder;
}

// A textured grid of side x side vertices (2 (side - 1)^2 triangles).
fs::path WriteGrid(const std::string& stem, int side) {
  const fs::path obj = Folder() / (stem + ".obj");
  // The stem alone decides reuse: an existing mesh is taken whatever its side. Keep one side per
  // stem, and clear the folder after changing the grid.
  if (fs::exists(obj)) return obj;
  fs::copy_file(fs::path(SUITE_SOURCE_DIR) / "src/glb2tiles/testdata/texture_4x4.png",
                Folder() / "skin.png", fs::copy_options::overwrite_existing);
  std::ofstream(Folder() / "skin.mtl") << "newmtl skin\nKd 1 1 1\nmap_Kd skin.png\n";
  std::ofstream out(obj);
  out << "mtllib skin.mtl\n";
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // The height term runs from 0 to 10 thousandths, which gives the grid a slight relief
      // instead of a flat plane.
      out << "v " << x * 0.01 << ' ' << y * 0.01 << ' ' << ((x * 7 + y * 3) % 11) * 0.001 << '\n'
          << "vt " << double(x) / side << ' ' << double(y) / side << '\n';
    }
  }
  out << "vn 0 0 1\nusemtl skin\n";
  for (int y = 0; y + 1 < side; ++y) {
    for (int x = 0; x + 1 < side; ++x) {
      // OBJ indices start at 1. With side 3, x = 1 and y = 1, a is 5 and the face is 5, 6, 9, 8:
      // one four-cornered line, which the parser splits into two triangles.
      const int a = y * side + x + 1;
      out << "f " << a << '/' << a << "/1 " << a + 1 << '/' << a + 1 << "/1 " << a + side + 1
          << '/' << a + side + 1 << "/1 " << a + side << '/' << a + side << "/1\n";
    }
  }
  return obj;
}

// 2 * 707 * 707 is 999,698 triangles.
constexpr int kSide = 708;  // 1,000,000 triangles

void BM_ConvertObjToGlb(benchmark::State& state) {
  const fs::path obj = WriteGrid("mesh", kSide);
  // The grid is written before the loop, so the timing covers reading, converting and writing the
  // GLB, but not making the OBJ.
  for (auto _ : state) {
    auto glb = convert_obj_to_glb(obj, std::nullopt, std::nullopt);
    if (!glb) state.SkipWithError(glb.error().message.c_str());
  }
}
BENCHMARK(BM_ConvertObjToGlb)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Gltfpack(benchmark::State& state) {
  const fs::path obj = WriteGrid("mesh", kSide);
  // The flag -noq turns quantization off, so gltfpack keeps float vertex data as the converter
  // does. The measured time includes starting a shell and the process.
  const std::string command = "gltfpack -noq -i '" + obj.string() + "' -o '" +
                              (Folder() / "gltfpack.glb").string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("gltfpack failed or is missing");
  }
}
BENCHMARK(BM_Gltfpack)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BuildTiles(benchmark::State& state) {
  std::array<fs::path, 4> lods;
  const char* const stems[] = {"mesh", "light", "medium", "strong"};
  for (int level = 0; level < 4; ++level) {
    // Halving the 707 cells per side with integer division gives sides of 708, 354, 177 and 89, so
    // each level has about a quarter of the triangles of the one before.
    auto glb = convert_obj_to_glb(WriteGrid(stems[level], (kSide - 1) / (1 << level) + 1),
                                  std::nullopt, std::nullopt);
    if (!glb) return state.SkipWithError(glb.error().message.c_str());
    lods[level] = *glb;
  }
  // All four GLBs exist by now, so the loop times the tile building alone.
  for (auto _ : state) {
    auto tileset = glb2tiles::build_tiles(lods, 46.5, 6.6, 400, 0, Folder() / "tiles");
    if (!tileset) state.SkipWithError(tileset.error().c_str());
  }
}
BENCHMARK(BM_BuildTiles)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace corvane::obj2gltf
