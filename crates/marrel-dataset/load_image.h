// Decoding a view's picture, applying its mask and shrinking it to the
// configured resolution, and packing pictures into RGBA words.
//
// DecodeImage takes the file's bytes. A name ending in .jpg or .jpeg (any
// ASCII case) first tries libjpeg-turbo at the smallest DCT scale (1/8, 1/4,
// 1/2, else 1) whose size reaches min(max_resolution, 65535) on one side;
// grey and RGB output is kept, anything else (CMYK) or any failure goes to
// the generic path, which picks the decoder from the leading bytes (PNG,
// JPEG, WebP, OpenEXR; other formats are unsupported) through OpenImageIO.
// A picture that would take more than 512 MiB decoded is refused on both
// paths, judged from its header.
//
// LoadImageFile reads the picture and, with a mask, decodes the mask (generic
// path only), takes its alpha channel or its grey value, resamples it to the
// picture's size (triangle filter) and writes it (inverted with
// invert_masks) into the alpha of an 8-bit RGBA picture. Then the longer
// side is brought to at most min(L, max_resolution) × resolution_scale with
// a Lanczos-3 filter; a picture is never enlarged and no side drops below 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "crates/marrel-dataset/load_config.h"
#include "crates/marrel-dataset/scene.h"
#include "crates/marrel-error/error.h"

namespace marrel::dataset {

struct Picture {
  enum class Depth { kU8, kU16, kF32 };
  uint32_t width = 0, height = 0;
  uint32_t channels = 0;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  Depth depth = Depth::kU8;
  std::vector<uint8_t> data;  // row-major from the top-left, channels interleaved

  bool has_alpha() const { return channels == 2 || channels == 4; }
  size_t bytes_per_channel() const { return depth == Depth::kU8 ? 1 : depth == Depth::kU16 ? 2 : 4; }
};

// The largest decoded size a picture may take.
inline constexpr uint64_t kMaxDecodedBytes = uint64_t{1} << 29;

Result<Picture> DecodeImage(std::string_view bytes, const std::filesystem::path& path,
                            uint32_t max_resolution);
// The generic path alone.
Result<Picture> DecodeGeneric(std::string_view bytes);

Result<Picture> LoadImageFile(const LoadImage& image);

// The picture as 8-bit RGBA: grey copied to R, G and B, missing alpha 255,
// deeper channels brought to 8 bits.
Picture ToRgba8(const Picture& picture);

// The target size for w × h under `max_resolution` and `scale`; equal to
// the input when the picture stays as it is.
std::pair<uint32_t, uint32_t> TargetSize(uint32_t w, uint32_t h, uint32_t max_resolution,
                                         float scale);

struct PackedImage {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> words;  // R + 256·G + 65536·B + 16777216·A, row-major
  bool has_alpha = false;
};

// Packs the picture; in "transparent" mode colours are premultiplied by
// alpha ((c·A + 127) / 255), in "masked" mode packed unchanged.
PackedImage ViewToPacked(const Picture& picture, AlphaMode mode);

}  // namespace marrel::dataset
