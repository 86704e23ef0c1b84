/*
 * Holds an 8-bit grey or RGB image and reads, writes, converts, resizes and samples it, with
 * OpenImageIO doing the file, colour and resize work. Pixels lie in data_ row by row with
 * interleaved channels, so the size, the channel count and the spec in meta_data_ have to change
 * together with it. Read decodes into a local buffer before committing, then converts to the
 * requested channel count; Write fills a temporary file and swaps it in. The Exif methods combine
 * the stored metadata with the current image size.
 */
#include "sfmkit/sensor/bitmap.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>

#include "sfmkit/sensor/camera_specs.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// The result points at the caller's characters, so the text must outlive it.
OIIO::string_view OIIOFromStdStringView(std::string_view text) {
  return OIIO::string_view(text.data(), text.size());
}

// Sets the colour space the way newer library versions do through their
// setter: the "oiio:ColorSpace" attribute.
void SetColorSpace(OIIO::ImageSpec* spec, const std::string& name) {
  spec->attribute("oiio:ColorSpace", name);
}

// The text attribute `name` (found ignoring case), if present.
bool FindStringAttribute(const OIIO::ImageSpec& spec, const char* name, std::string* value) {
  const OIIO::ParamValue* param = spec.find_attribute(name, OIIO::TypeString, false);
  if (param == nullptr) return false;
  *value = param->get_string();
  return true;
}

// Clamps before the cast, because converting a float outside the byte range is undefined. Halves
// round away from zero: 54.5 gives 55.
uint8_t RoundToByte(float value) {
  const float rounded = std::round(value);
  if (rounded <= 0) return 0;
  if (rounded >= 255) return 255;
  return static_cast<uint8_t>(rounded);
}

}  // namespace

// dynamic_cast gives null both for a null pointer and for metadata of another type, so the one
// check covers both cases.
OIIOMetaData* AsOIIOMetaData(Bitmap::MetaData* meta_data) {
  return THROW_CHECK_NOTNULL(dynamic_cast<OIIOMetaData*>(meta_data));
}

const OIIOMetaData* AsOIIOMetaData(const Bitmap::MetaData* meta_data) {
  return THROW_CHECK_NOTNULL(dynamic_cast<const OIIOMetaData*>(meta_data));
}

Bitmap::Bitmap() { InitImageIoThreadsOnce(); }

Bitmap::Bitmap(int width, int height, bool as_rgb)
    : width_(width), height_(height), channels_(as_rgb ? 3 : 1) {
  InitImageIoThreadsOnce();
  // Widening to size_t first makes the whole product 64-bit on common platforms, where int could
  // overflow for a large image.
  data_.assign(static_cast<size_t>(width_) * height_ * channels_, 0);
  auto meta_data = std::make_unique<OIIOMetaData>(
      OIIO::ImageSpec(width_, height_, channels_, OIIO::TypeDesc::UINT8));
  InitImageIoThreadsOnce();
  SetColorSpace(&meta_data->spec, "sRGB");
  meta_data_ = std::move(meta_data);
}

// A deep copy: the metadata object is cloned, so later changes to one bitmap's spec do not reach
// the other. Metadata is copied only along with pixels; a source without pixels yields a copy
// without metadata.
Bitmap::Bitmap(const Bitmap& other)
    : width_(other.width_),
      height_(other.height_),
      channels_(other.channels_),
      is_linear_(other.is_linear_),
      data_(other.data_) {
  if (!other.data_.empty() && other.meta_data_ != nullptr) {
    meta_data_ = std::make_unique<OIIOMetaData>(*AsOIIOMetaData(other.meta_data_.get()));
  }
}

Bitmap::Bitmap(Bitmap&& other) noexcept
    : width_(other.width_),
      height_(other.height_),
      channels_(other.channels_),
      is_linear_(other.is_linear_),
      data_(std::move(other.data_)),
      meta_data_(std::move(other.meta_data_)) {
  // Leaves the source as an empty 0 x 0 bitmap. The explicit clear() is there because a moved-from
  // vector is merely in some valid state.
  other.width_ = 0;
  other.height_ = 0;
  other.channels_ = 0;
  other.data_.clear();
}

