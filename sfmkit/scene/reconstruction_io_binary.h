// The binary model files "rigs.bin", "cameras.bin", "frames.bin",
// "images.bin" and "points3D.bin": little-endian numbers of natural width,
// no padding, each file a u64 record count followed by the records.
//
// Readers add to the given reconstruction in the order rigs, cameras, frames,
// images, points; a truncated or inconsistent file fails with an error.
// Path-form writers write the whole file or nothing.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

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
