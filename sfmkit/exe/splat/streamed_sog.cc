/*
 * Builds a streamed scene from a manifest, or updates chunks of an existing one, so that an
 * interruption can be repaired. BuildStreamedSog runs all the checks first and then takes one of
 * two routes. A build writes every chunk and the index to a staging folder and swaps it in whole.
 * An update stages the rewritten chunks beside the live ones, commits by replacing the index, and
 * only then swaps the folders. The chunk fingerprints in the index tie this together: they tell
 * the next update which staged folders belong to the committed state.
 */
#include "sfmkit/exe/splat/streamed_sog.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sfmkit/mvs/sog_kmeans.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/timer.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

constexpr char kLodMetaFile[] = "lod-meta.json";
constexpr char kStagedSuffix[] = ".tmp";

struct TextureSize {
  uint64_t width = 0;
  uint64_t height = 0;
};

// Position of a chunk in the records, level by level: with 3 blocks, level 2 block 1 is at 2 * 3 +
// 1 = 7. The block must be below num_blocks, or the result would land on a chunk of the next
// level.
size_t ChunkIndex(const TileKey& key, const BlockTree& tree) {
  return static_cast<size_t>(key.first) * static_cast<size_t>(tree.num_blocks) +
         static_cast<size_t>(key.second);
}

fs::path StagedChunkDir(const fs::path& stream_folder, const TileKey& key) {
  return stream_folder / (ChunkName(key.first, key.second) + kStagedSuffix);
}

fs::path PendingIndexPath(const fs::path& stream_folder) {
  return stream_folder / (std::string(kLodMetaFile) + kStagedSuffix);
}

// symlink_status does not follow links, so a link whose target is gone still counts as present.
bool PathExists(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// "<level>_<block>", or its staged form with ".tmp" appended.
bool IsChunkFolderName(std::string name) {
  // The parameter is taken by value because it is trimmed here: "2_13.tmp" becomes "2_13", which
  // then splits into "2" and "13".
  if (name.ends_with(kStagedSuffix)) name.resize(name.size() - strlen(kStagedSuffix));
  // Splits at the first underscore, so in "2_1_3" the rest is "1_3", which is not all digits, and
  // the name is refused.
  const size_t separator = name.find('_');
  const auto all_digits = [](const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
  };
  return separator != std::string::npos && all_digits(name.substr(0, separator)) &&
         all_digits(name.substr(separator + 1));
}

// What a build or an update writes into a stream folder: the index and its
// pending copy, the chunk folders (live and staged) and in them the SOG
// files, "meta.json" and the ".webp" planes.
bool IsStreamEntry(const fs::path& relative, bool is_dir) {
  // Splitting the path into components gives its depth: one part is an entry of the stream folder
  // itself, two parts a file in a chunk folder. Anything deeper, or a folder inside a chunk, is
  // not a stream entry.
  const std::vector<fs::path> parts(relative.begin(), relative.end());
  if (parts.size() == 1) {
    const std::string name = parts[0].string();
    if (is_dir) return IsChunkFolderName(name);
    return name == kLodMetaFile || name == std::string(kLodMetaFile) + kStagedSuffix;
  }
  if (parts.size() != 2 || is_dir || !IsChunkFolderName(parts[0].string())) return false;
  const std::string file = parts[1].string();
  return file == "meta.json" || file.ends_with(".webp");
}

// The spherical-harmonics degree that a chunk's "meta.json" declares.
int ChunkShDegree(const fs::path& meta_path) {
  const nlohmann::json meta = ReadJsonFile(meta_path);
  // A chunk without the member "shN" counts as degree 0.
  if (!meta.is_object() || !meta.contains("shN")) return 0;
  return static_cast<int>(ReadJsonInteger(meta.at("shN"), "bands", 0, 3, meta_path));
}

}  // namespace

