/*
 * Turns 20- or 26-byte point records into one arithmetic-coded chunk, and builds the header record
 * and the chunk table that describe such chunks. PointwiseChunk stores its first record raw, then
 * predicts the fields of later records from the state in Models and codes what differs.
 * IntegerCompressor splits a correction into symbols, and ArithmeticEncoder narrows the interval
 * that starts at base_ and spans length_, appending its top bytes to the vector. Models adapt as
 * they are used, so a decoder must repeat the same steps in the same order with the same integer
 * rounding; a changed context, shift or field order changes the stream.
 */
#include "platform/las/laz.h"

#include <array>
#include <cstring>

namespace platform::las::laz {
namespace {

// Between symbols length_ stays at or above 2^24, so even after the shift by 15 at least 512 units
// are left to divide.
constexpr std::uint32_t kMinLength = 0x01000000u;
// Bit probabilities are fractions of 2^13, so 4096 means one half. The same power caps bit_count
// before the counts are halved.
constexpr std::uint32_t kBitLengthShift = 13;
constexpr std::uint32_t kBitMaxCount = 1u << kBitLengthShift;
constexpr std::uint32_t kSymbolLengthShift = 15;
constexpr std::uint32_t kSymbolMaxCount = 1u << kSymbolLengthShift;

// Keeps a byte difference modulo 256: -3 becomes 253, and adding 253 to the old byte modulo 256
// gives the new one back.
std::uint32_t Fold(int value) { return static_cast<std::uint32_t>(value) & 0xFFu; }
int Clamp8(int value) { return value < 0 ? 0 : (value > 255 ? 255 : value); }

// Writes the lowest byte first whatever the host's byte order; `bytes` may be at most 8.
void PutLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The median of the last five values, kept sorted in five slots.
class Median5 {
 public:
  std::int32_t Get() const { return values_[2]; }
  // Each insertion pushes out an extreme, not the oldest value: the largest while high_ is set,
  // the smallest otherwise. Starting from zeros, adding 5, 7 and 9 leaves 0, 0, 5, 7, 9, so Get()
  // returns 5.
  void Add(std::int32_t v) {
    auto& s = values_;
    if (high_) {
      if (v < s[2]) {
        s[4] = s[3];
        s[3] = s[2];
        if (v < s[0]) {
          s[2] = s[1];
          s[1] = s[0];
          s[0] = v;
        } else if (v < s[1]) {
          s[2] = s[1];
          s[1] = v;
        } else {
          s[2] = v;
        }
      } else {
        if (v < s[3]) {
          s[4] = s[3];
          s[3] = v;
        } else {
          s[4] = v;
        }
        // The side flips only when the new value did not land below the median; smaller values
        // keep pushing out the top slot.
        high_ = false;
      }
    } else {
      if (s[2] < v) {
        s[0] = s[1];
        s[1] = s[2];
        if (s[4] < v) {
          s[2] = s[3];
          s[3] = s[4];
          s[4] = v;
        } else if (s[3] < v) {
          s[2] = s[3];
          s[3] = v;
        } else {
          s[2] = v;
        }
      } else {
        if (s[1] < v) {
          s[0] = s[1];
          s[1] = v;
        } else {
          s[0] = v;
        }
        high_ = true;
      }
    }
  }

