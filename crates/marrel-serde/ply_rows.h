// PLY header grammar and row decoding for the splat-file reader.
//
// A header is parsed whole from the front of a buffer (ParseHeader). Rows
// are then decoded batch by batch (ReadRows) from whatever bytes the buffer
// holds: complete rows go to a sink, a row cut off by the end of the buffer
// is left at the buffer's front and decoded again from its first byte once
// more bytes have arrived. Running out of bytes is therefore no failure here;
// the caller decides whether the file ended early.
//
// A row record is described by a traits type T providing:
//   Record            default-constructed with every optional field at its
//                     default;
//   kFields           number of fields;
//   kLengthText       "struct X with N elements", or empty when no field is
//                     required;
//   Field(name)       the field a property name names, or -1;
//   NamePosition(name) the name's place in the record's name list, or -1;
//   FieldName(f)      the field's first name, used in messages;
//   Expected(f)       what the field expects, for the sequence message;
//   Required(f)       whether a row must carry the field;
//   Set(rec, f, v)    converts a scalar into field f, or fails.
// Rows are read name-keyed (every property resolved by name) or, for binary
// bodies whose recognised properties are exactly a prefix of the name list
// and which have no list property, through an offset plan that reads each
// field at its fixed byte offset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crates/marrel-error/io_error.h"
#include "crates/marrel-serde/read_buffer.h"

namespace marrel::serde::ply {

enum class ScalarType : uint8_t { kI8, kU8, kI16, kU16, kI32, kU32, kF32, kF64 };
size_t ScalarWidth(ScalarType type);
// "i8", "u8", "i16", "u16", "i32", "u32", "f32", "f64".
std::string_view ScalarShortName(ScalarType type);
inline bool IsFloat(ScalarType type) { return type == ScalarType::kF32 || type == ScalarType::kF64; }
inline bool IsSigned(ScalarType type) {
  return type == ScalarType::kI8 || type == ScalarType::kI16 || type == ScalarType::kI32;
}

struct Property {
  std::string name;
  ScalarType type = ScalarType::kF32;
  // The count's type for a list property.
  std::optional<ScalarType> list_count;
};

struct Element {
  std::string name;
  uint64_t count = 0;
  std::vector<Property> properties;
};

enum class Encoding { kAscii, kBinaryLittleEndian, kBinaryBigEndian };

struct Header {
  Encoding encoding = Encoding::kAscii;
  std::vector<Element> elements;
  // Comment texts without the keyword, in file order.
  std::vector<std::string> comments;
};

// The header at the start of `bytes` and its length up to and including the
// line feed after "end_header"; nothing when the bytes hold no complete,
// well-formed header.
std::optional<Header> ParseHeader(std::span<const uint8_t> bytes, size_t* length);

// One value as stored: `i` for signed types, `u` for unsigned ones, `f` for
// float types.
struct Scalar {
  ScalarType type = ScalarType::kF32;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

// A stored value as a 32-bit float: integers to the nearest float, doubles
// rounded (keeping their sign, also for NaN).
float ScalarToF32(const Scalar& v);

// Message parts and errors in the wording the reader reports.
std::string UnexpectedInteger(const Scalar& v);
std::string UnexpectedFloat(double v);
inline constexpr std::string_view kUnexpectedSequence = "sequence";
IoError InvalidType(std::string_view unexpected, std::string_view expected);
IoError InvalidValue(std::string_view unexpected, std::string_view expected);
IoError MissingField(std::string_view field);
IoError DuplicateField(std::string_view field);
IoError InvalidLength(size_t position, std::string_view length_text);
// The buffer ended inside a value; the batch step retries the row.
IoError EndOfData();
inline bool IsEndOfData(const IoError& e) { return e.kind() == IoError::Kind::kUnexpectedEof; }

// Reads the values of one body encoding from `bytes` onwards from `position`.
class Cursor {
 public:
  Cursor(Encoding encoding, std::span<const uint8_t> bytes)
      : encoding_(encoding), bytes_(bytes) {}
  size_t position() const { return position_; }
  void set_position(size_t position) { position_ = position; }
  Encoding encoding() const { return encoding_; }

  IoResult<Scalar> ReadScalar(ScalarType type);
  // A list's length, refusing float count types and negative counts.
  IoResult<uint64_t> ReadListCount(ScalarType type);
  // Passes over one property's value (list elements included); in ASCII
  // bodies every token is still parsed as its type.
  IoResult<void> Skip(const Property& property);
  // The next `n` bytes of a binary body.
  IoResult<std::span<const uint8_t>> Take(size_t n);

