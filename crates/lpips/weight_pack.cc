/*
 * Reads and writes a flat container of named tensors, storing values as 16-bit halves and handing
 * them out as 32-bit floats. DecodePack walks the bytes once, front to back, through a Reader
 * whose position moves on after a successful read, and it stops with an error at the first thing
 * that does not fit. EncodePack writes the same fields in the same order, so a change to one side
 * needs the matching change in the other.
 */
#include "crates/lpips/weight_pack.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace lpips {
namespace {

constexpr char kMagic[8] = {'L', 'P', 'I', 'P', 'S', 'P', 'K', '\0'};

// Reads from the front of the pack; every read checks what is left.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}
  size_t left() const { return bytes_.size() - pos_; }

  // Comparing n with what is left, instead of adding it to the position, keeps a huge n from
  // wrapping around. On failure the position stays put; on success the result is a view into the
  // caller's bytes, not a copy.
  marrel::Result<std::span<const std::byte>> Take(uint64_t n, const char* what) {
    if (n > left()) {
      return std::unexpected(marrel::Error(
          fmt::format("{} needs {} bytes at offset {}, {} are left", what, n, pos_, left())));
    }
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  marrel::Result<uint32_t> U32(const char* what) {
    auto b = Take(4, what);
    if (!b) return std::unexpected(b.error());
    return uint32_t(uint8_t((*b)[0])) | uint32_t(uint8_t((*b)[1])) << 8 |
           uint32_t(uint8_t((*b)[2])) << 16 | uint32_t(uint8_t((*b)[3])) << 24;
  }

 private:
  std::span<const std::byte> bytes_;
  size_t pos_ = 0;
};

void PutU32(std::vector<std::byte>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::byte((v >> (8 * i)) & 0xFF));
}

}  // namespace

