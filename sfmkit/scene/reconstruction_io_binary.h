// The binary model files "rigs.bin", "cameras.bin", "frames.bin",
// "images.bin" and "points3D.bin": little-endian numbers of natural width,
// no padding, each file a u64 record count followed by the records.
//
// Readers add to the given reconstruction in the order rigs, cameras, frames,
// images, points; a truncated or inconsistent file fails with an error.
// Path-form writers write the whole file or nothing.
#pragma once

#include <bit>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <type_traits>

#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

// The value in the files' byte order (little-endian); also its inverse.
template <typename T>
T ToLittleEndian(T value) {
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (std::is_floating_point_v<T>) {
      using U = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
      return std::bit_cast<T>(std::byteswap(std::bit_cast<U>(value)));
    } else {
      return std::byteswap(value);
    }
  }
  return value;
}

// One field of a model file, for writers of records in the same layout.
template <typename T>
void WriteBinaryValue(std::ostream& stream, T value) {
  value = ToLittleEndian(value);
  stream.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// A pose as seven doubles QW, QX, QY, QZ, TX, TY, TZ.
void WriteBinaryPose(std::ostream& stream, const Rigid3d& pose);

// One record of "cameras.bin": id, model id, width, height, parameters.
void WriteCameraRecordBinary(std::ostream& stream, camera_t camera_id, const Camera& camera);

void WriteRigsBinary(const Reconstruction& reconstruction, std::ostream& stream);
void WriteCamerasBinary(const Reconstruction& reconstruction, std::ostream& stream);
void WriteFramesBinary(const Reconstruction& reconstruction, std::ostream& stream);
void WriteImagesBinary(const Reconstruction& reconstruction, std::ostream& stream);
void WritePoints3DBinary(const Reconstruction& reconstruction, std::ostream& stream);

void WriteRigsBinary(const Reconstruction& reconstruction, const std::string& path);
void WriteCamerasBinary(const Reconstruction& reconstruction, const std::string& path);
void WriteFramesBinary(const Reconstruction& reconstruction, const std::string& path);
void WriteImagesBinary(const Reconstruction& reconstruction, const std::string& path);
void WritePoints3DBinary(const Reconstruction& reconstruction, const std::string& path);

void ReadRigsBinary(Reconstruction& reconstruction, std::istream& stream);
void ReadCamerasBinary(Reconstruction& reconstruction, std::istream& stream);
void ReadFramesBinary(Reconstruction& reconstruction, std::istream& stream);
// Without rigs and frames in the model (a legacy folder), makes one rig per
// camera and one posed frame per image.
void ReadImagesBinary(Reconstruction& reconstruction, std::istream& stream);
void ReadPoints3DBinary(Reconstruction& reconstruction, std::istream& stream);

void ReadRigsBinary(Reconstruction& reconstruction, const std::string& path);
void ReadCamerasBinary(Reconstruction& reconstruction, const std::string& path);
void ReadFramesBinary(Reconstruction& reconstruction, const std::string& path);
void ReadImagesBinary(Reconstruction& reconstruction, const std::string& path);
void ReadPoints3DBinary(Reconstruction& reconstruction, const std::string& path);

}  // namespace sfmkit