 private:
  IoResult<std::string_view> Token();
  Encoding encoding_;
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

// A scalar of `type` from its binary bytes.
Scalar DecodeBinary(const uint8_t* bytes, ScalarType type, bool big_endian);

// Where each field of a record lies in a binary row without list properties.
struct PlanEntry {
  bool present = false;
  ScalarType type = ScalarType::kF32;
  size_t offset = 0;
};

template <typename T>
struct OffsetPlan {
  std::array<PlanEntry, T::kFields> entries{};
  size_t row_size = 0;
};

// The offset plan for `element`, or nothing when its rows must be read
// name-keyed. A field named twice is refused as a duplicate.
template <typename T>
IoResult<std::optional<OffsetPlan<T>>> MakeOffsetPlan(Encoding encoding, const Element& element) {
  if (encoding == Encoding::kAscii) return std::optional<OffsetPlan<T>>();
  size_t recognised = 0;
  int last_position = -1;
  for (const Property& p : element.properties) {
    if (p.list_count) return std::optional<OffsetPlan<T>>();
    const int position = T::NamePosition(p.name);
    if (position < 0) continue;
    ++recognised;
    last_position = std::max(last_position, position);
  }
  if (recognised == 0 || static_cast<size_t>(last_position) >= recognised) {
    return std::optional<OffsetPlan<T>>();
  }
  OffsetPlan<T> plan;
  for (const Property& p : element.properties) {
    const int field = T::Field(p.name);
    if (field >= 0) {
      if (plan.entries[field].present) return std::unexpected(DuplicateField(T::FieldName(field)));
      plan.entries[field] = {true, p.type, plan.row_size};
    }
    plan.row_size += ScalarWidth(p.type);
  }
  return plan;
}

template <typename T>
IoResult<typename T::Record> ReadPlannedRow(Cursor& cursor, const OffsetPlan<T>& plan) {
  auto row = cursor.Take(plan.row_size);
  if (!row) return std::unexpected(row.error());
  const bool big_endian = cursor.encoding() == Encoding::kBinaryBigEndian;
  typename T::Record record{};
  for (size_t f = 0; f < T::kFields; ++f) {
    const PlanEntry& entry = plan.entries[f];
    if (!entry.present) {
      if (T::Required(f)) return std::unexpected(InvalidLength(f, T::kLengthText));
      continue;
    }
    auto set = T::Set(record, f, DecodeBinary(row->data() + entry.offset, entry.type, big_endian));
    if (!set) return std::unexpected(set.error());
  }
  return record;
}

template <typename T>
IoResult<typename T::Record> ReadKeyedRow(Cursor& cursor, const Element& element) {
  typename T::Record record{};
  std::array<bool, T::kFields> set{};
  for (const Property& p : element.properties) {
    const int field = T::Field(p.name);
    if (field < 0) {
      auto skipped = cursor.Skip(p);
      if (!skipped) return std::unexpected(skipped.error());
      continue;
    }
    if (set[field]) return std::unexpected(DuplicateField(T::FieldName(field)));
    if (p.list_count) {
      auto count = cursor.ReadListCount(*p.list_count);
      if (!count) return std::unexpected(count.error());
      return std::unexpected(InvalidType(kUnexpectedSequence, T::Expected(field)));
    }
    auto value = cursor.ReadScalar(p.type);
    if (!value) return std::unexpected(value.error());
    auto stored = T::Set(record, field, *value);
    if (!stored) return std::unexpected(stored.error());
    set[field] = true;
  }
  for (size_t f = 0; f < T::kFields; ++f) {
    if (!set[f] && T::Required(f)) return std::unexpected(MissingField(T::FieldName(f)));
  }
  return record;
}

// Which element the rows come from and how many of its rows earlier batches
// consumed.
struct RowState {
  Header header;
  size_t element = 0;
  uint64_t consumed = 0;
};

// Decodes rows of the current element as T until the element is complete or
// the buffer runs out, handing each record to `sink` in file order; removes
// the consumed bytes and moves to the next element when this one is done.
// Returns the number of rows decoded, or the first error ("Ran out of
// elements" past the last element).
template <typename T, typename Sink>
IoResult<uint64_t> ReadRows(ReadBuffer& buffer, RowState& state, Sink&& sink) {
  if (state.element >= state.header.elements.size()) {
    return std::unexpected(InvalidDataError("Ran out of elements"));
  }
  const Element& element = state.header.elements[state.element];
  uint64_t remaining = element.count - state.consumed;
  Cursor cursor(state.header.encoding, buffer.bytes());
  std::optional<OffsetPlan<T>> plan;
  if (remaining > 0) {
    auto made = MakeOffsetPlan<T>(state.header.encoding, element);
    if (!made) return std::unexpected(made.error());
    plan = std::move(*made);
  }
  uint64_t decoded = 0;
  while (remaining > 0) {
    const size_t mark = cursor.position();
    auto record = plan ? ReadPlannedRow<T>(cursor, *plan) : ReadKeyedRow<T>(cursor, element);
    if (!record) {
      if (!IsEndOfData(record.error())) return std::unexpected(record.error());
      cursor.set_position(mark);
      break;
    }
    --remaining;
    ++decoded;
    sink(*record);
  }
  state.consumed = element.count - remaining;
  buffer.Consume(cursor.position());
  if (state.consumed == element.count) {
    state.consumed = 0;
    ++state.element;
  }
  return decoded;
}

// A decimal floating-point token (optional sign, "inf" and "nan" too) as a
// 32-bit float; out-of-range values round to infinity or towards zero.
std::optional<float> ParseF32(std::string_view token);

// The coefficient index that "f_rest_{index}" names (0 to 71, decimal
// without leading zeros), or -1.
int FRestIndex(std::string_view name);

}  // namespace marrel::serde::ply
