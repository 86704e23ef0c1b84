#include "src/velmora/velmora_command.h"

namespace corvane::velmora {

common::FrontendErrorMessage generation_failed_error(const SplatFailure& failure,
                                                     common::ErrorContext context) {
  if (!failure.coded) {
    return common::FrontendErrorMessage::FromText(
        context, true, false, "40RE",
        "Generating the Gaussian splat failed. The computer or graphics card may have run out "
        "of memory.");
  }
  auto record = common::FrontendErrorMessage::New(context, true, false, failure.coded->code,
                                                  failure.coded->message);
  for (const auto& [key, value] : failure.coded->params) {
    record = std::move(record).with_param_value(key, value);
  }
  return record;
}

}  // namespace corvane::velmora
