// The field tables of the chunk records and the one reader and writer that
// runs them (the rules are those of json_record.h).
//
// A table is a tuple of Field rows in declaration order, each naming a key,
// the record's member, the value codec and the field's presence:
//
//   template <>
//   struct RecordFields<CameraIntrinsics> {
//     static constexpr std::string_view kName = "CameraIntrinsics";
//     // static constexpr bool kDefaultedAsWhole = true;  for such records
//     static const auto& Rows() {
//       static const auto rows = std::tuple{
//           Required<U32>("cameraId", &CameraIntrinsics::camera_id), ...};
//       return rows;
//     }
//   };
//   template struct JsonRecord<CameraIntrinsics>;  // instantiates the operations
//
// A codec C gives the member type (C::Value), its reader
// (C::Read(json) -> JsonResult<Value>), its writer into either kind of
// value tree (C::Write(value, out) -> WriteResult) and its printer straight
// to text (C::Print(value, printer) -> WriteResult), which gives the text
// that printing the written tree would give. Include this header only
// where tables are written; users of the records include the record header.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/common/json_read.h"
#include "src/common/json_record.h"
#include "src/common/json_text.h"

namespace corvane::common::fields {

// A value that the tree holds as it is: a boolean, a text, an unsigned
// integer (written as an exact unsigned number).
template <typename T, JsonResult<T> (*Reader)(const nlohmann::json&)>
struct Plain {
  using Value = T;
  static JsonResult<Value> Read(const nlohmann::json& v) { return Reader(v); }
  template <typename J>
  static WriteResult Write(const Value& v, J& out) {
    out = v;
    return {};
  }
  static WriteResult Print(const Value& v, JsonPrinter& out) {
    if constexpr (std::is_same_v<T, bool>) {
      out.Bool(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      out.String(v);
    } else if constexpr (std::is_signed_v<T>) {
      out.Integer(v);
    } else {
      out.Unsigned(v);
    }
    return {};
  }
};
using Bool = Plain<bool, ReadBool>;
using Text = Plain<std::string, ReadText>;
using U8 = Plain<std::uint8_t, ReadU8>;
using U32 = Plain<std::uint32_t, ReadU32>;
using U64 = Plain<std::uint64_t, ReadU64>;
using I64 = Plain<std::int64_t, ReadI64>;

// A file-system path, held as the operating system's text.
struct Path {
  using Value = std::string;
  static JsonResult<Value> Read(const nlohmann::json& v) { return ReadPath(v); }
  template <typename J>
  static WriteResult Write(const Value& v, J& out) {
    if (!IsValidUtf8(v)) return std::unexpected(std::string(kPathNotUnicode));
    out = v;
    return {};
  }
  static WriteResult Print(const Value& v, JsonPrinter& out) {
    if (!IsValidUtf8(v)) return std::unexpected(std::string(kPathNotUnicode));
    out.String(v);
    return {};
  }
};

struct F64 {
  using Value = double;
  static JsonResult<Value> Read(const nlohmann::json& v) { return ReadF64(v); }
  template <typename J>
  static WriteResult Write(const Value& v, J& out) {
    if (std::isfinite(v)) {
      out = v;
    } else {
      out = nullptr;
    }
    return {};
  }
  static WriteResult Print(const Value& v, JsonPrinter& out) {
    out.Number(v);  // null when not finite
    return {};
  }
};

// A 32-bit float: any JSON number, taken to the nearest float; written in
// the shortest form that reads back to the same float.
struct F32 {
  using Value = float;
  static JsonResult<Value> Read(const nlohmann::json& v) {
    if (!v.is_number()) return std::unexpected(InvalidType(v, "f32"));
    return static_cast<float>(v.get<double>());
  }
  template <typename J>
  static WriteResult Write(const Value& v, J& out) {
    if (std::isfinite(v)) {
      out = AsDouble(v);
    } else {
      out = nullptr;
    }
    return {};
  }
  static WriteResult Print(const Value& v, JsonPrinter& out) {
    if (std::isfinite(v)) {
      out.Number(AsDouble(v));
    } else {
      out.Null();
    }
    return {};
  }
  // The double nearest to the float's shortest digits (0.1f gives 0.1).
  static double AsDouble(float v) {
    std::array<char, 32> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), v).ptr;
    double value = 0.0;
    std::from_chars(digits.data(), end, value);
    return value;
  }
};

