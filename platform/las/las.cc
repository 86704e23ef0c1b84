/*
 * Turns a header, its records and a stream of points into the bytes of a LAS or LAZ file, written
 * to a seekable file of the caller. The header is checked first, then written with provisional
 * counts and bounds; points are quantized to scaled 32-bit integers and either written directly or
 * gathered into compressed chunks. Finishing goes back to fill in what only the points could tell.
 * On disk the order is header, records, for LAZ an 8-byte table offset, points, for LAZ the chunk
 * table, then extended records. The writer's methods share one state object, and failures come
 * back as text in `std::expected`.
 */
#include "platform/las/las.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/las/laz.h"

namespace platform::las {
namespace {

// These sizes must equal what `HeaderBytes` emits: 107 bytes up to the record length, 24 of legacy
// counts and 96 of scales, offsets and bounds make 227; the LAS 1.4 tail adds 148, giving 375.
constexpr std::uint16_t kHeaderSize12 = 227;
constexpr std::uint16_t kHeaderSize14 = 375;
constexpr std::size_t kRecordHeaderSize = 54;
constexpr std::uint16_t kWktRecordId = 2112;
constexpr std::uint16_t kLaszipRecordId = 22204;

class Bytes {
 public:
  // Callers name `T` explicitly because it fixes the width of the field: `Put<std::uint32_t>(0)`
  // appends four bytes whatever the argument's own type.
  template <typename T>
  void Put(T value) {
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));  // little-endian machines only
    data_.append(raw, sizeof(T));
  }
  // A text field of `size` bytes, NUL-padded.
  void Text(std::string_view text, std::size_t size) {
    // Longer text is cut to `size`, so the field width holds in every case; "LASF_Projection" in a
    // 16-byte field gets one NUL.
    data_.append(text.substr(0, size));
    data_.append(size - std::min(size, text.size()), '\0');
  }
  void Append(std::string_view bytes) { data_.append(bytes); }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// Both forms differ only in the width of the length field: 2 bytes make a 54-byte record header, 8
// bytes a 60-byte one for extended records.
std::string RecordBytes(const Record& record, bool extended) {
  Bytes out;
  out.Put<std::uint16_t>(0);
  out.Text(record.user_id, 16);
  out.Put<std::uint16_t>(record.record_id);
  if (extended) {
    out.Put<std::uint64_t>(record.data.size());
  } else {
    // The cast loses nothing for the caller's records, since `CheckHeader` refuses more than 65535
    // bytes of data in a plain record.
    out.Put<std::uint16_t>(static_cast<std::uint16_t>(record.data.size()));
  }
  out.Text(record.description, 32);
  out.Append(record.data);
  return out.data();
}

// The user id alone decides, so key records such as 34735 count as well as WKT ones.
bool IsCrsRecord(const Record& record) {
  return record.user_id == "LASF_Projection";
}

std::expected<void, std::string> WriteAll(std::FILE* file, const void* data, std::size_t size) {
  if (size != 0 && std::fwrite(data, 1, size, file) != size) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

std::expected<void, std::string> SeekTo(std::FILE* file, std::uint64_t position) {
  if (fseeko(file, static_cast<off_t>(position), SEEK_SET) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

std::expected<std::int32_t, std::string> Quantize(double value, double offset, double scale,
                                                  char axis) {
  // With offset 0 and scale 0.001, 12.3456 becomes 12345.6 and is stored as 12346.
  const double q = std::round((value - offset) / scale);
  // The test is written as a negation so that NaN, for which both comparisons are false, is
  // refused too. It must precede the cast, which is undefined for values outside the target range.
  if (!(q >= std::numeric_limits<std::int32_t>::min() &&
        q <= std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(fmt::format(
        "{} coordinate {} lies outside the 32-bit range of the file after scaling", axis, value));
  }
  return static_cast<std::int32_t>(q);
}

}  // namespace

// The lengths must match the bytes `Write` puts out: 20 for format 0, 30 for format 6, and 6 more
// for the three colours in formats 2 and 7. The value also goes into the file header.
std::uint16_t PointRecordLength(std::uint8_t format) {
  switch (format) {
    case 0: return 20;
    case 2: return 26;
    case 6: return 30;
    case 7: return 36;
    default: return 0;
  }
}

std::expected<void, std::string> CheckPointFormat(std::uint8_t version_minor,
                                                  std::uint8_t format) {
  if (version_minor != 2 && version_minor != 4) {
    return std::unexpected(fmt::format("LAS version 1.{} is not written", version_minor));
  }
  const bool known = version_minor == 2 ? (format == 0 || format == 2)
                                        : (format == 6 || format == 7);
  if (!known) {
    return std::unexpected(
        fmt::format("LAS 1.{} has no point format {} here", version_minor, format));
  }
  return {};
}

std::expected<void, std::string> CheckHeader(const Header& header) {
  if (auto format = CheckPointFormat(header.version_minor, header.point_format); !format) {
    return format;
  }
  if (header.system_identifier.size() > 32 || header.generating_software.size() > 32) {
    return std::unexpected(std::string("identifier longer than 32 bytes"));
  }
  for (int axis = 0; axis < 3; ++axis) {
    // `!(scale > 0.0)` catches zero, negative and NaN scales alike; infinity needs the separate
    // test. `Quantize` divides by the scale, so none of these may pass.
    if (!(header.scale[axis] > 0.0) || !std::isfinite(header.scale[axis]) ||
        !std::isfinite(header.offset[axis])) {
      return std::unexpected(fmt::format("scale {} and offset {} are not usable",
                                         header.scale[axis], header.offset[axis]));
    }
  }
  // Only plain records have this limit, because their length field has 16 bits; extended ones
  // carry a 64-bit length.
  for (const Record& record : header.records) {
    if (record.data.size() > 0xFFFF) {
      return std::unexpected(fmt::format("record {} holds {} bytes; at most 65535 fit",
                                         record.record_id, record.data.size()));
    }
  }
  // Names are refused here because `Bytes::Text` would cut them silently.
  for (const auto* list : {&header.records, &header.extended_records}) {
    for (const Record& record : *list) {
      if (record.user_id.size() > 16 || record.description.size() > 32) {
        return std::unexpected(fmt::format("record {} has a name too long", record.record_id));
      }
    }
  }
  if (!header.extended_records.empty() && header.version_minor < 4) {
    return std::unexpected(std::string("extended records need LAS 1.4"));
  }
  return {};
}

std::expected<void, std::string> SetWkt(Header& header, std::string_view wkt) {
  // The version is checked before anything is erased, so a refused call leaves the header as it
  // was.
  if (header.version_minor < 4) {
    return std::unexpected(std::string("WKT records need LAS 1.4"));
  }
  // Both lists are cleared, since an earlier call may have put its record in either; repeated
  // calls therefore leave one WKT record.
  std::erase_if(header.records, IsCrsRecord);
  std::erase_if(header.extended_records, IsCrsRecord);
  Record record{"LASF_Projection", kWktRecordId, "", std::string(wkt)};
  // 65535 bytes still go into a plain record; 65536 need an extended one.
  if (record.data.size() > 0xFFFF) {
    header.extended_records.push_back(std::move(record));
  } else {
    header.records.push_back(std::move(record));
  }
  header.global_encoding |= kGlobalEncodingWkt;
  return {};
}

// `Start` fixes the header, record length and point offset; `Write` advances the count, bounds and
// chunks; `Finish` reads them all to complete the file. The `FILE` pointer is borrowed and is not
// closed here.
struct Writer::State {
  std::FILE* file = nullptr;
  Header header;
  std::uint16_t record_length = 0;
  std::uint32_t offset_to_points = 0;
  // Points accepted so far; 0 also tells `Write` that the bounds have no first value yet.
  std::uint64_t count = 0;
  std::array<double, 3> min = {0, 0, 0}, max = {0, 0, 0};
  bool finished = false;
  // LAZ: the chunk being filled and the sizes of those written.
  std::optional<laz::PointwiseChunk> chunk;
  // One entry per closed chunk in file order, from which `Finish` builds the chunk table.
  std::vector<std::uint32_t> chunk_bytes;

  // The length depends only on the version, which is what lets `Finish` write the final header
  // over the provisional one without touching the records behind it.
  std::string HeaderBytes(std::uint64_t first_extended_record) const {
    const bool v14 = header.version_minor == 4;
    Bytes out;
    out.Text("LASF", 4);
    out.Put<std::uint16_t>(header.file_source_id);
    out.Put<std::uint16_t>(header.global_encoding);
    out.Text("", 16);  // project identifier
    out.Put<std::uint8_t>(1);
    out.Put<std::uint8_t>(header.version_minor);
    out.Text(header.system_identifier, 32);
    out.Text(header.generating_software, 32);
    out.Put<std::uint16_t>(header.day_of_year);
    out.Put<std::uint16_t>(header.year);
    out.Put<std::uint16_t>(v14 ? kHeaderSize14 : kHeaderSize12);
    out.Put<std::uint32_t>(offset_to_points);
    // The laszip record is added by `Start` to the output but not to `header.records`, hence the
    // extra 1.
    out.Put<std::uint32_t>(static_cast<std::uint32_t>(header.records.size() +
                                                      (header.compressed ? 1 : 0)));
    // Bit 7 marks compression, so compressed format 2 is stored as 0x82.
    out.Put<std::uint8_t>(header.point_format | (header.compressed ? 0x80 : 0));
    out.Put<std::uint16_t>(record_length);
    // Formats 6 and up keep the legacy counts at 0.
    const bool legacy = header.point_format < 6 && count <= 0xFFFFFFFFu;
    const std::uint32_t legacy_count = legacy ? static_cast<std::uint32_t>(count) : 0;
    out.Put<std::uint32_t>(legacy_count);
    out.Put<std::uint32_t>(legacy_count);  // every point is its pulse's first return
    for (int i = 1; i < 5; ++i) out.Put<std::uint32_t>(0);
    for (double s : header.scale) out.Put<double>(s);
    for (double o : header.offset) out.Put<double>(o);
    // The maximum comes before the minimum for each axis. In a file without points all six stay 0.
    for (int axis = 0; axis < 3; ++axis) {
      out.Put<double>(max[axis]);
      out.Put<double>(min[axis]);
    }
    if (v14) {
      out.Put<std::uint64_t>(0);  // no waveform data
      out.Put<std::uint64_t>(first_extended_record);
      out.Put<std::uint32_t>(static_cast<std::uint32_t>(header.extended_records.size()));
      // The total is followed by fifteen counts by return number; the first equals the total
      // because `Write` marks every point as return 1 of 1.
      out.Put<std::uint64_t>(count);
      out.Put<std::uint64_t>(count);
      for (int i = 1; i < 15; ++i) out.Put<std::uint64_t>(0);
    }
    return out.data();
  }

  // Needs an open chunk. Resetting it makes the next `Write` begin a new one, and its size is
  // noted for the chunk table.
  std::expected<void, std::string> FlushChunk() {
    std::vector<std::uint8_t> bytes = chunk->Close();
    chunk.reset();
    chunk_bytes.push_back(static_cast<std::uint32_t>(bytes.size()));
    return WriteAll(file, bytes.data(), bytes.size());
  }
};

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
// These members are defaulted here rather than in the header, where `State` is incomplete and
// `unique_ptr` could not destroy it.
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

std::uint64_t Writer::count() const { return state_->count; }

std::expected<Writer, std::string> Writer::Start(std::FILE* file, Header header) {
  if (auto checked = CheckHeader(header); !checked) return std::unexpected(checked.error());
  // Past this check a compressed file can only have format 0 or 2.
  if (header.compressed && header.version_minor == 4) {
    return std::unexpected(
        std::string("LAZ compression of LAS 1.4 point formats is not available in this build"));
  }
  auto state = std::make_unique<State>();
  state->file = file;
  state->record_length = PointRecordLength(header.point_format);
  std::string records;
  // The records are serialized before the header, which has to state where the points begin and so
  // needs their total size.
  for (const Record& record : header.records) records += RecordBytes(record, false);
  if (header.compressed) {
    records += RecordBytes(Record{"laszip encoded", kLaszipRecordId, "Corvane LAZ encoder",
                                  laz::LaszipRecordData(header.point_format)},
                           false);
  }
  state->header = std::move(header);
  const std::size_t header_size =
      state->header.version_minor == 4 ? kHeaderSize14 : kHeaderSize12;
  // A LAS 1.4 file with one record of 4 data bytes gets 375 + 54 + 4 = 433. In LAZ this is the
  // position of the 8-byte table offset, ahead of the first chunk.
  state->offset_to_points = static_cast<std::uint32_t>(header_size + records.size());
  const std::string head = state->HeaderBytes(0);
  if (auto written = WriteAll(file, head.data(), head.size()); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = WriteAll(file, records.data(), records.size()); !written) {
    return std::unexpected(written.error());
  }
  if (state->header.compressed) {
    // The chunk table's offset, known once the points are written.
    const std::int64_t unknown = -1;
    if (auto written = WriteAll(file, &unknown, 8); !written) {
      return std::unexpected(written.error());
    }
  }
  return Writer(std::move(state));
}

std::expected<void, std::string> Writer::Write(const Point& point) {
  State& s = *state_;
  if (s.finished) return std::unexpected(std::string("the file is already finished"));
  const Header& h = s.header;
  std::int32_t q[3];
  const double values[3] = {point.x, point.y, point.z};
  // All three axes are quantized before anything is written, so a refused coordinate leaves the
  // file, count and bounds unchanged.
  for (int axis = 0; axis < 3; ++axis) {
    auto quantized = Quantize(values[axis], h.offset[axis], h.scale[axis], "xyz"[axis]);
    if (!quantized) return std::unexpected(quantized.error());
    q[axis] = *quantized;
  }
  Bytes out;
  for (std::int32_t v : q) out.Put<std::int32_t>(v);
  out.Put<std::uint16_t>(point.intensity);
  if (h.point_format < 6) {
    // Formats below 6 give return number and number of returns three bits each, making 9; the
    // later formats use four bits each, making 17.
    out.Put<std::uint8_t>(1 | (1 << 3));  // return 1 of 1
    out.Put<std::uint8_t>(point.classification);
    out.Put<std::int8_t>(0);    // scan angle rank
    out.Put<std::uint8_t>(0);   // user data
    out.Put<std::uint16_t>(0);  // point source id
  } else {
    out.Put<std::uint8_t>(1 | (1 << 4));  // return 1 of 1
    out.Put<std::uint8_t>(0);             // flags, channel, scan direction, edge
    out.Put<std::uint8_t>(point.classification);
    out.Put<std::uint8_t>(0);   // user data
    out.Put<std::int16_t>(0);   // scan angle
    out.Put<std::uint16_t>(0);  // point source id
    out.Put<double>(point.gps_time);
  }
  if (h.point_format == 2 || h.point_format == 7) {
    out.Put<std::uint16_t>(point.red);
    out.Put<std::uint16_t>(point.green);
    out.Put<std::uint16_t>(point.blue);
  }
  const std::string& record = out.data();
  if (h.compressed) {
    // A chunk is opened only when a point arrives, so no empty one is ever flushed. Colour is
    // passed on for format 2 alone.
    if (!s.chunk) s.chunk.emplace(h.point_format == 2);
    s.chunk->Add(reinterpret_cast<const std::uint8_t*>(record.data()));
    // A full chunk is flushed at once, so `Finish` finds at most a partly filled one, and none
    // when the count is a multiple of the chunk size.
    if (s.chunk->count() == laz::kChunkPoints) {
      if (auto flushed = s.FlushChunk(); !flushed) return flushed;
    }
  } else if (auto written = WriteAll(s.file, record.data(), record.size()); !written) {
    return written;
  }
  // The bounds are those of the stored coordinates.
  for (int axis = 0; axis < 3; ++axis) {
    // For 12.3456 at scale 0.001 the bounds see about 12.346, the value a reader will compute, and
    // not the input.
    const double stored = q[axis] * h.scale[axis] + h.offset[axis];
    // The first point sets both bounds; otherwise the initial 0 would remain the minimum of a file
    // whose coordinates are all positive.
    if (s.count == 0 || stored < s.min[axis]) s.min[axis] = stored;
    if (s.count == 0 || stored > s.max[axis]) s.max[axis] = stored;
  }
  ++s.count;
  return {};
}

std::expected<void, std::string> Writer::Finish() {
  State& s = *state_;
  if (s.finished) return std::unexpected(std::string("the file is already finished"));
  // Set before any output, so after a failure neither `Finish` nor `Write` can be tried again on a
  // half-completed file.
  s.finished = true;
  if (s.header.compressed) {
    if (s.chunk) {
      if (auto flushed = s.FlushChunk(); !flushed) return flushed;
    }
    // The table starts where the last chunk ended, so its position is taken after the flush and
    // before the table is written.
    const off_t table_position = ftello(s.file);
    if (table_position < 0) return std::unexpected(std::string(std::strerror(errno)));
    const std::vector<std::uint8_t> table = laz::ChunkTable(s.chunk_bytes);
    if (auto written = WriteAll(s.file, table.data(), table.size()); !written) return written;
    const std::int64_t position = table_position;
    // Replaces the -1 that `Start` left ahead of the points with the table's position.
    if (auto sought = SeekTo(s.file, s.offset_to_points); !sought) return sought;
    if (auto written = WriteAll(s.file, &position, 8); !written) return written;
    // Returns to the end of the table; extended records written from the current position would
    // otherwise overwrite the first chunk.
    if (auto sought = SeekTo(s.file, static_cast<std::uint64_t>(table_position) + table.size());
        !sought) {
      return sought;
    }
  }
  // Stays 0 in the header when there are no extended records.
  std::uint64_t first_extended = 0;
  if (!s.header.extended_records.empty()) {
    const off_t position = ftello(s.file);
    if (position < 0) return std::unexpected(std::string(std::strerror(errno)));
    first_extended = static_cast<std::uint64_t>(position);
    for (const Record& record : s.header.extended_records) {
      const std::string bytes = RecordBytes(record, true);
      if (auto written = WriteAll(s.file, bytes.data(), bytes.size()); !written) return written;
    }
  }
  // The header comes last because the counts, bounds and extended-record position are final only
  // now.
  const std::string head = s.HeaderBytes(first_extended);
  if (auto sought = SeekTo(s.file, 0); !sought) return sought;
  if (auto written = WriteAll(s.file, head.data(), head.size()); !written) return written;
  // Flushing brings out errors of writes still held in the stream's buffer; the file itself stays
  // open for the caller.
  if (std::fflush(s.file) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace platform::las
