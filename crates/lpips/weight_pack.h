// The container of the LPIPS weights ("LPIPS weight pack"), written down in
// README.md:
//
//   magic     8 bytes  "LPIPSPK\0"
//   version   u32      1
//   count     u32      number of tensors
//   per tensor:
//     name_len u32, name (name_len bytes, UTF-8, no terminator)
//     rank     u32 (1 to 4), then rank dimensions, u32 each
//     values   product of the dimensions, IEEE half precision, row-major
//
// All integers and halves are little-endian. Decoding checks every count and
// size against the bytes left before it reads them, so a damaged pack is an
// error, never a read past its end; the halves are widened to f32 once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "crates/marrel-error/error.h"
#include "platform/tensor/nn.h"

namespace lpips {

constexpr uint32_t kPackVersion = 1;

// The named tensors of a pack, widened to f32.
marrel::Result<std::map<std::string, platform::tensor::HostArray>> DecodePack(
    std::span<const std::byte> bytes);
// A pack of `arrays` (values rounded to the nearest half).
std::vector<std::byte> EncodePack(const std::map<std::string, platform::tensor::HostArray>& arrays);

float HalfToFloat(uint16_t h);
// Round to nearest even; overflow gives infinity.
uint16_t FloatToHalf(float f);

// The pack built into this program; empty when the build had none.
std::span<const std::byte> builtin_pack();

}  // namespace lpips
