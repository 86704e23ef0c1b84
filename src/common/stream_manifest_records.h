// The input manifest of the engine's streamed-splat conversion
// ("ply_to_streamed_sog"), written by the application as indented text
// (to_pretty_json) and read by the engine:
//   {"version", "blocks_json", "sh_degree", "lod_levels",
//    "tiles": [{"block", "levels": {"<level>": "<splat file>", ...}}, ...]}
// Writing fails, and gives no text, when "blocks_json" or a level's path is
// not valid UTF-8 ("path contains invalid UTF-8 characters").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "src/common/json_record.h"

namespace corvane::common {

// One training block of the stream: the splat file of each level of
// detail, keyed by the level's name and written in byte order of the names.
struct StreamManifestTile : JsonRecord<StreamManifestTile> {
  std::uint32_t block = 0;
  std::map<std::string, std::string> levels;

  bool operator==(const StreamManifestTile&) const = default;
};

struct StreamManifest : JsonRecord<StreamManifest> {
  std::uint32_t version = 0;
  std::string blocks_json;  // path of the block partition's "blocks.json"
  std::uint32_t sh_degree = 0;
  std::uint32_t lod_levels = 0;
  std::vector<StreamManifestTile> tiles;

  bool operator==(const StreamManifest&) const = default;
};

extern template struct JsonRecord<StreamManifestTile>;
extern template struct JsonRecord<StreamManifest>;

}  // namespace corvane::common
