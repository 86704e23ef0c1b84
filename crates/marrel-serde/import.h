// Reading splat PLY files: the standard layout (the trainer's own export,
// and plain point clouds with positions and colours) and the quantised
// layout (chunks of 256 splats with packed 32-bit words).
//
// The reader is a pull object over a byte source. Next() reads only when
// asked and gives the next message, a failure, or the end (nothing). Every
// message is a snapshot of all splats decoded so far; the final one holds
// the whole file and takes the reader's lists over, partial ones (only with
// `emit_updates`, at most one per 1.5 s, below 95 %) hold copies. A quantised
// file with an "sh" element yields one message with DC-only coefficients at
// the end of its vertex rows (progress 0.8) before the final one. After the
// final message or a failure the stream ends.
//
// Values are those of the file: no unit or axis conversion, no defaults for
// missing scales, rotations or opacities (those lists are then absent).
// `sh_coeffs` is coefficient-major with the three channels innermost (DC r,
// g, b, then coefficient 1 r, g, b, ...); the files store the higher
// coefficients channel-major, all red first.
//
// Failures are I/O errors: "Unexpected EOF" (kind unexpected end of file)
// when the data ends before the rows do; "missing PLY header" when the
// header does not parse within the first fill of the buffer; "Unknown
// format" without a "vertex" element; "unsupported number of f_rest
// properties: {} (expected 0, 9, 24, 45 or 72)"; the row decoders' messages;
// "quantised splat file: ..." for quantised files whose elements do not fit
// together. A read error of the source is passed on unchanged.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crates/marrel-error/io_error.h"
#include "crates/marrel-render/render_aux.h"
#include "crates/marrel-serde/ply_rows.h"
#include "crates/marrel-serde/read_buffer.h"

namespace marrel::serde {

using render::SplatRenderMode;

// Splat lists, splats in the order their rows were taken. Values per splat:
// means 3, rotations 4 (rot_0 to rot_3 as stored), log_scales 3, sh_coeffs
// 3·K, raw_opacities 1.
struct SplatData {
  std::vector<float> means;
  std::optional<std::vector<float>> rotations;
  std::optional<std::vector<float>> log_scales;
  std::optional<std::vector<float>> sh_coeffs;
  std::optional<std::vector<float>> raw_opacities;

  size_t num_splats() const { return means.size() / 3; }
};

struct SplatMessage {
  SplatData data;
  std::optional<std::array<float, 3>> up_axis;
  uint32_t total_splats = 0;
  float progress = 0;
  std::optional<SplatRenderMode> render_mode;
};

// The 0.2820948 of DC = (colour - 0.5) / kShC0.
inline constexpr float kShC0 = 0.2820948f;

// Appends the DC triple and, from channel-major `rest` (at least k values),
// k / 3 coefficient triples; the k % 3 values after them are unused.
void PushShCoeffs(float dc_r, float dc_g, float dc_b, std::span<const float> rest, size_t k,
                  std::vector<float>& out);

// At most `max_splats` splats (0: no limit), every step-th from the first,
// step = ceil(n / max_splats). Returns the input itself when nothing goes.
// An sh_coeffs list with fewer values than splats is an internal fault.
SplatData SubsampleSplats(SplatData data, uint32_t max_splats);

// ---- Standard rows ----

// One decoded row of the standard layout: 86 numbers (x, y, z, scale_0-2,
// opacity, rot_0-3, f_dc_0-2, f_rest_0-71; missing ones 0) and three optional
// colours on the 0 to 1 scale for unsigned integer properties.
struct PlyGaussian {
  static constexpr size_t kX = 0, kScale0 = 3, kOpacity = 6, kRot0 = 7, kFDc0 = 11, kFRest0 = 14;
  static constexpr size_t kNumbers = 86;
  std::array<float, kNumbers> values{};
  std::array<std::optional<float>, 3> colour;  // red, green, blue
};

struct GaussianRow {
  using Record = PlyGaussian;
  static constexpr size_t kFields = 89;
  static constexpr std::string_view kLengthText = "struct PlyGaussian with 89 elements";
  static int Field(std::string_view name);
  static int NamePosition(std::string_view name);
  static std::string_view FieldName(size_t field);
  static std::string_view Expected(size_t field);
  static bool Required(size_t field) { return field < 3; }
  static IoResult<void> Set(PlyGaussian& row, size_t field, const ply::Scalar& v);
};

// A colour as 0 to 1: unsigned integers divided by their maximum, floats as
// they are, signed integers refused.
IoResult<float> ReadColorValue(const ply::Scalar& v);

// ---- Quantised rows ----

// Bounds of one chunk of 256 splats: position, log-scale, colour.
struct QuantMeta {
  std::array<float, 18> bounds{};  // min_x, max_x, min_y, ..., min_b, max_b
};

// One vertex row with its four words decoded.
struct QuantSplat {
  std::array<float, 3> position{};
  std::array<float, 3> scale{};
  std::array<float, 4> rotation{};
  std::array<float, 4> colour{};  // red, green, blue, alpha
};

// One sh row: up to 72 coefficients, missing ones 0.
struct QuantSh {
  std::array<float, 72> coeffs{};
};

struct QuantMetaRow {
  using Record = QuantMeta;
  static constexpr size_t kFields = 18;
  static constexpr std::string_view kLengthText = "struct QuantMeta with 18 elements";
  static int Field(std::string_view name);
  static int NamePosition(std::string_view name) { return Field(name); }
  static std::string_view FieldName(size_t field);
  static std::string_view Expected(size_t) { return "f32"; }
  static bool Required(size_t) { return true; }
  static IoResult<void> Set(QuantMeta& row, size_t field, const ply::Scalar& v);
};

struct QuantSplatRow {
  using Record = QuantSplat;
  static constexpr size_t kFields = 4;
  static constexpr std::string_view kLengthText = "struct QuantSplat with 4 elements";
  static int Field(std::string_view name);
  static int NamePosition(std::string_view name) { return Field(name); }
  static std::string_view FieldName(size_t field);
  static std::string_view Expected(size_t) { return "u32"; }
  static bool Required(size_t) { return true; }
  static IoResult<void> Set(QuantSplat& row, size_t field, const ply::Scalar& v);
};

struct QuantShRow {
  using Record = QuantSh;
  static constexpr size_t kFields = 72;
  static constexpr std::string_view kLengthText = "";
  static int Field(std::string_view name) { return ply::FRestIndex(name); }
  static int NamePosition(std::string_view name) { return Field(name); }
  static std::string_view FieldName(size_t field);
  static std::string_view Expected(size_t) { return "u8"; }
  static bool Required(size_t) { return false; }
  static IoResult<void> Set(QuantSh& row, size_t field, const ply::Scalar& v);
};

// Field decoders of the packed words.
std::array<float, 3> DecodeVec11_10_11(uint32_t v);
std::array<float, 4> DecodeQuat2_10_10_10(uint32_t v);
std::array<float, 4> DecodeRgba8888(uint32_t v);
float DecodeShByte(uint8_t b);

// ---- The reader ----

class SplatPlyReader {
 public:
  // `subsample` n takes the rows whose 1-based position in their element is
  // a multiple of n (absent: every row); 0 is an internal fault.
  SplatPlyReader(std::unique_ptr<ByteReader> source, std::optional<uint32_t> subsample,
                 bool emit_updates);

