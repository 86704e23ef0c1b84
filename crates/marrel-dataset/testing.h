// Test fixtures of datasets: pictures written with OpenImageIO and
// libjpeg, and the file lists of folder and zip sources.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <OpenImageIO/imageio.h>

#include "crates/marrel-vfs/testing.h"

namespace marrel::dataset::testing {

// Writes a w × h picture of `channels` 8-bit channels; the format follows
// the extension of `format_name` (e.g. "x.png").
inline void WritePicture(const std::filesystem::path& path, const std::string& format_name,
                         int w, int h, int channels,
                         const std::function<uint8_t(int x, int y, int c)>& value) {
  std::filesystem::create_directories(path.parent_path());
  std::vector<uint8_t> pixels(size_t(w) * h * channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) pixels[(size_t(y) * w + x) * channels + c] = value(x, y, c);
  auto out = OIIO::ImageOutput::create(format_name);
  OIIO::ImageSpec spec(w, h, channels, OIIO::TypeDesc::UINT8);
  spec.attribute("oiio:UnassociatedAlpha", 1);
  out->open(path.string(), spec);
  out->write_image(OIIO::TypeDesc::UINT8, pixels.data());
  out->close();
}

// A JPEG written directly with libjpeg in the given colour space (JCS_RGB,
// JCS_GRAYSCALE or JCS_CMYK), of uniform colour `value`.
inline void WriteJpeg(const std::filesystem::path& path, int w, int h, J_COLOR_SPACE space,
                      std::vector<uint8_t> value) {
  std::filesystem::create_directories(path.parent_path());
  FILE* file = std::fopen(path.c_str(), "wb");
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(w);
  info.image_height = static_cast<JDIMENSION>(h);
  info.input_components = static_cast<int>(value.size());
  info.in_color_space = space;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(size_t(w) * value.size());
  for (size_t i = 0; i < row.size(); ++i) row[i] = value[i % value.size()];
  while (info.next_scanline < info.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(file);
}

// Every file under `folder`, as zip entries named by their relative paths.
inline std::vector<vfs::testing::ZipEntrySpec> EntriesOf(const std::filesystem::path& folder) {
  std::vector<vfs::testing::ZipEntrySpec> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    entries.emplace_back(std::filesystem::relative(e.path(), folder).string(),
                         vfs::testing::ReadText(e.path()));
  }
  return entries;
}

}  // namespace marrel::dataset::testing
