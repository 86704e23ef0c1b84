// The reading and writing rules, checked on every record of the chunk tree
// and on the other JSON records.
#include "src/common/json_record.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/json_text.h"
#include "src/common/project_chunk.h"
#include "src/common/project_chunk_testing.h"

namespace corvane::common {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testutil::ReadOutcome;
using testutil::ReadTextOutcome;
using testutil::RecordFiller;

// Gets the number of fields from the key matcher, which returns it for a key that names no field.
// This holds as long as no record has a field with the key used here.
template <typename R>
std::size_t FieldCount() {
  return R::field_from_key("no such key");
}

// Writes random records as text and as value trees and reads them back;
// checks the key orders of both forms.
template <typename R>
void ExpectRoundTrips(unsigned seeds) {
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    RecordFiller filler(seed);
    // The round trip needs finite numbers: NaN or infinity would be written as null, which a
    // required number rejects and an optional one turns into none.
    const R record = filler.Make<R>();
    const auto text = record.to_json();
    // Stops before the result is dereferenced, which would be undefined without a value. The
    // streamed error() is evaluated only when the assertion fails, so it is not called on a
    // success. An ASSERT leaves just this function, so the remaining record types are still
    // checked.
    ASSERT_TRUE(text.has_value()) << text.error();
    // json::parse stores the members in byte order, so the reader meets the keys in a different
    // order from the written one wherever declaration order is not alphabetical.
    const auto from_text = R::from_json_value(json::parse(*text));
    ASSERT_TRUE(from_text.has_value()) << from_text.error() << "\n" << *text;
    EXPECT_TRUE(*from_text == record) << *text;

    const auto tree = record.to_json_value();
    ASSERT_TRUE(tree.has_value()) << tree.error();
    // Reads the tree as it is, without going through text, so a value stored with the wrong JSON
    // kind would show up here.
    const auto from_tree = R::from_json_value(*tree);
    ASSERT_TRUE(from_tree.has_value()) << from_tree.error();
    EXPECT_TRUE(*from_tree == record);

    // Text: every key, in declaration order. Value tree: byte order.
    const ordered_json written = ordered_json::parse(*text);
    // ordered_json keeps the members in the order of the text, which a plain json would lose. The
    // equal count, together with the position check below, proves that no field is left out, not
    // even an empty optional one.
    ASSERT_EQ(written.size(), FieldCount<R>());
    std::size_t position = 0;
    // The n-th written key must be field n of the table: for CameraIntrinsics, cameraId comes at 0
    // and params at 4. An unknown key would give the field count and never match a position.
    for (auto it = written.begin(); it != written.end(); ++it, ++position) {
      EXPECT_EQ(R::field_from_key(it.key()), position) << it.key();
    }
    // Printing the tree and parsing it with ordered_json captures the order in which its keys are
    // really printed.
    const ordered_json printed_tree = ordered_json::parse(PrintJson(*tree));
    std::vector<std::string> keys;
    for (auto it = printed_tree.begin(); it != printed_tree.end(); ++it) keys.push_back(it.key());
    // std::string compares characters as unsigned bytes, so this is byte order, with capitals
    // ahead of small letters.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // A list with keys missing could still be sorted, hence the separate count.
    EXPECT_EQ(keys.size(), FieldCount<R>());
  }
}

TEST(JsonRecordTest, EveryRecordRoundTripsWithRandomFiniteValues) {
  // Each type is tried with seeds 1 to 40. Nothing collects the record types automatically, so a
  // new record is covered once it gets a line of its own below.
  constexpr unsigned kSeeds = 40;
  ExpectRoundTrips<CameraIntrinsics>(kSeeds);
  ExpectRoundTrips<VisualOdometryImagePose>(kSeeds);
  ExpectRoundTrips<DistributionStats>(kSeeds);
  ExpectRoundTrips<ReconstructionStatistics>(kSeeds);
  ExpectRoundTrips<ReconstructionStepTimings>(kSeeds);
  ExpectRoundTrips<MeshifyStepTimings>(kSeeds);
  ExpectRoundTrips<ReconstructionInfo>(kSeeds);
  ExpectRoundTrips<SplatStepTimings>(kSeeds);
  ExpectRoundTrips<SplatPartition>(kSeeds);
  ExpectRoundTrips<CoreBounds>(kSeeds);
  ExpectRoundTrips<SplatTile>(kSeeds);
  ExpectRoundTrips<StreamChunkRef>(kSeeds);
  ExpectRoundTrips<SplatViewInfo>(kSeeds);
  ExpectRoundTrips<SplatInfo>(kSeeds);
  ExpectRoundTrips<TilingStepTimings>(kSeeds);
  ExpectRoundTrips<TilingInfo>(kSeeds);
  ExpectRoundTrips<MatchingProgress>(kSeeds);
  ExpectRoundTrips<ReconstructionProgress>(kSeeds);
  ExpectRoundTrips<SplatFileInfo>(kSeeds);
  ExpectRoundTrips<ExportReportOptions>(kSeeds);
  ExpectRoundTrips<OctreeIndex>(kSeeds);
  ExpectRoundTrips<StreamManifest>(kSeeds);
  ExpectRoundTrips<ReportCameraEntry>(kSeeds);
}

