// The stream index "lod-meta.json" of a streamed SOG (layout in
// stream_manifest.h).
//
// One compact JSON object, members in this order:
//   "version": 1, "asset": {"generator": ...},
//   "count": all splats, "counts": splats per level, "lodLevels": L,
//   "quendar": {"axes": "sog"}, "filenames": ChunkFilename of every chunk in
//   chunk order (level * num_blocks + block), "tree": the root node.
// The tree has the shape of the block tree. An interior node is
//   {"bound": B, "children": [lo node, hi node]},
// a leaf of block b is
//   {"bound": B, "lods": {"0": {"file": f, "offset": 0, "count": n}, ...},
//    "quendar": {"levelBounds": [B per level], "fingerprints": [per level]}}
// with f the chunk's position in "filenames". A bound B is
// {"min": [x, y, z], "max": [x, y, z]}: a chunk's own splat bound, a leaf's
// box around its levels, an interior node's box around its children.
//
// The reader keeps only what an update needs per chunk (count, bound,
// fingerprint); every total and interior bound is recomputed on the next
// write. A chunk's fingerprint is the 64-bit FNV-1a hash of its "meta.json",
// so a staged chunk can be matched against what a committed index recorded.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sfmkit/exe/splat/stream_manifest.h"

namespace sfmkit {

// Marks a stream whose chunks hold splats in SOG axes.
inline constexpr char kStreamAxes[] = "sog";

struct ChunkRecord {
  uint64_t count = 0;
  std::array<double, 3> min{};
  std::array<double, 3> max{};
  std::string fingerprint;  // 16 lowercase hexadecimal digits.
};

// `records` holds lod_levels x num_blocks records in chunk order.
nlohmann::ordered_json MakeLodMetaJson(const BlockTree& tree, int32_t lod_levels,
                                       const std::vector<ChunkRecord>& records);

// The chunk records of an existing stream, checked against the block tree
// (number of leaves, chunk file names) and the level count.
std::vector<ChunkRecord> ReadLodMeta(const std::filesystem::path& path, const BlockTree& tree,
                                     int32_t lod_levels);

// FNV-1a (64 bits) of the bytes of `chunk_dir`/meta.json, as "%016llx".
std::string ChunkFingerprint(const std::filesystem::path& chunk_dir);

}  // namespace sfmkit