// Any JSON value, held as it came.
struct AnyJson {
  using Value = nlohmann::json;
  static JsonResult<Value> Read(const nlohmann::json& v) { return v; }
  template <typename J>
  static WriteResult Write(const Value& v, J& out) {
    out = J(v);
    return {};
  }
  static WriteResult Print(const Value& v, JsonPrinter& out) {
    out.Value(v);
    return {};
  }
};

struct UuidText {
  using Value = Uuid;
  static JsonResult<Value> Read(const nlohmann::json& v) { return ReadUuid(v); }
  template <typename J>
  static WriteResult Write(const Value& v, J& out) {
    out = v.ToString();
    return {};
  }
  static WriteResult Print(const Value& v, JsonPrinter& out) {
    out.String(v.ToString());
    return {};
  }
};

struct DateTimeText {
  using Value = DateTime;
  static JsonResult<Value> Read(const nlohmann::json& v) { return ReadDateTime(v); }
  template <typename J>
  static WriteResult Write(const Value& v, J& out) {
    out = v.ToRfc3339();
    return {};
  }
  static WriteResult Print(const Value& v, JsonPrinter& out) {
    out.String(v.ToRfc3339());
    return {};
  }
};

template <typename E>
struct Enum {
  using Value = E;
  static JsonResult<Value> Read(const nlohmann::json& v) { return enum_from_json_value<E>(v); }
  template <typename J>
  static WriteResult Write(const Value& v, J& out) {
    out = std::string(enum_name(v));
    return {};
  }
  static WriteResult Print(const Value& v, JsonPrinter& out) {
    out.String(enum_name(v));
    return {};
  }
};

// A nested record: an object or an array.
template <typename R>
struct Record {
  using Value = R;
  static JsonResult<Value> Read(const nlohmann::json& v) { return R::from_json_value(v); }
  template <typename J>
  static WriteResult Write(const Value& v, J& out) {
    return v.write_json(out);
  }
  // Records with a field table print themselves; the others print the tree
  // they write.
  static WriteResult Print(const Value& v, JsonPrinter& out) {
    if constexpr (requires { v.print_json(out); }) {
      return v.print_json(out);
    } else {
      nlohmann::ordered_json tree;
      if (auto written = v.write_json(tree); !written) return written;
      out.Value(tree);
      return {};
    }
  }
};

