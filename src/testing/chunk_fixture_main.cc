// Writes a rendered test chunk for the desktop's driver tests:
//
//   corvane_chunk_fixture DIR [--views N] [--size WxH] [--layout ring|grid]
//                         [--gps] [--no-images] [--model]
//
// DIR/images, DIR/chunk.json and DIR/true_cameras.txt (chunk_fixture.h);
// with --model also the true sparse model in DIR/recon/sparse and a chunk
// record of a finished sparse reconstruction.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "src/testing/chunk_fixture.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: corvane_chunk_fixture DIR [--views N] [--size WxH] [--layout ring|grid] "
               "[--gps] [--no-images] [--model]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  corvane::testing::ChunkFixtureOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--gps") {
      options.gps = true;
    } else if (arg == "--model") {
      options.model = true;
    } else if (arg == "--no-images") {
      options.images = false;
    } else if (arg == "--views" && has_value) {
      options.views = std::atoi(argv[++i]);
      if (options.views < 2) return Usage();
    } else if (arg == "--size" && has_value) {
      if (std::sscanf(argv[++i], "%dx%d", &options.width, &options.height) != 2 ||
          options.width < 16 || options.height < 16) {
        return Usage();
      }
    } else if (arg == "--layout" && has_value) {
      options.layout = argv[++i];
      if (options.layout != "ring" && options.layout != "grid") return Usage();
    } else {
      return Usage();
    }
  }
  try {
    corvane::testing::write_chunk_fixture(argv[1], options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "corvane_chunk_fixture: %s\n", error.what());
    return 1;
  }
  return 0;
}
