/*
 * Turns package failures into the error records shown to the user. Each builder puts the variable
 * text both into the readable message and into named parameters, so the two must be kept in
 * agreement. Builders with a single free-text detail share one helper; the rest add their own
 * parameters, and the disk-space record first rounds its byte counts.
 */
#include "src/project_bundle/package_errors.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "src/common/json_text.h"

namespace corvane::project_bundle {

using common::ErrorContext;
using common::FrontendErrorMessage;

namespace {

// A record whose message is `prefix` followed by the detail, kept in
// "detail".
FrontendErrorMessage WithDetail(ErrorContext context, std::string_view code,
                                std::string_view prefix, std::string detail) {
  // The message is built from a copy of the detail before the detail is moved into the parameter.
  // The order matters, as a moved-from string would leave the message without its reason.
  return FrontendErrorMessage::New(context, true, false, code, std::string(prefix) + detail)
      .with_param("detail", std::move(detail));
}

}  // namespace

FrontendErrorMessage read_error_record(std::string_view path, const process::IoError& error) {
  // A path can hold bytes that are not valid UTF-8, which JSON text cannot carry. The cleaned text
  // serves both message and parameter, so they show the same path.
  std::string text = common::ToValidUtf8Lossy(path);
  return FrontendErrorMessage::New(ErrorContext::kProjectExport, true, false, "145PB",
                                   "Could not read " + text + ": " + error.message)
      .with_param("path", std::move(text))
      .with_param("detail", error.message);
}

FrontendErrorMessage write_failed_error(std::string detail) {
  return WithDetail(ErrorContext::kProjectExport, "164PB", "Writing the project package failed: ",
                    std::move(detail));
}

FrontendErrorMessage unpack_failed_error(std::string detail) {
  return WithDetail(ErrorContext::kProjectImport, "235PB",
                    "Unpacking the project package failed: ", std::move(detail));
}

FrontendErrorMessage project_folder_error(std::string detail) {
  return WithDetail(ErrorContext::kProjectImport, "244PB", "The app's project folder can't be used: ",
                    std::move(detail));
}

FrontendErrorMessage not_a_package_error(std::string detail) {
  return WithDetail(ErrorContext::kProjectImport, "177PB",
                    "This file is not a Corvane project package, or it is damaged: ",
                    std::move(detail));
}

FrontendErrorMessage newer_version_error(std::string version) {
  return FrontendErrorMessage::New(ErrorContext::kProjectImport, true, false, "187PB",
                                   "This project package was made with a newer Corvane version (" +
                                       version + "). Update Corvane to import it.")
      .with_param("version", std::move(version));
}

// Scales to tenths, rounds up, and scales back. For 1200000001 bytes that is 12.00000001 tenths,
// then 13, then 1.3. Zero stays 0, and a single byte already gives 0.1.
double gigabytes_rounded_up(std::uint64_t bytes) {
  return std::ceil(static_cast<double>(bytes) / 1e9 * 10) / 10;
}

// Does not compare the sizes; the caller decides that space is short. As both are rounded up,
// close values can read the same: 1260000000 and 1250000000 bytes both show as 1.3 GB.
FrontendErrorMessage not_enough_space_error(bool import, std::uint64_t needed,
                                            std::uint64_t available) {
  // Rounded once and used twice, so message and parameters cannot differ in value. The form may:
  // 2000000000 bytes reads "2" in the message and 2.0 in the parameters.
  const double needed_gb = gigabytes_rounded_up(needed);
  const double available_gb = gigabytes_rounded_up(available);
  // fmt's "{}" is the shortest text that reads back as the same double.
  return FrontendErrorMessage::New(
             import ? ErrorContext::kProjectImport : ErrorContext::kProjectExport, true, false,
             "99PB",
             fmt::format("Not enough free disk space: {} GB needed, {} GB available.", needed_gb,
                         available_gb))
      .with_param_value("needed", needed_gb)
      .with_param_value("available", available_gb);
}

FrontendErrorMessage product_missing_error(common::BundleProduct product, std::string segment) {
  // The product's serialized name, such as "geo-sparse", not the enumerator's.
  const std::string name(common::enum_name(product));
  return FrontendErrorMessage::New(ErrorContext::kProjectExport, true, false, "74PB",
                                   "Segment " + segment + " has no " + name +
                                       " product, so the selected segments can't be exported "
                                       "with it.")
      .with_param("product", name)
      .with_param("segment", std::move(segment));
}

}  // namespace corvane::project_bundle
