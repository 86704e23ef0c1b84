// The LAZ coder of the LAS writer: LASzip's adaptive arithmetic coder, its
// integer compressor, and the point-wise chunked compressor of the POINT10
// and RGB12 items (version 2). Everything encodes into byte vectors; the
// writer places them in the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::las::laz {

inline constexpr std::uint32_t kChunkPoints = 50000;

// Adaptive model of one binary decision.
struct BitModel {
  BitModel();
  void Update();
  std::uint32_t update_cycle, bits_until_update, bit_0_prob, bit_0_count, bit_count;
};

// Adaptive model of `symbols` symbols (at most 2^16).
struct SymbolModel {
  explicit SymbolModel(std::uint32_t symbols);
  void Update();
  std::uint32_t symbols, last_symbol, total_count, update_cycle, symbols_until_update;
  std::vector<std::uint32_t> distribution, symbol_count;
};

// Appends the coded bytes to `out`, from where the coder was started.
class ArithmeticEncoder {
 public:
  explicit ArithmeticEncoder(std::vector<std::uint8_t>& out);
  void EncodeBit(BitModel& model, std::uint32_t bit);
  void EncodeSymbol(SymbolModel& model, std::uint32_t symbol);
  void WriteBits(std::uint32_t bits, std::uint32_t value);  // bits in 1..32
  // Flushes the interval; the coder is spent afterwards.
  void Done();

 private:
  void WriteShort(std::uint32_t value);
  void PropagateCarry();
  void Renormalize();
  std::vector<std::uint8_t>& out_;
  std::size_t start_;
  std::uint32_t base_ = 0, length_ = 0xFFFFFFFFu;
};

// Codes integers as corrections of a prediction, with `contexts` sets of
// models; `bits` is the width of the values (32 wraps around).
class IntegerCompressor {
 public:
  IntegerCompressor(std::uint32_t bits, std::uint32_t contexts, std::uint32_t bits_high = 8);
  void Compress(ArithmeticEncoder& encoder, std::int32_t prediction, std::int32_t real,
                std::uint32_t context = 0);
  // The magnitude class of the last correction.
  std::uint32_t k() const { return k_; }

 private:
  std::uint32_t bits_, corr_bits_, bits_high_;
  std::uint64_t corr_range_;
  std::int64_t corr_min_, corr_max_;
  std::vector<SymbolModel> bits_models_;
  BitModel corrector_0_;
  std::vector<SymbolModel> correctors_;  // index k - 1 for k >= 1
  std::uint32_t k_ = 0;
};

// The compressor of one chunk of format 0 or 2 records (20 or 26 bytes):
// the first record is stored raw, the others coded.
class PointwiseChunk {
 public:
  explicit PointwiseChunk(bool rgb);
  ~PointwiseChunk();
  void Add(const std::uint8_t* record);
  std::uint32_t count() const { return count_; }
  // The chunk's bytes; the chunk is spent afterwards.
  std::vector<std::uint8_t> Close();

 private:
  struct Models;
  bool rgb_;
  std::uint32_t count_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::optional<ArithmeticEncoder> encoder_;
  std::unique_ptr<Models> models_;
};

// The data of the "laszip encoded" record for formats 0 and 2.
std::string LaszipRecordData(std::uint8_t point_format);
// The chunk table after the points: version 0, the chunk count, then the
// coded byte sizes of the chunks.
std::vector<std::uint8_t> ChunkTable(const std::vector<std::uint32_t>& chunk_bytes);

}  // namespace platform::las::laz
