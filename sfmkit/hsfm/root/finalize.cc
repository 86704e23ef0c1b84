#include "sfmkit/hsfm/root/finalize.h"

#include <stdexcept>

#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {

bool ContinueRetriangulationRounds(double e0, double e1) {
  return e1 >= 1.2 || (e0 > 0 && (e0 - e1) / e0 >= 0.05);
}

std::string FormatRootRoundLine(const std::string& label, const RootRoundResult& result) {
  std::string freed;
  for (const std::string& name : result.freed_names) {
    freed += (freed.empty() ? "" : ", ") + name;
  }
  if (freed.empty()) freed = "nothing";
  const bool has_reason = !result.reason.empty();
  return FormatString(
      "dorvik root: [%s] %s after %d attempt(s), target %s, freed {%s}, full-set %.4f -> %.4f "
      "px%s%s",
      label.c_str(), result.accepted ? "accepted" : "REJECTED", result.attempts,
      result.target_freed ? "freed" : "LOCKED", freed.c_str(), result.error_before,
      result.error_after, has_reason ? " -- rejected because " : "",
      has_reason ? result.reason.c_str() : "");
}

void LogRootRound(const std::string& label, const RootRoundResult& result) {
  LOG(INFO) << FormatRootRoundLine(label, result);
}

void FinalizeRoot(RootReport*, const HsfmOptions&, const std::shared_ptr<const CorrespondenceGraph>&,
                  const PosePriors&, const std::unordered_set<image_t>&, CalibSchedule*,
                  Reconstruction*) {
  throw std::logic_error("not built yet");
}

}  // namespace sfmkit
