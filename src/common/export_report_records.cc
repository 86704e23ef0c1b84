/*
 * Describes the three report records as tables of rows that tie a JSON key to a member and to a
 * rule for a missing value. The shared record code reads and writes by these tables, so changing a
 * row affects both directions. Moving a row changes the accepted array form and the order of
 * written keys.
 */
#include "src/common/export_report_records.h"

#include "src/common/json_fields.h"

namespace corvane::common {

using namespace fields;

template <>
struct RecordFields<ReportCompany> {
  static constexpr std::string_view kName = "ReportCompany";
  static constexpr bool kDefaultedAsWhole = true;
  static const auto& Rows() {
    using R = ReportCompany;
    static const auto rows = std::tuple{
        Defaulted<Text>("name", &R::name),
        Defaulted<Text>("street", &R::street),
        Defaulted<Text>("postalCode", &R::postal_code),
        Defaulted<Text>("city", &R::city),
        Defaulted<Text>("country", &R::country),
        Defaulted<Optional<Text>>("email", &R::email),
        Defaulted<Optional<Text>>("web", &R::web),
        Defaulted<Optional<Text>>("vatId", &R::vat_id),
    };
    return rows;
  }
};

template <>
struct RecordFields<ReportBranding> {
  static constexpr std::string_view kName = "ReportBranding";
  static const auto& Rows() {
    using R = ReportBranding;
    // Opt allows a key to be missing from an object but still needs its place in an array, unlike
    // Defaulted<Optional>: the branding [{}, null] is refused with length 2.
    static const auto rows = std::tuple{
        Required<Record<ReportCompany>>("company", &R::company),
        Opt<Path>("titleLogoPath", &R::title_logo_path),
        Opt<Path>("headerLogoPath", &R::header_logo_path),
    };
    return rows;
  }
};

template <>
struct RecordFields<ExportReportOptions> {
  static constexpr std::string_view kName = "ExportReportOptions";
  static const auto& Rows() {
    using R = ExportReportOptions;
    // A missing branding becomes ReportBranding{} without the company check, while a given {}
    // fails for lack of "company". The "en" here repeats the member initialiser in the struct;
    // keep both equal.
    static const auto rows = std::tuple{
        Required<Text>("projectName", &R::project_name),
        Required<Text>("title", &R::title),
        Defaulted<Optional<Text>>("subtitle", &R::subtitle),
        Defaulted<Record<ReportBranding>>("branding", &R::branding),
        Defaulted<Optional<Path>>("heroImagePath", &R::hero_image_path),
        Defaulted<Text>("language", &R::language, "en"),
    };
    return rows;
  }
};

template struct JsonRecord<ReportCompany>;
template struct JsonRecord<ReportBranding>;
template struct JsonRecord<ExportReportOptions>;

}  // namespace corvane::common
