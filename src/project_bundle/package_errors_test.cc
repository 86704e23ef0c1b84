/*
 * Compares each record builder's full JSON with text assembled by a small helper, then checks the
 * gigabyte rounding on its own. The cases concentrate on what is easy to break: the wording, the
 * code and context of each record, the parameters, and sizes close to a rounding step.
 */
#include "src/project_bundle/package_errors.h"

#include <gtest/gtest.h>

namespace corvane::project_bundle {
namespace {

// Must be paired with the matching context key, projectImport here and projectExport for the next
// one, as Record does not check that they agree.
constexpr const char* kImport = R"("userFriendlyContext":"Project Import",)";
constexpr const char* kExport = R"("userFriendlyContext":"Project Export",)";

// Inserts its arguments unescaped, so the message must already be valid inside a JSON string and
// params must be a complete JSON object.
std::string Record(const char* message, const char* context, const char* code,
                   const char* params, const char* key) {
  return std::string(R"({"isFatal":true,"isWarning":false,"userFriendlyMessage":")") + message +
         "\"," + context + R"("errorCode":")" + code + R"(","params":)" + params +
         R"(,"contextCode":")" + key + "\"}";
}

TEST(PackageErrorsTest, BuildersAndSpaceRounding) {
  const struct {
    // Parameters are expected in alphabetical order, not in the order the builder adds them:
    // "available" precedes "needed", and "detail" precedes "path". In the first case 1268435456
    // bytes are 12.68 tenths of a gigabyte, rounded up to 1.3. In the unreadable-path case the
    // bytes EF BF BD are the UTF-8 form of U+FFFD, which replaces the invalid byte.
    common::FrontendErrorMessage record;
    std::string json;
  } cases[] = {
      {not_enough_space_error(false, 1000000000 + 268435456, 1200000000),
       Record("Not enough free disk space: 1.3 GB needed, 1.2 GB available.", kExport, "99PB",
              R"({"available":1.2,"needed":1.3})", "projectExport")},
      {not_enough_space_error(true, 2000000000, 50000000),
       Record("Not enough free disk space: 2 GB needed, 0.1 GB available.", kImport, "99PB",
              R"({"available":0.1,"needed":2.0})", "projectImport")},
      {not_enough_space_error(true, 1260000000, 1250000000),
       Record("Not enough free disk space: 1.3 GB needed, 1.3 GB available.", kImport, "99PB",
              R"({"available":1.3,"needed":1.3})", "projectImport")},
      {read_error_record("/seg/\xff", process::IoError::FromSystem(
                                          std::make_error_code(std::errc::permission_denied))),
       Record("Could not read /seg/\xEF\xBF\xBD: Permission denied (os error 13)", kExport,
              "145PB",
              "{\"detail\":\"Permission denied (os error 13)\",\"path\":\"/seg/\xEF\xBF\xBD\"}",
              "projectExport")},
      {write_failed_error("disk full"),
       Record("Writing the project package failed: disk full", kExport, "164PB",
              R"({"detail":"disk full"})", "projectExport")},
      {unpack_failed_error("no room"),
       Record("Unpacking the project package failed: no room", kImport, "235PB",
              R"({"detail":"no room"})", "projectImport")},
      {not_a_package_error("no bundleFormatVersion"),
       Record("This file is not a Corvane project package, or it is damaged: no "
              "bundleFormatVersion",
              kImport, "177PB", R"({"detail":"no bundleFormatVersion"})", "projectImport")},
      {newer_version_error("?"),
       Record("This project package was made with a newer Corvane version (?). Update Corvane "
              "to import it.",
              kImport, "187PB", R"({"version":"?"})", "projectImport")},
      {product_missing_error(common::BundleProduct::kGeoSparse, "North"),
       Record("Segment North has no geo-sparse product, so the selected segments can't be "
              "exported with it.",
              kExport, "74PB", R"({"product":"geo-sparse","segment":"North"})", "projectExport")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.record.serialize(), c.json);
  EXPECT_EQ(gigabytes_rounded_up(0), 0.0);
  // Exact comparison works because the result is a whole number divided by ten, which gives the
  // same double as the literal.
  EXPECT_EQ(gigabytes_rounded_up(1), 0.1);
  EXPECT_EQ(gigabytes_rounded_up(1200000001), 1.3);
}

}  // namespace
}  // namespace corvane::project_bundle