Bitmap& Bitmap::operator=(const Bitmap& other) {
  // Without this test, self-assignment would destroy the metadata at the reset below before it
  // could be copied.
  if (this == &other) return *this;
  width_ = other.width_;
  height_ = other.height_;
  channels_ = other.channels_;
  is_linear_ = other.is_linear_;
  data_ = other.data_;
  meta_data_.reset();
  if (!other.data_.empty() && other.meta_data_ != nullptr) {
    meta_data_ = std::make_unique<OIIOMetaData>(*AsOIIOMetaData(other.meta_data_.get()));
  }
  return *this;
}

Bitmap& Bitmap::operator=(Bitmap&& other) noexcept {
  // A self-move would otherwise go on to zero the size and clear the pixels.
  if (this == &other) return *this;
  width_ = other.width_;
  height_ = other.height_;
  channels_ = other.channels_;
  is_linear_ = other.is_linear_;
  data_ = std::move(other.data_);
  meta_data_ = std::move(other.meta_data_);
  other.width_ = 0;
  other.height_ = 0;
  other.channels_ = 0;
  other.data_.clear();
  return *this;
}

Bitmap::~Bitmap() = default;

// Returns false outside the image and leaves color untouched. A grey pixel is reported with its
// value in all three components.
bool Bitmap::GetPixel(int x, int y, BitmapColor<uint8_t>* color) const {
  if (x < 0 || x >= width_ || y < 0 || y >= height_) return false;
  // Offset of the pixel's first channel: in an RGB image 4 pixels wide, (2, 1) starts at (1 * 4 +
  // 2) * 3 = 18.
  const uint8_t* pixel = &data_[(static_cast<size_t>(y) * width_ + x) * channels_];
  if (channels_ == 1) {
    color->r = color->g = color->b = pixel[0];
    return true;
  }
  if (channels_ == 3) {
    color->r = pixel[0];
    color->g = pixel[1];
    color->b = pixel[2];
    return true;
  }
  return false;
}

bool Bitmap::SetPixel(int x, int y, const BitmapColor<uint8_t>& color) {
  if (x < 0 || x >= width_ || y < 0 || y >= height_) return false;
  uint8_t* pixel = &data_[(static_cast<size_t>(y) * width_ + x) * channels_];
  if (channels_ == 1) {
    // A grey image takes the red component as it is; no luminance is computed from the three.
    pixel[0] = color.r;
    return true;
  }
  if (channels_ == 3) {
    pixel[0] = color.r;
    pixel[1] = color.g;
    pixel[2] = color.b;
    return true;
  }
  return false;
}

// Opens the file, picks one or three channels, decodes, and replaces this bitmap's contents only
// after both decoding and closing succeeded. The conversion to the requested channel count comes
// last, since it works on the committed pixels and metadata.
bool Bitmap::Read(const std::string& path, bool as_rgb) {
  if (!ExistsFile(path)) return false;

  // Deliver the pixels in the order stored in the file.
  OIIO::ImageSpec config;
  config.attribute("oiio:reorient", 0);
  std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::open(path, &config);
  if (input == nullptr) {
    // Fetching the error also clears it, so it does not linger in the library for a later call.
    OIIO::geterror();
    return false;
  }

  const OIIO::ImageSpec& file_spec = input->spec();
  int channels = 0;
  switch (file_spec.nchannels) {
    case 1:
    case 2:
      // A second channel is not read: the channel count limits read_image below to the first one.
      // Likewise a four-channel file delivers its first three.
      channels = 1;
      break;
    case 3:
    case 4:
      channels = 3;
      break;
    default:
      input->close();
      return false;
  }

  // Decode into a buffer of its own, so that a file that fails part way
  // leaves this bitmap as it was.
  std::vector<uint8_t> data(static_cast<size_t>(file_spec.width) * file_spec.height * channels);
  const bool read_ok = input->read_image(0, 0, 0, channels, OIIO::TypeDesc::UINT8, data.data());
  const bool close_ok = input->close();
  if (!read_ok || !close_ok) {
    input->geterror();
    OIIO::geterror();
    return false;
  }

  width_ = file_spec.width;
  height_ = file_spec.height;
  channels_ = channels;
  data_ = std::move(data);
  auto meta_data = std::make_unique<OIIOMetaData>(file_spec);
  // The spec must match the channels kept in data_, not those of the file, because Write opens its
  // output with this spec.
  meta_data->spec.nchannels = channels_;
  meta_data_ = std::move(meta_data);

  if (as_rgb && channels_ != 3) {
    *this = CopyAsRgb();
  } else if (!as_rgb && channels_ != 1) {
    *this = CopyAsGrey();
  }
  return true;
}

