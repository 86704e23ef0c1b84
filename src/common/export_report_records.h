// The report options of an export request, sent by the front end and only
// read; a record may be given as an object or as an array of its values in
// field order.
//
//  - ReportCompany: every field may be missing, in either form: the five
//    texts are then empty, the three optional texts absent. Null is taken
//    only by the optional ones.
//  - ReportBranding: "company" is required; a logo path that is null or
//    missing from the object is absent. The array form holds all three.
//  - ExportReportOptions: "projectName" and "title" are required;
//    "subtitle" may be null or missing; "branding" defaults to the empty branding
//    (ReportBranding{}), "heroImagePath" to absent, "language" to "en";
//    "branding" and "language" do not take null. The array form holds two
//    to six values, the missing ones at its end taking their defaults.
#pragma once

#include <optional>
#include <string>

#include "src/common/json_record.h"

namespace corvane::common {

struct ReportCompany : JsonRecord<ReportCompany> {
  std::string name;
  std::string street;
  std::string postal_code;
  std::string city;
  std::string country;
  std::optional<std::string> email;
  std::optional<std::string> web;
  std::optional<std::string> vat_id;

  bool operator==(const ReportCompany&) const = default;
};

struct ReportBranding : JsonRecord<ReportBranding> {
  ReportCompany company;
  std::optional<std::string> title_logo_path;
  std::optional<std::string> header_logo_path;

  bool operator==(const ReportBranding&) const = default;
};

struct ExportReportOptions : JsonRecord<ExportReportOptions> {
  std::string project_name;
  std::string title;
  std::optional<std::string> subtitle;
  ReportBranding branding;
  std::optional<std::string> hero_image_path;
  std::string language = "en";

  bool operator==(const ExportReportOptions&) const = default;
};

extern template struct JsonRecord<ReportCompany>;
extern template struct JsonRecord<ReportBranding>;
extern template struct JsonRecord<ExportReportOptions>;

}  // namespace corvane::common
