// Writes one SOG plane as a lossless WebP file.
//
// The buffer holds width x height pixels of four bytes in the order B, G, R,
// A (the file's red channel is the third byte). OpenCV's WebP encoder, called
// without parameters, codes four-channel images losslessly. An encoder that
// reports failure (or throws) fails the check "written" with "Failed to
// encode the SOG texture <path>" followed by the crash description of the
// guard; on this platform the encoder runs as a plain call, so the
// description is empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sfmkit {

// Returns the size in bytes of the written file.
uint64_t WriteSogTexture(const std::filesystem::path& output_dir, const std::string& file_name,
                         const std::vector<uint8_t>& bgra, uint64_t width, uint64_t height);

}  // namespace sfmkit