// Expects three channels, as the loop reads three bytes per pixel, and metadata to clone. Read
// calls it for three-channel images.
Bitmap Bitmap::CopyAsGrey() const {
  InitImageIoThreadsOnce();
  Bitmap grey;
  grey.width_ = width_;
  grey.height_ = height_;
  grey.channels_ = 1;
  grey.is_linear_ = is_linear_;
  const size_t num_pixels = static_cast<size_t>(width_) * height_;
  grey.data_.resize(num_pixels);
  for (size_t i = 0; i < num_pixels; ++i) {
    const uint8_t* rgb = &data_[i * 3];
    // Rec. 709 luminance weights, which sum to 1, so neutral pixels keep their value. Pure red
    // (255, 0, 0) gives 54.2, stored as 54.
    const float value = 0.2126f * rgb[0] + 0.7152f * rgb[1] + 0.0722f * rgb[2];
    grey.data_[i] = RoundToByte(value);
  }
  auto meta_data = std::make_unique<OIIOMetaData>(*AsOIIOMetaData(meta_data_.get()));
  meta_data->spec.nchannels = 1;
  grey.meta_data_ = std::move(meta_data);
  return grey;
}

// An RGB image is returned as a plain copy. A grey one has each value repeated three times, and
// needs metadata to clone.
Bitmap Bitmap::CopyAsRgb() const {
  if (channels_ == 3) return Bitmap(*this);
  THROW_CHECK(channels_ == 1);
  InitImageIoThreadsOnce();
  Bitmap rgb;
  rgb.width_ = width_;
  rgb.height_ = height_;
  rgb.channels_ = 3;
  rgb.is_linear_ = is_linear_;
  rgb.data_.resize(data_.size() * 3);
  for (size_t i = 0; i < data_.size(); ++i) {
    rgb.data_[3 * i] = rgb.data_[3 * i + 1] = rgb.data_[3 * i + 2] = data_[i];
  }
  auto meta_data = std::make_unique<OIIOMetaData>(*AsOIIOMetaData(meta_data_.get()));
  meta_data->spec.nchannels = 3;
  rgb.meta_data_ = std::move(meta_data);
  return rgb;
}

bool Bitmap::Write(const std::string& path) {
  // Putting the finished file in place would remove a directory of that
  // name; a directory is never an image to overwrite.
  if (ExistsDir(path)) return false;
  std::unique_ptr<OIIO::ImageOutput> output = OIIO::ImageOutput::create(path);
  if (output == nullptr) {
    LOG(ERROR) << "Could not create an ImageOutput for " << path
               << ", error = " << OIIO::geterror();
    return false;
  }

  // A reference, so the colour space and compression set below stay in this bitmap's metadata
  // after the call.
  OIIO::ImageSpec& spec = AsOIIOMetaData(meta_data_.get())->spec;

  const std::vector<uint8_t>* pixels = &data_;
  std::vector<uint8_t> converted;
  if (is_linear_) {
    std::string target;
    if (!FindStringAttribute(spec, "oiio:ColorSpace", &target)) {
      target = "sRGB";
      SetColorSpace(&spec, target);
    }
    // The conversion goes to a separate buffer, so the bitmap in memory remains linear after
    // writing.
    converted = ConvertPixelColorSpace(data_, width_, height_, channels_, "linear", target);
    pixels = &converted;
  }

  if ((HasFileExtension(path, ".jpg") || HasFileExtension(path, ".jpeg")) &&
      spec.find_attribute("Compression", OIIO::TypeUnknown, false) == nullptr) {
    // Applies when the metadata names no compression; a setting carried over from the file that
    // was read takes precedence.
    spec.attribute("Compression", "jpeg:100");
  }

  // The format follows the final name; the bytes go to the ".tmp" sibling,
  // which replaces the final file only once it is complete.
  const std::filesystem::path tmp_path = MakeTempPath(path);
  // The chain stops at the first failure. close() belongs to it because errors in flushing the
  // last data can surface there.
  const bool ok = output->open(tmp_path.string(), spec, OIIO::ImageOutput::Create) &&
                  output->write_image(OIIO::TypeDesc::UINT8, pixels->data()) &&
                  output->close();
  if (!ok) {
    output->geterror();
    // Destroying the writer first releases the file, which some platforms require before it can be
    // removed. The error_code overload keeps a failed removal from throwing.
    output.reset();
    std::error_code ec;
    std::filesystem::remove(tmp_path, ec);
    return false;
  }
  // The writer has to let go of the temporary file before it is moved over the final one.
  output.reset();
  try {
    ReplaceFileAtomically(path, tmp_path);
  } catch (const std::filesystem::filesystem_error& e) {
    LOG(ERROR) << "Could not put " << tmp_path << " in place of " << path << ": " << e.what();
    std::error_code ec;
    std::filesystem::remove(tmp_path, ec);
    return false;
  }
  return true;
}