 private:
  std::array<std::int32_t, 5> values_ = {};
  bool high_ = true;
};

// Which of the 16 return contexts and 8 height levels a (returns, return
// number) pair uses.
constexpr std::uint8_t kReturnMap[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8}, {14, 0, 1, 3, 6, 10, 10, 9},
    {13, 1, 2, 4, 7, 11, 11, 10},   {12, 3, 4, 5, 8, 12, 12, 11},
    {11, 6, 7, 8, 9, 13, 13, 12},   {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14}, {8, 9, 10, 11, 12, 13, 14, 15}};
// Each entry is the distance between its two indices: row 3, column 1 gives level 2.
constexpr std::uint8_t kReturnLevel[8][8] = {
    {0, 1, 2, 3, 4, 5, 6, 7}, {1, 0, 1, 2, 3, 4, 5, 6}, {2, 1, 0, 1, 2, 3, 4, 5},
    {3, 2, 1, 0, 1, 2, 3, 4}, {4, 3, 2, 1, 0, 1, 2, 3}, {5, 4, 3, 2, 1, 0, 1, 2},
    {6, 5, 4, 3, 2, 1, 0, 1}, {7, 6, 5, 4, 3, 2, 1, 0}};

// Copies instead of casting the pointer, since a field inside a record need not be aligned for a
// 32-bit read.
std::int32_t I32At(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint16_t U16At(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

BitModel::BitModel()
    : update_cycle(4),
      bits_until_update(4),
      bit_0_prob(1u << (kBitLengthShift - 1)),
      bit_0_count(1),
      bit_count(2) {}

// Runs once bits_until_update reaches zero. If three of the first four bits are zero, the counts
// become 4 of 6 and bit_0_prob becomes 5461 of 8192; the next update then comes after 5 bits.
void BitModel::Update() {
  if ((bit_count += update_cycle) > kBitMaxCount) {
    bit_count = (bit_count + 1) >> 1;
    bit_0_count = (bit_0_count + 1) >> 1;
    // Keeps the share of zero below one. With equal counts a one bit would be left with next to no
    // interval, or none.
    if (bit_0_count == bit_count) ++bit_count;
  }
  const std::uint32_t scale = 0x80000000u / bit_count;
  bit_0_prob = (bit_0_count * scale) >> (31 - kBitLengthShift);
  // The wait grows by about a quarter each time (4, 5, 6, 7, 8, 10) up to 64, so a model learns
  // fast at first and costs little later.
  update_cycle = (5 * update_cycle) >> 2;
  if (update_cycle > 64) update_cycle = 64;
  bits_until_update = update_cycle;
}

SymbolModel::SymbolModel(std::uint32_t n)
    : symbols(n),
      last_symbol(n - 1),
      total_count(0),
      update_cycle(n),
      symbols_until_update(0),
      distribution(n),
      symbol_count(n, 1) {
  // With all counts at 1 and update_cycle at n, this call sets total_count to n and gives a
  // uniform distribution. It also lengthens the cycle, so the next line sets the real first one,
  // 131 for 256 symbols.
  Update();
  symbols_until_update = update_cycle = (n + 6) >> 1;
}

void SymbolModel::Update() {
  if ((total_count += update_cycle) > kSymbolMaxCount) {
    total_count = 0;
    // Rounding up keeps every count at 1 or more, so no symbol loses its interval. The total is
    // summed again because rounding makes it differ from half the old one.
    for (auto& count : symbol_count) total_count += (count = (count + 1) >> 1);
  }
  const std::uint32_t scale = 0x80000000u / total_count;
  std::uint32_t sum = 0;
  for (std::uint32_t k = 0; k < symbols; ++k) {
    // Holds the share of all symbols before k in units of 1/32768: four equally frequent symbols
    // get 0, 8192, 16384 and 24576. The upper end of the last symbol is not stored, which is why
    // EncodeSymbol handles that one apart.
    distribution[k] = (scale * sum) >> (31 - kSymbolLengthShift);
    sum += symbol_count[k];
  }
  update_cycle = (5 * update_cycle) >> 2;
  const std::uint32_t max_cycle = (symbols + 6) << 3;
  if (update_cycle > max_cycle) update_cycle = max_cycle;
  symbols_until_update = update_cycle;
}

// start_ marks where the coded bytes begin, so a carry cannot run into bytes already in the
// vector. The vector must outlive the encoder, and nothing else may append to it while coding.
ArithmeticEncoder::ArithmeticEncoder(std::vector<std::uint8_t>& out)
    : out_(out), start_(out.size()) {}

// Zero takes the lower part of the interval, one the rest. With a fresh model and full interval
// the split is at 0x7FFFF000. Only zeros are counted here; Update adds the whole cycle to
// bit_count.
void ArithmeticEncoder::EncodeBit(BitModel& model, std::uint32_t bit) {
  const std::uint32_t x = model.bit_0_prob * (length_ >> kBitLengthShift);
  if (bit == 0) {
    length_ = x;
    ++model.bit_0_count;
  } else {
    const std::uint32_t init_base = base_;
    base_ += x;
    length_ -= x;
    // base_ wraps at 2^32, so a smaller value after the addition means a carry that belongs in the
    // bytes already written.
    if (init_base > base_) PropagateCarry();
  }
  if (length_ < kMinLength) Renormalize();
  if (--model.bits_until_update == 0) model.Update();
}

void ArithmeticEncoder::EncodeSymbol(SymbolModel& model, std::uint32_t symbol) {
  const std::uint32_t init_base = base_;
  if (symbol == model.last_symbol) {
    // The last symbol takes the rest of the interval.
    const std::uint32_t x = model.distribution[symbol] * (length_ >> kSymbolLengthShift);
    base_ += x;
    length_ -= x;
  } else {
    // length_ itself is shrunk here, because the upper boundary below must be computed with the
    // same unit as the lower one.
    const std::uint32_t x = model.distribution[symbol] * (length_ >>= kSymbolLengthShift);
    base_ += x;
    length_ = model.distribution[symbol + 1] * length_ - x;
  }
  if (init_base > base_) PropagateCarry();
  if (length_ < kMinLength) Renormalize();
  // Counted only after coding, since a decoder knows the symbol only once it has decoded it with
  // the old counts.
  ++model.symbol_count[symbol];
  if (--model.symbols_until_update == 0) model.Update();
}

// Writes bits without a model, all values equally likely; `value` must be below 2^bits. Above 19
// bits the low 16 go first, as one large shift could leave too little of the interval: 2^24 >> 19
// still leaves 32 units.
void ArithmeticEncoder::WriteBits(std::uint32_t bits, std::uint32_t value) {
  if (bits > 19) {
    WriteShort(value & 0xFFFFu);
    value >>= 16;
    bits -= 16;
  }
  const std::uint32_t init_base = base_;
  base_ += value * (length_ >>= bits);
  if (init_base > base_) PropagateCarry();
  if (length_ < kMinLength) Renormalize();
}

void ArithmeticEncoder::WriteShort(std::uint32_t value) {
  const std::uint32_t init_base = base_;
  base_ += value * (length_ >>= 16);
  if (init_base > base_) PropagateCarry();
  if (length_ < kMinLength) Renormalize();
}

// Moves base_ to a point inside the interval and sets length_ so that Renormalize writes one byte
// in the first case and two in the second. With the three or two zero bytes after them, the ending
// is four bytes either way.
void ArithmeticEncoder::Done() {
  const std::uint32_t init_base = base_;
  bool another_byte = true;
  if (length_ > 2 * kMinLength) {
    base_ += kMinLength;
    length_ = kMinLength >> 1;
  } else {
    base_ += kMinLength >> 1;
    length_ = kMinLength >> 9;
    another_byte = false;
  }
  if (init_base > base_) PropagateCarry();
  Renormalize();
  // The decoder reads ahead; these bytes keep it inside the chunk.
  out_.push_back(0);
  out_.push_back(0);
  if (another_byte) out_.push_back(0);
}

// Adds one to the written bytes as if they were one big number: 12 FF FF becomes 13 00 00.
void ArithmeticEncoder::PropagateCarry() {
  std::size_t i = out_.size();
  while (i > start_ && out_[i - 1] == 0xFF) out_[--i] = 0;
  if (i > start_) ++out_[i - 1];
}

// The body runs at least once, so coding calls test length_ first, while Done relies on that
// unconditional byte.
void ArithmeticEncoder::Renormalize() {
  do {
    out_.push_back(static_cast<std::uint8_t>(base_ >> 24));
    base_ <<= 8;
  } while ((length_ <<= 8) < kMinLength);
}

IntegerCompressor::IntegerCompressor(std::uint32_t bits, std::uint32_t contexts,
                                     std::uint32_t bits_high)
    : bits_(bits), bits_high_(bits_high) {
  // For 16 bits corrections lie in -32768..32767 and corr_range_ is 65536. A corr_range_ of 0
  // marks full 32-bit values, whose subtraction already wraps by itself.
  if (bits > 0 && bits < 32) {
    corr_bits_ = bits;
    corr_range_ = std::uint64_t{1} << bits;
    corr_min_ = -static_cast<std::int64_t>(corr_range_ / 2);
    corr_max_ = corr_min_ + static_cast<std::int64_t>(corr_range_) - 1;
  } else {
    corr_bits_ = 32;
    corr_range_ = 0;
    corr_min_ = INT32_MIN;
    corr_max_ = INT32_MAX;
  }
  bits_models_.assign(contexts, SymbolModel(corr_bits_ + 1));
  // The class models are kept per context, but these are shared by all contexts. Class i has 2^i
  // values; beyond bits_high_ only the top bits_high_ bits get a model, which limits its size to
  // 256 symbols by default.
  for (std::uint32_t i = 1; i <= corr_bits_; ++i) {
    correctors_.emplace_back(i <= bits_high_ ? (1u << i) : (1u << bits_high_));
  }
}

// Codes the magnitude class k first, then the position inside the class. Prediction 100 and real
// 105 give c = 5, k = 3 and position 4; class 3 covers -7..-4 as positions 0..3 and 5..8 as 4..7.
// `context` must be below the constructor's `contexts`.
void IntegerCompressor::Compress(ArithmeticEncoder& encoder, std::int32_t prediction,
                                 std::int32_t real, std::uint32_t context) {
  // The correction wraps into the value width, as 32-bit arithmetic does.
  std::int32_t c = static_cast<std::int32_t>(static_cast<std::uint32_t>(real) -
                                             static_cast<std::uint32_t>(prediction));
  // With 16 bits, prediction 10 and real 65530 differ by 65520, which folds to the much shorter
  // -16.
  if (corr_range_ != 0) {
    std::int64_t wide = c;
    if (wide < corr_min_) {
      wide += static_cast<std::int64_t>(corr_range_);
    } else if (wide > corr_max_) {
      wide -= static_cast<std::int64_t>(corr_range_);
    }
    c = static_cast<std::int32_t>(wide);
  }
  std::uint32_t c1 = c <= 0 ? 0u - static_cast<std::uint32_t>(c) : static_cast<std::uint32_t>(c) - 1;
  std::uint32_t k = 0;
  while (c1) {
    c1 >>= 1;
    ++k;
  }
  // Kept for the caller: Point10 picks the contexts for y and z from the classes of the
  // coordinates coded before.
  k_ = k;
  encoder.EncodeSymbol(bits_models_[context], k);
  // Class 0 holds just the corrections 0 and 1, so one bit tells them apart.
  if (k == 0) {
    encoder.EncodeBit(corrector_0_, static_cast<std::uint32_t>(c));
    return;
  }
  // Only INT32_MIN reaches class 32, so the class alone identifies it; going on would shift by 32.
  if (k >= 32) return;
  std::uint32_t value = c < 0 ? static_cast<std::uint32_t>(c) + ((1u << k) - 1)
                              : static_cast<std::uint32_t>(c) - 1;
  if (k <= bits_high_) {
    encoder.EncodeSymbol(correctors_[k - 1], value);
  } else {
    // With k = 12 and bits_high_ = 8, position 0xABC codes 0xAB with the model and writes the low
    // four bits, 0xC, plainly.
    const std::uint32_t k1 = k - bits_high_;
    const std::uint32_t low = value & ((1u << k1) - 1);
    encoder.EncodeSymbol(correctors_[k - 1], value >> k1);
    encoder.WriteBits(k1, low);
  }
}

// The raw first record fills only `last` and `last_rgb`. The intensities, medians and heights kept
// per return context or level start at zero and learn from the second record on.
struct PointwiseChunk::Models {
  std::array<std::uint8_t, 20> last{};
  std::array<std::uint16_t, 16> last_intensity{};
  std::array<Median5, 16> x_diff{}, y_diff{};
  std::array<std::int32_t, 8> last_height{};
  SymbolModel changed_values{64};
  IntegerCompressor intensity{16, 4};
  std::array<SymbolModel, 2> scan_angle{SymbolModel(256), SymbolModel(256)};
  IntegerCompressor point_source{16, 1};
  // Per previous byte value, created on first use.
  std::array<std::optional<SymbolModel>, 256> bit_byte, classification, user_data;
  // The context counts follow from Point10: y uses 0..21 and z 0..19, with the lowest bit telling
  // whether n is 1.
  IntegerCompressor dx{32, 2}, dy{32, 22}, z{32, 20};

  std::array<std::uint8_t, 6> last_rgb{};
  SymbolModel byte_used{128};
  std::array<SymbolModel, 6> rgb_diff{SymbolModel(256), SymbolModel(256), SymbolModel(256),
                                      SymbolModel(256), SymbolModel(256), SymbolModel(256)};

  // Creating all 768 models up front would cost every chunk two 256-entry tables for each of them.
  static SymbolModel& Lazy(std::optional<SymbolModel>& model) {
    if (!model) model.emplace(256);
    return *model;
  }

  // Codes a mask of six change flags, then only the changed fields, then x, y and z in every case.
  // Byte 14 comes first among the fields because the later ones choose their models by its new
  // value.
  void Point10(ArithmeticEncoder& enc, const std::uint8_t* item) {
    const std::uint32_t r = item[14] & 7u;
    const std::uint32_t n = (item[14] >> 3) & 7u;
    // Byte 14 = 0x12 gives r = 2 and n = 2, so m is 2 and l is 0.
    const std::uint32_t m = kReturnMap[n][r];
    const std::uint32_t l = kReturnLevel[n][r];
    const std::uint16_t intensity_now = U16At(item + 12);
    // Intensity is compared with the last one seen in context m, the other fields with the
    // previous record.
    const std::uint32_t changed = ((last[14] != item[14]) << 5) |
                                  ((last_intensity[m] != intensity_now) << 4) |
                                  ((last[15] != item[15]) << 3) | ((last[16] != item[16]) << 2) |
                                  ((last[17] != item[17]) << 1) |
                                  (U16At(last.data() + 18) != U16At(item + 18));
    enc.EncodeSymbol(changed_values, changed);
    if (changed & 32) enc.EncodeSymbol(Lazy(bit_byte[last[14]]), item[14]);
    if (changed & 16) {
      // The sixteen contexts share four sets of models: m = 7 is still predicted from its own slot
      // but coded with set 3.
      intensity.Compress(enc, last_intensity[m], intensity_now, m < 3 ? m : 3);
      last_intensity[m] = intensity_now;
    }
    if (changed & 8) enc.EncodeSymbol(Lazy(classification[last[15]]), item[15]);
    if (changed & 4) {
      enc.EncodeSymbol(scan_angle[(item[14] >> 6) & 1u], Fold(item[16] - last[16]));
    }
    if (changed & 2) enc.EncodeSymbol(Lazy(user_data[last[17]]), item[17]);
    if (changed & 1) point_source.Compress(enc, U16At(last.data() + 18), U16At(item + 18));

    const std::int32_t diff_x = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(I32At(item)) - static_cast<std::uint32_t>(I32At(last.data())));
    // Predicts the step in x, not x itself, from the median of earlier steps in the same context.
    dx.Compress(enc, x_diff[m].Get(), diff_x, n == 1);
    x_diff[m].Add(diff_x);

    std::uint32_t k_bits = dx.k();
    const std::int32_t diff_y = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(I32At(item + 4)) -
        static_cast<std::uint32_t>(I32At(last.data() + 4)));
    // The class of x's correction hints at the size of y's. With n = 1 and class 7 the context is
    // 1 + 6 = 7; rounding the class to even frees the lowest bit for the flag.
    dy.Compress(enc, y_diff[m].Get(), diff_y, (n == 1) + (k_bits < 20 ? (k_bits & ~1u) : 20));
    y_diff[m].Add(diff_y);

    k_bits = (dx.k() + dy.k()) / 2;
    const std::int32_t z_now = I32At(item + 8);
    // z is predicted from the last height at its level rather than from a step. Classes 9 and 6
    // average to 7, which rounds down to 6 before the flag is added.
    z.Compress(enc, last_height[l], z_now, (n == 1) + (k_bits < 18 ? (k_bits & ~1u) : 18));
    last_height[l] = z_now;
    // Must come last, since the comparisons and differences above read the previous record from
    // here.
    std::memcpy(last.data(), item, 20);
  }

  void Rgb12(ArithmeticEncoder& enc, const std::uint8_t* bytes) {
    const std::uint32_t item[3] = {U16At(bytes), U16At(bytes + 2), U16At(bytes + 4)};
    const std::uint32_t prev[3] = {U16At(last_rgb.data()), U16At(last_rgb.data() + 2),
                                   U16At(last_rgb.data() + 4)};
    std::uint32_t sym = 0;
    for (int c = 0; c < 3; ++c) {
      // Bit 2c flags a changed low byte of channel c, bit 2c + 1 a changed high byte.
      sym |= static_cast<std::uint32_t>((prev[c] & 0xFF) != (item[c] & 0xFF)) << (2 * c);
      sym |= static_cast<std::uint32_t>((prev[c] & 0xFF00) != (item[c] & 0xFF00)) << (2 * c + 1);
    }
    sym |= static_cast<std::uint32_t>((item[0] & 0xFF) != (item[1] & 0xFF) ||
                                      (item[0] & 0xFF) != (item[2] & 0xFF) ||
                                      (item[0] & 0xFF00) != (item[1] & 0xFF00) ||
                                      (item[0] & 0xFF00) != (item[2] & 0xFF00))
           << 6;
    enc.EncodeSymbol(byte_used, sym);
    int diff_l = 0, diff_h = 0;
    auto lo = [](std::uint32_t v) { return static_cast<int>(v & 0xFF); };
    auto hi = [](std::uint32_t v) { return static_cast<int>(v >> 8); };
    if (sym & 1) {
      diff_l = lo(item[0]) - lo(prev[0]);
      enc.EncodeSymbol(rgb_diff[0], Fold(diff_l));
    }
    if (sym & 2) {
      diff_h = hi(item[0]) - hi(prev[0]);
      enc.EncodeSymbol(rgb_diff[1], Fold(diff_h));
    }
    // When bit 6 is clear the three channels are equal, so the first one gives the others and
    // nothing more is coded, even if their own change bits are set.
    if (sym & 64) {
      if (sym & 4) {
        // Assumes the second channel moved like the first: after a change of 10, a previous 100
        // predicts 110, and an actual 112 codes 2.
        enc.EncodeSymbol(rgb_diff[2], Fold(lo(item[1]) - Clamp8(diff_l + lo(prev[1]))));
      }
      if (sym & 16) {
        // The third channel follows the mean change of the other two, truncated toward zero. The
        // low bytes of both channels precede the high bytes in the stream, so the model order is
        // 2, 4, 3, 5.
        diff_l = (diff_l + lo(item[1]) - lo(prev[1])) / 2;
        enc.EncodeSymbol(rgb_diff[4], Fold(lo(item[2]) - Clamp8(diff_l + lo(prev[2]))));
      }
      if (sym & 8) {
        enc.EncodeSymbol(rgb_diff[3], Fold(hi(item[1]) - Clamp8(diff_h + hi(prev[1]))));
      }
      if (sym & 32) {
        diff_h = (diff_h + hi(item[1]) - hi(prev[1])) / 2;
        enc.EncodeSymbol(rgb_diff[5], Fold(hi(item[2]) - Clamp8(diff_h + hi(prev[2]))));
      }
    }
    std::memcpy(last_rgb.data(), bytes, 6);
  }
};

PointwiseChunk::PointwiseChunk(bool rgb) : rgb_(rgb), models_(std::make_unique<Models>()) {}
// Defined here because Models is incomplete in the header and unique_ptr needs the full type to
// delete it.
PointwiseChunk::~PointwiseChunk() = default;

void PointwiseChunk::Add(const std::uint8_t* record) {
  const std::size_t length = rgb_ ? 26 : 20;
  if (count_++ == 0) {
    bytes_.insert(bytes_.end(), record, record + length);
    std::memcpy(models_->last.data(), record, 20);
    if (rgb_) std::memcpy(models_->last_rgb.data(), record + 20, 6);
    // Started only after the raw record is in place, so the encoder's start_ lies behind it and no
    // carry can alter it.
    encoder_.emplace(bytes_);
    return;
  }
  models_->Point10(*encoder_, record);
  if (rgb_) models_->Rgb12(*encoder_, record + 20);
}

std::vector<std::uint8_t> PointwiseChunk::Close() {
  if (encoder_) encoder_->Done();
  // Dropped before the move because the encoder refers to bytes_. A chunk without records has no
  // encoder and gives an empty vector.
  encoder_.reset();
  return std::move(bytes_);
}

// Yields 34 fixed bytes plus 6 per item: 40 without colour, 46 for format 2.
std::string LaszipRecordData(std::uint8_t point_format) {
  const bool rgb = point_format == 2;
  std::string data;
  PutLe(data, 2, 2);  // point-wise chunked compressor
  PutLe(data, 0, 2);  // arithmetic coder
  PutLe(data, 2, 1);  // coder version 2.2, revision 0
  PutLe(data, 2, 1);
  PutLe(data, 0, 2);
  PutLe(data, 0, 4);  // options
  PutLe(data, kChunkPoints, 4);
  PutLe(data, ~std::uint64_t{0}, 8);  // no special extended records
  PutLe(data, ~std::uint64_t{0}, 8);
  PutLe(data, rgb ? 2 : 1, 2);
  PutLe(data, 6, 2);  // POINT10, 20 bytes, version 2
  PutLe(data, 20, 2);
  PutLe(data, 2, 2);
  if (rgb) {
    PutLe(data, 8, 2);  // RGB12, 6 bytes, version 2
    PutLe(data, 6, 2);
    PutLe(data, 2, 2);
  }
  return data;
}

std::vector<std::uint8_t> ChunkTable(const std::vector<std::uint32_t>& chunk_bytes) {
  std::string head;
  PutLe(head, 0, 4);
  PutLe(head, chunk_bytes.size(), 4);
  std::vector<std::uint8_t> out(head.begin(), head.end());
  if (chunk_bytes.empty()) return out;
  ArithmeticEncoder encoder(out);
  IntegerCompressor sizes(32, 2);
  for (std::size_t i = 0; i < chunk_bytes.size(); ++i) {
    // Each size is predicted from the one before, the first from 0: sizes 1000 and 1010 code the
    // corrections 1000 and 10. Sizes from 2^31 up survive the casts because 32-bit corrections
    // wrap.
    sizes.Compress(encoder, i ? static_cast<std::int32_t>(chunk_bytes[i - 1]) : 0,
                   static_cast<std::int32_t>(chunk_bytes[i]), 1);
  }
  encoder.Done();
  return out;
}

}  // namespace platform::las::laz