// The array form of a record: its written values in declaration order.
template <typename R>
json ArrayForm(const R& record) {
  // Parsed as ordered_json because the position in the array stands for the field; a plain json
  // would hand over the values in alphabetical order of their keys. value() throws if the record
  // cannot be written.
  const ordered_json written = ordered_json::parse(record.to_json().value());
  json array = json::array();
  // Going through text converts each element from ordered_json to json, the type the readers take.
  // Only the outer level turns into an array; nested records stay objects.
  for (const auto& value : written) array.push_back(json::parse(value.dump()));
  return array;
}

// Reads the first `length` elements of a random record's array form; a
// length beyond the field count appends nulls.
template <typename R>
std::string ReadArrayOfLength(std::size_t length) {
  RecordFiller filler(7);
  // The array starts with one element per field, so at most one of the loops below does anything.
  // For ReconstructionInfo with its 28 fields, length 27 drops the last element and length 29 adds
  // one null.
  json array = ArrayForm(filler.Make<R>());
  while (array.size() > length) array.erase(array.size() - 1);
  while (array.size() < length) array.push_back(nullptr);
  return ReadOutcome<R>(array);
}

TEST(JsonRecordTest, ArrayFormsShortAndLong) {
  struct Case {
    // Points to the ReadArrayOfLength instantiation of one record type, which lets different
    // records share the table.
    std::string (*read)(std::size_t);
    std::size_t length;
    std::string outcome;
  };
  const std::string kFewer = "expected fewer elements in array";
  // The length in a "with N elements" failure is the first position that has neither an element
  // nor a default, which may lie beyond the end of the array. SplatInfo cut to 9 elements fills 9
  // to 13 from defaults and fails at 14; cut to 15 it fails at 15, and from 16 on only defaulted
  // fields are missing, so it reads. TilingInfo cut to 11 skips to 16 in the same way. For an
  // array that is too long, the number is its actual length.
  const Case cases[] = {
      {ReadArrayOfLength<ReconstructionInfo>, 28, "ok"},
      {ReadArrayOfLength<ReconstructionInfo>, 27,
       "invalid length 27, expected struct ReconstructionInfo with 28 elements"},
      {ReadArrayOfLength<ReconstructionInfo>, 29, "invalid length 29, " + kFewer},
      {ReadArrayOfLength<ReconstructionInfo>, 0,
       "invalid length 0, expected struct ReconstructionInfo with 28 elements"},
      // Positions 9 to 13 and the two views have defaults.
      {ReadArrayOfLength<SplatInfo>, 8, "invalid length 8, expected struct SplatInfo with 18 elements"},
      {ReadArrayOfLength<SplatInfo>, 9, "invalid length 14, expected struct SplatInfo with 18 elements"},
      {ReadArrayOfLength<SplatInfo>, 12, "invalid length 14, expected struct SplatInfo with 18 elements"},
      {ReadArrayOfLength<SplatInfo>, 15, "invalid length 15, expected struct SplatInfo with 18 elements"},
      {ReadArrayOfLength<SplatInfo>, 16, "ok"},
      {ReadArrayOfLength<SplatInfo>, 17, "ok"},
      {ReadArrayOfLength<SplatInfo>, 18, "ok"},
      {ReadArrayOfLength<SplatInfo>, 19, "invalid length 19, " + kFewer},
      // Positions 11 to 15 have defaults, 16 has none.
      {ReadArrayOfLength<TilingInfo>, 10, "invalid length 10, expected struct TilingInfo with 18 elements"},
      {ReadArrayOfLength<TilingInfo>, 11, "invalid length 16, expected struct TilingInfo with 18 elements"},
      {ReadArrayOfLength<TilingInfo>, 14, "invalid length 16, expected struct TilingInfo with 18 elements"},
      {ReadArrayOfLength<TilingInfo>, 17, "invalid length 17, expected struct TilingInfo with 18 elements"},
      {ReadArrayOfLength<TilingInfo>, 18, "ok"},
      {ReadArrayOfLength<TilingInfo>, 19, "invalid length 19, " + kFewer},
      {ReadArrayOfLength<TilingStepTimings>, 2,
       "invalid length 2, expected struct TilingStepTimings with 3 elements"},
      {ReadArrayOfLength<TilingStepTimings>, 3, "ok"},
      {ReadArrayOfLength<TilingStepTimings>, 4, "invalid length 4, " + kFewer},
      {ReadArrayOfLength<SplatStepTimings>, 0,
       "invalid length 0, expected struct SplatStepTimings with 5 elements"},
      {ReadArrayOfLength<SplatStepTimings>, 3,
       "invalid length 3, expected struct SplatStepTimings with 5 elements"},
      {ReadArrayOfLength<SplatStepTimings>, 4, "ok"},
      {ReadArrayOfLength<SplatStepTimings>, 5, "ok"},
      {ReadArrayOfLength<SplatStepTimings>, 6, "invalid length 6, " + kFewer},
      {ReadArrayOfLength<SplatViewInfo>, 0, "ok"},
      {ReadArrayOfLength<SplatViewInfo>, 5, "ok"},
      {ReadArrayOfLength<SplatViewInfo>, 8, "ok"},
      {ReadArrayOfLength<SplatViewInfo>, 9, "invalid length 9, " + kFewer},
      {ReadArrayOfLength<SplatPartition>, 1,
       "invalid length 1, expected struct SplatPartition with 2 elements"},
      {ReadArrayOfLength<SplatPartition>, 3, "invalid length 3, " + kFewer},
      {ReadArrayOfLength<CoreBounds>, 1, "invalid length 1, expected struct CoreBounds with 2 elements"},
      {ReadArrayOfLength<CoreBounds>, 3, "invalid length 3, " + kFewer},
      {ReadArrayOfLength<SplatTile>, 4, "invalid length 4, expected struct SplatTile with 6 elements"},
      {ReadArrayOfLength<SplatTile>, 5, "ok"},
      {ReadArrayOfLength<SplatTile>, 7, "invalid length 7, " + kFewer},
      {ReadArrayOfLength<StreamChunkRef>, 1,
       "invalid length 1, expected struct StreamChunkRef with 2 elements"},
      {ReadArrayOfLength<StreamChunkRef>, 3, "invalid length 3, " + kFewer},
      {ReadArrayOfLength<CameraIntrinsics>, 4,
       "invalid length 4, expected struct CameraIntrinsics with 5 elements"},
      {ReadArrayOfLength<CameraIntrinsics>, 5, "ok"},
      {ReadArrayOfLength<CameraIntrinsics>, 6, "invalid length 6, " + kFewer},
      {ReadArrayOfLength<VisualOdometryImagePose>, 4,
       "invalid length 4, expected struct VisualOdometryImagePose with 5 elements"},
      {ReadArrayOfLength<VisualOdometryImagePose>, 6, "invalid length 6, " + kFewer},
      {ReadArrayOfLength<DistributionStats>, 11,
       "invalid length 11, expected struct DistributionStats with 12 elements"},
      {ReadArrayOfLength<DistributionStats>, 13, "invalid length 13, " + kFewer},
      {ReadArrayOfLength<ReconstructionStatistics>, 8,
       "invalid length 8, expected struct ReconstructionStatistics with 9 elements"},
      {ReadArrayOfLength<ReconstructionStatistics>, 10, "invalid length 10, " + kFewer},
      {ReadArrayOfLength<ReconstructionStepTimings>, 3,
       "invalid length 3, expected struct ReconstructionStepTimings with 4 elements"},
      {ReadArrayOfLength<ReconstructionStepTimings>, 5, "invalid length 5, " + kFewer},
      {ReadArrayOfLength<MeshifyStepTimings>, 4,
       "invalid length 4, expected struct MeshifyStepTimings with 5 elements"},
      {ReadArrayOfLength<MeshifyStepTimings>, 6, "invalid length 6, " + kFewer},
  };
  for (const Case& c : cases) {
    // Lengths repeat across record types, so the expected outcome is printed too and names the
    // record in most short-array rows.
    EXPECT_EQ(c.read(c.length), c.outcome) << "length " << c.length << ": " << c.outcome;
  }
}