// Resizes into a new buffer and commits size, pixels and spec only after the library call
// succeeded, so a failing check leaves the bitmap as it was.
void Bitmap::Rescale(int new_width, int new_height) {
  THROW_CHECK(!IsEmpty()) << "Cannot rescale an empty bitmap";
  THROW_CHECK_GT(new_width, 0);
  THROW_CHECK_GT(new_height, 0);

  const OIIO::ImageSpec src_spec(width_, height_, channels_, OIIO::TypeDesc::UINT8);
  // Both ImageBufs wrap the given memory without owning it, so resize writes straight into
  // new_data.
  OIIO::ImageBuf buf(src_spec, data_.data());
  std::vector<uint8_t> new_data(static_cast<size_t>(new_width) * new_height * channels_, 0);
  const OIIO::ImageSpec dst_spec(new_width, new_height, channels_, OIIO::TypeDesc::UINT8);
  OIIO::ImageBuf new_buf(dst_spec, new_data.data());
  THROW_CHECK(OIIO::ImageBufAlgo::resize(new_buf, buf));

  width_ = new_width;
  height_ = new_height;
  data_ = std::move(new_data);
  if (meta_data_ != nullptr) {
    // Keeps the spec in step with the pixels; otherwise Write would open its output with the old
    // size.
    OIIO::ImageSpec& spec = AsOIIOMetaData(meta_data_.get())->spec;
    spec.width = new_width;
    spec.height = new_height;
  }
}

void Bitmap::Fill(const BitmapColor<uint8_t>& color) {
  if (IsGrey()) {
    std::fill(data_.begin(), data_.end(), color.r);
    return;
  }
  // The loop writes three bytes at a time and would run past the end on any other length.
  THROW_CHECK_EQ(data_.size() % 3, 0);
  for (size_t i = 0; i < data_.size(); i += 3) {
    data_[i] = color.r;
    data_[i + 1] = color.g;
    data_[i + 2] = color.b;
  }
}

// Blends the four pixels around (x, y), with whole coordinates falling on pixels. For a grey image
// only color->r is set.
bool Bitmap::InterpolateBilinear(double x, double y, BitmapColor<float>* color) const {
  if (channels_ != 1 && channels_ != 3) return false;
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  // The right and lower neighbours must exist too: with width 4, x = 2.5 works, while x = 3
  // returns false although pixel 3 exists.
  if (x0 < 0 || x0 + 1 >= width_ || y0 < 0 || y0 + 1 >= height_) return false;
  const double dx = x - x0;
  const double dy = y - y0;
  const size_t row_stride = static_cast<size_t>(width_) * channels_;
  const uint8_t* p00 = &data_[y0 * row_stride + static_cast<size_t>(x0) * channels_];
  const uint8_t* p10 = p00 + channels_;
  const uint8_t* p01 = p00 + row_stride;
  const uint8_t* p11 = p01 + channels_;
  // Blends along x in both rows, then along y. With dy = 0, dx = 0.25 and neighbours 100 and 200
  // the result is 125.
  const auto sample = [&](int c) {
    return static_cast<float>((1 - dy) * ((1 - dx) * p00[c] + dx * p10[c]) +
                              dy * ((1 - dx) * p01[c] + dx * p11[c]));
  };
  color->r = sample(0);
  if (channels_ == 3) {
    color->g = sample(1);
    color->b = sample(2);
  }
  return true;
}

