// The engine's in-memory image: an 8-bit grey or RGB raster together with
// the image library's description of the file it came from (resolution,
// pixel format, colour space and every named attribute, EXIF and GPS tags
// included).
//
// Decoding, encoding, colour conversion and resampling go through
// OpenImageIO. Images are read as stored: an EXIF orientation tag stays in
// the metadata and is not applied to the pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

namespace sfmkit {

template <typename T>
struct BitmapColor {
  T r = 0;
  T g = 0;
  T b = 0;
  friend bool operator==(const BitmapColor&, const BitmapColor&) = default;
};

class Bitmap {
 public:
  // Polymorphic holder of the file description.
  class MetaData {
   public:
    virtual ~MetaData() = default;
  };

  // All fields zero or empty, no metadata.
  Bitmap();
  // A zeroed width x height bitmap with 3 channels when `as_rgb`, else 1,
  // described as 8-bit unsigned in the "sRGB" colour space.
  Bitmap(int width, int height, bool as_rgb);
  // Copies deep-copy the metadata only when the source holds pixels.
  Bitmap(const Bitmap& other);
  // Leaves the source empty, without metadata.
  Bitmap(Bitmap&& other) noexcept;
  Bitmap& operator=(const Bitmap& other);
  Bitmap& operator=(Bitmap&& other) noexcept;
  ~Bitmap();

  int Width() const { return width_; }
  int Height() const { return height_; }
  int Channels() const { return channels_; }
  bool IsGrey() const { return channels_ == 1; }
  bool IsRGB() const { return channels_ == 3; }
  bool IsEmpty() const { return data_.empty(); }
  bool IsLinear() const { return is_linear_; }
  // Marks the pixel values as linear; Write then converts them to the
  // description's colour space.
  void SetLinear(bool is_linear) { is_linear_ = is_linear; }

  // Rows from top to bottom, `Width() * Channels()` bytes each, RGB pixels
  // as R, G, B.
  const std::vector<uint8_t>& RowMajorData() const { return data_; }
  std::vector<uint8_t>& RowMajorData() { return data_; }

  MetaData* GetMetaData() { return meta_data_.get(); }
  const MetaData* GetMetaData() const { return meta_data_.get(); }

  // The pixel at (x, y); a grey pixel in all three components. False
  // outside the image or for a bitmap that is neither grey nor RGB.
  bool GetPixel(int x, int y, BitmapColor<uint8_t>* color) const;
  // Sets the pixel at (x, y) (r only for grey). False outside the image.
  bool SetPixel(int x, int y, const BitmapColor<uint8_t>& color);

  // Reads an image file. Four channels become three and two become one (the
  // last channel is not read); other counts and undecodable files give false
  // and leave the bitmap unchanged. The result is RGB when `as_rgb`, else
  // grey (0.2126 R + 0.7152 G + 0.0722 B, rounded).
  bool Read(const std::string& path, bool as_rgb);

  // Writes the file in the format its name chooses, with the metadata
  // description (a ".jpg"/".jpeg" name without a compression attribute gets
  // "jpeg:100"). The file is written under a ".tmp" sibling and then put in
  // place, so a failed write leaves any earlier file whole.
  bool Write(const std::string& path);

  // Resizes in place with the image library's default filter.
  void Rescale(int new_width, int new_height);

  // Sets every pixel (grey: every byte to color.r).
  void Fill(const BitmapColor<uint8_t>& color);

  // Bilinear sample with pixel centres at integer coordinates; false when a
  // neighbour is outside the image.
  bool InterpolateBilinear(double x, double y, BitmapColor<float>* color) const;

  // Bicubic sample of an equirectangular panorama: columns wrap around, rows
  // continue over the poles on the opposite half. Rows are clamped to the
  // image, so any (x, y) is accepted; needs at least two rows.
  bool InterpolateBicubicSpherical(double x, double y, BitmapColor<float>* color) const;

  // An RGB copy (grey bytes repeated).
  Bitmap CopyAsRgb() const;

  // The named attribute converted to the type named by `type_name` ("float",
  // "int", "point", ...; not "string"). False when missing or not
  // convertible.
  bool ExifTag(const std::string& name, const std::string& type_name, void* value) const;

  // Focal length in pixels from, in this order, the 35 mm equivalent, the
  // focal length with the focal-plane resolution, or the focal length with
  // the camera specs table's sensor width for the make and model.
  bool ExifFocalLength(double* focal_length) const;

  // GPS position in degrees, negative for the "S" / "W" references.
  bool ExifLatitude(double* latitude) const;
  bool ExifLongitude(double* longitude) const;

 private:
  // The grey version (same size and linearity, one channel).
  Bitmap CopyAsGrey() const;
  bool ExifGpsDegrees(const char* ref_name, char negative_ref, const char* value_name,
                      double* degrees) const;

  int width_ = 0;
  int height_ = 0;
  int channels_ = 0;
  bool is_linear_ = false;
  std::vector<uint8_t> data_;
  std::unique_ptr<MetaData> meta_data_;
};

// The OpenImageIO description behind a bitmap's metadata.
class OIIOMetaData : public Bitmap::MetaData {
 public:
  OIIOMetaData() = default;
  explicit OIIOMetaData(OIIO::ImageSpec spec) : spec(std::move(spec)) {}
  OIIO::ImageSpec spec;
};

// Checked downcast; a null pointer or another type fails the not-null check.
OIIOMetaData* AsOIIOMetaData(Bitmap::MetaData* meta_data);
const OIIOMetaData* AsOIIOMetaData(const Bitmap::MetaData* meta_data);

// Converts 8-bit pixels between the named colour spaces.
std::vector<uint8_t> ConvertPixelColorSpace(const std::vector<uint8_t>& data, int width,
                                            int height, int channels, const std::string& from,
                                            const std::string& to);

}  // namespace sfmkit
