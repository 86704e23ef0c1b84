/*
 * Turns geoid sampling errors and alignment result errors into fatal front-end records. Both kinds
 * end in Fatal, which builds the record and adds the parameters one by one. The values shown in a
 * message also go out as parameters, so that a catalogue text can be filled with the same strings.
 */
#include "src/common/geo_errors.h"

#include <fmt/format.h>

namespace corvane::common {
namespace {

// Used for the message and for the parameters, so both show the same digits: 48.1371549 becomes
// "48.137155".
std::string Degrees(double value) { return fmt::format("{:.6f}", value); }

// Takes message and parameters by value and moves them into the record. A repeated parameter name
// would keep its last value.
FrontendErrorMessage Fatal(ErrorContext context, std::string_view code, std::string message,
                           std::vector<std::pair<std::string, std::string>> params) {
  FrontendErrorMessage record =
      FrontendErrorMessage::New(context, true, false, code, std::move(message));
  for (auto& [key, value] : params) {
    // with_param_value needs an rvalue and returns the record, so the result is assigned back for
    // the next round.
    record = std::move(record).with_param_value(std::move(key), std::move(value));
  }
  return record;
}

}  // namespace

std::string GeoidSampleError::text() const {
  switch (kind) {
    case Kind::kModelNotFound:
      return fmt::format(
          "The geoid model “{}” could not be found. It may have been deleted; please add it "
          "again in the settings.",
          model);
    case Kind::kModelUnreadable:
      return fmt::format("The geoid model “{}” could not be read. Details: {}", model, detail);
    case Kind::kOutsideCoverage:
      return fmt::format(
          "The geoid model “{}” does not cover the position {}, {}. Please choose a model that "
          "covers this area.",
          model, Degrees(latitude), Degrees(longitude));
    case Kind::kNoValidHeight:
      return fmt::format(
          "The geoid model “{}” has no valid geoid height at {}, {} (value: {}). The position "
          "may lie in a gap of the model, or the file may not be a geoid model in meters.",
          model, Degrees(latitude), Degrees(longitude), value);
  }
  // Reached only if `kind` holds none of the enumerators, as the four cases above return.
  return {};
}

// The order given here serves direct readers of the list; inside a record the parameters are
// sorted by key.
std::vector<std::pair<std::string, std::string>> GeoidSampleError::params() const {
  std::vector<std::pair<std::string, std::string>> params = {{"model", model}};
  if (kind == Kind::kModelUnreadable) params.emplace_back("detail", detail);
  if (kind == Kind::kOutsideCoverage || kind == Kind::kNoValidHeight) {
    params.emplace_back("latitude", Degrees(latitude));
    params.emplace_back("longitude", Degrees(longitude));
  }
  if (kind == Kind::kNoValidHeight) params.emplace_back("value", value);
  return params;
}

FrontendErrorMessage GeoidSampleError::into_frontend_error(ErrorContext context) const {
  // Indexed by `kind`, so the codes must keep the order of the enumerators: kOutsideCoverage is 2
  // and gives "68GS".
  static constexpr std::string_view kCodes[] = {"66GS", "67GS", "68GS", "69GS"};
  return Fatal(context, kCodes[static_cast<std::size_t>(kind)], text(), params());
}

FrontendErrorMessage alignment_error_record(const AlignmentResultError& error,
                                            ErrorContext context) {
  switch (error.kind) {
    case AlignmentResultError::Kind::kOpen:
      return Fatal(context, "168GE",
                   fmt::format("Geo model alignment failed: its result file could not be "
                               "opened. {}",
                               error.io_error),
                   {{"detail", error.io_error}});
    case AlignmentResultError::Kind::kRead:
      return Fatal(context, "170GE",
                   fmt::format("Geo model alignment failed: its result file could not be "
                               "read. {}",
                               error.io_error),
                   {{"detail", error.io_error}});
    // Leaves the switch for the return below it, so that the function returns a record for
    // whatever value `kind` holds.
    case AlignmentResultError::Kind::kInvalidValue:
      break;
  }
  return Fatal(context, "172GE",
               fmt::format("Geo model alignment failed: its result file has an invalid {} value "
                           "in the line “{}”.",
                           error.column, error.line),
               {{"column", error.column}, {"line", error.line}});
}

}  // namespace corvane::common