float HalfToFloat(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FFu;
  uint32_t bits;
  if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else if (exp != 0) {
    // Moves the exponent bias from 15 to 127, hence 112: 1.0 is 0x3C00 with exponent 15, which
    // becomes 127 and gives 0x3F800000.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    // Shifts until the leading bit reaches the implicit place. The smallest half, 0x0001, takes
    // ten shifts, leaves e at 9 and gets exponent 103, which is 2^-24.
    int e = -1;
    do {
      ++e;
      mant <<= 1;
    } while ((mant & 0x400u) == 0);
    bits = sign | uint32_t(112 - e) << 23 | ((mant & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(bits);
}

uint16_t FloatToHalf(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint16_t sign = uint16_t((x >> 16) & 0x8000u);
  const uint32_t abs = x & 0x7FFFFFFFu;
  if (abs > 0x7F800000u) return sign | 0x7E00u;   // NaN
  // 0x477FF000 is 65520, halfway between the largest half, 65504, and 65536; the tie goes to
  // infinity.
  if (abs >= 0x477FF000u) return sign | 0x7C00u;  // rounds beyond the largest half
  if (abs < 0x38800000u) {                        // subnormal or zero
    // Below 2^-25, half the smallest subnormal, the result is a signed zero. Exactly 2^-25 goes on
    // and is a tie that rounds to zero as well.
    if (abs < 0x33000000u) return sign;
    const uint32_t mant = (abs & 0x7FFFFFu) | 0x800000u;
    const int shift = 126 - int(abs >> 23);  // 14 .. 24
    const uint32_t half = mant >> shift;
    const uint32_t rest = mant & ((1u << shift) - 1);
    const uint32_t mid = 1u << (shift - 1);
    // A carry out of the mantissa needs no special case: 0x3FF plus 1 is 0x400, the smallest
    // normal half.
    return sign | uint16_t(half + (rest > mid || (rest == mid && (half & 1))));
  }
  // Adds just under half of the last kept place, and one more when that place is odd, so ties go
  // to even. For 1.0, 0x3F800000 less 0x38000000, shifted down by 13, gives 0x3C00.
  const uint32_t rounded = abs + 0xFFFu + ((abs >> 13) & 1);
  return sign | uint16_t((rounded - 0x38000000u) >> 13);
}

marrel::Result<std::map<std::string, platform::tensor::HostArray>> DecodePack(
    std::span<const std::byte> bytes) {
  Reader r(bytes);
  auto magic = r.Take(sizeof kMagic, "the magic");
  if (!magic) return std::unexpected(magic.error());
  if (std::memcmp(magic->data(), kMagic, sizeof kMagic) != 0) {
    return std::unexpected(marrel::Error("not an LPIPS weight pack (bad magic)"));
  }
  auto version = r.U32("the version");
  if (!version) return std::unexpected(version.error());
  if (*version != kPackVersion) {
    return std::unexpected(marrel::Error(
        fmt::format("pack version {} (this program reads {})", *version, kPackVersion)));
  }
  auto count = r.U32("the tensor count");
  if (!count) return std::unexpected(count.error());
  std::map<std::string, platform::tensor::HostArray> out;
  for (uint32_t t = 0; t < *count; ++t) {
    auto name_len = r.U32("a name length");
    if (!name_len) return std::unexpected(name_len.error());
    auto name_bytes = r.Take(*name_len, "a name");
    if (!name_bytes) return std::unexpected(name_bytes.error());
    std::string name(reinterpret_cast<const char*>(name_bytes->data()), name_bytes->size());
    auto rank = r.U32("a rank");
    if (!rank) return std::unexpected(rank.error());
    if (*rank == 0 || *rank > platform::tensor::kMaxRank) {
      return std::unexpected(marrel::Error(fmt::format("tensor {} has rank {}", name, *rank)));
    }
    platform::tensor::HostArray array;
    uint64_t elements = 1;
    for (uint32_t d = 0; d < *rank; ++d) {
      auto dim = r.U32("a dimension");
      if (!dim) return std::unexpected(dim.error());
      array.shape.push_back(*dim);
      // Two bytes per value: more values than bytes left can never fit.
      if (*dim != 0 && elements > r.left() / *dim) {
        return std::unexpected(
            marrel::Error(fmt::format("tensor {} has more values than the pack has bytes", name)));
      }
      // Can't overflow, since the check above keeps the product within the bytes left. A zero
      // dimension makes it 0, and the tensor then has no values.
      elements *= *dim;
    }
    auto values = r.Take(elements * 2, "tensor values");
    if (!values) return std::unexpected(values.error().Context("tensor " + name));
    array.values.resize(elements);
    for (uint64_t i = 0; i < elements; ++i) {
      const uint16_t h = uint16_t(uint8_t((*values)[2 * i])) |
                         uint16_t(uint16_t(uint8_t((*values)[2 * i + 1])) << 8);
      array.values[i] = HalfToFloat(h);
    }
    if (!out.emplace(name, std::move(array)).second) {
      return std::unexpected(marrel::Error("tensor " + name + " appears twice"));
    }
  }
  if (r.left() != 0) {
    return std::unexpected(marrel::Error(fmt::format("{} bytes after the last tensor", r.left())));
  }
  return out;
}

// The values must number the product of the shape, and the rank must lie between 1 and kMaxRank,
// or DecodePack can't read the result back. Tensors come out in name order, so equal maps give
// equal bytes.
std::vector<std::byte> EncodePack(
    const std::map<std::string, platform::tensor::HostArray>& arrays) {
  std::vector<std::byte> out;
  for (char c : kMagic) out.push_back(std::byte(c));
  PutU32(out, kPackVersion);
  PutU32(out, uint32_t(arrays.size()));
  for (const auto& [name, array] : arrays) {
    PutU32(out, uint32_t(name.size()));
    for (char c : name) out.push_back(std::byte(c));
    PutU32(out, uint32_t(array.shape.size()));
    for (uint64_t d : array.shape) PutU32(out, uint32_t(d));
    for (float v : array.values) {
      const uint16_t h = FloatToHalf(v);
      out.push_back(std::byte(h & 0xFF));
      out.push_back(std::byte(h >> 8));
    }
  }
  return out;
}

}  // namespace lpips
