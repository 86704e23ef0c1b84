// Packed 4 x 8-bit unsigned dot product (OpUDot of SPV_KHR_integer_dot_product
// with the PackedVectorFormat4x8Bit operand).
#extension GL_EXT_spirv_intrinsics : require
spirv_instruction(extensions = ["SPV_KHR_integer_dot_product"], capabilities = [6019, 6018],
                  id = 4451)
uint UDot4x8Packed(uint a, uint b, spirv_literal int packed_vector_format);
uint DotWords(uint a, uint b) { return UDot4x8Packed(a, b, 0); }
