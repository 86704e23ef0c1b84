// Builders of the package error records that several places raise or that
// wrap a lower layer's failure. Every record is fatal, not a warning, in the
// context of the export (projectExport) or of reading and importing
// (projectImport); the lower layer's text is kept as it is in "detail".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/common/frontend_error_message.h"
#include "src/common/package_manifest.h"
#include "src/process/process_registry.h"

namespace corvane::project_bundle {

// 145PB "Could not read <path>: <detail>" (export); the path's invalid
// characters replaced by U+FFFD.
common::FrontendErrorMessage read_error_record(std::string_view path,
                                               const process::IoError& error);
// 164PB "Writing the project package failed: <detail>" (export).
common::FrontendErrorMessage write_failed_error(std::string detail);
// 244PB "The app's project folder can't be used: <detail>" (import).
common::FrontendErrorMessage project_folder_error(std::string detail);
// 235PB "Unpacking the project package failed: <detail>" (import).
common::FrontendErrorMessage unpack_failed_error(std::string detail);
// 177PB "This file is not a Corvane project package, or it is damaged:
// <detail>" (import).
common::FrontendErrorMessage not_a_package_error(std::string detail);
// 187PB "This project package was made with a newer Corvane version
// (<version>). Update Corvane to import it." (import).
common::FrontendErrorMessage newer_version_error(std::string version);
// 99PB "Not enough free disk space: <needed> GB needed, <available> GB
// available.", in the import's context when `import`, else the export's.
// Both sizes in units of 10^9 bytes rounded up to one decimal, written in
// the shortest form that reads back ("1.3", "2"); the parameters "needed"
// and "available" hold the same rounded numbers.
common::FrontendErrorMessage not_enough_space_error(bool import, std::uint64_t needed,
                                                    std::uint64_t available);
// 74PB "Segment <segment> has no <product> product, so the selected
// segments can't be exported with it." (export).
common::FrontendErrorMessage product_missing_error(common::BundleProduct product,
                                                   std::string segment);

// A byte count in gigabytes of 10^9 bytes, rounded up to one decimal.
double gigabytes_rounded_up(std::uint64_t bytes);

}  // namespace corvane::project_bundle
