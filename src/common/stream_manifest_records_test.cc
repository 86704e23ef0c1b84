/*
 * Checks the manifest's written text against a stored sample and a literal, reads it back for
 * equality, and checks that bad path bytes stop the write.
 */
#include "src/common/stream_manifest_records.h"

#include <gtest/gtest.h>

#include <string>

#include "src/common/json_read.h"
#include "src/common/project_chunk_testing.h"

namespace corvane::common {
namespace {

// Two blocks of a two-level stream; the second block has no level files.
StreamManifest TwoBlocks() {
  StreamManifest manifest;
  manifest.version = 1;
  manifest.blocks_json = "/p/chunk/splat/blocks/blocks.json";
  manifest.sh_degree = 3;
  manifest.lod_levels = 2;
  StreamManifestTile first;
  first.block = 0;
  // std::map sorts its keys, so "0" comes out before "1" despite the order here.
  first.levels = {{"1", "/p/chunk/splat/lod/1_0.ply"}, {"0", "/p/chunk/splat/tiles/0.ply"}};
  StreamManifestTile second;
  second.block = 1;
  manifest.tiles = {first, second};
  return manifest;
}

TEST(StreamManifestTest, WrittenIndentedWithLevelsInByteOrder) {
  const StreamManifest manifest = TwoBlocks();
  const std::string text = manifest.to_pretty_json().value();
  // The stored sample ends in a newline, which to_pretty_json does not write.
  EXPECT_EQ(text + "\n", testutil::TestDataText("stream_manifest.json"));
  EXPECT_EQ(StreamManifest::from_json_text(text).value(), manifest);

  StreamManifest empty;
  EXPECT_EQ(empty.to_pretty_json().value(),
            "{\n  \"version\": 0,\n  \"blocks_json\": \"\",\n  \"sh_degree\": 0,\n"
            "  \"lod_levels\": 0,\n  \"tiles\": []\n}");
}

TEST(StreamManifestTest, PathThatIsNotUnicodeStopsTheWrite) {
  StreamManifest blocks = TwoBlocks();
  // The byte 0xff never occurs in UTF-8.
  blocks.blocks_json = "/p/\xff/blocks.json";
  StreamManifest level = TwoBlocks();
  // 0xc3 opens a two-byte sequence, but "(" is 0x28, outside the continuation range 0x80 to 0xbf.
  level.tiles[0].levels["1"] = "/p/\xc3(.ply";
  for (const StreamManifest& manifest : {blocks, level}) {
    const auto text = manifest.to_pretty_json();
    // Must be fatal, because error() may only be called when there is no value.
    ASSERT_FALSE(text.has_value()) << *text;
    EXPECT_EQ(text.error(), kPathNotUnicode);
  }
}

}  // namespace
}  // namespace corvane::common