// Reads the header of each tile before any chunk is written, so that a bad tile late in the list
// does not surface after long work on the earlier ones.
void ValidateTiles(const StreamManifest& manifest) {
  for (const auto& [key, path] : manifest.tiles) {
    const int32_t level = key.first;
    const int32_t block = key.second;
    const fs::path& path_val = path;
    THROW_CHECK(sfmkit::ExistsFile(path_val)) << "File " << path_val << " does not exist.";
    const SplatPlyHeader header = ReadSplatPly(path);
    const uint64_t count = header.vertex_count;
    THROW_CHECK(count > 0u) << "Block " << block << " level " << level << " (" << path
                            << ") has no splats. An empty tile level means something upstream "
                               "went wrong.";
    uint64_t num_sh_rest = 0;
    const uint8_t sh_bands = header.Validate(&num_sh_rest);
    THROW_CHECK(static_cast<int>(sh_bands) == manifest.sh_degree)
        << "Block " << block << " level " << level << " (" << path << ") has SH degree "
        << static_cast<int>(sh_bands) << ", but the manifest says " << manifest.sh_degree;
    const auto [width, height] = SogTextureSize(count);
    const TextureSize texture{width, height};
    // The larger side decides, since neither dimension may pass the limit.
    THROW_CHECK(std::max(texture.width, texture.height) <= kMaxChunkTextureDimension)
        << "Block " << block << " level " << level << " has " << count
        << " splats, which needs a " << texture.width << "x" << texture.height
        << " texture — beyond the " << kMaxChunkTextureDimension
        << " pixel limit of a streamed SOG chunk";
  }
}

void CheckStreamOutputPath(const fs::path& manifest_path, const StreamManifest& manifest,
                           const fs::path& stream_folder, bool update) {
  // A build replaces the stream folder (it stages in a fresh folder of its
  // own); an update removes chunk folders, staged folders and the pending
  // index inside the stream folder.
  THROW_CHECK(!stream_folder.empty()) << "output_path is empty";
  // Collects every file the run reads, because replacing or cleaning the stream folder must not
  // take one of them with it.
  std::vector<std::pair<fs::path, std::string>> inputs = {{manifest_path, "manifest"},
                                                          {manifest.blocks_json, "blocks.json"}};
  for (const auto& [key, path] : manifest.tiles) inputs.emplace_back(path, "tile PLY");
  for (const auto& [input_path, what] : inputs) {
    CheckOutputSparesInput(input_path, what, stream_folder, fs::path(), "stream");
    // The check above takes care of inputs that the output would cover; this one refuses the
    // opposite nesting, an output path that equals an input or lies below it.
    THROW_CHECK(!IsSameOrInsidePath(stream_folder, input_path))
        << "output_path " << stream_folder << " lies inside the " << what << " " << input_path;
  }
  // Only a build replaces the folder as a whole, so only a build asks whether its contents are a
  // stream's own. An update instead insists on an existing index in UpdateStream.
  if (!update) {
    CheckOutputIsFolderIfPresent(stream_folder, "stream");
    CheckOutputFolderIsOwn(stream_folder, kLodMetaFile, IsStreamEntry, "stream");
  }
}

ChunkRecord WriteChunk(const fs::path& ply_path, const fs::path& chunk_dir,
                       const SogWriterOptions& options) {
  // Clears what an earlier run may have left, so that no stale file mixes with the new chunk or
  // enters its fingerprint.
  if (PathExists(chunk_dir)) fs::remove_all(chunk_dir);
  const SogWriteResult result = WriteSog(ply_path, chunk_dir, options);
  ChunkRecord record;
  record.count = result.count;
  record.min = result.bound.min;
  record.max = result.bound.max;
  // Taken once the folder is complete. Recovery computes the same function over a staged folder
  // and compares the two values.
  record.fingerprint = ChunkFingerprint(chunk_dir);
  return record;
}

void PrintChunkProgress(int32_t level, int32_t block, size_t done, size_t total) {
  LOG(INFO) << FormatString(
      "QUENDAR: {\"stage\": \"chunk\", \"level\": %d, \"block\": %d, \"done\": %zu, "
      "\"total\": %zu}",
      level, block, done, total);
}

