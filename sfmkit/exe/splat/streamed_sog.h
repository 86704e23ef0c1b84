// Building and updating a streamed SOG (layout in stream_manifest.h, index
// in lod_meta.h). Every chunk is one tile PLY converted whole by WriteSog;
// nothing is decimated or merged here.
//
// BuildStreamedSog reads the manifest, the block tree and every tile header
// and checks them, together with the output path, before anything is
// written, then builds or updates:
//
// - Build: the whole stream is written into a fresh folder beside it
//   ("<stream>.tmp.XXXXXX": chunks, then "lod-meta.json") and swapped in:
//   the old folder is renamed aside, the staging folder renamed into place,
//   and only then is the old one removed. A failed build removes its staging
//   folder; the old stream stays complete. A build replaces only a folder
//   that is empty or an earlier stream (it holds "lod-meta.json" and nothing
//   but what a build or an update writes); any other folder is refused.
// - Update: only the manifest's tiles are rewritten. Each goes to
//   "<chunk>.tmp" beside the live chunk; the new index is written to
//   "lod-meta.json.tmp" and renamed over the old one (the commit); then each
//   staged chunk replaces its live folder. An update first recovers what an
//   interrupted one left: a pending index is deleted; a staged folder whose
//   "meta.json" fingerprint is the one the current index records for that
//   chunk is swapped in, any other staged folder is removed. The index a
//   viewer reads therefore only ever names complete chunks.
//
// Output paths that would remove an input are refused: the stream folder and
// anything inside it must not hold the manifest, its "blocks.json" or a tile
// PLY, and the stream folder must not lie inside one of them. An existing file at the stream path is not replaced by a
// build.
//
// Progress: one information line per chunk written,
//   QUENDAR: {"stage": "chunk", "level": l, "block": b, "done": d, "total": t}
// Single-threaded apart from the SOG writer. Failures are the engine's
// throwing checks or std::filesystem errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "sfmkit/exe/splat/lod_meta.h"
#include "sfmkit/exe/splat/sog_writer.h"
#include "sfmkit/exe/splat/stream_manifest.h"

namespace sfmkit {

// Largest plane width or height of a streamed chunk (at most 4096 x 4096
// splats), tighter than the SOG writer's own limit.
inline constexpr uint64_t kMaxChunkTextureDimension = 4096;

// Checks every tile's PLY header (exists, has splats, SH degree of the
// manifest, planes within kMaxChunkTextureDimension). Reads no rows.
void ValidateTiles(const StreamManifest& manifest);

// Refuses an output path that would remove an input (see above), or, for a
// build, a stream path that exists and is not a folder or is a folder that
// is not an earlier stream.
void CheckStreamOutputPath(const std::filesystem::path& manifest_path,
                           const StreamManifest& manifest,
                           const std::filesystem::path& stream_folder, bool update);

// Replaces `chunk_dir` by the SOG of the tile PLY and returns its record.
ChunkRecord WriteChunk(const std::filesystem::path& ply_path,
                       const std::filesystem::path& chunk_dir, const SogWriterOptions& options);

void PrintChunkProgress(int32_t level, int32_t block, size_t done, size_t total);

// Writes every tile (all levels of all blocks) and the index; on success the
// stream folder is the new stream.
void BuildStream(const StreamManifest& manifest, const BlockTree& tree,
                 const std::filesystem::path& stream_folder, const SogWriterOptions& options);

// Rewrites the manifest's tiles of an existing stream.
void UpdateStream(const StreamManifest& manifest, const BlockTree& tree,
                  const std::filesystem::path& stream_folder, const SogWriterOptions& options);

// Finishes or discards what an interrupted update left in the stream folder,
// given the records of the current index.
void RecoverInterruptedUpdate(const std::filesystem::path& stream_folder, const BlockTree& tree,
                              int32_t lod_levels, const std::vector<ChunkRecord>& records);

// The whole run of "ply_to_streamed_sog" after its options are parsed.
void BuildStreamedSog(bool update, const std::filesystem::path& manifest_path,
                      const std::filesystem::path& stream_folder,
                      const SogWriterOptions& options);

}  // namespace sfmkit