// None for null, otherwise a C; none is written as null.
template <typename C>
struct Optional {
  using Value = std::optional<typename C::Value>;
  static JsonResult<Value> Read(const nlohmann::json& v) {
    if (v.is_null()) return Value();
    auto inner = C::Read(v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return Value(std::move(*inner));
  }
  template <typename J>
  static WriteResult Write(const Value& v, J& out) {
    if (!v) {
      out = nullptr;
      return {};
    }
    return C::Write(*v, out);
  }
  static WriteResult Print(const Value& v, JsonPrinter& out) {
    if (!v) {
      out.Null();
      return {};
    }
    return C::Print(*v, out);
  }
};

// Writes every item of `items` with codec C into the array `out`.
template <typename C, typename Items, typename J>
WriteResult WriteElements(const Items& items, J& out) {
  out = J::array();
  out.template get_ref<typename J::array_t&>().reserve(std::size(items));
  for (const auto& item : items) {
    J element;
    if (auto written = C::Write(item, element); !written) return written;
    out.push_back(std::move(element));
  }
  return {};
}

// Prints every item of `items` with codec C as an array.
template <typename C, typename Items>
WriteResult PrintElements(const Items& items, JsonPrinter& out) {
  out.BeginArray();
  for (const auto& item : items) {
    if (auto printed = C::Print(item, out); !printed) return printed;
  }
  out.EndArray();
  return {};
}

template <typename C>
struct List {
  using Value = std::vector<typename C::Value>;
  static JsonResult<Value> Read(const nlohmann::json& v) {
    if (!v.is_array()) return std::unexpected(InvalidType(v, "a sequence"));
    Value list;
    list.reserve(v.size());
    for (const nlohmann::json& element : v) {
      auto item = C::Read(element);
      if (!item) return std::unexpected(std::move(item.error()));
      list.push_back(std::move(*item));
    }
    return list;
  }
  template <typename J>
  static WriteResult Write(const Value& v, J& out) {
    return WriteElements<C>(v, out);
  }
  static WriteResult Print(const Value& v, JsonPrinter& out) { return PrintElements<C>(v, out); }
};

// A JSON object whose keys are texts and whose values are C; held, and
// written, in byte order of the keys.
template <typename C>
struct TextMap {
  using Value = std::map<std::string, typename C::Value>;
  static JsonResult<Value> Read(const nlohmann::json& v) {
    if (!v.is_object()) return std::unexpected(InvalidType(v, "a map"));
    Value map;
    for (auto entry = v.begin(); entry != v.end(); ++entry) {
      auto item = C::Read(entry.value());
      if (!item) return std::unexpected(std::move(item.error()));
      map.emplace(entry.key(), std::move(*item));
    }
    return map;
  }
  template <typename J>
  static WriteResult Write(const Value& v, J& out) {
    out = J::object();
    for (const auto& [key, item] : v) {
      J element;
      if (auto written = C::Write(item, element); !written) return written;
      out[key] = std::move(element);
    }
    return {};
  }
  static WriteResult Print(const Value& v, JsonPrinter& out) {
    out.BeginObject();
    for (const auto& [key, item] : v) {
      out.Key(key);
      if (auto printed = C::Print(item, out); !printed) return printed;
    }
    out.EndObject();
    return {};
  }
};

// Exactly N values of C in a JSON array. Fixed arrays ("an array of length
// N") and tuples ("a tuple of size N") differ only in their texts.
template <typename C, std::size_t N, bool kTuple>
struct Fixed {
  using Value = std::array<typename C::Value, N>;
  static std::string Expected() {
    return (kTuple ? "a tuple of size " : "an array of length ") + std::to_string(N);
  }
  static JsonResult<Value> Read(const nlohmann::json& v) {
    if (!v.is_array()) return std::unexpected(InvalidType(v, Expected()));
    Value values{};
    for (std::size_t i = 0; i < N; ++i) {
      if (i == v.size()) return std::unexpected(InvalidLength(i, Expected()));
      auto item = C::Read(v[i]);
      if (!item) return std::unexpected(std::move(item.error()));
      values[i] = std::move(*item);
    }
    if (v.size() > N) return std::unexpected(InvalidLength(v.size(), "fewer elements in array"));
    return values;
  }
  template <typename J>
  static WriteResult Write(const Value& v, J& out) {
    return WriteElements<C>(v, out);
  }
  static WriteResult Print(const Value& v, JsonPrinter& out) { return PrintElements<C>(v, out); }
};
template <typename C, std::size_t N>
using Array = Fixed<C, N, false>;
template <typename C, std::size_t N>
using Tuple = Fixed<C, N, true>;

enum class Presence {
  kRequired,  // a missing key fails
  kOptional,  // a missing key gives none (the codec is Optional<...>)
  kDefault,   // a missing key, or the end of the array form, gives `fallback`
  kKeyDefault,  // a missing key gives `fallback`; the array form needs the position
};

template <typename R, typename C>
struct Field {
  using Codec = C;
  std::string_view key;
  typename C::Value R::*member;
  Presence presence;
  typename C::Value fallback{};
};

template <typename C, typename R>
Field<R, C> Required(std::string_view key, typename C::Value R::*member) {
  return {key, member, Presence::kRequired, {}};
}

template <typename C, typename R>
Field<R, Optional<C>> Opt(std::string_view key,
                          typename Optional<C>::Value R::*member) {
  return {key, member, Presence::kOptional, {}};
}

template <typename C, typename R>
Field<R, C> Defaulted(std::string_view key, typename C::Value R::*member,
                      typename C::Value fallback = {}) {
  return {key, member, Presence::kDefault, std::move(fallback)};
}

template <typename C, typename R>
Field<R, C> KeyDefaulted(std::string_view key, typename C::Value R::*member,
                         typename C::Value fallback = {}) {
  return {key, member, Presence::kKeyDefault, std::move(fallback)};
}

// Calls `visit` with row `index` of `rows`.
template <typename Rows, typename Visit>
void VisitRow(const Rows& rows, std::size_t index, Visit&& visit) {
  std::apply(
      [&](const auto&... row) {
        std::size_t i = 0;
        ((i++ == index ? visit(row) : void()), ...);
      },
      rows);
}

template <typename R>
constexpr std::size_t FieldCount() {
  return std::tuple_size_v<std::decay_t<decltype(RecordFields<R>::Rows())>>;
}

// True when RecordFields<R> declares kDefaultedAsWhole true: every missing
// field then takes its value from R{}.
template <typename R>
constexpr bool DefaultedAsWhole() {
  if constexpr (requires { RecordFields<R>::kDefaultedAsWhole; }) {
    return RecordFields<R>::kDefaultedAsWhole;
  } else {
    return false;
  }
}

template <typename R>
std::string RecordDescription() {
  return "struct " + std::string(RecordFields<R>::kName);
}

// The keys of R's fields in byte order, each with its field's position.
// The readers and writers rely on every key of a table being its own (the
// writers append members without looking for an earlier one), so a table
// that repeats a key is a programming error, reported at its first use.
template <typename R>
const auto& KeysInByteOrder() {
  static const auto keys = [] {
    std::array<std::pair<std::string_view, std::size_t>, FieldCount<R>()> sorted{};
    std::size_t index = 0;
    std::apply([&](const auto&... row) { ((sorted[index] = {row.key, index}, ++index), ...); },
               RecordFields<R>::Rows());
    std::sort(sorted.begin(), sorted.end());
    const auto repeated =
        std::adjacent_find(sorted.begin(), sorted.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; });
    if (repeated != sorted.end()) {
      throw std::logic_error("the field table of " + std::string(RecordFields<R>::kName) +
                             " repeats the key " + std::string(repeated->first));
    }
    return sorted;
  }();
  return keys;
}

