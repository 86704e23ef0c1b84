/*
 * Turns an image file, with an optional mask file, into pixels no larger than the load settings
 * ask for, and packs them into 32-bit words. LoadImageFile reads the bytes through the vfs,
 * decodes them, writes the mask into the alpha channel and then resizes; ViewToPacked is a
 * separate step on the finished Picture. Files named as JPEG first try libjpeg, which can shrink
 * while decoding, and everything else or whatever libjpeg gives up on goes to OpenImageIO by its
 * leading bytes. Both decoders check the output size against kMaxDecodedBytes before they allocate
 * the pixels.
 */
#include "crates/marrel-dataset/load_image.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <jpeglib.h>
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

#include "crates/marrel-error/text.h"
#include "crates/marrel-vfs/vfs.h"

namespace marrel::dataset {
namespace fs = std::filesystem;

namespace {

// Shared by both decoders, so an oversized image gives the same message whichever path met it.
Error LimitError(uint64_t bytes) {
  return Error(fmt::format("the decoded image would take {} bytes, more than the limit of {}",
                           bytes, kMaxDecodedBytes));
}

// ---- JPEG fast path ----

struct JpegError {
  // Must stay the first member: libjpeg only knows a pointer to this part, and OnJpegError casts
  // it back to the whole struct to reach the jump buffer.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default ends the process. Jumping back
// to the setjmp in DecodeJpegFast turns the error into a fallback instead.
void OnJpegError(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  std::longjmp(error->jump, 1);
}

// Replaces the default handler, which prints messages to stderr.
void Silent(j_common_ptr) {}

enum class FastOutcome { kDecoded, kFallBack, kTooLarge };

// Decodes with libjpeg; on any trouble reports kFallBack. `out` must be
// empty on entry; it lives in the caller so that the jump leaves no object
// of this frame undestroyed.
FastOutcome DecodeJpegFast(std::string_view bytes, uint32_t max_resolution, Picture& out,
                           uint64_t& too_large) {
  // Zeroed so that the destroy call after a very early error finds no memory manager and does
  // nothing.
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = OnJpegError;
  error.mgr.output_message = Silent;
  // Returns 0 when first called and 1 when OnJpegError jumps here. It must be armed before the
  // first libjpeg call that can fail, which is the create below.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return FastOutcome::kFallBack;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return FastOutcome::kFallBack;
  }
  // libjpeg does not convert CMYK or YCCK to RGB, and the rows below are read as 8-bit samples, so
  // other files are left to the generic decoder.
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK ||
      info.data_precision != 8) {
    jpeg_destroy_decompress(&info);
    return FastOutcome::kFallBack;
  }
  const uint64_t r = std::min<uint32_t>(max_resolution, 65535);
  const uint64_t w = info.image_width, h = info.image_height;
  unsigned denom = 1;
  // Picks the strongest reduction that still leaves one side at or above the limit, so the later
  // resize only has to shrink. For 8000 x 6000 and a limit of 1920, 1/8 gives 1000 x 750 and is
  // too small, while 1/4 gives 2000 x 1500 and is taken. The division rounds up, as libjpeg does.
  // If no reduction fits, the image is decoded at full size.
  for (unsigned d : {8u, 4u, 2u}) {
    if ((w + d - 1) / d >= r || (h + d - 1) / d >= r) {
      denom = d;
      break;
    }
  }
  info.scale_num = 1;
  info.scale_denom = denom;
  info.out_color_space = info.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  // Works out the scaled size and component count without starting the decode, so the limit can be
  // tested before memory is allocated.
  jpeg_calc_output_dimensions(&info);
  const uint64_t bytes_out =
      uint64_t{info.output_width} * info.output_height * info.output_components;
  if (bytes_out > kMaxDecodedBytes) {
    jpeg_destroy_decompress(&info);
    too_large = bytes_out;
    // Not a fallback case, because the generic decoder works at full size and would need at least
    // as much.
    return FastOutcome::kTooLarge;
  }
  out.width = info.output_width;
  out.height = info.output_height;
  out.channels = static_cast<uint32_t>(info.output_components);
  out.depth = Picture::Depth::kU8;
  out.data.resize(bytes_out);
  jpeg_start_decompress(&info);
  const size_t stride = size_t{out.width} * out.channels;
  while (info.output_scanline < info.output_height) {
    // The row address is taken from output_scanline, which libjpeg advances by the rows it
    // delivered, so a call that delivers none is simply repeated for the same row.
    JSAMPROW row = out.data.data() + size_t{info.output_scanline} * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return FastOutcome::kDecoded;
}

// ---- Generic path ----

// The format of the leading bytes, as an OpenImageIO plug-in name.
std::optional<std::string> SniffFormat(std::string_view b) {
  // substr clamps to the end of the input, so data shorter than the signature, or empty, compares
  // unequal.
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return "png";
  if (starts("\xff\xd8\xff")) return "jpeg";
  // RIFF is a container shared with other formats such as WAV, so the type at bytes 8 to 11 is
  // checked too.
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  if (starts(std::string_view("\x76\x2f\x31\x01", 4))) return "openexr";
  return std::nullopt;
}

OIIO::TypeDesc TypeOf(Picture::Depth depth) {
  switch (depth) {
    case Picture::Depth::kU8: return OIIO::TypeDesc::UINT8;
    case Picture::Depth::kU16: return OIIO::TypeDesc::UINT16;
    case Picture::Depth::kF32: return OIIO::TypeDesc::FLOAT;
  }
  return OIIO::TypeDesc::UINT8;
}

OIIO::ImageSpec SpecOf(const Picture& p) {
  return OIIO::ImageSpec(static_cast<int>(p.width), static_cast<int>(p.height),
                         static_cast<int>(p.channels), TypeOf(p.depth));
}

// `picture` resampled to exactly w × h with the named filter.
Result<Picture> Resample(const Picture& picture, uint32_t w, uint32_t h, const char* filter) {
  // Wraps the caller's pixels without copying. The cast only satisfies the pointer type; src is
  // used as the resize source and not written.
  OIIO::ImageBuf src(SpecOf(picture), const_cast<uint8_t*>(picture.data.data()));
  // Copied to take over the channel count and depth; the size and pixels are replaced below.
  Picture out = picture;
  out.width = w;
  out.height = h;
  out.data.assign(size_t{w} * h * picture.channels * picture.bytes_per_channel(), 0);
  // Wraps out.data, so the resize writes straight into the result. The vector must not be
  // reallocated while dst is in use.
  OIIO::ImageBuf dst(SpecOf(out), out.data.data());
  if (!OIIO::ImageBufAlgo::resize(dst, src, filter, 0.0f, OIIO::ROI(), 0)) {
    return std::unexpected(Error("image resize failed: " + dst.geterror()));
  }
  return out;
}

// The index counts samples, not bytes, hence the factors 2 and 4 below. The wider samples are
// copied out with memcpy because the byte buffer holds no objects of those types.
uint8_t To8(const Picture& p, size_t index) {
  switch (p.depth) {
    case Picture::Depth::kU8: return p.data[index];
    case Picture::Depth::kU16: {
      uint16_t v;
      std::memcpy(&v, p.data.data() + index * 2, 2);
      // Rounds to the nearest of 256 levels, as 65535 is 255 * 257: 128 gives 0, 129 gives 1 and
      // 65535 gives 255.
      return static_cast<uint8_t>((v + 128) / 257);
    }
    case Picture::Depth::kF32: {
      float v;
      std::memcpy(&v, p.data.data() + index * 4, 4);
      // Written as a negation so that NaN ends up here with zero and the negatives; converting it
      // to an integer would be undefined.
      if (!(v > 0)) return 0;
      if (v >= 1) return 255;
      return static_cast<uint8_t>(v * 255.0f + 0.5f);
    }
  }
  return 0;
}

// One 8-bit value per pixel: the mask's alpha, or its grey value.
std::vector<uint8_t> MaskPlane(const Picture& mask) {
  const size_t n = size_t{mask.width} * mask.height;
  std::vector<uint8_t> plane(n);
  const size_t c = mask.channels;
  for (size_t i = 0; i < n; ++i) {
    // Alpha wins over colour when the mask has both, and is taken from the last channel of the
    // pixel.
    if (mask.has_alpha()) {
      plane[i] = To8(mask, i * c + c - 1);
    } else if (c >= 3) {
      // The weights add up to 1, so white stays 255; pure red gives 76.245 and is rounded to 76.
      const float grey = 0.299f * To8(mask, i * c) + 0.587f * To8(mask, i * c + 1) +
                         0.114f * To8(mask, i * c + 2);
      plane[i] = static_cast<uint8_t>(grey + 0.5f);
    } else {
      plane[i] = To8(mask, i * c);
    }
  }
  if (plane.size() != n) Fault("one byte per pixel");
  return plane;
}

Result<std::string> ReadListed(const LoadImage& image, const fs::path& path) {
  auto reader = image.vfs->OpenFile(path);
  if (!reader) return std::unexpected(Error(reader.error().message()));
  auto bytes = vfs::ReadAll(**reader);
  if (!bytes) return std::unexpected(Error(bytes.error().message()));
  return std::move(*bytes);
}

}  // namespace

Result<Picture> DecodeGeneric(std::string_view bytes) {
  const auto format = SniffFormat(bytes);
  if (!format) return std::unexpected(Error("The image format could not be determined"));
  // The reader refers to the caller's bytes without copying them. It is declared before input so
  // that it is destroyed after it.
  OIIO::Filesystem::IOMemReader memory(bytes.data(), bytes.size());
  auto input = OIIO::ImageInput::create(*format, false, nullptr, &memory);
  if (!input) return std::unexpected(Error("The image format " + *format + " is not supported"));
  // Without proxy support the plug-in would look for a real file under the made-up name passed to
  // open.
  if (!input->supports("ioproxy")) {
    return std::unexpected(Error("The image format " + *format + " is not supported"));
  }
  OIIO::ImageSpec config, spec;
  // The attribute holds a pointer value, so what is passed is the address of a variable containing
  // that pointer.
  void* proxy = &memory;
  config.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxy);
  // Alpha stays as stored; packing premultiplies where the mode asks.
  config.attribute("oiio:UnassociatedAlpha", 1);
  // Rejecting sizes of zero or less here is what makes the casts to unsigned below valid.
  if (!input->open("memory." + *format, spec, config) || spec.width <= 0 || spec.height <= 0 ||
      spec.nchannels <= 0) {
    return std::unexpected(Error("image decoding failed: " + input->geterror()));
  }
  Picture out;
  out.width = static_cast<uint32_t>(spec.width);
  out.height = static_cast<uint32_t>(spec.height);
  // Channels past the fourth are dropped; read_image is given the same count as its end channel.
  out.channels = static_cast<uint32_t>(std::min(spec.nchannels, 4));
  // 8-bit and 16-bit integers keep their width, and all other sample types, such as half floats,
  // are read as 32-bit floats.
  const auto base = spec.format.basetype;
  out.depth = base == OIIO::TypeDesc::UINT8 || base == OIIO::TypeDesc::INT8 ? Picture::Depth::kU8
              : base == OIIO::TypeDesc::UINT16 || base == OIIO::TypeDesc::INT16
                  ? Picture::Depth::kU16
                  : Picture::Depth::kF32;
  const uint64_t size = uint64_t{out.width} * out.height * out.channels * out.bytes_per_channel();
  if (size > kMaxDecodedBytes) return std::unexpected(LimitError(size));
  out.data.resize(size);
  if (!input->read_image(0, 0, 0, static_cast<int>(out.channels), TypeOf(out.depth),
                         out.data.data())) {
    return std::unexpected(Error("image decoding failed: " + input->geterror()));
  }
  input->close();
  return out;
}

