/*
 * Checks the line format, the filter, the stage logger, the duration texts and the handler that
 * joins them. Times are offsets from a fixed t0 passed in by hand, so no test waits or reads a
 * clock. Log lines are read back through ScopedCapture, and progress lines through a LineWriter
 * that stores them in memory.
 */
#include "apps/marrel-cli/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/testing.h"

namespace marrel::cli {
namespace {

using ::testing::ElementsAre;
using platform::log::Level;
using process::ProgressStage;
using process::ProgressUpdate;
using namespace std::chrono_literals;

constexpr auto kTraining = ProgressStage::kTraining;

// Stands in for standard output. With `fail` set, a line is refused and not stored, so `lines`
// holds just the successful writes.
struct Lines : LineWriter {
  std::vector<std::string> lines;
  bool fail = false;
  Result<void> WriteLine(std::string_view line) override {
    if (fail) return std::unexpected(Error("Broken pipe"));
    lines.emplace_back(line);
    return {};
  }
};

const Clock::time_point t0{};

// Compares whole strings, so key order, the lack of spaces and the stage spellings are all fixed
// here.
TEST(ProgressLineTest, ByteForByte) {
  EXPECT_EQ(WriteProgressLine({kTraining, 1200, 30000}),
            R"(VELMORA: {"stage":"training","steps":1200,"total_steps":30000})");
  EXPECT_EQ(WriteProgressLine({ProgressStage::kQualityReport, 1, 1}),
            R"(VELMORA: {"stage":"quality_report","steps":1,"total_steps":1})");
  EXPECT_EQ(WriteProgressLine({ProgressStage::kOpeningDataset, 0, 1}),
            R"(VELMORA: {"stage":"opening_dataset","steps":0,"total_steps":1})");
}

TEST(ProgressFilterTest, Cases) {
  struct Step {
    ProgressUpdate update;
    Clock::duration at;
  };
  // `written_steps` lists the step counts of the records let through, in order. A dropped record
  // shows up as a missing entry.
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<uint32_t> written_steps;
  };
  const ProgressStage init = ProgressStage::kInitializingSplats;
  const std::vector<Case> cases = {
      {"first unfinished record is written", {{{kTraining, 5, 30000}, 0s}}, {5}},
      {"identical records once, even seconds apart",
       {{{kTraining, 5, 30000}, 0s}, {{kTraining, 5, 30000}, 5s}},
       {5}},
      {"one line per second while unfinished",
       {{{kTraining, 5, 30000}, 0s}, {{kTraining, 6, 30000}, 500ms}, {{kTraining, 7, 30000}, 1s}},
       {5, 7}},
      {"a finished stage at once",
       {{{kTraining, 29999, 30000}, 0s}, {{kTraining, 30000, 30000}, 1ms}},
       {29999, 30000}},
      {"a new stage at once", {{{init, 0, 1}, 0s}, {{kTraining, 0, 30000}, 1ms}}, {0, 0}},
      {"zero total counts as finished",
       {{{kTraining, 0, 10}, 0s}, {{kTraining, 0, 0}, 1ms}, {{kTraining, 0, 0}, 2ms}},
       {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new filter for each case, because the last written record would otherwise decide the first
    // record of the next case.
    ProgressFilter filter;
    std::vector<uint32_t> written;
    for (const auto& s : c.steps)
      if (filter.ShouldWrite(s.update, t0 + s.at)) written.push_back(s.update.steps);
    EXPECT_EQ(written, c.written_steps);
  }
}

// The first record opens the stage at step 150. Step 199 stays in the same hundred, and 250 logs
// 100 steps in 2 s, which is 50 it/s and leaves 29750 / 50 = 595 s, or 9m 55s. The repeated 250 is
// silent.
TEST(StageLoggerTest, StartRateAndDoneLines) {
  platform::log::ScopedCapture capture;
  StageLogger logger;
  logger.Update({kTraining, 150, 30000}, t0);
  logger.Update({kTraining, 199, 30000}, t0 + 1s);
  logger.Update({kTraining, 250, 30000}, t0 + 2s);
  logger.Update({kTraining, 250, 30000}, t0 + 2s);
  // With zero elapsed time there is no rate to divide by, so the line shows 0.00 and "?".
  logger.Update({kTraining, 350, 30000}, t0 + 2s);  // no time passed
  logger.Update({ProgressStage::kQualityReport, 0, 2}, t0 + 3s);
  logger.Update({ProgressStage::kQualityReport, 100, 200}, t0 + 4s);  // not a training stage
  logger.Update({ProgressStage::kQualityReport, 2, 2}, t0 + 3s + 59900ms);
  // A finished record repeated in the same stage logs "done in" again, measured from the same
  // start. At 60.2 s the text has lost its milliseconds.
  logger.Update({ProgressStage::kQualityReport, 2, 2}, t0 + 3s + 60200ms);
  // A stage whose first record is already finished, as 0 of 0 is, logs both "started" and "done
  // in" from one call.
  logger.Update({ProgressStage::kLodTraining, 0, 0}, t0 + 70s);
  EXPECT_THAT(capture.messages(Level::kInfo),
              ElementsAre("training: started (150/30000)",
                          "training: 250/30000 (50.00 it/s, ETA 9m 55s)",
                          "training: 350/30000 (0.00 it/s, ETA ?)",
                          "quality_report: started (0/2)", "quality_report: done in 59s 900ms",
                          "quality_report: done in 1m", "lod_training: started (0/0)",
                          "lod_training: done in 0s"));
  for (const auto& r : capture.records()) EXPECT_EQ(r.target, "marrel_cli");
}

TEST(StageLoggerTest, EtaBelowAMinuteShowsMilliseconds) {
  platform::log::ScopedCapture capture;
  StageLogger logger;
  logger.Update({kTraining, 0, 1000}, t0);
  // 300 steps in 7 s leave 700 × 7 / 300 = 16.333 s. The ETA is cut to whole milliseconds, not
  // rounded.
  logger.Update({kTraining, 300, 1000}, t0 + 7s);  // 42.857 it/s, 16.333 s left
  EXPECT_EQ(capture.messages(Level::kInfo).back(), "training: 300/1000 (42.86 it/s, ETA 16s 333ms)");
}

TEST(DurationTextTest, Cases) {
  struct Case {
    uint64_t seconds;
    uint32_t nanos;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, 0, "0s"},
      {12, 345000000, "12s 345ms"},
      {187, 0, "3m 7s"},
      {3720, 0, "1h 2m"},
      {2 * 86400 + 4 * 3600 + 605, 0, "2days 4h 10m 5s"},
      {86400, 0, "1day"},
      {31557600 + 2 * 2630016, 0, "1year 2months"},
      {0, 1001001, "1ms 1us 1ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.seconds, c.nanos), c.text);
  // The nanosecond inputs show the cut: 12.345678901 s keeps 345 ms, 3723.456 s loses its fraction
  // because it is over a minute, and 900 us falls to zero and reads "0s".
  EXPECT_EQ(ShortDurationText(12345678901ns), "12s 345ms");
  EXPECT_EQ(ShortDurationText(3723456789012ns), "1h 2m 3s");
  EXPECT_EQ(ShortDurationText(900us), "0s");
}

TEST(ProgressHandlerTest, WritesFilteredLinesAndFailsOnAClosedOutput) {
  platform::log::ScopedCapture capture;
  Lines out;
  ProgressHandler handler(out);
  ASSERT_TRUE(handler.Handle({kTraining, 5, 30000}, t0).has_value());
  // Step 6 comes 10 ms after step 5, so the filter drops it, yet Handle still succeeds: a dropped
  // record is not an error. The stage logger sees it too and stays silent within the same hundred.
  ASSERT_TRUE(handler.Handle({kTraining, 6, 30000}, t0 + 10ms).has_value());
  EXPECT_THAT(out.lines, ElementsAre(R"(VELMORA: {"stage":"training","steps":5,"total_steps":30000})"));
  out.fail = true;
  // A finished record passes the filter at once, which makes sure this call reaches the failing
  // writer.
  auto failed = handler.Handle({kTraining, 30000, 30000}, t0 + 20ms);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Report(), "Writing progress to stdout\n\nCaused by:\n    Broken pipe");
  // The failed record gets no stage-logger line.
  EXPECT_THAT(capture.messages(Level::kInfo), ElementsAre("training: started (5/30000)"));
}

}  // namespace
}  // namespace marrel::cli
