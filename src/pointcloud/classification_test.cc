#include "src/pointcloud/classification.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/testing.h"
#include "src/common/app_handle_testing.h"
#include "src/common/json_text.h"
#include "src/common/log.h"

namespace corvane::pointcloud {
namespace {

TEST(ClassificationLineTest, OnlyAReportOfTheClassifyTaskIsAnUpdate) {
  struct Case {
    const char* text;
    const char* payload;  // nullptr: not recognised
  };
  const Case cases[] = {
      {R"( {"task":"classify_ground","stage":"grid","stage_idx":2,"num_stages":5,)"
       R"("progress":0.4,"done":4,"total":10} )",
       R"({"phase":"classify","stage":"grid","stageIdx":2,"numStages":5,"progress":0.4})"},
      {R"({"task":"classify_ground","stage":"s","stage_idx":0,"num_stages":1,"progress":1})",
       R"({"phase":"classify","stage":"s","stageIdx":0,"numStages":1,"progress":1.0})"},
      {R"({"task":"generate_dsm","stage":"grid","stage_idx":2,"num_stages":5,"progress":0.4})",
       nullptr},
      {R"({"task":"classify_ground ","stage":"g","stage_idx":2,"num_stages":5,"progress":0.4})",
       nullptr},
      {R"({"task":"classify_ground","stage":"grid","stage_idx":2,"num_stages":5})", nullptr},
      {R"({"task":"classify_ground","stage":"g","stage_idx":2,"num_stages":5,"progress":0.4} {})",
       nullptr},
      {R"({"task":"classify_ground","stage":"g","stage_idx":"2","num_stages":5,"progress":0.4})",
       nullptr},
      {R"({"task":"classify_ground","stage":"g","stage_idx":3000000000,"num_stages":5,)"
       R"("progress":0.4})",
       nullptr},
      {"not json", nullptr},
      {"[1,2]", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    log::Capture capture;
    process::LineAnswer answer = parse_classify_progress(c.text);
    if (c.payload == nullptr) {
      EXPECT_EQ(answer.kind, process::LineAnswer::Kind::kNotRecognised);
    } else {
      ASSERT_EQ(answer.kind, process::LineAnswer::Kind::kUpdate);
      EXPECT_EQ(common::PrintJson(answer.update.payload), c.payload);
    }
    EXPECT_TRUE(capture.records().empty());  // nothing logged, not even a warning
  }
}

TEST(ClassificationLineTest, StreamsPhaseJson) {
  EXPECT_EQ(common::PrintJson(ToJson(StreamsPhase{3, 9})),
            R"({"phase":"streams","nodesDone":3,"nodesTotal":9})");
}

TEST(ClassificationLineTest, AClassificationRunSendsProgressEvents) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  log::Capture capture;
  auto command = ::platform::process::testing::ChildCommand(
      {R"(err:starting\nQUENDAR: {"task":"classify_ground","stage":"ground","stage_idx":1,)"
       R"("num_stages":3,"progress":0.5}\nQUENDAR: {"task":"other"}\n)",
       R"(out:QUENDAR: {"task":"classify_ground","stage":"x","stage_idx":1,"num_stages":3,)"
       R"("progress":0.9}\n)"});
  auto result = process::classify_ground_runner(app).run(command, parse_classify_progress);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(app->Payloads("pointcloud_classify_progress"),
            std::vector<std::string>{
                R"({"phase":"classify","stage":"ground","stageIdx":1,"numStages":3,"progress":0.5})"});
  EXPECT_EQ(capture.Count(log::Level::kTrace,
                          "[classify_ground] Parsed GUI update: Classify { stage: \"ground\", "
                          "stage_idx: 1, num_stages: 3, progress: 0.5 }"),
            1);
}

}  // namespace
}  // namespace corvane::pointcloud
