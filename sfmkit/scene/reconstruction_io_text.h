// The text model files "rigs.txt", "cameras.txt", "frames.txt",
// "images.txt" and "points3D.txt": comment lines, then one line per record
// (two per image), fields separated by single spaces, reals with 17 digits.
//
// Readers add to the given reconstruction in the order rigs, cameras, frames,
// images, points; a malformed line fails with an error.
// Path-form writers write the whole file or nothing; an image name that the
// text form cannot hold (a blank or a line break in it) is refused.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

void WriteRigsText(const Reconstruction& reconstruction, std::ostream& stream);
void WriteCamerasText(const Reconstruction& reconstruction, std::ostream& stream);
void WriteFramesText(const Reconstruction& reconstruction, std::ostream& stream);
void WriteImagesText(const Reconstruction& reconstruction, std::ostream& stream);
void WritePoints3DText(const Reconstruction& reconstruction, std::ostream& stream);

void WriteRigsText(const Reconstruction& reconstruction, const std::string& path);
void WriteCamerasText(const Reconstruction& reconstruction, const std::string& path);
void WriteFramesText(const Reconstruction& reconstruction, const std::string& path);
void WriteImagesText(const Reconstruction& reconstruction, const std::string& path);
void WritePoints3DText(const Reconstruction& reconstruction, const std::string& path);

void ReadRigsText(Reconstruction& reconstruction, std::istream& stream);
void ReadCamerasText(Reconstruction& reconstruction, std::istream& stream);
void ReadFramesText(Reconstruction& reconstruction, std::istream& stream);
// Without rigs and frames in the model (a legacy folder), makes one rig per
// camera and one posed frame per image.
void ReadImagesText(Reconstruction& reconstruction, std::istream& stream);
void ReadPoints3DText(Reconstruction& reconstruction, std::istream& stream);

void ReadRigsText(Reconstruction& reconstruction, const std::string& path);
void ReadCamerasText(Reconstruction& reconstruction, const std::string& path);
void ReadFramesText(Reconstruction& reconstruction, const std::string& path);
void ReadImagesText(Reconstruction& reconstruction, const std::string& path);
void ReadPoints3DText(Reconstruction& reconstruction, const std::string& path);

}  // namespace sfmkit