namespace {

// Cubic convolution kernel with a = -0.5.
double CubicWeight(double t) {
  t = std::abs(t);
  // The weight is 1 at 0 and falls to 0 at 1 and 2, so sampling at a whole coordinate returns that
  // pixel. Half way between pixels the four weights are -0.0625, 0.5625, 0.5625 and -0.0625, which
  // sum to 1.
  if (t <= 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t <= 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

}  // namespace

// Samples a panorama from 4 x 4 pixels, wrapping columns around and continuing rows across the
// poles, so positions outside the image also get a value. Negative kernel weights can push the
// result below 0 or above 255; nothing here clamps it.
bool Bitmap::InterpolateBicubicSpherical(double x, double y, BitmapColor<float>* color) const {
  if (channels_ != 1 && channels_ != 3) return false;
  if (width_ <= 0 || height_ <= 0) return false;
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  const double fx = x - x0;
  const double fy = y - y0;
  const int half_width = width_ / 2;
  double sum[3] = {0, 0, 0};
  for (int i = -1; i <= 2; ++i) {
    const double wy = CubicWeight(fy - i);
    for (int j = -1; j <= 2; ++j) {
      const double weight = wy * CubicWeight(fx - j);
      int r = y0 + i;
      int c = x0 + j;
      // Over a pole the row mirrors back and the column moves half a turn.
      if (r < 0) {
        // Row -1 becomes 0 and row -2 becomes 1, so the edge row is used once on each side of the
        // pole.
        r = -r - 1;
        c += half_width;
      } else if (r >= height_) {
        r = 2 * height_ - r - 1;
        c += half_width;
      }
      // Rows far outside (panoramas that are not twice as wide as high, or
      // with an off-centre principal point) stay on the nearest edge row.
      r = std::clamp(r, 0, height_ - 1);
      // In C++ the remainder keeps the sign of the dividend, so the width is added: with width 8,
      // column -1 gives -1, then 7.
      c = ((c % width_) + width_) % width_;
      const uint8_t* pixel = &data_[(static_cast<size_t>(r) * width_ + c) * channels_];
      for (int k = 0; k < channels_; ++k) sum[k] += weight * pixel[k];
    }
  }
  color->r = static_cast<float>(sum[0]);
  if (channels_ == 3) {
    color->g = static_cast<float>(sum[1]);
    color->b = static_cast<float>(sum[2]);
  }
  return true;
}

// Returns a converted copy of the same size. data must hold width * height * channels bytes, since
// the spec makes the library read that many.
std::vector<uint8_t> ConvertPixelColorSpace(const std::vector<uint8_t>& data, int width,
                                            int height, int channels, const std::string& from,
                                            const std::string& to) {
  InitImageIoThreadsOnce();
  const OIIO::ImageSpec spec(width, height, channels, OIIO::TypeDesc::UINT8);
  // The source buffer is only read; the library's wrapper takes a mutable
  // pointer.
  OIIO::ImageBuf src(spec, const_cast<uint8_t*>(data.data()));
  std::vector<uint8_t> converted(data.size(), 0);
  OIIO::ImageBuf tgt(spec, converted.data());
  THROW_CHECK(OIIO::ImageBufAlgo::colorconvert(
      tgt, src, OIIOFromStdStringView(from), OIIOFromStdStringView(to)));
  return converted;
}

// value must point to storage of the named type: one float for "float", three floats for "point".
// Text is refused here and goes through FindStringAttribute. Returns false when the tag or the
// metadata is absent.
bool Bitmap::ExifTag(const std::string& name, const std::string& type_name,
                     void* value) const {
  THROW_CHECK_NE(type_name, "string");
  const OIIO::TypeDesc type_desc(OIIOFromStdStringView(type_name));
  THROW_CHECK(type_desc != OIIO::TypeDesc::UNKNOWN);
  if (meta_data_ == nullptr) return false;
  return AsOIIOMetaData(meta_data_.get())
      ->spec.getattribute(OIIOFromStdStringView(name), type_desc, value, false);
}

// Derives the focal length in pixels from the first source that works: the 35 mm equivalent, then
// the focal plane resolution, then the sensor width looked up by camera make and model. On failure
// focal_length is left untouched.
bool Bitmap::ExifFocalLength(double* focal_length) const {
  const double max_size = std::max(width_, height_);

  float focal_length_35mm = 0;
  if (ExifTag("Exif:FocalLengthIn35mmFilm", "float", &focal_length_35mm) &&
      focal_length_35mm > 0) {
    // 43.27 mm is the diagonal of a 36 x 24 mm frame. A 4000 x 3000 image has a diagonal of 5000
    // pixels, so a 50 mm equivalent gives about 5778.
    const double diagonal = std::sqrt(static_cast<double>(width_) * width_ +
                                      static_cast<double>(height_) * height_);
    *focal_length = diagonal * focal_length_35mm / 43.27;
    return true;
  }

  float focal_length_mm = 0;
  if (!ExifTag("Exif:FocalLength", "float", &focal_length_mm)) return false;
  // Written as a negation so that NaN is rejected as well.
  if (!(focal_length_mm > 0)) return false;

  float plane_x_resolution = 0;
  int plane_resolution_unit = 0;
  // A missing resolution or a unit outside 2 to 5 skips this block and falls through to the sensor
  // width.
  if (ExifTag("Exif:FocalPlaneXResolution", "float", &plane_x_resolution) &&
      plane_x_resolution > 0 &&
      ExifTag("Exif:FocalPlaneResolutionUnit", "int", &plane_resolution_unit) &&
      plane_resolution_unit >= 2 && plane_resolution_unit <= 5) {
    double mm_per_unit = 0;
    switch (plane_resolution_unit) {
      case 2:
        mm_per_unit = 25.4;  // inch
        break;
      case 3:
        mm_per_unit = 10;  // centimetre
        break;
      case 4:
        mm_per_unit = 1;  // millimetre
        break;
      default:
        mm_per_unit = 0.001;  // micrometre
        break;
    }
    // A resized image keeps the recorded dimensions of the original.
    double scale = 1;
    int pixel_x_dim = 0;
    int pixel_y_dim = 0;
    if (ExifTag("Exif:PixelXDimension", "int", &pixel_x_dim) &&
        ExifTag("Exif:PixelYDimension", "int", &pixel_y_dim) && pixel_x_dim >= 1 &&
        pixel_y_dim >= 1) {
      // An image recorded as 4000 pixels wide and now 2000 wide gives 0.5. At 200 pixels per mm, a
      // 50 mm lens then yields 50 * 200 * 0.5 = 5000. Without recorded dimensions the scale stays
      // 1.
      scale = max_size / std::max(pixel_x_dim, pixel_y_dim);
    }
    *focal_length = focal_length_mm * (plane_x_resolution / mm_per_unit) * scale;
    return true;
  }

  if (meta_data_ != nullptr) {
    const OIIO::ImageSpec& spec = AsOIIOMetaData(meta_data_.get())->spec;
    std::string make;
    std::string model;
    double sensor_width = 0;
    // The ratio of focal length to sensor width is applied to the longer image side: 18 mm on a 36
    // mm sensor at 4000 pixels gives 2000.
    if (FindStringAttribute(spec, "Make", &make) && FindStringAttribute(spec, "Model", &model) &&
        LookUpSensorWidth(make, model, &sensor_width)) {
      *focal_length = focal_length_mm / sensor_width * max_size;
      return true;
    }
  }
  return false;
}

// Turns degrees, minutes and seconds into signed decimal degrees. A missing or unexpected
// reference counts as positive; a missing value returns false and leaves degrees untouched.
bool Bitmap::ExifGpsDegrees(const char* ref_name, char negative_ref, const char* value_name,
                            double* degrees) const {
  double sign = 1;
  if (meta_data_ != nullptr) {
    std::string ref;
    if (FindStringAttribute(AsOIIOMetaData(meta_data_.get())->spec, ref_name, &ref) &&
        ref.size() == 1 && std::toupper(static_cast<unsigned char>(ref[0])) == negative_ref) {
      sign = -1;
    }
  }
  float dms[3] = {0, 0, 0};
  if (!ExifTag(value_name, "point", dms)) return false;
  // 33 degrees 51 minutes 36 seconds gives 33 + 0.85 + 0.01 = 33.86, which becomes -33.86 with a
  // southern reference.
  double value = static_cast<double>(dms[0]) + static_cast<double>(dms[1]) / 60 +
                 static_cast<double>(dms[2]) / 3600;
  // A value stored negative keeps its sign whatever the reference says.
  if (value > 0 && sign < 0) value = -value;
  *degrees = value;
  return true;
}

bool Bitmap::ExifLatitude(double* latitude) const {
  return ExifGpsDegrees("GPS:LatitudeRef", 'S', "GPS:Latitude", latitude);
}

bool Bitmap::ExifLongitude(double* longitude) const {
  return ExifGpsDegrees("GPS:LongitudeRef", 'W', "GPS:Longitude", longitude);
}

}  // namespace sfmkit