// Expects a manifest with every level of every block, as BuildStreamedSog has checked: the records
// have one slot per tile, and ChunkIndex then fills each slot exactly once.
void BuildStream(const StreamManifest& manifest, const BlockTree& tree,
                 const fs::path& stream_folder, const SogWriterOptions& options) {
  // The staging folder is a sibling of the target, so the parent must exist before it can be made.
  // A bare relative name has no parent path and needs nothing.
  if (NormalizePath(stream_folder).has_parent_path()) {
    CreateDirIfNotExists(NormalizePath(stream_folder).parent_path(), /*recursive=*/true);
  }
  SiblingStagingDir staging(stream_folder);
  std::vector<ChunkRecord> records(manifest.tiles.size());
  size_t done = 0;
  for (const auto& [key, path] : manifest.tiles) {
    records.at(ChunkIndex(key, tree)) =
        WriteChunk(path, staging.path() / ChunkName(key.first, key.second), options);
    PrintChunkProgress(key.first, key.second, ++done, manifest.tiles.size());
  }
  // Written after the chunks, since the index is made from the counts, bounds and fingerprints
  // they return.
  WriteJsonFile(staging.path() / kLodMetaFile,
                MakeLodMetaJson(tree, manifest.lod_levels, records));
  // The last step, so an exception in any chunk or in the index leaves before the swap is reached.
  staging.ReplaceTarget();
}

// Settles what an interrupted update left behind, judging by the committed index in `records`. A
// staged chunk whose fingerprint matches the index was committed but not yet swapped in, so its
// swap is finished now. One that differs was staged before the commit and is dropped, and the live
// chunk stays as it is.
void RecoverInterruptedUpdate(const fs::path& stream_folder, const BlockTree& tree,
                              int32_t lod_levels, const std::vector<ChunkRecord>& records) {
  // A pending index was never committed. A folder of that name is a
  // candidate below and is discarded there.
  const fs::path pending = PendingIndexPath(stream_folder);
  if (PathExists(pending) && !fs::is_directory(fs::symlink_status(pending))) {
    fs::remove(pending);
  }

  // Covers every chunk of the stream and not just those in the current manifest, because the
  // interrupted update may have had a different list.
  std::map<std::string, const ChunkRecord*> current;
  for (int32_t level = 0; level < lod_levels; ++level) {
    for (int32_t block = 0; block < tree.num_blocks; ++block) {
      current[ChunkName(level, block)] = &records.at(ChunkIndex({level, block}, tree));
    }
  }

  // Gathered before anything is changed, as it is unspecified whether a directory iterator sees
  // entries added or removed while it runs. Any folder directly in the stream whose name ends in
  // ".tmp" is taken, whatever its stem.
  std::vector<fs::path> candidates;
  for (const fs::directory_entry& entry : fs::directory_iterator(stream_folder)) {
    if (entry.is_directory() && entry.path().extension() == kStagedSuffix) {
      candidates.push_back(entry.path());
    }
  }
  // Directory order is unspecified; sorting makes the order of work and of the log lines
  // repeatable.
  std::sort(candidates.begin(), candidates.end());

  for (const fs::path& candidate : candidates) {
    const std::string name = candidate.stem().string();
    const auto it = current.find(name);
    // The order of the conditions matters: the lookup must succeed before it->second is read, and
    // a folder without "meta.json" is ruled out before it is fingerprinted.
    const bool committed = it != current.end() && ExistsFile(candidate / "meta.json") &&
                           ChunkFingerprint(candidate) == it->second->fingerprint;
    if (committed) {
      ReplaceDirectoryAtomically(stream_folder / name, candidate);
      LOG(INFO) << "Finished swapping in chunk " << name << " from an interrupted update";
    } else {
      fs::remove_all(candidate);
      LOG(INFO) << "Discarded chunk " << name << " staged by an interrupted update";
    }
  }
}