  // The next message, a failure, or nothing once the stream has ended.
  std::optional<IoResult<SplatMessage>> Next();

 private:
  enum class Phase { kStart, kStandardRows, kChunkRows, kVertexRows, kShRows, kEnded };

  IoResult<SplatMessage> Step();
  IoResult<void> Start();
  IoResult<void> StartStandard(const ply::Element& vertex);
  IoResult<void> StartVertexRows();
  IoResult<std::optional<SplatMessage>> StandardPass();
  IoResult<std::optional<SplatMessage>> ChunkPass();
  IoResult<std::optional<SplatMessage>> VertexPass();
  IoResult<std::optional<SplatMessage>> ShPass();
  bool UpdateDue(uint64_t visited, uint64_t total);
  SplatMessage Message(SplatData data, uint32_t total, float progress) const;

  std::unique_ptr<ByteReader> source_;
  uint32_t n_;
  bool emit_updates_;
  Phase phase_ = Phase::kStart;
  ReadBuffer buffer_;
  ply::RowState rows_;
  std::optional<std::array<float, 3>> up_axis_;
  std::optional<SplatRenderMode> render_mode_;
  std::chrono::steady_clock::time_point last_update_;

  SplatData data_;
  uint64_t vertex_rows_ = 0;  // V
  uint64_t kept_ = 0;         // V / n
  uint64_t visited_ = 0;      // rows of the current element visited
  // Standard layout.
  size_t f_rest_ = 0;
  bool has_f_dc_ = false;
  // Quantised layout.
  std::vector<QuantMeta> chunks_;
  std::vector<float> colours_;
  std::optional<ply::Element> sh_element_;
  std::vector<float> sh_;
  uint64_t sh_kept_ = 0;
};

// The step that turns one standard row into splat lists; `visited` counts
// every row, taken or not.
void PushStandardRow(const PlyGaussian& row, uint64_t& visited, uint32_t n, bool has_f_dc,
                     size_t f_rest, SplatData& data);
// One quantised vertex row; its chunk must exist (the reader checks the
// chunk count before the first row).
void PushQuantSplatRow(const QuantSplat& row, std::span<const QuantMeta> chunks,
                       uint64_t& visited, uint32_t n, SplatData& data,
                       std::vector<float>& colours);
// One quantised sh row; `kept` counts the sh rows taken so far and must stay
// below the number of kept splats.
void PushQuantShRow(const QuantSh& row, uint64_t& visited, uint64_t& kept, uint32_t n, size_t k,
                    std::span<const float> colours, std::vector<float>& sh);

// The vertical axis and render mode named by header comments, the last
// matching comment winning.
std::optional<std::array<float, 3>> UpAxisFromComments(std::span<const std::string> comments);
std::optional<SplatRenderMode> RenderModeFromComments(std::span<const std::string> comments);

}  // namespace marrel::serde
