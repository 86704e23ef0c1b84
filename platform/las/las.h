// A LAS point-cloud writer: versions 1.2 and 1.4, point formats 0 and 2
// (LAS 1.2) and 6 and 7 (LAS 1.4), plain or compressed as LAZ.
//
// A `Header` holds what the caller decides (version, format, identifiers,
// date, scale and offset, records); the counts and bounds are the writer's
// and come from the points actually written. `Writer::Start` writes the
// header and the records, `Write` appends one point, `Finish` completes
// the file: it rewrites the header with the counts and bounds and, for
// LAZ, closes the last chunk and writes the chunk table.
//
// LAZ output follows LASzip's layout: the point-format byte carries the
// compressed flag (bit 7), a "laszip encoded" record (22204) describes the
// items, the point data opens with the offset of the chunk table, and the
// points are compressed in chunks of 50,000 by the point-wise
// coder (POINT10 and RGB12, version 2).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::las {

// The global-encoding bit that says the CRS is given as WKT.
inline constexpr std::uint16_t kGlobalEncodingWkt = 1u << 4;

// A variable-length record; `extended` ones follow the points (LAS 1.4).
struct Record {
  std::string user_id;      // at most 16 bytes
  std::uint16_t record_id = 0;
  std::string description;  // at most 32 bytes
  std::string data;
};

struct Header {
  std::uint8_t version_minor = 2;  // 2 or 4
  std::uint8_t point_format = 0;
  bool compressed = false;
  std::uint16_t file_source_id = 0;
  std::uint16_t global_encoding = 0;
  std::string system_identifier;    // at most 32 bytes
  std::string generating_software;  // at most 32 bytes
  std::uint16_t day_of_year = 0;
  std::uint16_t year = 0;
  std::array<double, 3> scale = {0.001, 0.001, 0.001};
  std::array<double, 3> offset = {0.0, 0.0, 0.0};
  std::vector<Record> records;
  std::vector<Record> extended_records;
};

// Whether `format` exists in the version ("LAS 1.2 has no point format 6").
std::expected<void, std::string> CheckPointFormat(std::uint8_t version_minor,
                                                  std::uint8_t format);
// Checks the header as a whole: version, format, field lengths, scales.
std::expected<void, std::string> CheckHeader(const Header& header);
// Bytes of one uncompressed point record of `format` (0 for an unknown one).
std::uint16_t PointRecordLength(std::uint8_t format);

// Declares the CRS as WKT (`wkt` as stored, its terminating NUL included):
// removes the coordinate-system records already present, adds the record
// "LASF_Projection" 2112 (an extended record above 65,535 bytes) and sets
// the WKT bit. LAS 1.4 only.
std::expected<void, std::string> SetWkt(Header& header, std::string_view wkt);

// One point. Return number and number of returns are 1, the flags clear,
// scan angle, user data, point source id and channel 0.
struct Point {
  double x = 0.0, y = 0.0, z = 0.0;
  std::uint16_t intensity = 0;
  std::uint8_t classification = 0;
  double gps_time = 0.0;  // formats 6 and 7
  std::uint16_t red = 0, green = 0, blue = 0;  // formats 2 and 7
};

class Writer {
 public:
  // Writes the header and records at the start of `file`, which the caller
  // owns and keeps open until `Finish`; the file must be seekable.
  static std::expected<Writer, std::string> Start(std::FILE* file, Header header);
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  // A coordinate outside the signed 32-bit range after scaling is refused.
  std::expected<void, std::string> Write(const Point& point);
  // Completes the file; the writer is spent afterwards.
  std::expected<void, std::string> Finish();

  std::uint64_t count() const;

 private:
  struct State;
  explicit Writer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::las