void UpdateStream(const StreamManifest& manifest, const BlockTree& tree,
                  const fs::path& stream_folder, const SogWriterOptions& options) {
  const fs::path meta_path = stream_folder / kLodMetaFile;
  THROW_CHECK(ExistsFile(meta_path)) << "There is no stream to update at " << stream_folder;
  // Starts from the records of the existing index; the loop below overwrites just those of the
  // manifest's tiles, so untouched chunks keep their entries.
  std::vector<ChunkRecord> records = ReadLodMeta(meta_path, tree, manifest.lod_levels);
  // Must come before the degree is read, since chunk 0_0 itself may still be waiting for its swap,
  // and before staging, since recovery removes staged folders that do not match the old index.
  RecoverInterruptedUpdate(stream_folder, tree, manifest.lod_levels, records);

  // The first chunk stands for the whole stream here.
  const int stream_degree = ChunkShDegree(stream_folder / ChunkFilename(0, 0));
  THROW_CHECK(stream_degree == manifest.sh_degree)
      << "The stream has SH degree " << stream_degree << ", but the manifest says "
      << manifest.sh_degree;
  // Returns only after recovery, so an update with no tiles can still finish an interrupted one.
  if (manifest.tiles.empty()) {
    LOG(INFO) << "The manifest lists no chunks; the stream is unchanged";
    return;
  }

  // Stage every rewritten chunk beside its live folder.
  size_t done = 0;
  for (const auto& [key, path] : manifest.tiles) {
    records.at(ChunkIndex(key, tree)) =
        WriteChunk(path, StagedChunkDir(stream_folder, key), options);
    PrintChunkProgress(key.first, key.second, ++done, manifest.tiles.size());
  }
  // The commit: one rename puts the new index in place.
  const fs::path pending = PendingIndexPath(stream_folder);
  // The pending copy is written and closed in full before it takes the index's place. Until that
  // point the live index and chunk folders are as they were, and a failure leaves staged folders
  // that the next update discards.
  WriteJsonFile(pending, MakeLodMetaJson(tree, manifest.lod_levels, records));
  ReplaceFileAtomically(meta_path, pending);
  // The new index names the staged chunks; a failure from here on is
  // finished by the next update's recovery.
  for (const auto& [key, path] : manifest.tiles) {
    ReplaceDirectoryAtomically(stream_folder / ChunkName(key.first, key.second),
                               StagedChunkDir(stream_folder, key));
  }
}

void BuildStreamedSog(bool update, const fs::path& manifest_path, const fs::path& stream_folder,
                      const SogWriterOptions& options) {
  const StreamManifest manifest = ReadStreamManifest(manifest_path);
  const BlockTree tree = ReadBlockTree(manifest.blocks_json);
  for (const auto& [key, path] : manifest.tiles) {
    // First point where the manifest and the tree are both known. It keeps ChunkIndex within its
    // level, and negative blocks were already refused by the manifest reader.
    THROW_CHECK(key.second < tree.num_blocks)
        << "Block " << key.second << " is not in " << manifest.blocks_json;
  }
  if (!update) {
    // Comparing counts is enough: the keys are unique and both parts are within range, so 3 blocks
    // with 2 levels reach 6 tiles only if none is missing.
    THROW_CHECK(manifest.tiles.size() == static_cast<size_t>(tree.num_blocks) * manifest.lod_levels)
        << "A build needs every level of every block";
  }
  CheckStreamOutputPath(manifest_path, manifest, stream_folder, update);
  ValidateTiles(manifest);
  // Called ahead of both routes, before either of them starts writing chunks.
  mvs::RequireSogVulkanDevice();

  Timer timer;
  // Started after the checks, so the logged seconds cover only the build or update itself.
  timer.Start();
  if (update) {
    UpdateStream(manifest, tree, stream_folder, options);
  } else {
    BuildStream(manifest, tree, stream_folder, options);
  }
  LOG(INFO) << (update ? "Updated" : "Built") << " the streamed SOG at " << stream_folder << " ("
            << manifest.tiles.size() << " chunks, " << timer.ElapsedSeconds() << "s)";
}

}  // namespace sfmkit