// The extension only decides whether libjpeg is tried. A PNG named .jpg fails there and is then
// recognised by its bytes, while a JPEG under another name is decoded at full size. The limit is
// merely a hint for the fast path, so the result can still be larger than max_resolution.
Result<Picture> DecodeImage(std::string_view bytes, const fs::path& path, uint32_t max_resolution) {
  const std::string name = path.filename().native();
  auto ext = vfs::NameExtension(name);
  std::string lower = ext ? std::string(*ext) : "";
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "jpg" || lower == "jpeg") {
    Picture picture;
    uint64_t too_large = 0;
    switch (DecodeJpegFast(bytes, max_resolution, picture, too_large)) {
      case FastOutcome::kDecoded: return picture;
      case FastOutcome::kTooLarge: return std::unexpected(LimitError(too_large));
      // A partly filled picture is abandoned here, as DecodeGeneric builds its own.
      case FastOutcome::kFallBack: break;
    }
  }
  return DecodeGeneric(bytes);
}

Picture ToRgba8(const Picture& p) {
  if (p.channels == 4 && p.depth == Picture::Depth::kU8) return p;
  Picture out{p.width, p.height, 4, Picture::Depth::kU8, {}};
  const size_t n = size_t{p.width} * p.height;
  out.data.resize(n * 4);
  const size_t c = p.channels;
  for (size_t i = 0; i < n; ++i) {
    uint8_t* px = out.data.data() + i * 4;
    // With fewer than three channels the first one is grey and is repeated; a picture without
    // alpha becomes fully opaque.
    if (c >= 3) {
      px[0] = To8(p, i * c), px[1] = To8(p, i * c + 1), px[2] = To8(p, i * c + 2);
    } else {
      px[0] = px[1] = px[2] = To8(p, i * c);
    }
    px[3] = p.has_alpha() ? To8(p, i * c + c - 1) : 255;
  }
  return out;
}