template <typename R>
JsonResult<R> ReadMapForm(const nlohmann::json& value) {
  using Table = RecordFields<R>;
  constexpr std::size_t kCount = FieldCount<R>();
  R record{};
  std::array<bool, kCount> seen{};
  std::optional<std::string> error;
  // The entries come in byte order of their keys, as the field keys in
  // `keys`: one walk through both finds every entry's field.
  const auto& keys = KeysInByteOrder<R>();
  std::size_t next_key = 0;
  for (auto entry = value.begin(); entry != value.end(); ++entry) {
    const std::string_view key = entry.key();
    while (next_key < kCount && keys[next_key].first < key) ++next_key;
    if (next_key == kCount || keys[next_key].first != key) continue;
    const std::size_t index = keys[next_key].second;
    if (seen[index]) return std::unexpected(DuplicateField(entry.key()));
    VisitRow(Table::Rows(), index, [&](const auto& row) {
      auto read = std::decay_t<decltype(row)>::Codec::Read(entry.value());
      if (read) {
        record.*row.member = std::move(*read);
      } else {
        error = std::move(read.error());
      }
    });
    if (error) return std::unexpected(std::move(*error));
    seen[index] = true;
  }
  for (std::size_t index = 0; index < kCount && !error; ++index) {
    if (seen[index]) continue;
    VisitRow(Table::Rows(), index, [&](const auto& row) {
      if (DefaultedAsWhole<R>() || row.presence == Presence::kOptional) return;  // as in R{}
      if (row.presence == Presence::kDefault || row.presence == Presence::kKeyDefault) {
        record.*row.member = row.fallback;
      } else {
        error = MissingField(row.key);
      }
    });
  }
  if (error) return std::unexpected(std::move(*error));
  return record;
}

template <typename R>
JsonResult<R> ReadArrayForm(const nlohmann::json& value) {
  using Table = RecordFields<R>;
  constexpr std::size_t kCount = FieldCount<R>();
  R record{};
  std::optional<std::string> error;
  for (std::size_t index = 0; index < kCount && !error; ++index) {
    VisitRow(Table::Rows(), index, [&](const auto& row) {
      if (index < value.size()) {
        auto read = std::decay_t<decltype(row)>::Codec::Read(value[index]);
        if (read) {
          record.*row.member = std::move(*read);
        } else {
          error = std::move(read.error());
        }
      } else if (DefaultedAsWhole<R>()) {
        // R{} holds the default already.
      } else if (row.presence == Presence::kDefault) {
        record.*row.member = row.fallback;
      } else {
        error = InvalidLength(index, RecordDescription<R>() + " with " + std::to_string(kCount) +
                                         " elements");
      }
    });
  }
  if (error) return std::unexpected(std::move(*error));
  if (value.size() > kCount) {
    return std::unexpected(InvalidLength(value.size(), "fewer elements in array"));
  }
  return record;
}

