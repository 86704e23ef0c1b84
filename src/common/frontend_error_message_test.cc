/*
 * Pins down the JSON text of error records, the context table and the rule for sending. The JSON
 * cases compare whole texts, so a changed key order, number form or null shows up at once. The
 * sending test installs its own cancel source and a recording application handle, then goes
 * through a suppressed, a successful and a failed send in turn. It resets the process-wide source
 * at the end.
 */
#include "src/common/frontend_error_message.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "src/common/app_handle_testing.h"
#include "src/common/log.h"

namespace corvane::common {
namespace {

TEST(FrontendErrorMessageTest, JsonFormByteForByte) {
  struct Case {
    const char* what;
    FrontendErrorMessage record;
    std::string json;
  };
  // Built without New, which would fill in a context code; this is how "contextCode" comes to be
  // null.
  FrontendErrorMessage without_context;
  without_context.error_code = "1XY";
  // The parameters are added out of key order on purpose: "path" goes in before "detail" but must
  // be printed after it. The number 12.0 keeps its ".0", while the text "12" and the displayed
  // 1500 come out in quotes.
  const Case cases[] = {
      {"no parameters",
       FrontendErrorMessage::New(ErrorContext::kProjectExport, true, false, "164PB",
                                 "Writing failed"),
       R"({"isFatal":true,"isWarning":false,"userFriendlyMessage":"Writing failed",)"
       R"("userFriendlyContext":"Project Export","errorCode":"164PB","params":{},)"
       R"("contextCode":"projectExport"})"},
      {"parameters in key order, the second value of a key kept",
       FrontendErrorMessage::FromText(ErrorContext::kGeoidModel, false, true, "66GS", "m")
           .with_param("path", "/a")
           .with_param("detail", "first")
           .with_param("detail", "second"),
       R"({"isFatal":false,"isWarning":true,"userFriendlyMessage":"m",)"
       R"("userFriendlyContext":"Geoid Model","errorCode":"66GS",)"
       R"("params":{"detail":"second","path":"/a"},"contextCode":"geoidModel"})"},
      {"numbers, non-finite numbers and digit texts",
       FrontendErrorMessage::FromText(ErrorContext::kSplatConversion, true, false, "2SC", "m")
           .with_param_value("count", 12.0)
           .with_param_value("nan", std::numeric_limits<double>::quiet_NaN())
           .with_param_value("inf", std::numeric_limits<double>::infinity())
           .with_param("text", "12")
           .with_param_display("shown", 1500),
       R"({"isFatal":true,"isWarning":false,"userFriendlyMessage":"m",)"
       R"("userFriendlyContext":"Splat Conversion","errorCode":"2SC",)"
       R"("params":{"count":12.0,"inf":null,"nan":null,"shown":"1500","text":"12"},)"
       R"("contextCode":"splatConversion"})"},
      {"no context code",
       without_context,
       R"({"isFatal":false,"isWarning":false,"userFriendlyMessage":"",)"
       R"("userFriendlyContext":"","errorCode":"1XY","params":{},"contextCode":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.record.serialize(), c.json) << c.what;
    // The rejected command value must be the same text as the serialized record, so one expected
    // string serves both.
    EXPECT_EQ(into_invoke_error(c.record), c.json) << c.what;
  }
}

TEST(FrontendErrorMessageTest, ContextKeysAndTitles) {
  struct Case {
    ErrorContext context;
    std::string_view key;
    std::string_view title;
  };
  // A sample from the start, the middle and the end of the table; a missing or swapped row would
  // shift the entries behind it and break a later case. The dash is spelled as its three UTF-8
  // bytes.
  const Case cases[] = {
      {ErrorContext::kAddImageFolder, "addImageFolder", "Add Image Folder"},
      {ErrorContext::kDensifyUndistortion, "densifyUndistortion",
       "Point Cloud Densification \xE2\x80\x94 Image Undistortion"},
      {ErrorContext::kContourGeneration, "contourGeneration", "Contour Line Generation"},
      {ErrorContext::kExport, "export", "Export"},
      {ErrorContext::kProjectExport, "projectExport", "Project Export"},
      {ErrorContext::kGroundControlVisibilityFilter, "groundControlVisibilityFilter",
       "Ground Control \xE2\x80\x94 Visibility Filter"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(context_key(c.context), c.key);
    EXPECT_EQ(context_title(c.context), c.title);
  }
  // The last enumerator is 37, which with a table of 38 rows puts the largest index on the last
  // row.
  EXPECT_EQ(static_cast<int>(ErrorContext::kGroundControlVisibilityFilter), 37);
}

// At namespace scope because the source is a plain function pointer and cannot carry a capture.
bool cancelling = false;
bool Cancelling() { return cancelling; }

TEST(FrontendErrorMessageTest, EmitSendsUnlessACancelIsUnderWayAndLogsFailedSends) {
  set_cancel_in_progress_source(&Cancelling);
  RecordingAppHandle app;
  log::Capture capture;
  const FrontendErrorMessage record =
      FrontendErrorMessage::FromText(ErrorContext::kExport, true, false, "7EX", "broken");

  // With the cancel under way nothing may reach the application handle, and the log line must name
  // both the event and the error code.
  cancelling = true;
  emit_frontend_error(app, "export_chunk_command_error", record);
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(capture.Messages(log::Level::kInfo, kFrontendErrorTarget),
            std::vector<std::string>{"Suppressing 'export_chunk_command_error' (7EX) \xE2\x80\x94 "
                                     "the operation was cancelled by the user"});

  cancelling = false;
  emit_frontend_error(app, "export_chunk_command_error", record);
  // The payload must be exactly the serialized record, sent once; the suppressed send before it
  // leaves nothing behind.
  ASSERT_EQ(app.Payloads("export_chunk_command_error"),
            std::vector<std::string>{record.serialize()});

  // From here on sends fail with this text, which must appear at the end of the warning.
  app.FailWith("window gone");
  emit_frontend_error(app, "export_report_warning", record);
  EXPECT_EQ(capture.Messages(log::Level::kWarn, kFrontendErrorTarget),
            std::vector<std::string>{"Failed to emit 'export_report_warning' to the frontend: "
                                     "window gone"});
  // The source is shared by the whole process, so it is taken out again before other tests run.
  set_cancel_in_progress_source(nullptr);
}

}  // namespace
}  // namespace corvane::common
