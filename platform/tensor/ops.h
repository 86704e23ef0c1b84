// Tensor operations of the trainer, on plain (untracked) tensors.
//
// Every operation queues its kernels on the tensors' device at once, in call
// order, and returns a new tensor without waiting; only the read-backs and
// Nonzero (whose result size lives on the device) wait for the GPU. Inputs
// may be strided views (slices, permutations, broadcasts); results are
// contiguous unless an operation says it returns a view.
//
// Broken arguments (a shape, element type or device that does not fit) are
// internal faults whose message names the operation and the shapes.
//
// Element-wise operations broadcast their two operands up to rank 4: shapes
// are aligned at their last dimension and every dimension pair must be equal
// or contain a 1. Arithmetic takes two operands of one element type (f32,
// u32 or i32; u32 and i32 wrap around, integer division by zero gives 0); a
// scalar operand is converted to the tensor's element type. The functions of
// f32 (exp, log, ...) take f32 only. Maximum, minimum and clamp return NaN
// when an operand is NaN; comparisons with NaN are false except Ne.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/tensor/tensor.h"

namespace platform::tensor {

// --- Creation -------------------------------------------------------------

Tensor Full(const Device& device, const Shape& shape, double value, DType dtype);
// A bool tensor from bytes (non-zero is true).
Tensor FromHostBool(const Device& device, std::span<const uint8_t> data, const Shape& shape);
// The one-element zero tensor that stands in for an unused input.
Tensor Placeholder(const Device& device, DType dtype = DType::kF32);

// --- Shape ----------------------------------------------------------------

// Same elements in another shape (a copy only when `t` is not contiguous).
Tensor Reshape(const Tensor& t, const Shape& shape);
// Merges the dimensions from `start_dim` on into one.
Tensor Flatten(const Tensor& t, size_t start_dim);
// Inserts a dimension of size 1 before `dim` (0 to rank). A view.
Tensor Unsqueeze(const Tensor& t, size_t dim);
// The range [start, end) of dimension `dim`. A view.
Tensor Slice(const Tensor& t, size_t dim, uint64_t start, uint64_t end);
// A copy of `t` whose range [start, start + value.dim(dim)) of dimension
// `dim` holds `value` (same element type, same other dimensions).
Tensor SliceAssign(const Tensor& t, size_t dim, uint64_t start, const Tensor& value);
// The dimensions in the order `perm` (result dimension i is input dimension
// perm[i]), as a contiguous copy.
Tensor Permute(const Tensor& t, std::span<const size_t> perm);
Tensor SwapDims(const Tensor& t, size_t a, size_t b);
// Joins tensors of one element type along `dim`; other dimensions agree.
Tensor Cat(std::span<const Tensor> parts, size_t dim);
// `t` repeated along its dimensions of size 1 to `shape` (broadcasting).
Tensor BroadcastTo(const Tensor& t, const Shape& shape);
// A contiguous copy that shares nothing with `t`.
Tensor Clone(const Tensor& t);
// The shape two operands broadcast to.
Shape BroadcastShapes(const Shape& a, const Shape& b, const char* operation);

// --- Index ----------------------------------------------------------------

// Rows of `t` (dimension 0) at the entries of the 1-D u32 or i32 `index`;
// an index outside the rows gives a row of zeros.
Tensor Gather(const Tensor& t, const Tensor& index);
// A copy of `t` whose rows index[k] hold the rows k of `values`; the values
// replace, never add. Of repeated indices the last one wins; indices outside
// the rows are dropped.
Tensor OverwriteRows(const Tensor& t, const Tensor& index, const Tensor& values);
// The ascending u32 indices of the true entries of a 1-D bool tensor. Waits
// for the count.
Tensor Nonzero(const Tensor& mask);

// --- Element-wise ---------------------------------------------------------

Tensor Add(const Tensor& a, const Tensor& b);
Tensor Sub(const Tensor& a, const Tensor& b);
Tensor Mul(const Tensor& a, const Tensor& b);
Tensor Div(const Tensor& a, const Tensor& b);
Tensor Maximum(const Tensor& a, const Tensor& b);
Tensor Minimum(const Tensor& a, const Tensor& b);
Tensor Add(const Tensor& a, double s);
Tensor Sub(const Tensor& a, double s);
Tensor Mul(const Tensor& a, double s);
Tensor Div(const Tensor& a, double s);
// s - a and s / a.
Tensor RSub(double s, const Tensor& a);
Tensor RDiv(double s, const Tensor& a);
Tensor ClampMin(const Tensor& a, double lo);
Tensor ClampMax(const Tensor& a, double hi);
Tensor Clamp(const Tensor& a, double lo, double hi);

Tensor Neg(const Tensor& a);
Tensor Recip(const Tensor& a);
Tensor Exp(const Tensor& a);
Tensor Log(const Tensor& a);
Tensor Sqrt(const Tensor& a);
Tensor Abs(const Tensor& a);
Tensor Sigmoid(const Tensor& a);
// a to a real power; negative bases work for integral exponents.
Tensor Powf(const Tensor& a, float exponent);
Tensor Powi(const Tensor& a, int32_t exponent);
Tensor Floor(const Tensor& a);
// Nearest integer, halves away from zero.
Tensor Round(const Tensor& a);

// Comparisons give bool tensors.
Tensor Gt(const Tensor& a, const Tensor& b);
Tensor Lt(const Tensor& a, const Tensor& b);
Tensor Ge(const Tensor& a, const Tensor& b);
Tensor Le(const Tensor& a, const Tensor& b);
Tensor Eq(const Tensor& a, const Tensor& b);
Tensor Ne(const Tensor& a, const Tensor& b);
Tensor Gt(const Tensor& a, double s);
Tensor Lt(const Tensor& a, double s);
Tensor Ge(const Tensor& a, double s);
Tensor Le(const Tensor& a, double s);
Tensor Eq(const Tensor& a, double s);
Tensor Ne(const Tensor& a, double s);
// Logic of bool tensors.
Tensor And(const Tensor& a, const Tensor& b);
Tensor Or(const Tensor& a, const Tensor& b);
Tensor Not(const Tensor& a);
// True where an f32 element is neither NaN nor infinite.
Tensor IsFinite(const Tensor& a);
// Casts: bool to i32, u32 or f32 (0 or 1), u32 and i32 to f32; a cast to the
// tensor's own type is a copy.
Tensor Cast(const Tensor& a, DType to);

Tensor operator+(const Tensor& a, const Tensor& b);
Tensor operator-(const Tensor& a, const Tensor& b);
Tensor operator*(const Tensor& a, const Tensor& b);
Tensor operator/(const Tensor& a, const Tensor& b);
Tensor operator+(const Tensor& a, double s);
Tensor operator-(const Tensor& a, double s);
Tensor operator*(const Tensor& a, double s);
Tensor operator/(const Tensor& a, double s);
Tensor operator+(double s, const Tensor& a);
Tensor operator-(double s, const Tensor& a);
Tensor operator*(double s, const Tensor& a);
Tensor operator/(double s, const Tensor& a);
Tensor operator-(const Tensor& a);

// --- Reductions -----------------------------------------------------------
//
// Over all elements the result has shape [1]; along a dimension that
// dimension is removed, or kept with size 1 when `keepdim`. The sum of f32 is
// f32, of u32 and i32 the wrapping integer sum, of bool the u32 count. Max
// and min propagate NaN; over an empty range they are faults.

Tensor Sum(const Tensor& t);
Tensor Sum(const Tensor& t, size_t dim, bool keepdim = false);
// f32 only.
Tensor Mean(const Tensor& t);
Tensor Mean(const Tensor& t, size_t dim, bool keepdim = false);
Tensor Max(const Tensor& t);
Tensor Max(const Tensor& t, size_t dim, bool keepdim = false);
Tensor Min(const Tensor& t);
Tensor Min(const Tensor& t, size_t dim, bool keepdim = false);
// bool only.
Tensor Any(const Tensor& t, size_t dim, bool keepdim = false);
// The number of true entries of a bool tensor, as a u32 [1].
Tensor CountTrue(const Tensor& t);

// --- Read-back (waits for the GPU) ----------------------------------------

std::vector<float> ReadF32(const Tensor& t);
std::vector<uint32_t> ReadU32(const Tensor& t);  // u32 and bool
std::vector<int32_t> ReadI32(const Tensor& t);
// The value of a one-element u32, i32 or bool tensor.
int64_t ReadInteger(const Tensor& t);

}  // namespace platform::tensor
