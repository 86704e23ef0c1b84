/*
 * Writes progress records as JSON text; the stage words go in unescaped, which works because they
 * are fixed literals without quotes or backslashes.
 */
#include "crates/marrel-process/messages.h"

#include <fmt/format.h>

namespace marrel::process {

std::string_view StageName(ProgressStage stage) {
  switch (stage) {
    case ProgressStage::kOpeningDataset: return "opening_dataset";
    case ProgressStage::kInitializingSplats: return "initializing_splats";
    case ProgressStage::kTraining: return "training";
    case ProgressStage::kQualityReport: return "quality_report";
    case ProgressStage::kLodTraining: return "lod_training";
  }
  // Reached only by a value that matches no enumerator, such as one made by a cast.
  return "opening_dataset";
}

std::string SerializeProgress(const ProgressUpdate& update) {
  return fmt::format(R"({{"stage":"{}","steps":{},"total_steps":{}}})", StageName(update.stage),
                     update.steps, update.total_steps);
}

}  // namespace marrel::process
