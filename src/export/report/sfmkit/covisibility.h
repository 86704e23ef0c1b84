// How many track points each pair of images shares, from one streaming
// pass over a model's points3D.bin (layout in
// src/common/read_sfmkit_output_binary.h). Only the image ids of each track
// are kept; a track of more than 64 elements is thinned to every
// ceil(L / 64)-th element first, which bounds the work per point at 2016
// pairs. Elements of one image within a track add nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <unordered_map>

#include "src/common/binary_reader.h"

namespace corvane::exports::report::sfmkit {

inline constexpr std::uint64_t kMaxTrackIds = 64;

// The key of a pair: the smaller image id in the high 32 bits.
inline std::uint64_t image_pair_key(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t first = a < b ? a : b;
  const std::uint32_t second = a < b ? b : a;
  return (std::uint64_t{first} << 32) | second;
}
inline std::uint32_t pair_first(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }
inline std::uint32_t pair_second(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

// Shared points per image pair (by `image_pair_key`).
using CovisibilityTable = std::unordered_map<std::uint64_t, std::uint32_t>;

// The table of the points3D.bin at `path`, or its open or read error (a
// file shorter than its counts announce ends in the end-of-file error).
std::expected<CovisibilityTable, common::FileIoError> covisibility_pairs(
    const std::filesystem::path& path);

}  // namespace corvane::exports::report::sfmkit
