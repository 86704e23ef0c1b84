/*
 * Turns the rows of a splat PLY file into flat float lists, either directly or by unpacking 32-bit
 * words against per-chunk bounds. The row structs map property names to slots and store each
 * scalar; the Push functions then append one record to the lists. SplatPlyReader drives this as a
 * state machine: Start parses the header and picks a layout, and each pass fills the buffer once,
 * decodes the completed rows and may produce a message. Passes share rows_, data_ and visited_, so
 * phases must run in file order. Chunk bounds must be complete before vertex rows, and vertex
 * colours before sh rows.
 */
#include "crates/marrel-serde/import.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include "crates/marrel-async/actor.h"
#include "crates/marrel-error/error.h"

namespace marrel::serde {
namespace {

using ply::Scalar;

// The index of a name is its slot in PlyGaussian::values, so this order must agree with kScale0,
// kOpacity, kRot0 and kFDc0. For example "opacity" sits at 6 and "f_dc_0" at 11.
constexpr std::string_view kFixedNames[14] = {
    "x",     "y",     "z",     "scale_0", "scale_1", "scale_2", "opacity",
    "rot_0", "rot_1", "rot_2", "rot_3",   "f_dc_0",  "f_dc_1",  "f_dc_2",
};
constexpr std::string_view kColourNames[3] = {"red", "green", "blue"};
constexpr std::string_view kColourExpected = "an unsigned integer or a float color value";

// Min and max alternate, in groups of six: position at 0 to 5, scale at 6 to 11, colour at 12 to
// 17. PushQuantSplatRow computes its indices from this order, so reordering the names would
// silently mix up bounds.
constexpr std::string_view kMetaNames[18] = {
    "min_x",       "max_x",       "min_y",       "max_y",       "min_z", "max_z",
    "min_scale_x", "max_scale_x", "min_scale_y", "max_scale_y", "min_scale_z",
    "max_scale_z", "min_r",       "max_r",       "min_g",       "max_g", "min_b", "max_b",
};
// The positions are the case numbers in QuantSplatRow::Set; change both together.
constexpr std::string_view kPackedNames[4] = {"packed_position", "packed_scale",
                                              "packed_rotation", "packed_color"};

// Built on first use and kept for the life of the program, so the string_views that FieldName
// hands out from it stay valid.
const std::array<std::string, 72>& FRestNames() {
  static const std::array<std::string, 72> names = [] {
    std::array<std::string, 72> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = fmt::format("f_rest_{}", i);
    return out;
  }();
  return names;
}

int IndexIn(std::span<const std::string_view> names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Accepts any integer type whose value is not negative. A float is reported as a wrong type, a
// negative integer as a wrong value.
IoResult<uint32_t> PackedWord(const Scalar& v) {
  if (ply::IsFloat(v.type)) return std::unexpected(ply::InvalidType(ply::UnexpectedFloat(v.f), "u32"));
  if (ply::IsSigned(v.type)) {
    if (v.i < 0) return std::unexpected(ply::InvalidValue(ply::UnexpectedInteger(v), "u32"));
    return static_cast<uint32_t>(v.i);
  }
  return static_cast<uint32_t>(v.u);
}

IoResult<uint8_t> ShByte(const Scalar& v) {
  if (ply::IsFloat(v.type)) return std::unexpected(ply::InvalidType(ply::UnexpectedFloat(v.f), "u8"));
  // The sign decides which member of the scalar is read: v.i for signed types, v.u for unsigned
  // ones. A signed 200 passes, while -1 and 256 are refused.
  const bool in_range = ply::IsSigned(v.type) ? (v.i >= 0 && v.i <= 255) : v.u <= 255;
  if (!in_range) return std::unexpected(ply::InvalidValue(ply::UnexpectedInteger(v), "u8"));
  return static_cast<uint8_t>(ply::IsSigned(v.type) ? v.i : static_cast<int64_t>(v.u));
}

// Changes ASCII letters only, so the result does not depend on the locale and bytes of multi-byte
// characters stay as they are.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t start = text.find_first_not_of(kSpace);
  // Text of nothing but whitespace gives an empty view; without this return, npos would go into
  // substr as the start and throw.
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

IoError UnexpectedEof() { return IoError(IoError::Kind::kUnexpectedEof, "Unexpected EOF"); }

IoError QuantisedError(std::string detail) {
  return InvalidDataError("quantised splat file: " + detail);
}

// Reserves `count` values, refusing counts no memory can hold (a header's
// row count is outside input).
IoResult<void> Reserve(std::vector<float>& list, uint64_t count) {
  // reserve throws length_error above the vector's max_size and bad_alloc when the allocation
  // fails. Both become the same data error, so an absurd row count fails like any other malformed
  // file.
  try {
    list.reserve(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(InvalidDataError(fmt::format("splat file too large: {} values", count)));
  } catch (const std::length_error&) {
    return std::unexpected(InvalidDataError(fmt::format("splat file too large: {} values", count)));
  }
  return {};
}

IoResult<void> ReserveOptional(std::optional<std::vector<float>>& list, uint64_t count) {
  // The list becomes present even when count is 0. PushStandardRow tests this presence to decide
  // which values to append, so it records what the file declares, not whether there are rows.
  list.emplace();
  return Reserve(*list, count);
}

// Fills the buffer; whether any byte was added.
IoResult<bool> FillMore(ByteReader& source, ReadBuffer& buffer) {
  const size_t before = buffer.size();
  auto filled = FillBuffer(source, buffer);
  if (!filled) return std::unexpected(filled.error());
  return buffer.size() > before;
}

// One fill and one decoding pass over the rows it completes. The data has
// ended early when the fill added nothing and the pass took no row while
// rows of the phase are still expected.
struct Pass {
  bool added = false;
  uint64_t decoded = 0;
  // Both conditions are needed. A fill that adds nothing may still leave whole rows in the buffer
  // to decode, and a fill that adds bytes may complete no row when a row spans several fills.
  bool stalled() const { return !added && decoded == 0; }
};

// Makes one fill, then hands each completed row to `sink`. Rows already passed to the sink stay in
// the caller's lists even if a later row of the same pass fails; Next discards them.
template <typename T, typename Sink>
IoResult<Pass> FillAndDecode(ByteReader& source, ReadBuffer& buffer, ply::RowState& rows,
                             Sink&& sink) {
  auto added = FillMore(source, buffer);
  if (!added) return std::unexpected(added.error());
  auto decoded = ply::ReadRows<T>(buffer, rows, std::forward<Sink>(sink));
  if (!decoded) return std::unexpected(decoded.error());
  return Pass{*added, *decoded};
}

bool Declares(const ply::Element& element, std::string_view name) {
  return std::any_of(element.properties.begin(), element.properties.end(),
                     [&](const ply::Property& p) { return p.name == name; });
}

}  // namespace

// ---- SH assembly and subsampling ----

void PushShCoeffs(float dc_r, float dc_g, float dc_b, std::span<const float> rest, size_t k,
                  std::vector<float>& out) {
  out.push_back(dc_r);
  out.push_back(dc_g);
  out.push_back(dc_b);
  // With no higher coefficients `rest` is not touched, so the splat gets its DC triple alone.
  if (k < 3) return;
  const size_t a = k / 3;
  // Transposes from channel-major to coefficient-major. With k = 9, a is 3 and the values are
  // taken in the order rest[0], rest[3], rest[6], then 1, 4, 7, then 2, 5, 8.
  for (size_t j = 0; j < a; ++j) {
    out.push_back(rest[j]);
    out.push_back(rest[a + j]);
    out.push_back(rest[2 * a + j]);
  }
}

SplatData SubsampleSplats(SplatData data, uint32_t max_splats) {
  const size_t n = data.num_splats();
  if (max_splats == 0 || n <= max_splats) return data;
  // Rounding up keeps the result within the limit: 10 splats with a limit of 4 give step 3 and
  // keep splats 0, 3, 6 and 9. Rounding down would give step 2 and keep 5.
  const size_t step = (n + max_splats - 1) / max_splats;
  // Copies whole groups of `width` values, so the same splat indices survive in every list and the
  // lists stay aligned.
  auto thin = [step](const std::vector<float>& list, size_t width) {
    std::vector<float> out;
    const size_t groups = list.size() / width;
    out.reserve(((groups + step - 1) / step) * width);
    for (size_t g = 0; g < groups; g += step) {
      out.insert(out.end(), list.begin() + g * width, list.begin() + (g + 1) * width);
    }
    return out;
  };
  auto thin_optional = [&](const std::optional<std::vector<float>>& list, size_t width) {
    return list ? std::optional(thin(*list, width)) : std::nullopt;
  };
  size_t sh_width = 0;
  if (data.sh_coeffs) {
    // The number of SH values per splat is not stored anywhere, so it is derived from the sizes:
    // 120 values for 10 splats give 12. A width of 0 would make `thin` divide by zero, hence the
    // fault.
    sh_width = data.sh_coeffs->size() / n;
    if (sh_width == 0) {
      Fault(fmt::format("subsample_splats: {} sh values for {} splats", data.sh_coeffs->size(), n));
    }
  }
  SplatData out;
  out.means = thin(data.means, 3);
  out.rotations = thin_optional(data.rotations, 4);
  out.log_scales = thin_optional(data.log_scales, 3);
  out.sh_coeffs = thin_optional(data.sh_coeffs, sh_width);
  out.raw_opacities = thin_optional(data.raw_opacities, 1);
  return out;
}

// ---- Standard rows ----

int GaussianRow::Field(std::string_view name) {
  if (const int fixed = IndexIn(kFixedNames, name); fixed >= 0) return fixed;
  if (const int rest = ply::FRestIndex(name); rest >= 0) {
    return static_cast<int>(PlyGaussian::kFRest0) + rest;
  }
  // Long and short colour names share a slot. Slots 86 to 88 lie past the numbers, and Set turns
  // them into colour[0] to colour[2].
  if (name == "red" || name == "r") return 86;
  if (name == "green" || name == "g") return 87;
  if (name == "blue" || name == "b") return 88;
  return -1;
}

// Unlike Field, this gives the two spellings of a colour different positions: "r" is 86 and "red"
// 87, up to "blue" at 91. The other names keep their Field index, which stays below 86.
int GaussianRow::NamePosition(std::string_view name) {
  constexpr std::string_view kColourList[6] = {"r", "red", "g", "green", "b", "blue"};
  if (const int colour = IndexIn(kColourList, name); colour >= 0) return 86 + colour;
  return Field(name);
}

std::string_view GaussianRow::FieldName(size_t field) {
  if (field < PlyGaussian::kFRest0) return kFixedNames[field];
  if (field < PlyGaussian::kNumbers) return FRestNames()[field - PlyGaussian::kFRest0];
  return kColourNames[field - PlyGaussian::kNumbers];
}

std::string_view GaussianRow::Expected(size_t field) {
  return field < PlyGaussian::kNumbers ? std::string_view("f32") : kColourExpected;
}

IoResult<void> GaussianRow::Set(PlyGaussian& row, size_t field, const Scalar& v) {
  if (field < PlyGaussian::kNumbers) {
    row.values[field] = ply::ScalarToF32(v);
    return {};
  }
  // Colours go through ReadColorValue because their scale depends on the stored type, whereas the
  // numeric slots take the plain value.
  auto colour = ReadColorValue(v);
  if (!colour) return std::unexpected(colour.error());
  row.colour[field - PlyGaussian::kNumbers] = *colour;
  return {};
}

IoResult<float> ReadColorValue(const Scalar& v) {
  switch (v.type) {
    case ply::ScalarType::kU8: return static_cast<float>(v.u) / 255.0f;
    case ply::ScalarType::kU16: return static_cast<float>(v.u) / 65535.0f;
    // Divides in double, which holds every 32-bit integer exactly, and rounds to float only at the
    // end. A float has 24 significant bits and could not hold the divisor 4294967295.
    case ply::ScalarType::kU32: return static_cast<float>(static_cast<double>(v.u) / 4294967295.0);
    case ply::ScalarType::kF32:
    case ply::ScalarType::kF64: return static_cast<float>(v.f);
    default: return std::unexpected(ply::InvalidType(ply::UnexpectedInteger(v), kColourExpected));
  }
}

void PushStandardRow(const PlyGaussian& row, uint64_t& visited, uint32_t n, bool has_f_dc,
                     size_t f_rest, SplatData& data) {
  // Counting before the test makes the position 1-based: with n = 3, rows 3, 6 and 9 of 10 are
  // taken. That is 10 / 3 = 3 rows, the number computed as kept_.
  ++visited;
  if (visited % n != 0) return;
  const auto& v = row.values;
  data.means.insert(data.means.end(), v.begin(), v.begin() + 3);
  if (data.sh_coeffs) {
    // A channel with neither f_dc nor a colour in this row stays 0, so the SH list still gets a
    // full triple and its width per splat stays constant.
    std::array<float, 3> dc{};
    for (size_t c = 0; c < 3; ++c) {
      // Stored DC coefficients win over plain colours when the file declares both.
      if (has_f_dc) {
        dc[c] = v[PlyGaussian::kFDc0 + c];
      } else if (row.colour[c]) {
        // Inverts colour = 0.5 + kShC0 * DC. A colour of 0.5 gives 0, and a colour of 1 gives
        // about 1.77.
        dc[c] = (*row.colour[c] - 0.5f) / kShC0;
      }
    }
    PushShCoeffs(dc[0], dc[1], dc[2], std::span(v).subspan(PlyGaussian::kFRest0), f_rest,
                 *data.sh_coeffs);
  }
  if (data.log_scales) {
    data.log_scales->insert(data.log_scales->end(), v.begin() + PlyGaussian::kScale0,
                            v.begin() + PlyGaussian::kScale0 + 3);
  }
  if (data.rotations) {
    data.rotations->insert(data.rotations->end(), v.begin() + PlyGaussian::kRot0,
                           v.begin() + PlyGaussian::kRot0 + 4);
  }
  if (data.raw_opacities) data.raw_opacities->push_back(v[PlyGaussian::kOpacity]);
}

// ---- Quantised rows ----

int QuantMetaRow::Field(std::string_view name) { return IndexIn(kMetaNames, name); }
std::string_view QuantMetaRow::FieldName(size_t field) { return kMetaNames[field]; }
IoResult<void> QuantMetaRow::Set(QuantMeta& row, size_t field, const Scalar& v) {
  row.bounds[field] = ply::ScalarToF32(v);
  return {};
}

int QuantSplatRow::Field(std::string_view name) { return IndexIn(kPackedNames, name); }
std::string_view QuantSplatRow::FieldName(size_t field) { return kPackedNames[field]; }
IoResult<void> QuantSplatRow::Set(QuantSplat& row, size_t field, const Scalar& v) {
  auto word = PackedWord(v);
  if (!word) return std::unexpected(word.error());
  switch (field) {
    case 0: row.position = DecodeVec11_10_11(*word); break;
    case 1: row.scale = DecodeVec11_10_11(*word); break;
    case 2: row.rotation = DecodeQuat2_10_10_10(*word); break;
    default: row.colour = DecodeRgba8888(*word); break;
  }
  return {};
}

std::string_view QuantShRow::FieldName(size_t field) { return FRestNames()[field]; }
IoResult<void> QuantShRow::Set(QuantSh& row, size_t field, const Scalar& v) {
  auto byte = ShByte(v);
  if (!byte) return std::unexpected(byte.error());
  row.coeffs[field] = DecodeShByte(*byte);
  return {};
}

// The fields from the top bit down are 11, 10 and 11 bits wide, each divided by its own maximum so
// that a full field gives exactly 1. The results are fractions between chunk bounds, not positions
// or scales yet.
std::array<float, 3> DecodeVec11_10_11(uint32_t v) {
  return {static_cast<float>(v >> 21) / 2047.0f, static_cast<float>((v >> 11) & 1023u) / 1023.0f,
          static_cast<float>(v & 2047u) / 2047.0f};
}

std::array<float, 4> DecodeQuat2_10_10_10(uint32_t v) {
  constexpr float kNorm = 0.70710677f;
  const uint32_t missing = v >> 30;
  // Maps the 10-bit field from 0..1023 to about -0.7071..0.7071. In a unit quaternion, components
  // other than the largest cannot exceed 1/√2 in magnitude, so this range is enough for the three
  // stored ones.
  const float a = (static_cast<float>((v >> 20) & 1023u) / 1023.0f - 0.5f) / kNorm;
  const float b = (static_cast<float>((v >> 10) & 1023u) / 1023.0f - 0.5f) / kNorm;
  const float c = (static_cast<float>(v & 1023u) / 1023.0f - 0.5f) / kNorm;
  std::array<float, 4> q{};
  // Restores the omitted component from the unit length, taking the non-negative root. No sign is
  // stored for it; q and -q describe the same rotation.
  q[missing] = std::sqrt(1.0f - ((a * a + b * b) + c * c));
  const float stored[3] = {a, b, c};
  // The stored values fill the remaining places in order. With missing = 2 the result is {a, b,
  // root, c}.
  for (uint32_t i = 0, s = 0; i < 4; ++i) {
    if (i != missing) q[i] = stored[s++];
  }
  return q;
}

// Red is in the top byte and alpha in the lowest: 0xFF000080 gives red 1, green 0, blue 0 and
// alpha 128 / 255, about 0.502.
std::array<float, 4> DecodeRgba8888(uint32_t v) {
  return {static_cast<float>(v >> 24) / 255.0f, static_cast<float>((v >> 16) & 255u) / 255.0f,
          static_cast<float>((v >> 8) & 255u) / 255.0f, static_cast<float>(v & 255u) / 255.0f};
}

// Spreads the byte linearly over -4 to 4. Byte 0 gives -4 and 255 gives 4; no byte gives exactly
// 0, as 128 becomes about 0.016.
float DecodeShByte(uint8_t b) { return (static_cast<float>(b) / 255.0f - 0.5f) * 8.0f; }

void PushQuantSplatRow(const QuantSplat& row, std::span<const QuantMeta> chunks,
                       uint64_t& visited, uint32_t n, SplatData& data,
                       std::vector<float>& colours) {
  // Taken before the increment, because chunks are addressed by the 0-based row: rows 0 to 255 use
  // chunk 0 and row 256 uses chunk 1. Skipped rows count too, so subsampling does not shift the
  // chunks.
  const uint64_t chunk_index = visited >> 8;
  if (chunk_index >= chunks.size()) {
    Fault(fmt::format("quantised splat row {} has no chunk of {}", visited, chunks.size()));
  }
  ++visited;
  if (visited % n != 0) return;
  const auto& m = chunks[chunk_index].bounds;
  // Places a 0 to 1 fraction between the chunk's bounds: lo = -2, hi = 6 and t = 0.25 give 0.
  auto lerp = [](float lo, float hi, float t) { return (hi - lo) * t + lo; };
  for (size_t axis = 0; axis < 3; ++axis) {
    data.means.push_back(lerp(m[2 * axis], m[2 * axis + 1], row.position[axis]));
  }
  for (size_t axis = 0; axis < 3; ++axis) {
    data.log_scales->push_back(lerp(m[6 + 2 * axis], m[7 + 2 * axis], row.scale[axis]));
  }
  data.rotations->insert(data.rotations->end(), row.rotation.begin(), row.rotation.end());
  // A fully opaque or fully clear byte would give an infinite logit, which
  // the renderer culls; keep such splats at the nearest representable byte.
  const float alpha = std::clamp(row.colour[3], 0.5f / 255.0f, 254.5f / 255.0f);
  // The inverse of the sigmoid, since the list holds raw opacities. After the clamp, alpha bytes 0
  // and 255 give about -6.23 and 6.23.
  data.raw_opacities->push_back(std::log(alpha / (1.0f - alpha)));
  for (size_t c = 0; c < 3; ++c) {
    const float colour = lerp(m[12 + 2 * c], m[13 + 2 * c], row.colour[c]);
    // Colours go to their own list, not to data.sh_coeffs, because the higher coefficients of each
    // splat arrive only with the later sh rows and must be interleaved with these DC values.
    colours.push_back((colour - 0.5f) / kShC0);
  }
}

void PushQuantShRow(const QuantSh& row, uint64_t& visited, uint64_t& kept, uint32_t n, size_t k,
                    std::span<const float> colours, std::vector<float>& sh) {
  ++visited;
  if (visited % n != 0) return;
  // `kept` pairs this sh row with the colour of the same kept splat. With 30 colour values, kept =
  // 9 reads up to index 29 and passes, while kept = 10 would need index 32 and faults.
  if (3 * kept + 2 >= colours.size() || k > row.coeffs.size()) {
    Fault(fmt::format("quantised sh row {} beyond {} kept splats or {} coefficients", kept,
                      colours.size() / 3, k));
  }
  PushShCoeffs(colours[3 * kept], colours[3 * kept + 1], colours[3 * kept + 2], row.coeffs, k, sh);
  ++kept;
}

// ---- Comments ----

std::optional<std::array<float, 3>> UpAxisFromComments(std::span<const std::string> comments) {
  constexpr std::string_view kPrefix = "vertical axis: ";
  for (auto it = comments.rbegin(); it != comments.rend(); ++it) {
    // `rest` below is a view into this string, so it needs a named copy that lives through the
    // iteration. Lower-casing makes the match ignore case, which requires kPrefix itself to be
    // lower case.
    const std::string text = Lower(*it);
    if (!std::string_view(text).starts_with(kPrefix)) continue;
    const std::string_view rest = Trim(std::string_view(text).substr(kPrefix.size()));
    if (rest == "x") return std::array<float, 3>{1, 0, 0};
    // The bare names y and z stand for the negative axes, while x is positive. A comment that
    // spells out three numbers is taken as written.
    if (rest == "y") return std::array<float, 3>{0, -1, 0};
    if (rest == "z") return std::array<float, 3>{0, 0, -1};
    std::vector<float> numbers;
    size_t at = 0;
    // Splits at whitespace, commas and brackets and keeps the pieces that parse, so "[0, 1, 0]"
    // gives 0, 1, 0. When no separator is left, `end` is the text's length and the next `at`
    // passes it, which ends the loop.
    while (at <= rest.size()) {
      const size_t end = std::min(rest.find_first_of(" \t\n\r\f\v,[]", at), rest.size());
      if (auto number = ply::ParseF32(rest.substr(at, end - at))) numbers.push_back(*number);
      at = end + 1;
    }
    // With any other count of numbers this comment is ignored and the search goes on to earlier
    // ones.
    if (numbers.size() == 3) return std::array<float, 3>{numbers[0], numbers[1], numbers[2]};
  }
  return std::nullopt;
}

std::optional<SplatRenderMode> RenderModeFromComments(std::span<const std::string> comments) {
  constexpr std::string_view kPrefix = "splatrendermode: ";
  for (auto it = comments.rbegin(); it != comments.rend(); ++it) {
    const std::string text = Lower(*it);
    if (!std::string_view(text).starts_with(kPrefix)) continue;
    const std::string_view rest = Trim(std::string_view(text).substr(kPrefix.size()));
    if (rest == "default") return SplatRenderMode::Default;
    // An unknown mode is no error; the loop tries earlier comments and leaves the mode absent if
    // none fits.
    if (rest == "mip") return SplatRenderMode::Mip;
  }
  return std::nullopt;
}

// ---- The reader ----

SplatPlyReader::SplatPlyReader(std::unique_ptr<ByteReader> source,
                               std::optional<uint32_t> subsample, bool emit_updates)
    : source_(std::move(source)), n_(subsample.value_or(1)), emit_updates_(emit_updates) {
  // n_ is used as a divisor and a modulus for the rows, so 0 must be stopped here.
  if (n_ == 0) Fault("splat PLY reader: subsample factor 0");
}

std::optional<IoResult<SplatMessage>> SplatPlyReader::Next() {
  if (phase_ == Phase::kEnded) return std::nullopt;
  IoResult<SplatMessage> item = Step();
  if (!item) {
    // Set before returning, so the failure is reported once and the following call gives nothing.
    phase_ = Phase::kEnded;
    // Nothing decoded so far outlives a failure.
    data_ = SplatData();
    source_.reset();
  }
  return item;
}

IoResult<SplatMessage> SplatPlyReader::Step() {
  if (phase_ == Phase::kStart) {
    auto started = Start();
    if (!started) return std::unexpected(started.error());
  }
  // Repeats passes until one yields a message or fails. Many passes yield nothing, such as those
  // over chunk rows or those too soon for an update.
  while (true) {
    IoResult<std::optional<SplatMessage>> pass = std::optional<SplatMessage>();
    switch (phase_) {
      case Phase::kStandardRows: pass = StandardPass(); break;
      case Phase::kChunkRows: pass = ChunkPass(); break;
      case Phase::kVertexRows: pass = VertexPass(); break;
      case Phase::kShRows: pass = ShPass(); break;
      default: Fault("splat PLY reader stepped after its end");
    }
    if (!pass) return std::unexpected(pass.error());
    if (*pass) {
      // The final message needs no more input, so the source is released now, not when the reader
      // is destroyed.
      if (phase_ == Phase::kEnded) source_.reset();
      async::YieldOnce();
      return std::move(**pass);
    }
  }
}

IoResult<void> SplatPlyReader::Start() {
  auto filled = FillMore(*source_, buffer_);
  if (!filled) return std::unexpected(filled.error());
  size_t length = 0;
  auto header = ply::ParseHeader(buffer_.bytes(), &length);
  if (!header) return std::unexpected(InvalidDataError("missing PLY header"));
  // Drops the header bytes only after a successful parse, leaving the buffer at the first body
  // byte, where row decoding begins.
  buffer_.Consume(length);
  rows_.header = std::move(*header);
  up_axis_ = UpAxisFromComments(rows_.header.comments);
  render_mode_ = RenderModeFromComments(rows_.header.comments);
  const auto& elements = rows_.header.elements;
  const auto vertex = std::find_if(elements.begin(), elements.end(),
                                   [](const ply::Element& e) { return e.name == "vertex"; });
  if (vertex == elements.end()) return std::unexpected(InvalidDataError("Unknown format"));
  // Starts the update interval at the header, so the first partial message comes at least 1.5 s
  // later.
  last_update_ = std::chrono::steady_clock::now();
  // front() is valid here because a vertex element was found, so the list is not empty.
  if (elements.front().name == "chunk") {
    phase_ = Phase::kChunkRows;
    return {};
  }
  // Standard rows are decoded from the first element of the body.
  if (vertex != elements.begin()) return std::unexpected(InvalidDataError("Unknown format"));
  return StartStandard(*vertex);
}

IoResult<void> SplatPlyReader::StartStandard(const ply::Element& vertex) {
  vertex_rows_ = vertex.count;
  kept_ = vertex_rows_ / n_;
  has_f_dc_ = Declares(vertex, "f_dc_0") && Declares(vertex, "f_dc_1") && Declares(vertex, "f_dc_2");
  const bool has_colour =
      has_f_dc_ ||
      (Declares(vertex, "red") && Declares(vertex, "green") && Declares(vertex, "blue")) ||
      (Declares(vertex, "r") && Declares(vertex, "g") && Declares(vertex, "b"));
  f_rest_ = std::count_if(vertex.properties.begin(), vertex.properties.end(),
                          [](const ply::Property& p) { return p.name.starts_with("f_rest_"); });
  // These are three channels times the SH coefficients above DC, (d + 1)² - 1 for degree d: 3, 8,
  // 15 and 24 for degrees 1 to 4. So 45 properties mean degree 3.
  if (f_rest_ != 0 && f_rest_ != 9 && f_rest_ != 24 && f_rest_ != 45 && f_rest_ != 72) {
    return std::unexpected(InvalidDataError(fmt::format(
        "unsupported number of f_rest properties: {} (expected 0, 9, 24, 45 or 72)", f_rest_)));
  }
  // Without any DC source no SH list is made, and the f_rest values of such a file are left out.
  const size_t per_splat_sh = has_colour ? f_rest_ + 3 : 0;
  IoResult<void> reserved = Reserve(data_.means, 3 * kept_);
  if (reserved && Declares(vertex, "rot_0")) reserved = ReserveOptional(data_.rotations, 4 * kept_);
  if (reserved && Declares(vertex, "scale_0")) {
    reserved = ReserveOptional(data_.log_scales, 3 * kept_);
  }
  if (reserved && per_splat_sh > 0) {
    reserved = ReserveOptional(data_.sh_coeffs, per_splat_sh * kept_);
  }
  if (reserved && Declares(vertex, "opacity")) reserved = ReserveOptional(data_.raw_opacities, kept_);
  if (!reserved) return reserved;
  phase_ = Phase::kStandardRows;
  return {};
}

// Returning true also restarts the interval, so call it only when a message will follow. `total`
// must not be 0; callers ensure this by handling the finished case, visited equal to total, first.
bool SplatPlyReader::UpdateDue(uint64_t visited, uint64_t total) {
  if (!emit_updates_) return false;
  if (static_cast<float>(visited) / static_cast<float>(total) >= 0.95f) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_update_ < std::chrono::milliseconds(1500)) return false;
  last_update_ = now;
  return true;
}

SplatMessage SplatPlyReader::Message(SplatData data, uint32_t total, float progress) const {
  return SplatMessage{std::move(data), up_axis_, total, progress, render_mode_};
}

IoResult<std::optional<SplatMessage>> SplatPlyReader::StandardPass() {
  auto pass = FillAndDecode<GaussianRow>(*source_, buffer_, rows_, [&](const PlyGaussian& row) {
    PushStandardRow(row, visited_, n_, has_f_dc_, f_rest_, data_);
  });
  if (!pass) return std::unexpected(pass.error());
  // The number of splats the finished file will have, also in partial messages whose lists are
  // still shorter.
  const auto total = static_cast<uint32_t>(kept_);
  // Tested before the stall, because a last pass may add and decode nothing and still be complete,
  // as with a vertex element of 0 rows.
  if (visited_ == vertex_rows_) {
    phase_ = Phase::kEnded;
    return Message(std::move(data_), total, 1.0f);
  }
  if (pass->stalled()) {
    return std::unexpected(UnexpectedEof());
  }
  if (UpdateDue(visited_, vertex_rows_)) {
    return Message(data_, total,
                   static_cast<float>(visited_) / static_cast<float>(vertex_rows_));
  }
  return std::optional<SplatMessage>();
}

IoResult<std::optional<SplatMessage>> SplatPlyReader::ChunkPass() {
  const size_t element = rows_.element;
  auto pass = FillAndDecode<QuantMetaRow>(
      *source_, buffer_, rows_, [&](const QuantMeta& chunk) { chunks_.push_back(chunk); });
  if (!pass) return std::unexpected(pass.error());
  // Moving on to another element counts as progress even when no row was decoded, so only a stall
  // within the same element is an early end.
  if (rows_.element == element && pass->stalled()) {
    return std::unexpected(UnexpectedEof());
  }
  const auto& elements = rows_.header.elements;
  // The phase ends when the row state leaves the chunk elements, not at a row count, so the rows
  // of consecutive "chunk" elements all gather in chunks_.
  if (rows_.element >= elements.size() || elements[rows_.element].name != "chunk") {
    auto started = StartVertexRows();
    if (!started) return std::unexpected(started.error());
  }
  return std::optional<SplatMessage>();
}

IoResult<void> SplatPlyReader::StartVertexRows() {
  const auto& elements = rows_.header.elements;
  if (rows_.element >= elements.size() || elements[rows_.element].name != "vertex") {
    return std::unexpected(InvalidDataError("Unknown format"));
  }
  vertex_rows_ = elements[rows_.element].count;
  kept_ = vertex_rows_ / n_;
  // Rounds up, as the last chunk may be partly filled: 300 rows need 2 chunks. This check upholds
  // the chunk index in PushQuantSplatRow.
  const uint64_t chunks_needed = (vertex_rows_ + 255) / 256;
  if (chunks_.size() < chunks_needed) {
    return std::unexpected(QuantisedError(fmt::format(
        "{} chunk rows for {} vertex rows, {} needed", chunks_.size(), vertex_rows_, chunks_needed)));
  }
  uint64_t sh_rows = 0;
  if (elements.size() >= 3) {
    const ply::Element& sh = elements[2];
    if (sh.name != "sh") {
      return std::unexpected(
          QuantisedError(fmt::format("third element \"{}\" is not \"sh\"", sh.name)));
    }
    if (elements.size() > 3 && elements[3].name == "sh") {
      return std::unexpected(QuantisedError("more than one \"sh\" element"));
    }
    const size_t k = sh.properties.size();
    if (k != 0 && k != 9 && k != 24 && k != 45 && k != 72) {
      return std::unexpected(QuantisedError(
          fmt::format("{} sh properties (expected 0, 9, 24, 45 or 72)", k)));
    }
    // Compares kept rows, not raw counts, since kept sh rows pair one to one with kept colours.
    // With n = 3, 10 vertex rows and 11 sh rows both keep 3 and are accepted.
    if (sh.count / n_ != kept_) {
      return std::unexpected(QuantisedError(fmt::format(
          "{} sh rows for {} vertex rows keep {} and {} splats", sh.count, vertex_rows_,
          sh.count / n_, kept_)));
    }
    sh_element_ = sh;
    sh_rows = sh.count;
  }
  IoResult<void> reserved = Reserve(data_.means, 3 * kept_);
  if (reserved) reserved = ReserveOptional(data_.log_scales, 3 * kept_);
  if (reserved) reserved = ReserveOptional(data_.rotations, 4 * kept_);
  if (reserved) reserved = Reserve(colours_, 3 * kept_);
  if (reserved) reserved = ReserveOptional(data_.raw_opacities, kept_);
  if (reserved && sh_element_) reserved = Reserve(sh_, (sh_element_->properties.size() + 3) * sh_rows);
  if (!reserved) return reserved;
  visited_ = 0;
  phase_ = Phase::kVertexRows;
  return {};
}

IoResult<std::optional<SplatMessage>> SplatPlyReader::VertexPass() {
  auto pass = FillAndDecode<QuantSplatRow>(*source_, buffer_, rows_, [&](const QuantSplat& row) {
    PushQuantSplatRow(row, chunks_, visited_, n_, data_, colours_);
  });
  if (!pass) return std::unexpected(pass.error());
  // Vertex rows count for the first 80 % of the progress when sh rows follow, and for all of it
  // otherwise.
  const float weight = sh_element_ ? 0.8f : 1.0f;
  const auto total = static_cast<uint32_t>(kept_);
  auto with_colours = [&](std::vector<float> colours) {
    // A copy, because data_ keeps growing or is still needed by the sh phase; only the final
    // message may move it out.
    SplatData data = data_;
    data.sh_coeffs = std::move(colours);
    return data;
  };
  if (visited_ == vertex_rows_) {
    if (!sh_element_) {
      phase_ = Phase::kEnded;
      data_.sh_coeffs = std::move(colours_);
      return Message(std::move(data_), total, weight);
    }
    // The sh rows are counted from the start again, so the same 1-based positions are taken as for
    // the vertex rows and each sh row meets its own splat.
    visited_ = 0;
    phase_ = Phase::kShRows;
    return Message(with_colours(colours_), total, weight);
  }
  if (pass->stalled()) {
    return std::unexpected(UnexpectedEof());
  }
  if (UpdateDue(visited_, vertex_rows_)) {
    return Message(with_colours(colours_), total,
                   static_cast<float>(visited_) / static_cast<float>(vertex_rows_) * weight);
  }
  return std::optional<SplatMessage>();
}

IoResult<std::optional<SplatMessage>> SplatPlyReader::ShPass() {
  const size_t element = rows_.element;
  const size_t k = sh_element_->properties.size();
  auto pass = FillAndDecode<QuantShRow>(*source_, buffer_, rows_, [&](const QuantSh& row) {
    PushQuantShRow(row, visited_, sh_kept_, n_, k, colours_, sh_);
  });
  if (!pass) return std::unexpected(pass.error());
  // Completion is read from the row state, since the sh row count may differ from vertex_rows_.
  if (rows_.element != element) {
    phase_ = Phase::kEnded;
    // sh_ already holds the DC values interleaved with the higher coefficients, so it replaces the
    // DC-only list and colours_ can be freed.
    data_.sh_coeffs = std::move(sh_);
    colours_ = {};
    // Must be read before data_ is moved into the message, as num_splats depends on the means
    // list.
    const auto total = static_cast<uint32_t>(data_.num_splats());
    return Message(std::move(data_), total, 1.0f);
  }
  if (pass->stalled()) {
    return std::unexpected(UnexpectedEof());
  }
  return std::optional<SplatMessage>();
}

}  // namespace marrel::serde
