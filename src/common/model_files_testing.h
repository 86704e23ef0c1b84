// Test helpers for the sparse model readers: the bytes of model files built
// field by field, and whole small models (cameras, images with their 2-D
// points, points with their tracks) written to a folder.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testutil {

// Little-endian fields appended in order.
class ModelBytes {
 public:
  ModelBytes& u8(std::uint8_t v) { return raw(&v, 1); }
  ModelBytes& u32(std::uint32_t v) { return raw(&v, 4); }
  ModelBytes& i32(std::int32_t v) { return raw(&v, 4); }
  ModelBytes& u64(std::uint64_t v) { return raw(&v, 8); }
  ModelBytes& f64(double v) { return raw(&v, 8); }
  ModelBytes& f64s(const std::vector<double>& values) {
    for (double v : values) f64(v);
    return *this;
  }
  // The bytes and the zero byte that ends them.
  ModelBytes& name(const std::string& text) {
    bytes_ += text;
    bytes_ += '\0';
    return *this;
  }
  // Drops the last `count` bytes.
  ModelBytes& cut(std::size_t count) {
    bytes_.resize(bytes_.size() - count);
    return *this;
  }
  const std::string& str() const { return bytes_; }

 private:
  ModelBytes& raw(const void* data, std::size_t size) {
    static_assert(std::endian::native == std::endian::little);
    bytes_.append(static_cast<const char*>(data), size);
    return *this;
  }
  std::string bytes_;
};

struct TestCamera {
  std::uint32_t id = 1;
  std::int32_t model_id = 0;
  std::uint64_t width = 100;
  std::uint64_t height = 100;
  std::vector<double> params;
};

struct TestPoint2D {
  double x = 0.0;
  double y = 0.0;
  std::uint64_t point_id = ~std::uint64_t{0};
};

struct TestImage {
  std::uint32_t id = 1;
  std::array<double, 7> pose = {1, 0, 0, 0, 0, 0, 0};  // qw qx qy qz tx ty tz
  std::uint32_t camera_id = 1;
  std::string name = "image.jpg";
  std::vector<TestPoint2D> points;
};

struct TestTrackElement {
  std::uint32_t image_id = 1;
  std::uint32_t point2d_index = 0;
};

struct TestPoint3D {
  std::uint64_t id = 1;
  std::array<double, 3> xyz = {0, 0, 0};
  double error = 0.0;
  std::vector<TestTrackElement> track;
};

inline std::string CamerasFile(const std::vector<TestCamera>& cameras) {
  ModelBytes b;
  b.u64(cameras.size());
  for (const TestCamera& c : cameras) {
    b.u32(c.id).i32(c.model_id).u64(c.width).u64(c.height).f64s(c.params);
  }
  return b.str();
}

inline std::string ImagesFile(const std::vector<TestImage>& images) {
  ModelBytes b;
  b.u64(images.size());
  for (const TestImage& image : images) {
    b.u32(image.id);
    for (double v : image.pose) b.f64(v);
    b.u32(image.camera_id).name(image.name).u64(image.points.size());
    for (const TestPoint2D& p : image.points) b.f64(p.x).f64(p.y).u64(p.point_id);
  }
  return b.str();
}

inline std::string PointsFile(const std::vector<TestPoint3D>& points) {
  ModelBytes b;
  b.u64(points.size());
  for (const TestPoint3D& p : points) {
    b.u64(p.id).f64(p.xyz[0]).f64(p.xyz[1]).f64(p.xyz[2]).u8(10).u8(20).u8(30).f64(p.error);
    b.u64(p.track.size());
    for (const TestTrackElement& e : p.track) b.u32(e.image_id).u32(e.point2d_index);
  }
  return b.str();
}

}  // namespace corvane::testutil
