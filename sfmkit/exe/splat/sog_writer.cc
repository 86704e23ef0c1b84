/*
 * Turns a splat PLY into a folder of WebP planes and a JSON index. WriteSog reads the header,
 * checks the sizes, loads the rows and turns them into SOG axes, then derives the bound and one
 * Morton order that the per-splat planes share, so pixel i means the same splat in each of them.
 * Attributes are encoded one after another and most input arrays are freed straight after use, so
 * anything that reads several of them has to run before the first plane. Higher SH coefficients
 * are clustered into a palette, read either from memory or from the PLY again in batches. The old
 * index is deleted before the first plane and the new one is written last.
 */
#include "sfmkit/exe/splat/sog_writer.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/exe/splat/sog_axes.h"
#include "sfmkit/exe/splat/sog_codebook.h"
#include "sfmkit/exe/splat/sog_texture.h"
#include "sfmkit/mvs/sog_kmeans.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/timer.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

// The kept quaternion components are at most 1/sqrt(2) in size, so multiplying by this stretches
// them to the full range -1 to 1 before they become bytes.
constexpr double kSqrt2 = 1.4142135623730951;
constexpr char kCentroidsFile[] = "shN_centroids.webp";
constexpr char kLabelsFile[] = "shN_labels.webp";

// Odd and strictly increasing, so the ends of a range can be mapped directly instead of searching
// the mapped values again. The 1 inside the logarithm sends 0 to 0 and keeps the argument at 1 or
// more: -1 becomes about -0.693 and 1 about 0.693.
double SignedLog(double a) { return a < 0 ? -std::log(-a + 1.0) : std::log(a + 1.0); }

// trunc(clamp(v, 0, hi)) with NaN as 0.
uint32_t ClampTrunc(double v, double hi) {
  // Written as a negation so that NaN, which fails every comparison, also ends here. Casting NaN
  // or a negative double to an unsigned integer would be undefined.
  if (!(v > 0)) return 0;
  return static_cast<uint32_t>(std::min(v, hi));
}

// Writes pixel i of a BGRA buffer from its R, G, B, A bytes.
void SetPixel(std::vector<uint8_t>& bgra, uint64_t i, uint8_t r, uint8_t g, uint8_t b,
              uint8_t a) {
  // Memory order is B, G, R, A while the arguments come as R, G, B, A. Callers can therefore think
  // in the channel names of the layout.
  bgra[4 * i] = b;
  bgra[4 * i + 1] = g;
  bgra[4 * i + 2] = r;
  bgra[4 * i + 3] = a;
}

// Red, green and blue of pixel i from channels 0, 1, 2 of the labels.
std::vector<uint8_t> LabelPlane(const ScalarCodebook& codebook, const std::vector<uint32_t>& order,
                                const std::vector<uint8_t>* alpha, uint64_t pixels) {
  // The zero fill matters: pixels past the last splat are not touched below and must stay zero,
  // alpha included.
  std::vector<uint8_t> bgra(pixels * 4, 0);
  for (uint64_t i = 0; i < order.size(); ++i) {
    // i is the pixel and s the splat shown there. Labels and alpha are both indexed by splat, so
    // callers must not reorder them beforehand.
    const uint32_t s = order[i];
    uint8_t rgb[3] = {0, 0, 0};
    // With fewer than three channels the remaining colours stay 0.
    for (size_t c = 0; c < std::min<size_t>(3, codebook.labels.size()); ++c) {
      rgb[c] = codebook.labels[c][s];
    }
    SetPixel(bgra, i, rgb[0], rgb[1], rgb[2], alpha != nullptr ? (*alpha)[s] : 255);
  }
  return bgra;
}