TEST(JsonRecordTest, ArrayFormReadsElementsBeforeCountingThem) {
  // A bad first element is reported whatever the array's length.
  EXPECT_EQ(ReadOutcome<TilingInfo>(json::parse(R"(["yes", 1, 2])")),
            "invalid type: string \"yes\", expected a boolean");
  // The record has three fields and the array four elements. The bad third element is reported,
  // not the surplus fourth, because elements are converted before the excess is noticed.
  EXPECT_EQ(ReadOutcome<TilingStepTimings>(json::parse(R"([1, 2, "x", 4])")),
            "invalid type: string \"x\", expected f64");
  // Here the three fields read well, the nulls as empty durations, so the surplus element is what
  // fails. The text gives the full length 4, not the position 3 of the first extra element.
  EXPECT_EQ(ReadOutcome<TilingStepTimings>(json::parse(R"([null, 12.5, null, 4])")),
            "invalid length 4, expected fewer elements in array");
}

TEST(JsonRecordTest, NonRecordValues) {
  struct Case {
    std::string (*read)(const json&);
    const char* text;
    const char* outcome;
  };
  // SplatViewInfo reads even from an empty array because its fields have defaults, yet a value
  // that is neither object nor array is still refused. The defaults apply to missing fields, not
  // to a value of the wrong kind.
  const Case cases[] = {
      {ReadOutcome<ReconstructionInfo>, "null", "invalid type: null, expected struct ReconstructionInfo"},
      {ReadOutcome<SplatViewInfo>, "\"view\"", "invalid type: string \"view\", expected struct SplatViewInfo"},
      {ReadOutcome<TilingStepTimings>, "3.5", "invalid type: floating point `3.5`, expected struct TilingStepTimings"},
      {ReadOutcome<CameraIntrinsics>, "true", "invalid type: boolean `true`, expected struct CameraIntrinsics"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(json::parse(c.text)), c.outcome) << c.text;
  }
}

