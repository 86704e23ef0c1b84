/*
 * Compares the complete JSON text of a record for each geoid and alignment error variant. The
 * errors are built by hand, turned into records under different operations and serialized, so
 * message, code, parameters and context are checked together. A change to the wording, the
 * rounding or the order of the parameters makes a case fail.
 */
#include "src/common/geo_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::common {
namespace {

using Geoid = GeoidSampleError;
using Alignment = AlignmentResultError;

// The whole record as the front end receives it.
TEST(GeoErrorRecords, EveryVariantAsTheFrontEndReceivesIt) {
  // Holds the finished record, so that errors of both types fit into one table.
  struct Case {
    FrontendErrorMessage record;
    std::string json;
  };
  // The errors are filled by member order: kind, model, detail, latitude, longitude, value for a
  // geoid; kind, I/O text, line, column for an alignment. Reordering string members of those
  // structs would still compile and swap the texts here. The expected parameters stand in key
  // order, so "detail" comes before "model" although params() lists the model first. The
  // coordinates are quoted, since they travel as texts: 11.5754904 is expected as "11.575490",
  // with its trailing zero. The curly quotes appear unescaped in the JSON.
  const std::vector<Case> cases = {
      {Geoid{Geoid::Kind::kModelNotFound, "EGM96", "", 0, 0, ""}.into_frontend_error(
           ErrorContext::kNmeaGeoreferencing),
       R"({"isFatal":true,"isWarning":false,"userFriendlyMessage":"The geoid model “EGM96” )"
       R"(could not be found. It may have been deleted; please add it again in the settings.",)"
       R"("userFriendlyContext":"NMEA Georeferencing","errorCode":"66GS",)"
       R"("params":{"model":"EGM96"},"contextCode":"nmeaGeoreferencing"})"},
      {Geoid{Geoid::Kind::kModelUnreadable, "m", "bad band", 0, 0, ""}.into_frontend_error(
           ErrorContext::kExport),
       R"({"isFatal":true,"isWarning":false,"userFriendlyMessage":"The geoid model “m” could )"
       R"(not be read. Details: bad band","userFriendlyContext":"Export","errorCode":"67GS",)"
       R"("params":{"detail":"bad band","model":"m"},"contextCode":"export"})"},
      // Rounded to six decimals, in the message and in the parameters.
      {Geoid{Geoid::Kind::kOutsideCoverage, "m", "", 48.1371549, 11.5754904, ""}
           .into_frontend_error(ErrorContext::kGroundControl),
       R"({"isFatal":true,"isWarning":false,"userFriendlyMessage":"The geoid model “m” does )"
       R"(not cover the position 48.137155, 11.575490. Please choose a model that covers this )"
       R"(area.","userFriendlyContext":"Ground Control","errorCode":"68GS","params":)"
       R"({"latitude":"48.137155","longitude":"11.575490","model":"m"},)"
       R"("contextCode":"groundControl"})"},
      {Geoid{Geoid::Kind::kNoValidHeight, "m", "", -33.5, -70.25, "-32768"}.into_frontend_error(
           ErrorContext::kExport),
       R"({"isFatal":true,"isWarning":false,"userFriendlyMessage":"The geoid model “m” has no )"
       R"(valid geoid height at -33.500000, -70.250000 (value: -32768). The position may lie )"
       R"(in a gap of the model, or the file may not be a geoid model in meters.",)"
       R"("userFriendlyContext":"Export","errorCode":"69GS","params":{"latitude":"-33.500000",)"
       R"("longitude":"-70.250000","model":"m","value":"-32768"},"contextCode":"export"})"},
      {alignment_error_record(Alignment{Alignment::Kind::kOpen, "No such file", "", ""},
                              ErrorContext::kExifGeoreferencing),
       R"({"isFatal":true,"isWarning":false,"userFriendlyMessage":"Geo model alignment )"
       R"(failed: its result file could not be opened. No such file","userFriendlyContext":)"
       R"("EXIF Georeferencing","errorCode":"168GE","params":{"detail":"No such file"},)"
       R"("contextCode":"exifGeoreferencing"})"},
      {alignment_error_record(Alignment{Alignment::Kind::kRead, "Is a directory", "", ""},
                              ErrorContext::kGroundControl),
       R"({"isFatal":true,"isWarning":false,"userFriendlyMessage":"Geo model alignment )"
       R"(failed: its result file could not be read. Is a directory","userFriendlyContext":)"
       R"("Ground Control","errorCode":"170GE","params":{"detail":"Is a directory"},)"
       R"("contextCode":"groundControl"})"},
      {alignment_error_record(
           Alignment{Alignment::Kind::kInvalidValue, "", "img_0001.jpg 1.0 abc", "x"},
           ErrorContext::kNmeaGeoreferencing),
       R"({"isFatal":true,"isWarning":false,"userFriendlyMessage":"Geo model alignment )"
       R"(failed: its result file has an invalid x value in the line “img_0001.jpg 1.0 abc”.",)"
       R"("userFriendlyContext":"NMEA Georeferencing","errorCode":"172GE","params":)"
       R"({"column":"x","line":"img_0001.jpg 1.0 abc"},"contextCode":"nmeaGeoreferencing"})"},
  };
  // The message holds the error code in both texts, so a failing comparison shows which variant it
  // belongs to.
  for (const Case& c : cases) EXPECT_EQ(c.record.serialize(), c.json);
}

}  // namespace
}  // namespace corvane::common
