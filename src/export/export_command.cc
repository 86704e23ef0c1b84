#include "src/export/export_command.h"

namespace corvane::exports {

namespace {

using common::ErrorContext;
using common::FrontendErrorMessage;

FrontendErrorMessage record(std::string_view code, std::string message) {
  return FrontendErrorMessage::New(ErrorContext::kExport, true, false, code, std::move(message));
}

template <typename Params>
FrontendErrorMessage with_params(FrontendErrorMessage message, const Params& params) {
  for (const auto& [key, value] : params) {
    message = std::move(message).with_param_value(key, value);
  }
  return message;
}

}  // namespace

FrontendErrorMessage export_error_codes(const ExportError& error) {
  using Kind = ExportError::Kind;
  switch (error.kind) {
    case Kind::kSogFailed:
      return with_params(record(error.sog.code(), error.sog.user_message()),
                         error.sog.context_fields());
    case Kind::kPlyExportFailed:
      return record("138EC", "Failed to export the Gaussian splat as PLY.");
    case Kind::kTileMergeFailed:
      return record("520EC", "Failed to merge the splat's tiles into one PLY.");
    case Kind::kStreamCopyFailed:
      return record("139EC", "Failed to copy the splat stream into the export folder.");
    case Kind::kHtmlScratchFolder:
      return std::move(
                 record("157EC",
                        "Failed to create a scratch folder for the HTML viewer: " + error.detail))
          .with_param_value("detail", error.detail);
    case Kind::kStreamNotReady:
      if (error.update_pending) {
        return record("75SE",
                      "An update of the splat's stream did not finish. Use \"Finish update\" in "
                      "the splat viewer, then export again.");
      }
      return record("73SE",
                    "The splat's stream has not been built, so it cannot be exported. Use "
                    "\"Build stream\" in the splat viewer, then export again.");
    case Kind::kStreamFolderMissing:
      return record("527EC", "The splat's stream folder could not be found.");
    case Kind::kEncoderUnavailable:
      return record("529EC",
                    "Cannot encode the splat: the converter was not prepared for this export.");
    case Kind::kExportCancelled: return record("531EC", "The export was canceled.");
    case Kind::kHtmlFailed:
      return with_params(record(error.html.code(), error.html.message()), error.html.params());
    case Kind::kSplatCrsFailed:
      return with_params(record(error.crs.code(), error.crs.message()), error.crs.params());
  }
  return record("", "");
}

}  // namespace corvane::exports
