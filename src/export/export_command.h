// The export command's handling of the splat products: the records of their
// failures.
#pragma once

#include "src/common/frontend_error_message.h"
#include "src/export/splat_export.h"

namespace corvane::exports {

// The record of a failed splat export, in the context `export`: fatal, not a
// warning, the code and message of the failure (of the wrapped failure for
// SOG, HTML and side-file failures) and its params in order.
common::FrontendErrorMessage export_error_codes(const ExportError& error);

}  // namespace corvane::exports
