/*
 * Builds the notes that the section builders append to their list, and ties the note types to
 * their JSON names. caution_note fills in the severity and calls note, which passes an empty
 * parameter list to note_with_params, so every note made here is put together in one place.
 */
#include "src/export/report/model/notes.h"

#include "src/common/json_fields.h"

namespace corvane::exports::report::model {

ReportNote caution_note(std::string code, ReportScope scope) {
  return note(std::move(code), NoteSeverity::kCaution, scope);
}

ReportNote note(std::string code, NoteSeverity severity, ReportScope scope) {
  return note_with_params(std::move(code), severity, scope, {});
}

ReportNote note_with_params(std::string code, NoteSeverity severity, ReportScope scope,
                            std::vector<std::pair<std::string, std::string>> params) {
  ReportNote made;
  made.code = std::move(code);
  made.severity = severity;
  made.scope = scope;
  // The parameters go into a map, so their order in the call does not matter, and if a name is
  // given twice the later text wins. The strings can be moved out because the list was taken by
  // value.
  for (auto& [name, text] : params) made.params[std::move(name)] = std::move(text);
  return made;
}

}  // namespace corvane::exports::report::model

namespace corvane::common {

using namespace fields;
using exports::report::model::KeyWithParams;
using exports::report::model::NoteSeverity;
using exports::report::model::ReportNote;
using exports::report::model::ReportScope;

template <>
struct RecordFields<KeyWithParams> {
  static constexpr std::string_view kName = "KeyWithParams";
  static const auto& Rows() {
    using R = KeyWithParams;
    static const auto rows = std::tuple{
        Required<Text>("key", &R::key),
        Required<TextMap<Text>>("params", &R::params),
    };
    return rows;
  }
};

template <>
struct RecordFields<ReportNote> {
  static constexpr std::string_view kName = "ReportNote";
  static const auto& Rows() {
    using R = ReportNote;
    static const auto rows = std::tuple{
        Required<Text>("code", &R::code),
        Required<Enum<NoteSeverity>>("severity", &R::severity),
        Required<Enum<ReportScope>>("scope", &R::scope),
        Required<TextMap<Text>>("params", &R::params),
    };
    return rows;
  }
};

// These match the extern declarations in the header and must follow the RecordFields
// specialisations above.
template struct JsonRecord<KeyWithParams>;
template struct JsonRecord<ReportNote>;

}  // namespace corvane::common
