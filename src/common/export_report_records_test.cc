/*
 * Feeds JSON texts to ExportReportOptions and compares either the exact error message or the text
 * written back. An accepted case has three parts: the input, "ok" and the expected output, which
 * is pieced together by Written from a head, a branding and a tail. A refused case has only the
 * input and its message. Since the output is compared as text, the cases also pin the key order,
 * the explicit nulls and the filled-in defaults, not just the values read.
 */
#include "src/common/export_report_records.h"

#include <gtest/gtest.h>

#include "src/common/project_chunk_testing.h"

namespace corvane::common {
namespace {

using testutil::ExpectReadCases;

// The written options around the given branding.
std::string Written(const std::string& head, const std::string& branding,
                    const std::string& tail = R"("heroImagePath":null,"language":"en"})") {
  // The pieces must fit as plain text: the head opens the object and ends with a comma, the
  // branding brings no comma of its own, and the tail closes the object.
  return head + R"("branding":)" + branding + "," + tail;
}

TEST(ExportReportOptionsTest, DefaultsNullsAndForms) {
  // Ends after "subtitle", the key before "branding" in field order. Cases that use it must
  // therefore give P and T and leave the subtitle null or out.
  const std::string kHead = R"({"projectName":"P","title":"T","subtitle":null,)";
  // A company with nothing given: the five plain texts are written as "", the three optional ones
  // as null. This is also what an empty company object must produce.
  const std::string kEmptyCompany =
      R"({"name":"","street":"","postalCode":"","city":"","country":"","email":null,)"
      R"("web":null,"vatId":null})";
  const std::string kEmptyBranding =
      R"({"company":)" + kEmptyCompany + R"(,"titleLogoPath":null,"headerLogoPath":null})";
  // The array cases follow from the row rules. ["P"] stops at the required title, index 1, hence
  // "invalid length 1"; ["P", "T"] is enough because the four later rows have defaults; a seventh
  // value is one too many. Inside a branding, a company array of three values is accepted and a
  // ninth refused, while the branding array itself needs all three places. The first case gives
  // title before projectName and still expects them written in field order, and "keepSources"
  // shows an unknown key being dropped.
  ExpectReadCases<ExportReportOptions>({
      // Only the two required keys: the empty branding and "en".
      {R"({"title": "T", "projectName": "P"})", "ok", Written(kHead, kEmptyBranding)},
      {R"({"projectName": "P", "title": "T", "subtitle": null, "heroImagePath": null,
           "keepSources": true})",
       "ok", Written(kHead, kEmptyBranding)},
      {R"({"projectName": "Bridge \"A\"", "title": "Survey", "subtitle": "North pier",
           "branding": {"company": {"name": "Acme", "street": "Main 1", "postalCode": "1000",
                                    "city": "Town", "country": "CH", "email": "a@acme.test",
                                    "web": null, "vatId": "CHE-1"},
                        "titleLogoPath": "/b/titleLogoPath.png", "headerLogoPath": null},
           "heroImagePath": "/c/hero.jpg", "language": "de"})",
       "ok",
       Written(R"({"projectName":"Bridge \"A\"","title":"Survey","subtitle":"North pier",)",
               R"({"company":{"name":"Acme","street":"Main 1","postalCode":"1000","city":"Town",)"
               R"("country":"CH","email":"a@acme.test","web":null,"vatId":"CHE-1"},)"
               R"("titleLogoPath":"/b/titleLogoPath.png","headerLogoPath":null})",
               R"("heroImagePath":"/c/hero.jpg","language":"de"})")},
      // An empty company object, a company given as a short array.
      {R"({"projectName": "P", "title": "T", "branding": {"company": {}}})", "ok",
       Written(kHead, kEmptyBranding)},
      {R"({"projectName": "P", "title": "T", "branding": [["A", "B", "C"], null, "h.svg"]})", "ok",
       Written(kHead, R"({"company":{"name":"A","street":"B","postalCode":"C","city":"",)"
                      R"("country":"","email":null,"web":null,"vatId":null},)"
                      R"("titleLogoPath":null,"headerLogoPath":"h.svg"})")},
      // The array form: two to six values, the missing ones defaulted.
      {R"(["P", "T"])", "ok", Written(kHead, kEmptyBranding)},
      {R"(["P", "T", null])", "ok", Written(kHead, kEmptyBranding)},
      {R"(["P", "T", null, {"company": {}}, null])", "ok", Written(kHead, kEmptyBranding)},
      {R"(["P"])", "invalid length 1, expected struct ExportReportOptions with 6 elements"},
      {R"(["P", "T", null, {"company": {}}, null, "en", 0])",
       "invalid length 7, expected fewer elements in array"},
      {R"({"projectName": "P"})", "missing field `title`"},
      {R"({"title": "T", "language": "en"})", "missing field `projectName`"},
      {R"({"projectName": "P", "title": "T", "branding": null})",
       "invalid type: null, expected struct ReportBranding"},
      {R"({"projectName": "P", "title": "T", "language": null})",
       "invalid type: null, expected a string"},
      {R"({"projectName": "P", "title": "T", "heroImagePath": 5})",
       "invalid type: integer `5`, expected path string"},
      {R"({"projectName": "P", "title": "T", "branding": {}})", "missing field `company`"},
      {R"({"projectName": "P", "title": "T", "branding": [{}, null]})",
       "invalid length 2, expected struct ReportBranding with 3 elements"},
      {R"({"projectName": "P", "title": "T", "branding": {"company": {}, "titleLogoPath": 1}})",
       "invalid type: integer `1`, expected path string"},
      {R"({"projectName": "P", "title": "T", "branding": {"company": "Acme"}})",
       "invalid type: string \"Acme\", expected struct ReportCompany"},
      {R"({"projectName": "P", "title": "T", "branding": {"company": {"name": null}}})",
       "invalid type: null, expected a string"},
      {R"({"projectName": "P", "title": "T", "branding": {"company": {"vatId": false}}})",
       "invalid type: boolean `false`, expected a string"},
      {R"({"projectName": "P", "title": "T",
           "branding": {"company": ["", "", "", "", "", null, null, null, null]}})",
       "invalid length 9, expected fewer elements in array"},
  });
}

}  // namespace
}  // namespace corvane::common