// Shrinks the longer side to max_resolution, applies scale on top, and never enlarges. With 3840 x
// 2160 and a limit of 1920, s is 0.5 and the result 1920 x 1080; a scale of 0.5 as well gives 960
// x 540.
std::pair<uint32_t, uint32_t> TargetSize(uint32_t w, uint32_t h, uint32_t max_resolution,
                                         float scale) {
  const float m = static_cast<float>(max_resolution);
  float s = m / std::max({static_cast<float>(w), static_cast<float>(h), m}) * scale;
  s = std::min(s, 1.0f);
  // NaN passes through the min above, for instance from 0 / 0 when the size and the limit are all
  // zero; such input keeps its size.
  if (std::isnan(s)) s = 1.0f;
  if (!(s < 1.0f)) return {w, h};
  auto side = [s](uint32_t v) {
    // Keeps at least one pixel, so a very thin image does not lose a side.
    const float f = std::max(static_cast<float>(v) * s, 1.0f);
    // The literal rounds to 2^32 as a float, and converting a float that large to uint32_t would
    // be undefined.
    return f >= 4294967295.0f ? UINT32_MAX : static_cast<uint32_t>(f);
  };
  return {side(w), side(h)};
}

Result<Picture> LoadImageFile(const LoadImage& image) {
  auto bytes = ReadListed(image, image.path);
  if (!bytes) return std::unexpected(bytes.error());
  auto picture = DecodeImage(*bytes, image.path, image.max_resolution);
  if (!picture) return std::unexpected(picture.error());
  // The mask replaces any alpha the image had, so the picture is first brought to four 8-bit
  // channels, which the fixed offset of 3 in the loop relies on.
  if (image.mask) {
    *picture = ToRgba8(*picture);
    auto mask_bytes = ReadListed(image, *image.mask);
    if (!mask_bytes) return std::unexpected(mask_bytes.error());
    auto mask = DecodeGeneric(*mask_bytes);
    if (!mask) return std::unexpected(mask.error());
    Picture plane{mask->width, mask->height, 1, Picture::Depth::kU8, MaskPlane(*mask)};
    // Sizes can differ even for matching files: the mask is decoded at full size, while a JPEG may
    // already have been reduced.
    if (plane.width != picture->width || plane.height != picture->height) {
      auto resized = Resample(plane, picture->width, picture->height, "triangle");
      if (!resized) return std::unexpected(resized.error());
      plane = std::move(*resized);
    }
    const size_t n = size_t{picture->width} * picture->height;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t m = plane.data[i];
      picture->data[i * 4 + 3] = image.invert_masks ? static_cast<uint8_t>(255 - m) : m;
    }
  }
  // Runs after the mask is applied, so colour and alpha are resampled together.
  const auto [w, h] =
      TargetSize(picture->width, picture->height, image.max_resolution, image.resolution_scale);
  if (w != picture->width || h != picture->height) {
    auto resized = Resample(*picture, w, h, "lanczos3");
    if (!resized) return std::unexpected(resized.error());
    return resized;
  }
  return picture;
}

PackedImage ViewToPacked(const Picture& picture, AlphaMode mode) {
  // has_alpha is taken from the original picture, because the RGBA copy below has a fourth channel
  // in every case.
  PackedImage out{picture.width, picture.height, {}, picture.has_alpha()};
  const Picture rgba = ToRgba8(picture);
  const AlphaMode effective = out.has_alpha ? mode : AlphaMode::kMasked;
  const size_t n = size_t{picture.width} * picture.height;
  out.words.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* px = rgba.data.data() + i * 4;
    uint32_t r = px[0], g = px[1], b = px[2];
    const uint32_t a = px[3];
    if (effective == AlphaMode::kTransparent) {
      // Multiplies colour by alpha, rounding to nearest: 200 with alpha 128 is (25600 + 127) / 255
      // = 100. In masked mode the colours stay as they are and alpha is only carried along.
      r = (r * a + 127) / 255, g = (g * a + 127) / 255, b = (b * a + 127) / 255;
    }
    // Red is the lowest byte and alpha the highest, so opaque red becomes 0xff0000ff.
    out.words[i] = r | g << 8 | b << 16 | a << 24;
  }
  return out;
}

}  // namespace marrel::dataset
