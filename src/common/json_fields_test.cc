// The value codecs that the field tables are made of, apart from records.
#include "src/common/json_fields.h"
#include "src/common/project_chunk.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane::common::fields {
namespace {

using nlohmann::json;

// Runs one codec both ways and folds every result into a string: the printed JSON on success, or
// the message of whichever step failed. A case can therefore expect either one in the same field.
// Text that is not JSON throws from json::parse instead of becoming an outcome.
template <typename C>
std::string ReadThenWrite(const char* text) {
  const auto value = C::Read(json::parse(text));
  if (!value) return value.error();
  nlohmann::ordered_json written;
  if (auto result = C::Write(*value, written); !result) return result.error();
  return PrintJson(written);
}

TEST(JsonFieldsTest, FixedLengthArraysAndTuples) {
  // A plain function pointer lets instances of ReadThenWrite for different codecs share one table.
  struct Case {
    std::string (*read)(const char*);
    const char* text;
    const char* outcome;
  };
  // Tuples tell too short from too long: two elements and four elements give different messages.
  // Whole numbers read as F64 are written with a fraction, so 1 comes back as 1.0.
  // 18446744073709551615 is 2^64 - 1, which would not survive a trip through a double. The date
  // moves to UTC, so 10:20:30.5 at +02:00 becomes 08:20:30.500Z.
  const Case cases[] = {
      {ReadThenWrite<Tuple<F64, 3>>, "[1, 2.5, -3]", "[1.0,2.5,-3.0]"},
      {ReadThenWrite<Tuple<F64, 3>>, "[1, 2]", "invalid length 2, expected a tuple of size 3"},
      {ReadThenWrite<Tuple<F64, 3>>, "[1, 2, 3, 4]", "invalid length 4, expected fewer elements in array"},
      {ReadThenWrite<Tuple<F64, 3>>, "{}", "invalid type: map, expected a tuple of size 3"},
      {ReadThenWrite<Tuple<F64, 3>>, "[1, true, 3]", "invalid type: boolean `true`, expected f64"},
      {ReadThenWrite<Array<F64, 4>>, "[1, 0, 0]", "invalid length 3, expected an array of length 4"},
      {ReadThenWrite<Array<F64, 4>>, "null", "invalid type: null, expected an array of length 4"},
      {ReadThenWrite<Array<Optional<F64>, 2>>, "[null, 4]", "[null,4.0]"},
      {ReadThenWrite<List<U64>>, "[18446744073709551615, 0]", "[18446744073709551615,0]"},
      {ReadThenWrite<Optional<Text>>, "null", "null"},
      {ReadThenWrite<Optional<Text>>, "3", "invalid type: integer `3`, expected a string"},
      {ReadThenWrite<U8>, "255", "255"},
      {ReadThenWrite<UuidText>, "\"{67E55044-10B1-426F-9247-BB680E5FE0C8}\"",
       "\"67e55044-10b1-426f-9247-bb680e5fe0c8\""},
      {ReadThenWrite<DateTimeText>, "\"2024-05-01T10:20:30.5+02:00\"",
       "\"2024-05-01T08:20:30.500Z\""},
      {ReadThenWrite<Enum<DensifyWorkflowStep>>, R"({"fusion": null})", "\"fusion\""},
      {ReadThenWrite<Path>, "\"/a/caf\\u00e9\"", "\"/a/caf\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(c.text), c.outcome) << c.text;
  }
}

}  // namespace
}  // namespace corvane::common::fields

namespace corvane::common {
namespace {

// A table that names one key twice: its records would be written with the
// key twice and read with one of the fields never filled.
struct RepeatedKey : JsonRecord<RepeatedKey> {
  std::string first;
  std::string second;
};

}  // namespace

// A specialization has to stand in the namespace of its template, so the unnamed namespace is
// closed before it and reopened after it.
template <>
struct RecordFields<RepeatedKey> {
  static constexpr std::string_view kName = "RepeatedKey";
  static const auto& Rows() {
    using namespace fields;
    // Both rows carry the same key but point at different members, so only the key is repeated.
    static const auto rows = std::tuple{Required<Text>("name", &RepeatedKey::first),
                                        Required<Text>("name", &RepeatedKey::second)};
    return rows;
  }
};

namespace {

// The empty object has no keys at all, so the exception has to come from the table and not from
// the input. All three calls must throw, which means a refusal is not forgotten after the first
// one.
TEST(JsonFieldsTest, ATableThatRepeatsAKeyIsRefusedAtItsFirstUse) {
  const RepeatedKey record;
  EXPECT_THROW(static_cast<void>(record.to_json()), std::logic_error);
  EXPECT_THROW(static_cast<void>(record.to_json_value()), std::logic_error);
  EXPECT_THROW(static_cast<void>(RepeatedKey::from_json_value(nlohmann::json::object())),
               std::logic_error);
}

}  // namespace
}  // namespace corvane::common