TEST(JsonRecordTest, NanInARequiredNumberIsWrittenAsNullAndFailsOnReading) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One text serves all the records below, because a failure inside a nested record or a list is
  // passed up unchanged, without the name of the field it came from.
  const std::string kNull = "invalid type: null, expected f64";
  RecordFiller filler(3);

  TilingInfo tiling = filler.Make<TilingInfo>();
  // Each record is filled first and then gets its non-finite number, so that this number is the
  // cause of the failure.
  tiling.orthophoto_gsd = nan;
  DistributionStats stats = filler.Make<DistributionStats>();
  stats.min = inf;
  ReconstructionStatistics statistics = filler.Make<ReconstructionStatistics>();
  // The number sits one record deeper, which checks that the null and its failure pass through
  // nesting.
  statistics.reprojection_error_distribution.median = nan;
  VisualOdometryImagePose pose = filler.Make<VisualOdometryImagePose>();
  // Here and in the camera parameters the number is one element of a sequence, next to elements
  // that stay finite.
  pose.quaternion[2] = nan;
  CameraIntrinsics camera = filler.Make<CameraIntrinsics>();
  camera.params = {1.0, -inf};
  SplatTile tile = filler.Make<SplatTile>();
  tile.scale = nan;

  const auto written = tiling.to_json().value();
  // Shows that the key is written with null. Were the key left out, reading would fail with the
  // text for a missing field instead.
  EXPECT_NE(written.find("\"orthophotoGsd\":null"), std::string::npos) << written;
  EXPECT_EQ(ReadTextOutcome<TilingInfo>(written), kNull);
  // A json number can hold NaN in memory, and it would become null only on printing. The failure
  // text proves that to_json_value already puts null into the tree.
  EXPECT_EQ(ReadOutcome<TilingInfo>(tiling.to_json_value().value()), kNull);
  EXPECT_EQ(ReadTextOutcome<DistributionStats>(stats.to_json().value()), kNull);
  EXPECT_EQ(ReadTextOutcome<ReconstructionStatistics>(statistics.to_json().value()), kNull);
  EXPECT_EQ(ReadTextOutcome<VisualOdometryImagePose>(pose.to_json().value()), kNull);
  EXPECT_EQ(ReadTextOutcome<CameraIntrinsics>(camera.to_json().value()), kNull);
  EXPECT_EQ(ReadTextOutcome<SplatTile>(tile.to_json().value()), kNull);

  // An optional duration comes back as none.
  SplatStepTimings timings;
  timings.training_seconds = nan;
  // A finite neighbour, to show that losing one duration leaves the other untouched.
  timings.preview_seconds = 2.0;
  const auto read = SplatStepTimings::from_json_value(json::parse(timings.to_json().value()));
  // Null is a valid value for an optional field, so the read succeeds and NaN silently turns into
  // none. Such a record does not compare equal after a round trip.
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE(read->training_seconds.has_value());
  EXPECT_EQ(read->preview_seconds, 2.0);
}

