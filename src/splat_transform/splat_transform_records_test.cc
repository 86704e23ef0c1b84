/*
 * Checks the JSON text of the job and progress records, the reading of events, and the reading of
 * the probe and result records. Each test builds a table of cases whose conversions to or from
 * JSON mostly run while the table is built, and a loop then compares the outcomes. An empty
 * expected or failure string selects the other branch of the loop, so a row decides by that string
 * whether success or failure is wanted.
 */
#include "src/splat_transform/splat_transform_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/splat_transform/splat_operations.h"

namespace corvane::splat_transform {
namespace {

TEST(SplatTransformRecords, JobsAreWrittenCompactInKeyOrder) {
  common::OutputOptions unbundled;
  unbundled.unbundled = true;
  struct Case {
    std::string name;
    // Holds the finished result of to_json(), either the text or the error, so that records of
    // different types fit into one table.
    common::JsonResult<std::string> written;
    std::string expected;
  };
  // The leading {} in each record initialises its JsonRecord base, which comes before the members
  // in aggregate initialisation. The comparisons are on exact text, so key order and spacing count
  // as well as values.
  const std::vector<Case> cases = {
      {"input", InputJob{{}, "/a.ply"}.to_json(), R"({"input":"/a.ply"})"},
      {"merge", MergeJob{{}, {"/a.ply", "/b.ply"}, "/m.ply"}.to_json(),
       R"({"inputs":["/a.ply","/b.ply"],"output":"/m.ply"})"},
      {"convert, no options", ConvertJob{{}, "/a.ply", "/o.sog", {}, GpuMode::kAuto}.to_json(),
       R"({"input":"/a.ply","output":"/o.sog","options":{},"gpu":"auto"})"},
      {"convert, only unbundled",
       ConvertJob{{}, "/a.ply", "/o.html", unbundled, GpuMode::kAuto}.to_json(),
       R"({"input":"/a.ply","output":"/o.html","options":{"unbundled":true},"gpu":"auto"})"},
      {"clean", CleanJob{{}, "/a.ply", "/b.ply", {common::CleanAction{common::FilterNan{}}},
                         GpuMode::kOff}
                    .to_json(),
       R"({"input":"/a.ply","output":"/b.ply","actions":[{"kind":"filterNaN"}],"gpu":"off"})"},
      {"require", CleanJob{{}, "/a", "/b", {}, GpuMode::kRequire}.to_json(),
       R"({"input":"/a","output":"/b","actions":[],"gpu":"require"})"},
      {"path not unicode", InputJob{{}, "/a\xff.ply"}.to_json(), ""},
      {"progress", SplatTransformProgress{{}, "clean", "sort", 0.5}.to_json(),
       R"({"verb":"clean","name":"sort","fraction":0.5})"},
      {"progress without fraction",
       SplatTransformProgress{{}, "info", "read", std::nullopt}.to_json(),
       R"({"verb":"info","name":"read","fraction":null})"},
  };
  for (const Case& c : cases) {
    // Only the row with the byte 0xff in its path leaves the expected text empty: that byte cannot
    // occur in UTF-8, and the write has to fail.
    if (c.expected.empty()) {
      EXPECT_FALSE(c.written.has_value()) << c.name;
    } else {
      // The check must stop the test before the value is dereferenced below. The message after it
      // is built only on failure, so error() is not called on a success.
      ASSERT_TRUE(c.written.has_value()) << c.name << ": " << c.written.error();
      EXPECT_EQ(*c.written, c.expected) << c.name;
    }
  }
}

TEST(SplatTransformRecords, EventsAreReadByKind) {
  struct Case {
    std::string text;
    std::string failure;  // empty: read
    SidecarEvent expected;
  };
  // The good rows cover keys in any order, blanks around the value, the array form, an unknown key
  // and whole numbers read as doubles. The bad rows cover a missing field, a number given as a
  // string, a missing or unknown tag and text after the value.
  const std::vector<Case> cases = {
      {R"({"event":"stage","name":"read","state":"start"})", "",
       {StageEvent{{}, "read", "start"}}},
      {R"( {"current":5,"total":10,"event":"progress","name":"sort"} )", "",
       {ProgressEvent{{}, "sort", 5.0, 10.0}}},
      {R"(["progress","sort",1,4])", "", {ProgressEvent{{}, "sort", 1.0, 4.0}}},
      {R"({"event":"log","level":"warn","text":"t","extra":1})", "",
       {LogEvent{{}, "warn", "t"}}},
      {R"({"event":"result","data":[1,2]})", "", {ResultEvent{{}, {1, 2}}}},
      {R"({"event":"error","message":"m","code":"gpuFailed"})", "",
       {ErrorEvent{{}, "m", "gpuFailed"}}},
      {R"({"event":"stage","name":"read"})", "missing field `state`", {}},
      {R"({"event":"progress","name":"n","current":"1","total":2})", "invalid type", {}},
      {R"({"name":"read"})", "missing field `event`", {}},
      {R"({"event":"other"})", "unknown variant `other`", {}},
      {R"({"event":"result","data":1} tail)", "parse error", {}},
  };
  for (const Case& c : cases) {
    const auto read = SidecarEvent::from_json_text(c.text);
    if (c.failure.empty()) {
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
      EXPECT_EQ(*read, c.expected) << c.text;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      // Only a part of the message is compared, so the reader may add details such as a position
      // without breaking the test.
      EXPECT_NE(read.error().find(c.failure), std::string::npos) << c.text << ": " << read.error();
    }
  }
}

TEST(SplatTransformRecords, ProbeAndResultsAreRead) {
  struct Case {
    std::string name;
    std::string failure;  // empty: read
    // Keeps just success or the error text, because the rows read records of different types.
    common::JsonResult<bool> outcome;
  };
  // Reduces a read of whichever record type to true or its error; the value itself is dropped, so
  // these rows prove only that the text is accepted or refused.
  const auto ok = [](const auto& read) -> common::JsonResult<bool> {
    if (!read) return std::unexpected(read.error());
    return true;
  };
  // The sign matters per field: removedGaussians may be -1, while inputGaussians of -1 is refused.
  // The last row uses 256, one more than eight unsigned bits can hold, and expects a range error
  // instead of a value wrapped to 0.
  const std::vector<Case> cases = {
      {"probe without adapter", "",
       ok(GpuProbe::from_json_text(R"({"gpuAvailable":false})"))},
      {"probe with null adapter", "",
       ok(GpuProbe::from_json_text(R"({"gpuAvailable":true,"adapter":null})"))},
      {"probe without flag", "missing field `gpuAvailable`",
       ok(GpuProbe::from_json_text(R"({"adapter":"a"})"))},
      {"negative removed", "",
       ok(CleanResult::from_json_text(R"({"input":"a","output":"b","inputGaussians":1,)"
                                      R"("outputGaussians":2,"removedGaussians":-1,"usedGpu":false})"))},
      {"negative input", "invalid value",
       ok(CleanResult::from_json_text(R"({"input":"a","output":"b","inputGaussians":-1,)"
                                      R"("outputGaussians":2,"removedGaussians":1,"usedGpu":false})"))},
      {"bands 256", "invalid value",
       ok(SplatFileInfo::from_json_text(R"({"input":"a","format":"ply","gaussian":true,)"
                                        R"("numGaussians":1,"numLods":1,"lodCounts":[1],)"
                                        R"("shBands":256,"layers":[]})"))},
  };
  for (const Case& c : cases) {
    if (c.failure.empty()) {
      EXPECT_TRUE(c.outcome.has_value()) << c.name << ": " << c.outcome.error();
    } else {
      ASSERT_FALSE(c.outcome.has_value()) << c.name;
      EXPECT_NE(c.outcome.error().find(c.failure), std::string::npos)
          << c.name << ": " << c.outcome.error();
    }
  }
  // The table proves only that this text is accepted; here the missing adapter is seen to become
  // nullopt.
  const auto probe = GpuProbe::from_json_text(R"({"gpuAvailable":false})");
  EXPECT_EQ(probe->adapter, std::nullopt);
  // The unknown key "x" is dropped on reading, so writing the record again gives the same text
  // without it.
  const auto extra = ConvertResult::from_json_text(
      R"({"input":"a","output":"b","format":"sog","gaussians":3,"usedGpu":true,"x":1})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(*extra->to_json(),
            R"({"input":"a","output":"b","format":"sog","gaussians":3,"usedGpu":true})");
}

}  // namespace
}  // namespace corvane::splat_transform