// Splits interleaved values (stride values per item) into `stride` channels.
std::vector<std::vector<float>> SplitChannels(const std::vector<float>& values, uint64_t stride) {
  std::vector<std::vector<float>> channels(stride);
  // A stride of 0 would divide by zero, so it yields no channels. Values that do not fill a whole
  // item are dropped: 7 values with stride 3 give 2 items.
  const uint64_t n = stride == 0 ? 0 : values.size() / stride;
  for (uint64_t c = 0; c < stride; ++c) {
    channels[c].resize(n);
    for (uint64_t i = 0; i < n; ++i) channels[c][i] = values[i * stride + c];
  }
  return channels;
}

// Widening float to double is exact, so a reader that parses the numbers as doubles gets the float
// values back unchanged.
nlohmann::ordered_json CodebookJson(const std::vector<float>& codebook) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (float v : codebook) array.push_back(static_cast<double>(v));
  return array;
}

// Sorts the indices in [first, last) in place by Morton code within the box of just these splats.
// A long run of equal codes is passed to the same function again, where the smaller box gives
// finer cells. A range whose box is not finite or has no extent keeps its incoming order.
void SortMortonRange(const std::vector<float>& positions, uint32_t* first, uint32_t* last,
                     int depth) {
  // The depth limit guarantees an end even if splats keep sharing one cell after many rescalings.
  if (first == last || depth > 32) return;
  float lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    lo[a] = std::numeric_limits<float>::infinity();
    hi[a] = -std::numeric_limits<float>::infinity();
  }
  for (const uint32_t* it = first; it != last; ++it) {
    for (int a = 0; a < 3; ++a) {
      // NaN fails both comparisons and leaves the box alone. If an axis holds nothing but NaN, its
      // extent becomes minus infinity and the function returns below.
      const float v = positions[3 * *it + a];
      if (v < lo[a]) lo[a] = v;
      if (v > hi[a]) hi[a] = v;
    }
  }
  float scale[3];
  bool all_zero = true;
  for (int a = 0; a < 3; ++a) {
    const float extent = hi[a] - lo[a];
    if (!std::isfinite(extent)) return;
    if (extent != 0) all_zero = false;
    // A flat axis gets scale 0, so its cell is 0 for every splat and no division by zero occurs.
    scale[a] = extent == 0 ? 0.f : 1024.f / extent;
  }
  // Coinciding points cannot be told apart by position, and going on would only recurse with the
  // same run until the depth limit.
  if (all_zero) return;
  std::vector<std::pair<uint32_t, uint32_t>> coded;  // (code, index)
  coded.reserve(last - first);
  for (const uint32_t* it = first; it != last; ++it) {
    uint32_t cells[3];
    for (int a = 0; a < 3; ++a) {
      const float v = (positions[3 * *it + a] - lo[a]) * scale[a];
      // The largest coordinate maps to about 1024, one past the last cell, hence the cap at 1023.
      // In a box from 0 to 10 the scale is 102.4, so 2.5 falls in cell 256.
      cells[a] = (v > 0 ? static_cast<uint32_t>(std::min(v, 1023.f)) : 0u) & 1023u;
    }
    uint32_t code = 0;
    // Bit b of x, y and z goes to code bits 3b, 3b+1 and 3b+2. Cells (3, 0, 1) give 1 + 8 from x
    // and 4 from z, so code 13.
    for (int b = 0; b < 10; ++b) {
      code |= ((cells[0] >> b) & 1u) << (3 * b);
      code |= ((cells[1] >> b) & 1u) << (3 * b + 1);
      code |= ((cells[2] >> b) & 1u) << (3 * b + 2);
    }
    coded.emplace_back(code, *it);
  }
  // Stability keeps equal codes in their incoming order, which makes the result repeatable for the
  // same input.
  std::stable_sort(coded.begin(), coded.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The sorted indices must be written back before the recursion, which works on slices of this
  // same memory.
  for (size_t i = 0; i < coded.size(); ++i) first[i] = coded[i].second;
  size_t run = 0;
  for (size_t i = 1; i <= coded.size(); ++i) {
    // The end of the array closes the last run, and testing it first keeps coded[i] from being
    // read past the end. A run of 256 is left as it is, one of 257 is sorted again.
    if (i == coded.size() || coded[i].first != coded[run].first) {
      if (i - run > 256) SortMortonRange(positions, first + run, first + i, depth + 1);
      run = i;
    }
  }
}