// Adds the member `key` to `object`, which has no member of that name yet:
// an ordered object appends it without searching its keys first.
template <typename J>
void AddNewMember(J& object, std::string_view key, J&& value) {
  auto& members = object.template get_ref<typename J::object_t&>();
  if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
    members.Container::emplace_back(std::string(key), std::move(value));
  } else {
    members.emplace(std::string(key), std::move(value));
  }
}

template <typename R, typename J>
WriteResult WriteMapForm(const R& record, J& out) {
  KeysInByteOrder<R>();  // checks once that the table's keys are distinct
  out = J::object();
  if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
    out.template get_ref<typename J::object_t&>().reserve(FieldCount<R>());
  }
  WriteResult result;
  std::apply(
      [&](const auto&... row) {
        (
            [&] {
              if (!result) return;
              J member;
              result = std::decay_t<decltype(row)>::Codec::Write(record.*row.member, member);
              if (result) AddNewMember(out, row.key, std::move(member));
            }(),
            ...);
      },
      RecordFields<R>::Rows());
  return result;
}

template <typename R>
WriteResult PrintMapForm(const R& record, JsonPrinter& out) {
  KeysInByteOrder<R>();  // checks once that the table's keys are distinct
  out.BeginObject();
  WriteResult result;
  std::apply(
      [&](const auto&... row) {
        (
            [&] {
              if (!result) return;
              out.Key(row.key);
              result = std::decay_t<decltype(row)>::Codec::Print(record.*row.member, out);
            }(),
            ...);
      },
      RecordFields<R>::Rows());
  if (result) out.EndObject();
  return result;
}

}  // namespace corvane::common::fields

namespace corvane::common {

template <typename R>
JsonResult<R> JsonRecord<R>::from_json_value(const nlohmann::json& value) {
  if (value.is_object()) return fields::ReadMapForm<R>(value);
  if (value.is_array()) return fields::ReadArrayForm<R>(value);
  return std::unexpected(InvalidType(value, fields::RecordDescription<R>()));
}

template <typename R>
std::size_t JsonRecord<R>::field_from_key(std::string_view key) {
  constexpr std::size_t kIgnore = fields::FieldCount<R>();
  std::size_t found = kIgnore;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... row) {
        (
            [&] {
              if (found == kIgnore && row.key == key) found = index;
              ++index;
            }(),
            ...);
      },
      RecordFields<R>::Rows());
  return found;
}

template <typename R>
WriteResult JsonRecord<R>::write_json(nlohmann::ordered_json& out) const {
  return fields::WriteMapForm(static_cast<const R&>(*this), out);
}

template <typename R>
WriteResult JsonRecord<R>::write_json(nlohmann::json& out) const {
  return fields::WriteMapForm(static_cast<const R&>(*this), out);
}

template <typename R>
WriteResult JsonRecord<R>::print_json(JsonPrinter& out) const {
  return fields::PrintMapForm(static_cast<const R&>(*this), out);
}

template <typename R>
JsonResult<std::string> JsonRecord<R>::to_json() const {
  JsonPrinter printer;
  if (auto printed = print_json(printer); !printed) return std::unexpected(printed.error());
  return printer.Take();
}

template <typename R>
JsonResult<R> JsonRecord<R>::from_json_text(std::string_view text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  return from_json_value(value);
}

template <typename R>
JsonResult<std::string> JsonRecord<R>::to_pretty_json() const {
  JsonPrinter printer(JsonLayout::kIndented);
  if (auto printed = print_json(printer); !printed) return std::unexpected(printed.error());
  return printer.Take();
}

template <typename R>
JsonResult<nlohmann::json> JsonRecord<R>::to_json_value() const {
  nlohmann::json tree;
  if (auto written = write_json(tree); !written) return std::unexpected(written.error());
  return tree;
}

}  // namespace corvane::common
