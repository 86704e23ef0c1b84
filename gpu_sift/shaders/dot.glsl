// Packed 4 x 8-bit dot products (OpUDot and OpSDot of
// SPV_KHR_integer_dot_product with the PackedVectorFormat4x8Bit operand).
#extension GL_EXT_spirv_intrinsics : require
spirv_instruction(extensions = ["SPV_KHR_integer_dot_product"], capabilities = [6019, 6018],
                  id = 4451)
uint UDot4x8Packed(uint a, uint b, spirv_literal int packed_vector_format);
spirv_instruction(extensions = ["SPV_KHR_integer_dot_product"], capabilities = [6019, 6018],
                  id = 4450)
int SDot4x8Packed(uint a, uint b, spirv_literal int packed_vector_format);
uint DotWords(uint a, uint b) { return UDot4x8Packed(a, b, 0); }

// The unsigned dot product of two 128-byte descriptors through the signed
// instruction, which CPU drivers run markedly faster. With every byte moved
// down by 128 (a' = a - 128, the word XOR 0x80808080):
//   sum a b = sum a' b' + 128 (sum a' + sum b') + 128 * 128 * 128,
// so that, in wrapping 32-bit arithmetic,
//   |a - b|^2 = (|a|^2 - 256 sum a' - 2^22) + (|b|^2 - 256 sum b') - 2 sum a' b'
// exactly. OffsetWord gives a word's a'; the two bracketed terms are each
// descriptor's DistanceTerm, computed once per descriptor.
const uint kByteOffset = 0x80808080u;
uint OffsetWord(uint word) { return word ^ kByteOffset; }
int SignedDotWords(uint a_offset, uint b_offset) { return SDot4x8Packed(a_offset, b_offset, 0); }
// |w|^2 - 256 sum w' over one word, from the word and its offset form.
uint DistanceTermWord(uint word, uint offset_word) {
  return DotWords(word, word) - 256u * uint(SDot4x8Packed(offset_word, 0x01010101u, 0));
}
