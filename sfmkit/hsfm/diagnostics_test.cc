/*
 * Checks the progress lines as a reader of the log would see them: captured, stripped of their tag
 * and parsed as JSON with the key order kept. The formatting tests pin exact text and keys, the
 * single-threaded HsfmProgress test follows the integer credit step by step, and the threaded one
 * checks the order and number of lines under contention. ClusterLines takes the captured lines on
 * each call, so each expectation covers only what was written since the previous one.
 */
#include "sfmkit/hsfm/diagnostics.h"

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sfmkit/util/testing.h"

namespace sfmkit::hsfm {
namespace {

using testutil::LogCapture;

// The JSON object after the tag, keys in written order.
nlohmann::ordered_json ParseTagged(const std::string& line) {
  const std::string tag = "QUENDAR: ";
  EXPECT_EQ(line.compare(0, tag.size(), tag), 0) << line;
  // ordered_json keeps the keys as written; the plain json type would sort them and hide a changed
  // order.
  return nlohmann::ordered_json::parse(line.substr(tag.size()));
}

std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(ReportProgress, ClampsTheFractionAndKeepsTheKeyOrder) {
  struct Case {
    double fraction;
    std::string printed;
  };
  // 0.99999 and 0.99996 would both round to 1.0000 without the cap, while -0.25 shows that there
  // is no lower clamp.
  const Case cases[] = {
      {1.0, "1.0000"},     {0.99999, "0.9999"}, {0.99996, "0.9999"}, {1.7, "1.0000"},
      {0.5, "0.5000"},     {0.0, "0.0000"},     {-0.25, "-0.2500"},
      {std::numeric_limits<double>::quiet_NaN(), "0.0000"},
      {std::numeric_limits<double>::infinity(), "1.0000"},
  };
  for (const Case& c : cases) {
    const std::string line = FormatProgressLine(4, c.fraction, 2, 3);
    EXPECT_EQ(line,
              "QUENDAR: {\"sfm_type\": \"hierarchical\", \"stage\": \"clusters\", "
              "\"stage_idx\": 5, \"num_stages\": 7, \"progress\": " +
                  c.printed + ", \"done\": 2, \"total\": 3}")
        << c.fraction;
  }
  LogCapture log;
  // A total of 0 is fine here, because the fraction is passed in and not derived from done and
  // total.
  for (int stage = 0; stage < 7; ++stage) ReportProgress(stage, 0.25, 0, 0);
  const std::vector<std::string> lines = log.Take("QUENDAR: ");
  ASSERT_EQ(lines.size(), 7u);
  const std::string names[] = {"ingest",    "match_graph", "calibration_pilots", "partition",
                               "clusters",  "merge",       "finalize"};
  for (size_t i = 0; i < lines.size(); ++i) {
    const nlohmann::ordered_json object = ParseTagged(lines[i]);
    EXPECT_EQ(Keys(object), (std::vector<std::string>{"sfm_type", "stage", "stage_idx",
                                                      "num_stages", "progress", "done", "total"}));
    EXPECT_EQ(object["stage"], names[i]);
    // The printed index starts at 1, while the argument starts at 0.
    EXPECT_EQ(object["stage_idx"], i + 1);
    EXPECT_EQ(object["num_stages"], 7);
  }
}

TEST(HsfmRunReport, PhaseLinesParseWithTheirKeysInOrder) {
  LogCapture log;
  HsfmRunReport report;
  report.SetHierarchicalStart(3, 60, 58);
  report.SetMergeComplete(57, 35000);
  const std::vector<std::string> lines = log.Take("QUENDAR: ");
  ASSERT_EQ(lines.size(), 2u);
  const nlohmann::ordered_json start = ParseTagged(lines[0]);
  EXPECT_EQ(Keys(start), (std::vector<std::string>{"phase", "total_clusters", "total_images",
                                                   "total_frames"}));
  EXPECT_EQ(start, nlohmann::ordered_json::parse(
                       R"({"phase": "hierarchical_start", "total_clusters": 3,
                           "total_images": 60, "total_frames": 58})"));
  const nlohmann::ordered_json complete = ParseTagged(lines[1]);
  EXPECT_EQ(Keys(complete),
            (std::vector<std::string>{"phase", "total_images_registered", "total_points3D"}));
  EXPECT_EQ(complete["total_images_registered"], 57);
  EXPECT_EQ(complete["total_points3D"], 35000);
}

struct Line {
  double progress;
  size_t done;
  size_t total;
  // Exact comparison of doubles works because progress is parsed from four printed decimals, the
  // same decimal value as the literal in the test.
  bool operator==(const Line&) const = default;
};

std::vector<Line> ClusterLines(LogCapture* log) {
  std::vector<Line> lines;
  for (const std::string& text : log->Take("QUENDAR: ")) {
    const nlohmann::ordered_json object = ParseTagged(text);
    EXPECT_EQ(object["stage"], "clusters");
    lines.push_back({object["progress"].get<double>(), object["done"].get<size_t>(),
                     object["total"].get<size_t>()});
  }
  return lines;
}

TEST(HsfmProgress, WeighsClustersAndWritesOnHundredthsAndCompletions) {
  HsfmProgress progress({10, 0, 20});
  // 1000 per frame, with the empty cluster raised to one frame: 10000 + 1000 + 20000 = 31000,
  // whose hundredth is 310.
  EXPECT_EQ(progress.weights, (std::vector<uint64_t>{10000, 1000, 20000}));
  EXPECT_EQ(progress.total_weight, 31000u);
  EXPECT_EQ(progress.step, 310u);
  EXPECT_EQ(progress.next_report.load(), 310u);

  LogCapture log;
  // Below the first hundredth: no line.
  progress.Update(2, 0.01);
  // 0.01 of 20000 is 200, still below the threshold of 310.
  EXPECT_EQ(progress.credited[2], 200u);
  EXPECT_TRUE(ClusterLines(&log).empty());
  // Crossing it writes one line and moves the threshold one step past the credit.
  progress.Update(2, 0.02);
  // The credit is now 400, and 400 / 31000 prints as 0.0129.
  EXPECT_EQ(ClusterLines(&log), (std::vector<Line>{{0.0129, 0, 3}}));
  EXPECT_EQ(progress.next_report.load(), 400u + 310u);
  // Lower, negative and not-a-number fractions change nothing.
  progress.Update(2, 0.015);
  // The 0.015 above would mean a credit of 300, less than the 400 already held, so it is dropped.
  progress.Update(2, -1.0);
  progress.Update(2, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(progress.credited[2], 400u);
  EXPECT_TRUE(ClusterLines(&log).empty());
  // A worker's fraction of 1 before completion credits one less than the weight.
  progress.Update(0, 1.0);
  EXPECT_EQ(progress.credited[0], 9999u);
  // 400 from cluster 2 plus 9999 from cluster 0; 10399 / 31000 prints as 0.3355.
  EXPECT_EQ(progress.credited_total.load(), 10399u);
  EXPECT_EQ(ClusterLines(&log), (std::vector<Line>{{0.3355, 0, 3}}));

  // Completing cluster 1 adds 1000, cluster 0 only its last unit and cluster 2 the remaining
  // 19600. The totals 11399 and 11400 both print as 0.3677, so the second line differs only in its
  // done count.
  progress.Complete(1);
  progress.Complete(0);
  progress.Complete(2);
  EXPECT_EQ(ClusterLines(&log),
            (std::vector<Line>{{0.3677, 1, 3}, {0.3677, 2, 3}, {1.0, 3, 3}}));
  EXPECT_EQ(progress.credited, progress.weights);
}

TEST(HsfmProgress, ConcurrentWorkersNeverMakeProgressGoBack) {
  // The frames add up to 104, which gives a total weight of 104000 and a step of 1040.
  const std::vector<size_t> frames = {40, 25, 25, 10, 3, 1};
  HsfmProgress progress(frames);
  LogCapture log;
  std::vector<std::thread> workers;
  for (size_t k = 0; k < frames.size(); ++k) {
    // k is captured by value because the loop changes it while the threads run.
    workers.emplace_back([&progress, k] {
      // Stopping at 0.9 leaves about a tenth of each weight to Complete, so partial and final
      // credit from different threads interleave.
      for (int i = 0; i <= 200; ++i) progress.Update(k, 0.9 * i / 200.0);
      progress.Complete(k);
    });
  }
  for (std::thread& worker : workers) worker.join();
  const std::vector<Line> lines = ClusterLines(&log);
  // Checked before the loop and back() below, which need at least one line.
  ASSERT_FALSE(lines.empty());
  // One line per completion plus at most one per hundredth.
  EXPECT_LE(lines.size(), frames.size() + 100);
  // Checks neighbours in log order, which holds only if the total is read and the line written
  // under the same lock.
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_GE(lines[i].progress, lines[i - 1].progress) << i;
    EXPECT_GE(lines[i].done, lines[i - 1].done) << i;
  }
  // Whichever worker completes last finds all weight credited, so the final line is the same for
  // any scheduling.
  EXPECT_EQ(lines.back(), (Line{1.0, frames.size(), frames.size()}));
}

}  // namespace
}  // namespace sfmkit::hsfm
