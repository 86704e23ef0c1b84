// PLY files for the reader and writer tests: built from a property table in
// any of the three body encodings, and served from memory.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crates/marrel-error/io_error.h"
#include "crates/marrel-serde/import.h"
#include "crates/marrel-serde/ply_rows.h"

namespace marrel::serde::testing {

// A property as declared: "float x", "list uchar int vertex_indices".
struct Prop {
  Prop(std::string type, std::string name, std::string list_count = "")
      : type(std::move(type)), name(std::move(name)), list_count(std::move(list_count)) {}
  std::string type;
  std::string name;
  std::string list_count;  // empty for scalars
};

// One element with its rows; each row holds one value list per property (a
// single value for scalars).
struct El {
  El(std::string name, std::vector<Prop> props, std::vector<std::vector<std::vector<double>>> rows,
     int64_t declared = -1)
      : name(std::move(name)), props(std::move(props)), rows(std::move(rows)), declared(declared) {}
  std::string name;
  std::vector<Prop> props;
  std::vector<std::vector<std::vector<double>>> rows;
  // Declared row count when it differs from rows.size().
  int64_t declared = -1;
};

inline const char* EncodingName(ply::Encoding e) {
  switch (e) {
    case ply::Encoding::kAscii: return "ascii";
    case ply::Encoding::kBinaryLittleEndian: return "binary_little_endian";
    case ply::Encoding::kBinaryBigEndian: return "binary_big_endian";
  }
  return "";
}

inline void AppendValue(std::string& out, ply::Encoding e, const std::string& type, double v) {
  if (e == ply::Encoding::kAscii) {
    if (type == "float" || type == "double") {
      out += fmt::format("{} ", v);
    } else {
      out += fmt::format("{} ", static_cast<int64_t>(v));
    }
    return;
  }
  uint8_t bytes[8];
  size_t width = 0;
  auto put = [&](auto x) {
    width = sizeof(x);
    std::memcpy(bytes, &x, width);
  };
  if (type == "char") put(static_cast<int8_t>(v));
  else if (type == "uchar") put(static_cast<uint8_t>(v));
  else if (type == "short") put(static_cast<int16_t>(v));
  else if (type == "ushort") put(static_cast<uint16_t>(v));
  else if (type == "int") put(static_cast<int32_t>(v));
  else if (type == "uint") put(static_cast<uint32_t>(v));
  else if (type == "float") put(static_cast<float>(v));
  else put(v);
  if (e == ply::Encoding::kBinaryBigEndian) std::reverse(bytes, bytes + width);
  out.append(reinterpret_cast<const char*>(bytes), width);
}

inline std::string MakePly(ply::Encoding e, const std::vector<El>& elements,
                           const std::vector<std::string>& comments = {}) {
  std::string out = fmt::format("ply\nformat {} 1.0\n", EncodingName(e));
  for (const auto& c : comments) out += "comment " + c + "\n";
  for (const El& el : elements) {
    out += fmt::format("element {} {}\n", el.name,
                       el.declared >= 0 ? static_cast<uint64_t>(el.declared) : el.rows.size());
    for (const Prop& p : el.props) {
      if (p.list_count.empty()) {
        out += fmt::format("property {} {}\n", p.type, p.name);
      } else {
        out += fmt::format("property list {} {} {}\n", p.list_count, p.type, p.name);
      }
    }
  }
  out += "end_header\n";
  for (const El& el : elements) {
    for (const auto& row : el.rows) {
      for (size_t i = 0; i < el.props.size(); ++i) {
        const Prop& p = el.props[i];
        if (!p.list_count.empty()) AppendValue(out, e, p.list_count, row[i].size());
        for (double v : row[i]) AppendValue(out, e, p.type, v);
      }
      if (e == ply::Encoding::kAscii) out.back() = '\n';
    }
  }
  return out;
}

// Serves a byte string in reads of at most `chunk` bytes.
class MemorySource : public ByteReader {
 public:
  explicit MemorySource(std::string bytes, size_t chunk = 1 << 20)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  IoResult<size_t> Read(std::span<uint8_t> into) override {
    const size_t n = std::min({into.size(), chunk_, bytes_.size() - at_});
    std::memcpy(into.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t chunk_;
  size_t at_ = 0;
};

inline std::unique_ptr<ByteReader> Source(std::string bytes) {
  return std::make_unique<MemorySource>(std::move(bytes));
}

// Every item a reader of `file` gives until its end.
inline std::vector<IoResult<SplatMessage>> ReadAll(std::string file,
                                                   std::optional<uint32_t> subsample = {}) {
  SplatPlyReader reader(Source(std::move(file)), subsample, false);
  std::vector<IoResult<SplatMessage>> items;
  while (auto item = reader.Next()) items.push_back(std::move(*item));
  return items;
}

}  // namespace marrel::serde::testing