// The smallest-three bytes of one quaternion (w, x, y, z): R, G, B, A.
std::array<uint8_t, 4> PackQuaternion(const float* q) {
  // Normalises in double, drops the component with the largest magnitude and stores the other
  // three. A decoder gets the dropped one back from the unit length, so only its index has to be
  // saved.
  double c[4] = {q[0], q[1], q[2], q[3]};
  const double length = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2] + c[3] * c[3]);
  // A zero, NaN or infinite length has no direction to normalise, so the identity rotation takes
  // its place.
  if (!std::isfinite(length) || !(length > 0)) {
    c[0] = 1;
    c[1] = c[2] = c[3] = 0;
  } else {
    for (double& v : c) v /= length;
  }
  int dropped = 0;
  for (int i = 1; i < 4; ++i) {
    // The strict comparison keeps the lowest index on a tie, so w wins over an equally large x.
    if (std::abs(c[i]) > std::abs(c[dropped])) dropped = i;
  }
  // q and -q are the same rotation. Flipping the sign so that the dropped component is positive
  // lets a decoder take the positive square root.
  const double sign = c[dropped] < 0 ? -1.0 : 1.0;
  std::array<uint8_t, 4> bytes{};
  int out = 0;
  for (int i = 0; i < 4; ++i) {
    if (i == dropped) continue;
    const double v = c[i] * sign * kSqrt2;
    // Maps -1..1 to 0..255 by truncation, so a component of 0 gives 127.5 and is stored as 127.
    bytes[out++] = static_cast<uint8_t>(ClampTrunc((0.5 * v + 0.5) * 255.0, 255.0));
  }
  bytes[3] = static_cast<uint8_t>(252 + dropped);
  return bytes;
}

// is_regular_file follows links and is false for a dangling one, so links are tested separately.
// Removing a link deletes the link and not its target, and a directory of that name is left alone.
void RemoveIfPresent(const fs::path& path) {
  if (fs::is_regular_file(path) || fs::is_symlink(path)) fs::remove(path);
}

}  // namespace

// The checks come before the casts because a negative value would turn into a huge unsigned one.
// Zero stays legal for the palette size (automatic) and for the resident budget (stream any SH
// block), but not for the tile size.
SogWriterOptions SogOptions::ToWriterOptions() const {
  THROW_CHECK_GE(palette_size, 0);
  THROW_CHECK_GT(max_tile_mb, 0);
  THROW_CHECK_GE(max_resident_sh_mb, 0);
  SogWriterOptions options;
  options.gpu_index = gpu_index;
  options.iterations = iterations;
  options.palette_size = static_cast<uint64_t>(palette_size);
  // Widened before the shift, since 2048 MB is already 2^31 bytes and would not fit a signed
  // 32-bit integer.
  options.max_tile_bytes = static_cast<uint64_t>(max_tile_mb) << 20;
  options.max_resident_sh_bytes = static_cast<uint64_t>(max_resident_sh_mb) << 20;
  return options;
}

// Passes the addresses of the fields, not their values. The ranges of the palette and memory
// options are checked later, in ToWriterOptions.
void AddSogOptions(SogOptions* options, OptionManager* manager) {
  manager->AddDefaultOption("gpu_index", &options->gpu_index);
  manager->AddDefaultOption("iterations", &options->iterations);
  // A negative number of k-means passes has no meaning.
  manager->AddMinimumCheck("iterations", 0);
  manager->AddDefaultOption("palette_size", &options->palette_size);
  manager->AddDefaultOption("max_tile_mb", &options->max_tile_mb);
  manager->AddDefaultOption("max_resident_sh_mb", &options->max_resident_sh_mb);
}

