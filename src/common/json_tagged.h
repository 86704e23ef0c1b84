// The reader and writer of internally tagged records: enumerations whose
// variants are records (JsonRecord), given as one JSON object whose tag key
// names the variant and whose other keys are the variant's own fields (the
// tag may stand anywhere among the keys), or as an array holding the tag
// first and then the variant's fields in order.
//
// Reading fails for a value that is neither object nor array ("invalid
// type: ..., expected <expected>"), for a missing tag ("missing field
// `<tag>`", also for an empty array), for a tag that is not a string
// ("expected variant identifier"), for a tag that names no variant (unknown
// variant, the names in order) and for the variant's own fields by the
// record rules. Writing puts the tag first, then the variant's keys in
// order. Include this header only where such records are defined.
#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "src/common/json_read.h"
#include "src/common/json_record.h"

namespace corvane::common::fields {

// The field table of a variant without fields of its own (RecordFields<R>
// derives from it and adds kName).
struct NoFields {
  static const auto& Rows() {
    static const auto rows = std::tuple<>{};
    return rows;
  }
};

// Reads variant `index` of V from `fields`.
template <typename V, std::size_t... I>
JsonResult<V> ReadVariant(std::size_t index, const nlohmann::json& fields,
                          std::index_sequence<I...>) {
  JsonResult<V> result = std::unexpected(std::string());
  (
      [&] {
        if (I != index) return;
        auto read = std::variant_alternative_t<I, V>::from_json_value(fields);
        if (read) {
          result = V(std::in_place_index<I>, std::move(*read));
        } else {
          result = std::unexpected(std::move(read.error()));
        }
      }(),
      ...);
  return result;
}

// Reads the variant V (one alternative per name of `names`, in order).
template <typename V, std::size_t N>
JsonResult<V> ReadTagged(const nlohmann::json& value, std::string_view tag_key,
                         const std::array<std::string_view, N>& names, std::string_view expected) {
  const nlohmann::json* tag = nullptr;
  nlohmann::json fields;
  if (value.is_object()) {
    fields = nlohmann::json::object();
    for (auto entry = value.begin(); entry != value.end(); ++entry) {
      if (entry.key() == tag_key) {
        tag = &entry.value();
      } else {
        fields[entry.key()] = entry.value();
      }
    }
  } else if (value.is_array()) {
    if (!value.empty()) tag = &value[0];
    fields = nlohmann::json::array();
    for (std::size_t i = 1; i < value.size(); ++i) fields.push_back(value[i]);
  } else {
    return std::unexpected(InvalidType(value, expected));
  }
  if (tag == nullptr) return std::unexpected(MissingField(tag_key));
  if (!tag->is_string()) return std::unexpected(InvalidType(*tag, "variant identifier"));
  const std::string& name = tag->get_ref<const std::string&>();
  for (std::size_t index = 0; index < N; ++index) {
    if (names[index] == name) {
      return ReadVariant<V>(index, fields, std::make_index_sequence<std::variant_size_v<V>>());
    }
  }
  return std::unexpected(UnknownVariant(name, names));
}

// Writes `variant` as an object: the tag, then the variant's fields.
template <typename V, std::size_t N, typename J>
WriteResult WriteTagged(const V& variant, std::string_view tag_key,
                        const std::array<std::string_view, N>& names, J& out) {
  out = J::object();
  out[std::string(tag_key)] = std::string(names[variant.index()]);
  J fields;
  WriteResult written =
      std::visit([&](const auto& alternative) { return alternative.write_json(fields); }, variant);
  if (!written) return written;
  for (auto entry = fields.begin(); entry != fields.end(); ++entry) {
    out[entry.key()] = entry.value();
  }
  return {};
}

}  // namespace corvane::common::fields