TEST(JsonRecordTest, PathsThatAreNotUnicodeCannotBeWritten) {
  const std::string kError = "path contains invalid UTF-8 characters";
  RecordFiller filler(5);
  ReconstructionInfo info = filler.Make<ReconstructionInfo>();
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. Text and tree writing are both checked,
  // and both must give the same failure.
  info.mesh_dir_path = "/data/\xff\xfe";
  EXPECT_EQ(info.to_json().error(), kError);
  EXPECT_EQ(info.to_json_value().error(), kError);

  SplatInfo splat = filler.Make<SplatInfo>();
  splat.splat_enu_view.tiles.push_back(SplatTile());
  // 0xc3 opens a two-byte character and must be followed by a continuation byte, which the dot is
  // not. The path lies in a tile within a view within the record, so the failure has to travel up
  // through both. The hex escape ends at the dot; a hex digit there would be taken as part of it.
  splat.splat_enu_view.tiles.back().ply = "block\xc3.ply";
  EXPECT_EQ(splat.to_json().error(), kError);
  // With 0xa9 added, the two bytes form one valid character and the same record can be written.
  // This shows that the bad path was the only obstacle, and it clears the way for the next check.
  splat.splat_enu_view.tiles.back().ply = "block\xc3\xa9.ply";
  EXPECT_TRUE(splat.to_json().has_value());
  // 0x80 is a continuation byte with nothing before it. It comes second, after a good path, so the
  // writer has to check the list beyond its first element.
  splat.generated_lod_ply_splats = {"ok.ply", "\x80"};
  EXPECT_EQ(splat.to_json_value().error(), kError);
}

TEST(JsonRecordTest, KeyMatcherIsExact) {
  EXPECT_EQ(CameraIntrinsics::field_from_key("cameraId"), 0u);
  EXPECT_EQ(CameraIntrinsics::field_from_key("params"), 4u);
  // CameraIntrinsics has the fields 0 to 4, so 5 means that nothing matched. A capital letter or a
  // trailing blank is enough for that, as the matcher neither folds case nor trims.
  EXPECT_EQ(CameraIntrinsics::field_from_key("CameraId"), 5u);
  EXPECT_EQ(CameraIntrinsics::field_from_key("cameraId "), 5u);
  EXPECT_EQ(ReconstructionInfo::field_from_key("isReconstructed"), 0u);
  // The last field, at 27, and the result 28 for an unknown key agree with the 28 elements named
  // in the array failures.
  EXPECT_EQ(ReconstructionInfo::field_from_key("reconstructionStatistics"), 27u);
  EXPECT_EQ(ReconstructionInfo::field_from_key("dbpath"), 28u);
  EXPECT_EQ(TilingInfo::field_from_key("hasOrthophoto"), 0u);
  EXPECT_EQ(TilingInfo::field_from_key("tilingStepTimings"), 17u);
  // An empty key is treated like any other unknown one and gives the field count, 18.
  EXPECT_EQ(TilingInfo::field_from_key(""), 18u);
}

}  // namespace
}  // namespace corvane::common