// The width is the smallest multiple of 4 not below sqrt(n), and the height the smallest multiple
// of 4 that then holds n pixels. For 17 splats sqrt is 4.12, so the width is 8 and the height 4. n
// must be above 0, because the height divides by the width; WriteSog checks the count first.
std::pair<uint64_t, uint64_t> SogTextureSize(uint64_t n) {
  const double width = 4.0 * std::ceil(std::sqrt(static_cast<double>(n)) / 4.0);
  const double height = 4.0 * std::ceil(static_cast<double>(n) / width / 4.0);
  return {static_cast<uint64_t>(width), static_cast<uint64_t>(height)};
}

uint64_t DefaultShPaletteSize(uint64_t n) {
  // Rounding the exponent down gives the power of two: 600 splats give log2(0.586) = -0.77, so -1
  // and a size of 512. Capping the factor at 64 limits the size to 65536.
  const double exponent = std::floor(std::log2(static_cast<double>(n) / 1024.0));
  // log2(0) is minus infinity, which is how an empty splat gets its fixed size.
  if (!std::isfinite(exponent)) return 1024;
  const uint64_t size =
      static_cast<uint64_t>(1024.0 * std::min(64.0, std::pow(2.0, exponent)));
  return size == 0 ? 1 : size;
}

// Starts from file order, which is also the result when the box is unusable. Positions must hold 3
// * n floats, and n must fit 32 bits; the texture limit checked in WriteSog keeps it far below
// that.
std::vector<uint32_t> MortonOrder(const std::vector<float>& positions, uint64_t n) {
  std::vector<uint32_t> order(n);
  for (uint64_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  SortMortonRange(positions, order.data(), order.data() + n, 0);
  return order;
}

// For each splat the half extent of its rotated ellipsoid along a world axis is the root of the
// summed squares of that matrix row times the three radii. This gives the exact box of the
// ellipsoid without sampling its surface.
SplatBound ComputeSplatBound(const SplatPlyData& splats) {
  SplatBound bound;
  bound.min.fill(std::numeric_limits<double>::infinity());
  bound.max.fill(-std::numeric_limits<double>::infinity());
  for (uint64_t i = 0; i < splats.count; ++i) {
    const float* p = &splats.positions[3 * i];
    // One infinite coordinate would stretch the box without limit, so such splats do not count
    // towards it.
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    const float* q = &splats.rotations[4 * i];
    double w = q[0], x = q[1], y = q[2], z = q[3];
    const double length = std::sqrt(w * w + x * x + y * y + z * z);
    if (!std::isfinite(length) || !(length > 0)) {
      w = 1;
      x = y = z = 0;
    } else {
      w /= length;
      x /= length;
      y /= length;
      z /= length;
    }
    // This form of the rotation matrix holds only for a unit quaternion, which the normalisation
    // or the identity fallback above provides.
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                            {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                            {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    double s[3];
    for (int j = 0; j < 3; ++j) {
      // Scales are stored as natural logarithms: a stored 0 is a sigma of 1 and a radius of 3, a
      // stored ln 2 a radius of 6.
      s[j] = 3.0 * std::exp(static_cast<double>(splats.scales[3 * i + j]));
      // A NaN scale or one that overflows exp counts as radius 0, so the splat still adds its
      // centre to the box.
      if (!std::isfinite(s[j])) s[j] = 0;
    }
    for (int a = 0; a < 3; ++a) {
      double e2 = 0;
      for (int j = 0; j < 3; ++j) e2 += (r[a][j] * s[j]) * (r[a][j] * s[j]);
      const double e = std::sqrt(e2);
      bound.min[a] = std::min(bound.min[a], p[a] - e);
      bound.max[a] = std::max(bound.max[a], p[a] + e);
    }
  }
  // An accepted splat updates all three axes together, so looking at one is enough to tell that
  // none was accepted.
  THROW_CHECK(std::isfinite(bound.min[0]))
      << "No splat has a finite position, so the splat has no bound";
  return bound;
}

// Failures up to the bound and the Morton order leave the contents of an existing folder as they
// were, since files are removed only after that. The folder itself is created early, so even a
// rejected empty PLY leaves a directory.
SogWriteResult WriteSog(const fs::path& input_path, const fs::path& output_dir,
                        const SogWriterOptions& options) {
  const fs::path& path_val = input_path;
  THROW_CHECK(sfmkit::ExistsFile(path_val)) << "File " << path_val << " does not exist.";
  mvs::RequireSogVulkanDevice();
  CreateDirIfNotExists(output_dir, true);
  Timer total;
  total.Start();

  const SplatPlyHeader header = ReadSplatPly(input_path);
  const uint64_t count = header.vertex_count;
  // Counts floats per splat over all three colours, for example 45 for three bands, which is 15
  // per colour.
  const uint64_t rest = SplatPlyReader::ShRestCount(header);
  THROW_CHECK_GT(count, 0u)
      << "The gaussian splat contains no splats, so there is nothing to export.";
  const auto [width, height] = SogTextureSize(count);
  // Widths are multiples of 4, so the largest usable one is 16380. That allows 16380 * 16380 =
  // 268304400 splats; one more needs a width of 16384 and is refused.
  THROW_CHECK_LE(width, kMaxTextureDimension)
      << "This splat has " << count << " gaussians, which needs a " << width << "x" << height
      << " texture — beyond the " << kMaxTextureDimension << " pixel limit of the SOG format.";
  THROW_CHECK_LE(height, kMaxTextureDimension)
      << "This splat has " << count << " gaussians, which needs a " << width << "x" << height
      << " texture — beyond the " << kMaxTextureDimension << " pixel limit of the SOG format.";
  const uint64_t sh_block = count * rest * 4;
  // A block exactly as large as the budget stays in memory, and without SH the block is 0 and
  // never streams. A million splats with 45 coefficients need 180000000 bytes, about 171 MB, so
  // they stay resident under the default budget.
  const bool streaming = options.max_resident_sh_bytes < sh_block;
  if (streaming) {
    LOG(INFO) << "SH block is " << (sh_block >> 20) << " MB, over the "
              << (options.max_resident_sh_bytes >> 20)
              << " MB resident budget — streaming it from the ply per pass";
  }

  Timer phase;
  phase.Start();
  SplatPlyData splats = ReadSplatPlyRows(input_path, header, streaming);
  LOG(INFO) << "Read " << count << " gaussians, " << static_cast<int>(splats.sh_bands)
            << " SH band(s), " << width << "x" << height << " textures ("
            << phase.ElapsedSeconds() << "s)";
  // Kept for the whole function because streamed SH rows need the same rotations later. The
  // conversion must come before the bound and the Morton order, which both read the converted
  // values.
  const std::vector<ShBandRotation> rotations = BuildShRotation();
  ConvertSplatsToSogAxes(rotations, splats);
  const SplatBound bound = ComputeSplatBound(splats);

  phase.Start();
  const std::vector<uint32_t> order = MortonOrder(splats.positions, count);
  LOG(INFO) << "  morton order: " << phase.ElapsedSeconds() << "s";

  // From here on the folder is rewritten: an old index and planes that this
  // layout does not write go first, so that a failure leaves no "meta.json".
  const bool write_sh = splats.sh_bands > 0 && rest > 0;
  RemoveIfPresent(output_dir / "meta.json");
  if (!write_sh) {
    RemoveIfPresent(output_dir / kCentroidsFile);
    RemoveIfPresent(output_dir / kLabelsFile);
  }

  const uint64_t pixels = width * height;
  // Sums what the texture writer returns for each plane, for the emptiness check and the reported
  // total at the end.
  uint64_t plane_bytes = 0;
  // ordered_json writes members in the order of their first assignment, so moving an assignment
  // below changes the layout of the index.
  nlohmann::ordered_json meta;
  meta["version"] = 2;
  meta["asset"] = {{"generator", "quendar " + GetVersionInfo()}};
  meta["count"] = count;

  // Positions.
  phase.Start();
  {
    double raw_min[3], raw_max[3];
    for (int a = 0; a < 3; ++a) {
      raw_min[a] = std::numeric_limits<double>::infinity();
      raw_max[a] = -std::numeric_limits<double>::infinity();
    }
    for (uint64_t i = 0; i < count; ++i) {
      for (int a = 0; a < 3; ++a) {
        const double v = splats.positions[3 * i + a];
        if (v < raw_min[a]) raw_min[a] = v;
        if (v > raw_max[a]) raw_max[a] = v;
      }
    }
    double mins[3], maxs[3];
    for (int a = 0; a < 3; ++a) {
      // Mapping only the two ends is enough because SignedLog is increasing.
      mins[a] = SignedLog(raw_min[a]);
      maxs[a] = SignedLog(raw_max[a]);
    }
    std::vector<uint8_t> low(pixels * 4, 0), high(pixels * 4, 0);
    for (uint64_t i = 0; i < count; ++i) {
      const uint32_t s = order[i];
      uint16_t q[3];
      for (int a = 0; a < 3; ++a) {
        const double range = maxs[a] - mins[a];
        // An axis on which all splats agree has range 0 and stores 0, which decodes to the
        // minimum. Halfway through the range gives 32767.5, stored as 32767.
        q[a] = range > 0 ? static_cast<uint16_t>(ClampTrunc(
                               (SignedLog(splats.positions[3 * s + a]) - mins[a]) / range * 65535.0,
                               65535.0))
                         : 0;
      }
      // The value 32767 splits into low byte 255 and high byte 127, and low + 256 * high restores
      // it.
      SetPixel(low, i, q[0] & 255, q[1] & 255, q[2] & 255, 255);
      SetPixel(high, i, q[0] >> 8, q[1] >> 8, q[2] >> 8, 255);
    }
    plane_bytes += WriteSogTexture(output_dir, "means_l.webp", low, width, height);
    plane_bytes += WriteSogTexture(output_dir, "means_u.webp", high, width, height);
    meta["means"] = {{"mins", {mins[0], mins[1], mins[2]}},
                     {"maxs", {maxs[0], maxs[1], maxs[2]}},
                     {"files", {"means_l.webp", "means_u.webp"}}};
    // Swapping with an empty vector releases the memory at once, whereas clear() would keep the
    // capacity. The bound and the order were taken earlier, so positions are not read again.
    std::vector<float>().swap(splats.positions);
  }
  LOG(INFO) << "  means + webp: " << phase.ElapsedSeconds() << "s";

  // Rotations.
  phase.Start();
  {
    std::vector<uint8_t> bgra(pixels * 4, 0);
    for (uint64_t i = 0; i < count; ++i) {
      const auto b = PackQuaternion(&splats.rotations[4 * order[i]]);
      SetPixel(bgra, i, b[0], b[1], b[2], b[3]);
    }
    plane_bytes += WriteSogTexture(output_dir, "quats.webp", bgra, width, height);
    std::vector<float>().swap(splats.rotations);
  }
  LOG(INFO) << "  quats + webp: " << phase.ElapsedSeconds() << "s";

  // Log-scales.
  phase.Start();
  {
    const auto channels = SplitChannels(splats.scales, 3);
    // The channels are copies, so the source can go before the codebook is built, which lowers
    // peak memory.
    std::vector<float>().swap(splats.scales);
    // One codebook serves all three axes, while the labels stay separate per axis.
    const ScalarCodebook codebook = BuildScalarCodebook(channels, 0.5);
    plane_bytes += WriteSogTexture(output_dir, "scales.webp",
                                   LabelPlane(codebook, order, nullptr, pixels), width, height);
    meta["scales"] = {{"codebook", CodebookJson(codebook.codebook)}, {"files", {"scales.webp"}}};
  }
  LOG(INFO) << "  scales codebook + webp: " << phase.ElapsedSeconds() << "s";

  // DC colours and opacity.
  phase.Start();
  {
    std::vector<uint8_t> opacity(count);
    for (uint64_t i = 0; i < count; ++i) {
      // The stored opacity is a logit: 0 becomes 0.5, then 127.5, and is written as 127. The array
      // stays in splat order, because LabelPlane applies the Morton order to it.
      const double sigmoid = 1.0 / (1.0 + std::exp(-static_cast<double>(splats.opacities[i])));
      opacity[i] = static_cast<uint8_t>(ClampTrunc(sigmoid * 255.0, 255.0));
    }
    std::vector<float>().swap(splats.opacities);
    const auto channels = SplitChannels(splats.sh_dc, 3);
    std::vector<float>().swap(splats.sh_dc);
    const ScalarCodebook codebook = BuildScalarCodebook(channels, 0.5);
    plane_bytes += WriteSogTexture(output_dir, "sh0.webp",
                                   LabelPlane(codebook, order, &opacity, pixels), width, height);
    // Assigned here and not beside the quats plane, so that it follows "scales" in the index.
    meta["quats"] = {{"files", {"quats.webp"}}};
    meta["sh0"] = {{"codebook", CodebookJson(codebook.codebook)}, {"files", {"sh0.webp"}}};
  }
  LOG(INFO) << "  sh0 codebook + webp: " << phase.ElapsedSeconds() << "s";

  std::optional<uint64_t> palette_entries;
  if (write_sh) {
    const uint64_t c = rest / 3;
    const uint64_t requested =
        options.palette_size != 0 ? options.palette_size : DefaultShPaletteSize(count);
    // Indices run from 0 to 65535, so 65536 entries still fit. The base planes are already on disk
    // at this point, and a failure leaves the folder without an index.
    THROW_CHECK_LE(requested, 65536u)
        << "A palette of " << requested
        << " entries does not fit the 16-bit index shN_labels stores";
    LOG(INFO) << "Clustering " << rest << " SH coefficients per splat into " << requested
              << " palette entries (" << options.iterations << " iterations)";
    // Declared before the source because the callback refers to it. Locals are destroyed in
    // reverse order, so the source goes first even when an exception leaves this block.
    std::unique_ptr<SplatPlyStream> stream;
    std::unique_ptr<mvs::SogShSource> source;
    if (streaming) {
      stream = OpenSplatPlyStream(input_path, header);
      source = mvs::MakeStreamingShSource(
          count, rest, [&stream, &rotations, c](uint64_t first, uint64_t num, float* dst) {
            // Rows come from the PLY in its own axes, so each batch is rotated in place before the
            // clusterer sees it.
            stream->ReadShRows(first, num, dst);
            ApplyShRotation(rotations, c, dst, num);
          });
    } else {
      // Hands over a pointer into splats.sh_rest, so that vector must not be resized or freed
      // until clustering is done.
      source = mvs::MakeResidentShSource(splats.sh_rest.data(), count, rest);
    }
    phase.Start();
    mvs::SogKMeansOptions kmeans;
    kmeans.gpu_index = options.gpu_index;
    kmeans.iterations = options.iterations;
    kmeans.max_tile_bytes = options.max_tile_bytes;
    const mvs::SogShPalette palette = mvs::ClusterShPalette(*source, requested, kmeans);
    source.reset();
    stream.reset();
    LOG(INFO) << "  SH k-means: " << phase.ElapsedSeconds() << "s";

    phase.Start();
    // Can be smaller than the requested size: 100 splats with 4096 requested entries give 100.
    const uint64_t entries = palette.num_entries;
    // Turns the row-major centroids into one channel per coefficient, the form BuildScalarCodebook
    // takes. All coefficients share the one codebook it returns.
    std::vector<std::vector<float>> columns(rest, std::vector<float>(entries));
    for (uint64_t e = 0; e < entries; ++e) {
      for (uint64_t k = 0; k < rest; ++k) columns[k][e] = palette.centroids[e * rest + k];
    }
    const ScalarCodebook codebook = BuildScalarCodebook(columns, 0.5);
    LOG(INFO) << "  SH palette codebook: " << phase.ElapsedSeconds() << "s";

    phase.Start();
    // Each entry takes c neighbouring pixels. With 15 coefficients per colour a row of 64 entries
    // is 960 pixels wide, and 100 entries need two rows.
    const uint64_t centroid_width = 64 * c;
    const uint64_t centroid_height = (entries + 63) / 64;
    THROW_CHECK_LE(centroid_width, kMaxTextureDimension)
        << "The SH centroid texture needs " << centroid_width << " columns, beyond WebP's limit";
    THROW_CHECK_LE(centroid_height, kMaxTextureDimension)
        << "A palette of " << entries << " entries needs " << centroid_height
        << " texture rows, beyond WebP's limit";
    {
      std::vector<uint8_t> bgra(centroid_width * centroid_height * 4, 0);
      for (uint64_t e = 0; e < entries; ++e) {
        for (uint64_t j = 0; j < c; ++j) {
          // Coefficients are grouped by colour, so j, c + j and 2c + j are the red, green and blue
          // of one coefficient. Because a row is exactly 64 * c pixels, the running index wraps by
          // itself: with c = 3, entry 64 starts at pixel 192, the first of row 1.
          SetPixel(bgra, e * c + j, codebook.labels[j][e], codebook.labels[c + j][e],
                   codebook.labels[2 * c + j][e], 255);
        }
      }
      plane_bytes +=
          WriteSogTexture(output_dir, kCentroidsFile, bgra, centroid_width, centroid_height);
    }
    {
      std::vector<uint8_t> bgra(pixels * 4, 0);
      for (uint64_t i = 0; i < count; ++i) {
        // Clusterer labels are in file order, so they go through the Morton order like the other
        // planes. Label 300 is stored as 44 in red and 1 in green.
        const uint32_t p = palette.labels[order[i]];
        SetPixel(bgra, i, p & 255, (p >> 8) & 255, 0, 255);
      }
      plane_bytes += WriteSogTexture(output_dir, kLabelsFile, bgra, width, height);
    }
    LOG(INFO) << "  SH textures + webp: " << phase.ElapsedSeconds() << "s";
    // "count" holds the requested size, while the result reports the entries actually made; the
    // two differ when there are fewer splats than requested entries.
    meta["shN"] = {{"count", requested},
                   {"bands", static_cast<int>(splats.sh_bands)},
                   {"codebook", CodebookJson(codebook.codebook)},
                   {"files", {kCentroidsFile, kLabelsFile}}};
    palette_entries = entries;
  }

  if (plane_bytes == 0) THROW_ERROR() << "Failed to encode the SOG texture " << output_dir;
  const fs::path meta_path = output_dir / "meta.json";
  {
    // The inner scope closes the stream, so the text is flushed before file_size measures it.
    std::ofstream meta_file(meta_path, std::ios::binary | std::ios::trunc);
    THROW_CHECK_FILE_OPEN(meta_file, meta_path);
    meta_file << meta.dump();
  }
  const uint64_t total_bytes = plane_bytes + fs::file_size(meta_path);
  LOG(INFO) << "Wrote SOG to " << output_dir << " (" << count << " gaussians, " << total_bytes
            << " bytes, " << total.ElapsedSeconds() << "s)";

  SogWriteResult result;
  result.count = count;
  result.sh_bands = splats.sh_bands;
  result.palette_entries = palette_entries;
  result.total_bytes = total_bytes;
  // Measured after the axis conversion, so the box is in SOG axes and not in those of the PLY.
  result.bound = bound;
  return result;
}

}  // namespace sfmkit
