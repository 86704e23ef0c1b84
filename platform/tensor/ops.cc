/*
 * Implements the tensor operations by checking operands on the host, allocating a result and
 * queueing compute kernels that fill it. Elementwise work, copies and casts go through
 * QueueElementwise, which handles strided and broadcast operands; reductions go through Reduce,
 * while row gathering, row overwriting and nonzero search fill in their own launches. Slice and
 * Unsqueeze return views on the same buffer, and SliceAssign and Cat use such views as copy
 * targets. A launch passes option words, tensors and scalars by position, so their order here must
 * agree with the kernel. Invalid arguments end in marrel::Fault with the operation's name and the
 * shapes or types involved.
 */
#include "platform/tensor/ops.h"

#include <bit>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crates/marrel-error/error.h"
#include "platform/tensor/gpu_internal.h"
#include "platform/tensor/kernel_args.h"

namespace platform::tensor {
namespace {

// Operation codes of kernels/elementwise.comp.
enum class Op : uint32_t {
  // The order matters on the host as well: ResultType treats everything up to kMinimum as
  // arithmetic, and IsComparison tests the range kGt to kNe. A new code placed inside either range
  // takes on its type rules.
  kAdd = 0,
  kSub = 1,
  kMul = 2,
  kDiv = 3,
  kMaximum = 4,
  kMinimum = 5,
  kPow = 6,
  kGt = 7,
  kLt = 8,
  kGe = 9,
  kLe = 10,
  kEq = 11,
  kNe = 12,
  kAnd = 13,
  kOr = 14,
  // From here on the operations take one tensor; kPowi and kClamp get their parameters through the
  // scalar words s0 and s1.
  kCopy = 20,
  kNeg = 21,
  kRecip = 22,
  kExp = 23,
  kLog = 24,
  kSqrt = 25,
  kAbs = 26,
  kSigmoid = 27,
  kFloor = 28,
  kRound = 29,
  kNot = 30,
  kIsFinite = 31,
  kPowi = 32,
  kClamp = 33,
};

// Operation codes of kernels/reduce.comp.
enum class ReduceOp : uint32_t { kSum = 0, kMax = 1, kMin = 2, kAny = 3 };

// Tells the elementwise kernel where the second operand comes from: nowhere, the second tensor
// slot, or the scalar word s0.
enum class BSource : uint32_t { kNone = 0, kTensor = 1, kScalar = 2 };

// Divisor for turning an element count into workgroups, always rounded up: 256 elements need one
// workgroup, 257 need two.
constexpr uint32_t kWorkgroup = 256;

uint32_t TypeCode(DType dtype) {
  switch (dtype) {
    case DType::kF32:
      return 0;
    case DType::kU32:
      return 1;
    case DType::kI32:
      return 2;
    case DType::kBool:
      return 3;
  }
  // Reached only by a value outside the enumeration, since the switch covers each DType listed.
  return 0;
}

// Built on first use and kept for the life of the program, which a Launch relies on because it
// stores a pointer to the spec. The 3 is the number of tensors and the 22 the number of scalars: 1
// count, 4 dimensions, 3 views of 5 words each and 2 scalar words.
const KernelSpec& ElementwiseKernel() {
  static const KernelSpec spec = MakeKernelSpec("elementwise", 3, 22);
  return spec;
}

// Two tensors, and four scalars: offset, outer, span and inner. As with the other specs, these
// counts change together with the lists filled in at the launch.
const KernelSpec& ReduceKernel() {
  static const KernelSpec spec = MakeKernelSpec("reduce", 2, 4);
  return spec;
}

const KernelSpec& GatherRowsKernel() {
  static const KernelSpec spec = MakeKernelSpec("gather_rows", 3, 5);
  return spec;
}

const KernelSpec& OverwriteRowsKernel() {
  static const KernelSpec spec = MakeKernelSpec("overwrite_rows", 4, 5);
  return spec;
}

const KernelSpec& NonzeroKernel() {
  static const KernelSpec spec = MakeKernelSpec("nonzero", 3, 3);
  return spec;
}

// Encodes a host number as the 32-bit word a kernel reads for the given type. 1.0 becomes the bit
// pattern 0x3F800000 for f32 and the integer 1 for the other types. Integer types drop the
// fraction, so 2.7 becomes 2, and the number has to fit the type it is converted to.
uint32_t ScalarWord(double s, DType dtype) {
  switch (dtype) {
    case DType::kF32:
      return std::bit_cast<uint32_t>(static_cast<float>(s));
    case DType::kU32:
      // Going through int64 gives negative numbers a defined result: -1.0 becomes 0xFFFFFFFF,
      // whereas a direct conversion from double to an unsigned type is undefined for them.
      return static_cast<uint32_t>(static_cast<int64_t>(s));
    case DType::kI32:
      return static_cast<uint32_t>(static_cast<int32_t>(s));
    case DType::kBool:
      return s != 0 ? 1 : 0;
  }
  return 0;
}

// Declared early because QueueElementwise names the operation in its fault message.
const char* OpName(Op op);

// Offset and strides of `t` read over the rank-4 iteration shape `shape4`:
// missing leading dimensions and broadcast ones get stride 0.
void PushView(const Tensor& t, const Shape& shape4, std::vector<Scalar>& scalars) {
  scalars.push_back(U32(t.offset(), "view offset"));
  // Shapes are aligned at their last dimension, so a tensor of rank 2 fills positions 2 and 3. A
  // contiguous [3, 1] read over [1, 1, 3, 5] gets the strides 0, 0, 1, 0.
  const size_t pad = kMaxRank - t.rank();
  for (size_t i = 0; i < kMaxRank; ++i) {
    uint64_t stride = 0;
    // Stride 0 makes each index along a broadcast dimension land on the same element. Where both
    // sizes are 1 the real stride stays, which changes nothing because the index there is 0.
    if (i >= pad && !(t.shape()[i - pad] == 1 && shape4[i] != 1)) stride = t.strides()[i - pad];
    scalars.push_back(U32(stride, "stride"));
  }
}

// Queues out = op(a, b) element by element over out's shape, out possibly a
// view into a larger tensor; b is the tensor `b`, the scalar word `s0`, or
// absent.
void QueueElementwise(Op op, const Tensor& a, const Tensor* b, BSource source, uint32_t s0,
                      uint32_t s1, const Tensor& out) {
  const uint64_t count = out.num_elements();
  // An empty result needs no launch. Callers such as Cat depend on this for parts of size 0.
  if (count == 0) return;
  const Device& device = out.device();
  if (!a.SameDevice(out) || (b != nullptr && !b->SameDevice(out))) {
    marrel::Fault(fmt::format("{}: operands {} and {} live on different devices", OpName(op),
                              ShapeText(a.shape()), ShapeText(b != nullptr ? b->shape()
                                                                           : out.shape())));
  }
  // Leading ones bring the output shape to rank 4: [3, 5] becomes [1, 1, 3, 5].
  Shape shape4(kMaxRank - out.rank(), 1);
  shape4.insert(shape4.end(), out.shape().begin(), out.shape().end());
  Launch launch;
  launch.kernel = &ElementwiseKernel();
  launch.grid = device.GridFor((count + kWorkgroup - 1) / kWorkgroup);
  // A flat operand holds its elements in iteration order, so element i lies at its offset plus i.
  // One broadcast or strided operand clears the flag for the whole launch, and the strides are
  // then needed.
  auto flat = [&](const Tensor& t) { return t.is_contiguous() && t.shape() == out.shape(); };
  const bool all_flat = flat(a) && flat(out) && (b == nullptr || flat(*b));
  // Only the types of a and out are passed. The type of b is not needed because Binary has already
  // insisted that it equals that of a.
  launch.options = {static_cast<uint32_t>(op), TypeCode(a.dtype()),
                    static_cast<uint32_t>(source), TypeCode(out.dtype()), OptionWord(all_flat)};
  // The kernel has three tensor slots, so a fills the second one when there is no b; the BSource
  // option says whether that slot is an operand. Whole buffers are bound and the view offsets
  // travel as scalars.
  launch.tensors = {WholeBuffer(a), WholeBuffer(b != nullptr ? *b : a), WholeBuffer(out)};
  // The scalars follow a fixed order, count, shape, views of a, b and out, then s0 and s1, and add
  // up to the 22 declared in ElementwiseKernel.
  launch.scalars.push_back(U32(count, "element count"));
  for (uint64_t d : shape4) launch.scalars.push_back(U32(d, "dimension"));
  PushView(a, shape4, launch.scalars);
  PushView(b != nullptr ? *b : a, shape4, launch.scalars);
  PushView(out, shape4, launch.scalars);
  launch.scalars.push_back(s0);
  launch.scalars.push_back(s1);
  device.Queue(launch);
}

// These names appear in fault messages and so follow the operations callers know, for instance
// "powf" for kPow and "lower" for kLt.
const char* OpName(Op op) {
  switch (op) {
    case Op::kAdd: return "add";
    case Op::kSub: return "sub";
    case Op::kMul: return "mul";
    case Op::kDiv: return "div";
    case Op::kMaximum: return "maximum";
    case Op::kMinimum: return "minimum";
    case Op::kPow: return "powf";
    case Op::kGt: return "greater";
    case Op::kLt: return "lower";
    case Op::kGe: return "greater_equal";
    case Op::kLe: return "lower_equal";
    case Op::kEq: return "equal";
    case Op::kNe: return "not_equal";
    case Op::kAnd: return "and";
    case Op::kOr: return "or";
    case Op::kCopy: return "copy";
    case Op::kNeg: return "neg";
    case Op::kRecip: return "recip";
    case Op::kExp: return "exp";
    case Op::kLog: return "log";
    case Op::kSqrt: return "sqrt";
    case Op::kAbs: return "abs";
    case Op::kSigmoid: return "sigmoid";
    case Op::kFloor: return "floor";
    case Op::kRound: return "round";
    case Op::kNot: return "not";
    case Op::kIsFinite: return "is_finite";
    case Op::kPowi: return "powi";
    case Op::kClamp: return "clamp";
  }
  return "?";
}

bool IsComparison(Op op) { return op >= Op::kGt && op <= Op::kNe; }

// The element type of op's result for operands of type `in`; faults when
// the operation does not take that type.
DType ResultType(Op op, DType in) {
  // The code after a call to refuse() counts on marrel::Fault not returning; otherwise an
  // unsupported type would go on to a kernel.
  auto refuse = [&] {
    marrel::Fault(fmt::format("{}: operands of type {} are not supported", OpName(op),
                              DTypeName(in)));
  };
  if (op == Op::kAnd || op == Op::kOr || op == Op::kNot) {
    if (in != DType::kBool) refuse();
    return DType::kBool;
  }
  if (IsComparison(op)) {
    // Bools can be tested for equality but have no order here, so greater and lower are refused.
    if (in == DType::kBool && op != Op::kEq && op != Op::kNe) refuse();
    return DType::kBool;
  }
  // Codes 0 to 5, add to minimum, accept f32, u32 and i32 and keep the type.
  if (op <= Op::kMinimum) {
    if (in == DType::kBool) refuse();
    return in;
  }
  // What remains, kPow included, works on f32 only. Copies never reach this point, because
  // CopyInto queues them directly.
  if (in != DType::kF32) refuse();
  return op == Op::kIsFinite ? DType::kBool : DType::kF32;
}

// Types must match exactly, with no implicit conversion; callers cast first. Shapes may differ as
// far as they broadcast, so [3, 1] and [5] give [3, 5].
Tensor Binary(Op op, const Tensor& a, const Tensor& b) {
  if (a.dtype() != b.dtype()) {
    marrel::Fault(fmt::format("{}: operands of types {} and {}", OpName(op), DTypeName(a.dtype()),
                              DTypeName(b.dtype())));
  }
  const DType type = ResultType(op, a.dtype());
  Tensor out = Tensor::Empty(a.device(), BroadcastShapes(a.shape(), b.shape(), OpName(op)), type);
  QueueElementwise(op, a, &b, BSource::kTensor, 0, 0, out);
  return out;
}

Tensor WithScalar(Op op, const Tensor& a, double s) {
  const DType type = ResultType(op, a.dtype());
  Tensor out = Tensor::Empty(a.device(), a.shape(), type);
  // The scalar is converted to a's type before the operation, also for comparisons, so against an
  // i32 tensor 2.5 acts as 2.
  QueueElementwise(op, a, nullptr, BSource::kScalar, ScalarWord(s, a.dtype()), 0, out);
  return out;
}

// s0 and s1 are raw words that the caller has already encoded; operations without parameters leave
// them 0.
Tensor Unary(Op op, const Tensor& a, uint32_t s0 = 0, uint32_t s1 = 0) {
  const DType type = ResultType(op, a.dtype());
  Tensor out = Tensor::Empty(a.device(), a.shape(), type);
  QueueElementwise(op, a, nullptr, BSource::kNone, s0, s1, out);
  return out;
}

// Copies `from` (broadcast to `to`'s shape) into the tensor or view `to`.
void CopyInto(const Tensor& from, const Tensor& to) {
  // Skips ResultType on purpose: source and target types may differ, and Cast relies on the kernel
  // receiving both type codes. Unlike the other helpers it writes into a tensor it is given, which
  // lets Cat and SliceAssign fill part of a larger one.
  QueueElementwise(Op::kCopy, from, nullptr, BSource::kNone, 0, 0, to);
}

// Reduces a tensor seen as [outer, span, inner] along its middle dimension
// into a contiguous [outer * inner].
Tensor Reduce(const Tensor& t, ReduceOp op, uint64_t outer, uint64_t span, uint64_t inner,
              const char* name) {
  const DType in = t.dtype();
  DType out_type = in;
  if (op == ReduceOp::kAny) {
    if (in != DType::kBool) marrel::Fault(fmt::format("{}: a bool tensor is needed", name));
  } else if (op == ReduceOp::kSum && in == DType::kBool) {
    // Summing bools counts the true ones, so the result needs an integer type.
    out_type = DType::kU32;
  } else if (in == DType::kBool) {
    marrel::Fault(fmt::format("{}: bool tensors are not supported", name));
  }
  const Device& device = t.device();
  const uint64_t results = outer * inner;
  if (span == 0) {
    // A maximum or minimum over nothing has no value, while a sum over nothing is 0 and any over
    // nothing is false, which the zero tensor below provides.
    if (op == ReduceOp::kMax || op == ReduceOp::kMin) {
      marrel::Fault(fmt::format("{} of an empty range of {}", name, ShapeText(t.shape())));
    }
    return Tensor::Zeros(device, {results}, out_type);
  }
  if (results == 0) return Tensor::Empty(device, {0}, out_type);
  // Bools are stored as 32-bit words holding 0 or 1, so the kernel can read them as u32. The code
  // stays right for later passes too, since the partial results are words of the same kind.
  const uint32_t type_code = in == DType::kBool ? TypeCode(DType::kU32) : TypeCode(in);
  // The kernel gets an offset and three sizes but no strides, so the elements must lie in
  // row-major order.
  Tensor source = t.Contiguous();
  // Each pass shrinks the span until it is at most 64, and the per-thread pass then ends the loop.
  // A sum over 10000000 elements goes from that span to 2442 partials, then to 1, and a last pass
  // over a span of 1 returns the result.
  while (true) {
    constexpr uint64_t kChunk = kWorkgroup * 16;  // CHUNK of the kernel
    // For short spans one thread computes a whole result, so 256 results share a workgroup. For
    // longer ones a workgroup handles one chunk of up to 4096 elements of one result, which makes
    // chunks * results workgroups.
    const bool per_thread = span <= 64;
    const uint64_t chunks = per_thread ? 1 : (span + kChunk - 1) / kChunk;
    Tensor out = Tensor::Empty(device, {chunks * results}, out_type);
    Launch launch;
    launch.kernel = &ReduceKernel();
    launch.grid = device.GridFor(per_thread ? (results + kWorkgroup - 1) / kWorkgroup
                                            : chunks * results);
    launch.options = {static_cast<uint32_t>(op), type_code, per_thread ? 1u : 0u};
    launch.tensors = {WholeBuffer(source), out};
    launch.scalars = {U32(source.offset(), "offset"), U32(outer, "outer size"),
                      U32(span, "reduced size"), U32(inner, "inner size")};
    device.Queue(launch);
    if (per_thread) return out;
    // The partials [chunks, results] are reduced along their first dimension.
    source = out;
    // outer * inner is still `results`, so the number of results computed before the loop holds
    // for each pass.
    outer = 1;
    span = chunks;
    inner = results;
  }
}

// A shape folded around one dimension for Reduce. [2, 3, 4] split at dimension 1 gives outer 2,
// span 3 and inner 4, with the result shape [2, 4], or [2, 1, 4] when the dimension is kept.
struct DimSplit {
  uint64_t outer = 1, span = 1, inner = 1;
  Shape shape;  // result shape
};

DimSplit SplitAt(const Tensor& t, size_t dim, bool keepdim, const char* name) {
  if (dim >= t.rank()) {
    marrel::Fault(fmt::format("{}: dimension {} of a tensor of shape {}", name, dim,
                              ShapeText(t.shape())));
  }
  DimSplit s;
  for (size_t i = 0; i < t.rank(); ++i) {
    if (i < dim) s.outer *= t.shape()[i];
    if (i == dim) s.span = t.shape()[i];
    if (i > dim) s.inner *= t.shape()[i];
    if (i != dim || keepdim) s.shape.push_back(i == dim ? 1 : t.shape()[i]);
  }
  return s;
}

// Treats the tensor as a single span whatever its rank; the result has shape [1], not rank 0.
Tensor ReduceAll(const Tensor& t, ReduceOp op, const char* name) {
  return Reduce(t, op, 1, t.num_elements(), 1, name);
}

Tensor ReduceDim(const Tensor& t, ReduceOp op, size_t dim, bool keepdim, const char* name) {
  const DimSplit s = SplitAt(t, dim, keepdim, name);
  // Reduce returns a flat list of outer * inner values, already in row-major order, so giving it
  // the result shape is enough. Reducing a 1-D tensor without keepdim leaves an empty shape, which
  // is rank 0 with one element.
  return Reduce(t, op, s.outer, s.span, s.inner, name).Reshape(s.shape);
}

// Shared by Gather and OverwriteRows, whose kernels get no type code for the index. It checks rank
// and type only; the index values live on the device and are not looked at here.
void CheckIndex(const Tensor& index, const char* name) {
  if (index.rank() != 1 || (index.dtype() != DType::kU32 && index.dtype() != DType::kI32)) {
    marrel::Fault(fmt::format("{}: the index must be a 1-D u32 or i32 tensor, got {} {}", name,
                              DTypeName(index.dtype()), ShapeText(index.shape())));
  }
}

// Elements per row, a row being everything behind the first dimension: 6 for [5, 2, 3] and 1 for a
// 1-D tensor.
uint64_t RowWidth(const Tensor& t) {
  uint64_t width = 1;
  for (size_t i = 1; i < t.rank(); ++i) width *= t.shape()[i];
  return width;
}

}  // namespace

// Aligns the shapes at their last dimension and treats missing leading ones as 1: [3, 1] and [2,
// 1, 5] give [2, 3, 5]. Sizes must be equal or one of them 1.
Shape BroadcastShapes(const Shape& a, const Shape& b, const char* operation) {
  const size_t rank = std::max(a.size(), b.size());
  Shape out(rank, 1);
  for (size_t i = 0; i < rank; ++i) {
    // Compared as a sum because rank - a.size() - i style differences could wrap in unsigned
    // arithmetic. With rank 3 and two dimensions in a, i = 0 falls before a and counts as 1.
    const uint64_t da = i + a.size() >= rank ? a[i + a.size() - rank] : 1;
    const uint64_t db = i + b.size() >= rank ? b[i + b.size() - rank] : 1;
    if (da != db && da != 1 && db != 1) {
      marrel::Fault(fmt::format("{}: shapes {} and {} do not broadcast", operation, ShapeText(a),
                                ShapeText(b)));
    }
    // Taking the side that is not 1 also handles empty tensors: 1 against 0 gives 0.
    out[i] = da == 1 ? db : da;
  }
  return out;
}

Tensor Full(const Device& device, const Shape& shape, double value, DType dtype) {
  Tensor t = Tensor::Empty(device, shape, dtype);
  // The fill covers the buffer as a whole, which is fine because it was allocated just above and
  // nothing else views it.
  device.impl().QueueFill(t.buffer(), ScalarWord(value, dtype));
  return t;
}

Tensor FromHostBool(const Device& device, std::span<const uint8_t> data, const Shape& shape) {
  if (ElementCount(shape) != data.size()) {
    marrel::Fault(fmt::format("{} host values do not fill a tensor of {} elements", data.size(),
                              ElementCount(shape)));
  }
  std::vector<uint32_t> words(data.size());
  // Any nonzero byte becomes exactly 1. Sum depends on this when it counts true values by adding
  // the words.
  for (size_t i = 0; i < data.size(); ++i) words[i] = data[i] != 0 ? 1 : 0;
  Tensor t = Tensor::Empty(device, shape, DType::kBool);
  device.impl().QueueUpload(t.buffer(), std::as_bytes(std::span<const uint32_t>(words)));
  return t;
}

Tensor Placeholder(const Device& device, DType dtype) { return Tensor::Zeros(device, {1}, dtype); }

// A strided view cannot in general take another shape over the same elements, so the data is put
// in row-major order first.
Tensor Reshape(const Tensor& t, const Shape& shape) { return t.Contiguous().Reshape(shape); }

// Joins the dimensions from start_dim to the last: [2, 3, 4] from 1 gives [2, 12]. A rank 0 tensor
// always faults, as it has no dimension to start from.
Tensor Flatten(const Tensor& t, size_t start_dim) {
  if (start_dim >= t.rank()) {
    marrel::Fault(fmt::format("flatten: dimension {} of a tensor of shape {}", start_dim,
                              ShapeText(t.shape())));
  }
  Shape shape(t.shape().begin(), t.shape().begin() + static_cast<ptrdiff_t>(start_dim));
  uint64_t rest = 1;
  for (size_t i = start_dim; i < t.rank(); ++i) rest *= t.shape()[i];
  shape.push_back(rest);
  return Reshape(t, shape);
}

// Adds a dimension of size 1 as a view, without copying. dim may equal the rank, which appends it
// at the end; a tensor already at kMaxRank is refused because the kernels iterate over no more
// dimensions.
Tensor Unsqueeze(const Tensor& t, size_t dim) {
  if (dim > t.rank() || t.rank() == kMaxRank) {
    marrel::Fault(fmt::format("unsqueeze: dimension {} of a tensor of shape {}", dim,
                              ShapeText(t.shape())));
  }
  Shape shape = t.shape();
  Strides strides = t.strides();
  // The index along the new dimension is always 0, so any stride would read correctly. This one is
  // what a row-major layout would have: [2, 3] with strides [3, 1] and a new dimension at 1
  // becomes [2, 1, 3] with strides [3, 3, 1].
  const uint64_t stride = dim < t.rank() ? t.strides()[dim] * t.shape()[dim] : 1;
  shape.insert(shape.begin() + static_cast<ptrdiff_t>(dim), 1);
  strides.insert(strides.begin() + static_cast<ptrdiff_t>(dim), stride);
  return t.View(shape, strides, t.offset());
}

// The range is half open and may be empty. The result shares t's buffer, so a copy into the slice
// changes t itself.
Tensor Slice(const Tensor& t, size_t dim, uint64_t start, uint64_t end) {
  if (dim >= t.rank() || start > end || end > t.shape()[dim]) {
    marrel::Fault(fmt::format("slice: range {}..{} of dimension {} of a tensor of shape {}", start,
                              end, dim, ShapeText(t.shape())));
  }
  Shape shape = t.shape();
  shape[dim] = end - start;
  // An empty slice keeps the old offset, since start can equal the size: 4..4 of a contiguous [4,
  // 3] would otherwise begin at element 12, past the last one.
  const uint64_t offset = ElementCount(shape) == 0 ? t.offset()
                                                   : t.offset() + start * t.strides()[dim];
  return t.View(shape, t.strides(), offset);
}

// Leaves t as it is and returns a changed copy. The value may be shorter than t along dim only;
// other dimensions must match exactly, without broadcasting.
Tensor SliceAssign(const Tensor& t, size_t dim, uint64_t start, const Tensor& value) {
  bool fits = dim < t.rank() && value.rank() == t.rank() && value.dtype() == t.dtype();
  // Ranks are compared before the loop and `fits` ends it early, so no dimension is read that one
  // of the shapes lacks.
  for (size_t i = 0; fits && i < t.rank(); ++i) {
    fits = i == dim ? start + value.shape()[i] <= t.shape()[i] : value.shape()[i] == t.shape()[i];
  }
  if (!fits) {
    marrel::Fault(fmt::format("slice_assign: {} {} at {} of dimension {} of {} {}",
                              DTypeName(value.dtype()), ShapeText(value.shape()), start, dim,
                              DTypeName(t.dtype()), ShapeText(t.shape())));
  }
  Tensor out = Clone(t);
  CopyInto(value, Slice(out, dim, start, start + value.shape()[dim]));
  return out;
}

// perm[i] names the source dimension that becomes dimension i of the result.
Tensor Permute(const Tensor& t, std::span<const size_t> perm) {
  std::vector<bool> seen(t.rank(), false);
  bool valid = perm.size() == t.rank();
  for (size_t i = 0; valid && i < perm.size(); ++i) {
    // Right length, in range and no repeats together mean that each dimension is used exactly
    // once. The range test comes first because it guards the access to `seen`.
    valid = perm[i] < t.rank() && !seen[perm[i]];
    if (valid) seen[perm[i]] = true;
  }
  if (!valid) {
    marrel::Fault(fmt::format("permute: order {} of a tensor of shape {}", fmt::join(perm, ","),
                              ShapeText(t.shape())));
  }
  Shape shape;
  Strides strides;
  for (size_t d : perm) {
    shape.push_back(t.shape()[d]);
    strides.push_back(t.strides()[d]);
  }
  // Reordering the strides alone yields the permuted view: [2, 3] with strides [3, 1] and order 1,
  // 0 becomes [3, 2] with strides [1, 3]. Contiguous then hands callers row-major data.
  return t.View(shape, strides, t.offset()).Contiguous();
}

Tensor SwapDims(const Tensor& t, size_t a, size_t b) {
  if (a >= t.rank() || b >= t.rank()) {
    marrel::Fault(fmt::format("swap_dims: dimensions {} and {} of a tensor of shape {}", a, b,
                              ShapeText(t.shape())));
  }
  std::vector<size_t> perm(t.rank());
  for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
  // Starting from the identity order, one swap gives the permutation; a == b leaves the order
  // unchanged.
  std::swap(perm[a], perm[b]);
  return Permute(t, perm);
}

Tensor Cat(std::span<const Tensor> parts, size_t dim) {
  if (parts.empty()) marrel::Fault("cat of no tensors");
  const Tensor& first = parts[0];
  Shape shape = first.shape();
  bool fits = dim < first.rank();
  // The joined dimension starts at 0 and adds up over the parts, the first one included.
  if (fits) shape[dim] = 0;
  for (const Tensor& p : parts) {
    // Once `fits` is false it stays false, which keeps the later shape reads within range and
    // leaves the fault to one place that can list all the parts.
    fits = fits && p.rank() == first.rank() && p.dtype() == first.dtype() && p.SameDevice(first);
    for (size_t i = 0; fits && i < p.rank(); ++i) {
      fits = i == dim || p.shape()[i] == first.shape()[i];
    }
    if (fits) shape[dim] += p.shape()[dim];
  }
  if (!fits) {
    std::vector<std::string> shapes;
    for (const Tensor& p : parts) {
      shapes.push_back(fmt::format("{} {}", DTypeName(p.dtype()), ShapeText(p.shape())));
    }
    marrel::Fault(fmt::format("cat along dimension {} of {}", dim, fmt::join(shapes, ", ")));
  }
  Tensor out = Tensor::Empty(first.device(), shape, first.dtype());
  uint64_t at = 0;
  for (const Tensor& p : parts) {
    // Each part is copied into its own slice of the output: sizes 2 and 3 fill 0..2 and 2..5. The
    // slices do not overlap, so the order of the copies does not affect the result.
    CopyInto(p, Slice(out, dim, at, at + p.shape()[dim]));
    at += p.shape()[dim];
  }
  return out;
}

Tensor BroadcastTo(const Tensor& t, const Shape& shape) {
  // Comparing with the target makes this one-directional. [3, 1] expands to [3, 5], but [3, 5]
  // against [3, 1] broadcasts to [3, 5], which is not the requested shape, and faults.
  if (BroadcastShapes(t.shape(), shape, "broadcast_to") != shape) {
    marrel::Fault(fmt::format("broadcast_to: {} does not broadcast to {}", ShapeText(t.shape()),
                              ShapeText(shape)));
  }
  Tensor out = Tensor::Empty(t.device(), shape, t.dtype());
  CopyInto(t, out);
  return out;
}

// Copies into a fresh buffer even if t is a view on part of a larger one. SliceAssign and
// OverwriteRows need that so their writes do not show up in the input.
Tensor Clone(const Tensor& t) {
  Tensor out = Tensor::Empty(t.device(), t.shape(), t.dtype());
  CopyInto(t, out);
  return out;
}

// Picks rows along the first dimension: [5, 3] with an index of 4 entries gives [4, 3]. The same
// row may be named more than once.
Tensor Gather(const Tensor& t, const Tensor& index) {
  CheckIndex(index, "gather");
  if (t.rank() == 0) marrel::Fault("gather: rows of a tensor of rank 0");
  const Tensor source = t.Contiguous();
  const Tensor idx = index.Contiguous();
  Shape shape = t.shape();
  shape[0] = index.shape()[0];
  Tensor out = Tensor::Empty(t.device(), shape, t.dtype());
  const uint64_t count = out.num_elements();
  if (count == 0) return out;
  Launch launch;
  launch.kernel = &GatherRowsKernel();
  // The launch is sized by output elements and not by rows, so wide rows are spread over several
  // workgroups.
  launch.grid = t.device().GridFor((count + kWorkgroup - 1) / kWorkgroup);
  launch.tensors = {WholeBuffer(source), WholeBuffer(idx), out};
  launch.scalars = {U32(source.offset(), "offset"), U32(idx.offset(), "offset"),
                    U32(t.shape()[0], "rows"), U32(RowWidth(t), "row width"),
                    U32(count, "element count")};
  t.device().Queue(launch);
  return out;
}

Tensor OverwriteRows(const Tensor& t, const Tensor& index, const Tensor& values) {
  CheckIndex(index, "overwrite_rows");
  bool fits = t.rank() > 0 && values.rank() == t.rank() && values.dtype() == t.dtype() &&
              values.shape()[0] == index.shape()[0];
  // Starts at 1 because the first dimension of `values` follows the index length, not the number
  // of rows in t.
  for (size_t i = 1; fits && i < t.rank(); ++i) fits = values.shape()[i] == t.shape()[i];
  if (!fits) {
    marrel::Fault(fmt::format("overwrite_rows: {} {} by {} indices into {} {}",
                              DTypeName(values.dtype()), ShapeText(values.shape()),
                              index.shape()[0], DTypeName(t.dtype()), ShapeText(t.shape())));
  }
  // Made before the early return, so callers get a tensor of their own even when there is nothing
  // to write.
  Tensor out = Clone(t);
  const uint64_t entries = index.shape()[0];
  const uint64_t width = RowWidth(t);
  if (entries == 0 || width == 0) return out;
  const Device& device = t.device();
  const Tensor idx = index.Contiguous();
  const Tensor vals = values.Contiguous();
  // One zeroed word per row of t, shared by the two launches below. At least one word is allocated
  // so that the tensor slot is not empty when t has no rows.
  const Tensor claim = Tensor::Zeros(device, {std::max<uint64_t>(t.shape()[0], 1)}, DType::kU32);
  // The same kernel runs twice, in this order. The first launch covers index entries and the
  // second the elements to write, so 3 rows of width 4 mean 3 and then 12 invocations' worth of
  // work.
  for (const bool write : {false, true}) {
    const uint64_t count = write ? entries * width : entries;
    Launch launch;
    launch.kernel = &OverwriteRowsKernel();
    launch.grid = device.GridFor((count + kWorkgroup - 1) / kWorkgroup);
    launch.options = {write ? 1u : 0u};
    launch.tensors = {WholeBuffer(vals), WholeBuffer(idx), claim, out};
    launch.scalars = {U32(vals.offset(), "offset"), U32(idx.offset(), "offset"),
                      U32(t.shape()[0], "rows"), U32(width, "row width"),
                      U32(count, "element count")};
    device.Queue(launch);
  }
  return out;
}

Tensor Nonzero(const Tensor& mask) {
  if (mask.rank() != 1 || mask.dtype() != DType::kBool) {
    marrel::Fault(fmt::format("nonzero: a 1-D bool tensor is needed, got {} {}",
                              DTypeName(mask.dtype()), ShapeText(mask.shape())));
  }
  const Device& device = mask.device();
  const uint64_t n = mask.num_elements();
  if (n == 0) return Tensor::Empty(device, {0}, DType::kU32);
  const Tensor source = mask.Contiguous();
  constexpr uint64_t kBlock = 1024;
  const uint64_t blocks = (n + kBlock - 1) / kBlock;
  // One word per block plus one for the total: 2500 elements make 3 blocks and 4 words, with the
  // total in word 3.
  const Tensor counts = Tensor::Empty(device, {blocks + 1}, DType::kU32);
  auto queue = [&](uint32_t mode, uint64_t workgroups, const Tensor& out) {
    Launch launch;
    launch.kernel = &NonzeroKernel();
    launch.grid = device.GridFor(workgroups);
    launch.options = {mode};
    // The third slot is the result only in mode 2. Before that its size is unknown, so the first
    // two launches pass `counts` there as well.
    launch.tensors = {WholeBuffer(source), counts, out};
    launch.scalars = {U32(source.offset(), "offset"), U32(n, "element count"),
                      U32(blocks, "block count")};
    device.Queue(launch);
  };
  queue(0, blocks, counts);
  queue(1, 1, counts);
  // The output size depends on the data, so this call has to wait for the device to deliver the
  // count before it can allocate. Callers in a hot loop pay for that round trip.
  const int64_t total = ReadInteger(Slice(counts, 0, blocks, blocks + 1));
  Tensor out = Tensor::Empty(device, {static_cast<uint64_t>(total)}, DType::kU32);
  if (total > 0) queue(2, blocks, out);
  return out;
}

Tensor Add(const Tensor& a, const Tensor& b) { return Binary(Op::kAdd, a, b); }
Tensor Sub(const Tensor& a, const Tensor& b) { return Binary(Op::kSub, a, b); }
Tensor Mul(const Tensor& a, const Tensor& b) { return Binary(Op::kMul, a, b); }
Tensor Div(const Tensor& a, const Tensor& b) { return Binary(Op::kDiv, a, b); }
Tensor Maximum(const Tensor& a, const Tensor& b) { return Binary(Op::kMaximum, a, b); }
Tensor Minimum(const Tensor& a, const Tensor& b) { return Binary(Op::kMinimum, a, b); }
Tensor Add(const Tensor& a, double s) { return WithScalar(Op::kAdd, a, s); }
Tensor Sub(const Tensor& a, double s) { return WithScalar(Op::kSub, a, s); }
Tensor Mul(const Tensor& a, double s) { return WithScalar(Op::kMul, a, s); }
Tensor Div(const Tensor& a, double s) { return WithScalar(Op::kDiv, a, s); }
// Computes s - a as -a + s. For u32 the negation wraps and the addition wraps back: 5 - 3 goes
// through 0xFFFFFFFD and ends at 2.
Tensor RSub(double s, const Tensor& a) { return Add(Neg(a), s); }
// Multiplies by the reciprocal, which limits it to f32. Two roundings instead of one mean the last
// bit can differ from a direct division.
Tensor RDiv(double s, const Tensor& a) { return Mul(Recip(a), s); }
// A lower bound is the maximum with that bound, and an upper bound the minimum, so both also
// accept integer tensors.
Tensor ClampMin(const Tensor& a, double lo) { return WithScalar(Op::kMaximum, a, lo); }
Tensor ClampMax(const Tensor& a, double hi) { return WithScalar(Op::kMinimum, a, hi); }
Tensor Clamp(const Tensor& a, double lo, double hi) {
  // The bounds can be encoded as f32 without looking at a's type because ResultType refuses any
  // other type for kClamp.
  return Unary(Op::kClamp, a, ScalarWord(lo, DType::kF32), ScalarWord(hi, DType::kF32));
}

Tensor Neg(const Tensor& a) {
  if (a.dtype() == DType::kF32) return Unary(Op::kNeg, a);
  // The negation code takes only f32, so integers are subtracted from a broadcast zero. A bool
  // tensor is refused by Sub, and the message then says "sub".
  return Sub(Tensor::Zeros(a.device(), {1}, a.dtype()), a);
}
Tensor Recip(const Tensor& a) { return Unary(Op::kRecip, a); }
Tensor Exp(const Tensor& a) { return Unary(Op::kExp, a); }
Tensor Log(const Tensor& a) { return Unary(Op::kLog, a); }
Tensor Sqrt(const Tensor& a) { return Unary(Op::kSqrt, a); }
Tensor Abs(const Tensor& a) { return Unary(Op::kAbs, a); }
Tensor Sigmoid(const Tensor& a) { return Unary(Op::kSigmoid, a); }
Tensor Powf(const Tensor& a, float exponent) { return WithScalar(Op::kPow, a, exponent); }
Tensor Powi(const Tensor& a, int32_t exponent) {
  // Keeps the bit pattern of the exponent, so -1 travels as 0xFFFFFFFF in the word s0.
  return Unary(Op::kPowi, a, static_cast<uint32_t>(exponent));
}
Tensor Floor(const Tensor& a) { return Unary(Op::kFloor, a); }
Tensor Round(const Tensor& a) { return Unary(Op::kRound, a); }

Tensor Gt(const Tensor& a, const Tensor& b) { return Binary(Op::kGt, a, b); }
Tensor Lt(const Tensor& a, const Tensor& b) { return Binary(Op::kLt, a, b); }
Tensor Ge(const Tensor& a, const Tensor& b) { return Binary(Op::kGe, a, b); }
Tensor Le(const Tensor& a, const Tensor& b) { return Binary(Op::kLe, a, b); }
Tensor Eq(const Tensor& a, const Tensor& b) { return Binary(Op::kEq, a, b); }
Tensor Ne(const Tensor& a, const Tensor& b) { return Binary(Op::kNe, a, b); }
Tensor Gt(const Tensor& a, double s) { return WithScalar(Op::kGt, a, s); }
Tensor Lt(const Tensor& a, double s) { return WithScalar(Op::kLt, a, s); }
Tensor Ge(const Tensor& a, double s) { return WithScalar(Op::kGe, a, s); }
Tensor Le(const Tensor& a, double s) { return WithScalar(Op::kLe, a, s); }
Tensor Eq(const Tensor& a, double s) { return WithScalar(Op::kEq, a, s); }
Tensor Ne(const Tensor& a, double s) { return WithScalar(Op::kNe, a, s); }
Tensor And(const Tensor& a, const Tensor& b) { return Binary(Op::kAnd, a, b); }
Tensor Or(const Tensor& a, const Tensor& b) { return Binary(Op::kOr, a, b); }
Tensor Not(const Tensor& a) { return Unary(Op::kNot, a); }
Tensor IsFinite(const Tensor& a) { return Unary(Op::kIsFinite, a); }

Tensor Cast(const Tensor& a, DType to) {
  const DType from = a.dtype();
  // Allowed are the same type, bool to anything, and integers to f32. Turning f32 into an integer,
  // u32 into i32 or numbers into bool is refused; for the last, a comparison such as Ne(a, 0) does
  // the job. A cast to the same type still makes a copy.
  const bool allowed = from == to || from == DType::kBool ||
                       (to == DType::kF32 && (from == DType::kU32 || from == DType::kI32));
  if (!allowed) {
    marrel::Fault(fmt::format("cast: {} to {} is not supported", DTypeName(from), DTypeName(to)));
  }
  Tensor out = Tensor::Empty(a.device(), a.shape(), to);
  CopyInto(a, out);
  return out;
}

Tensor operator+(const Tensor& a, const Tensor& b) { return Add(a, b); }
Tensor operator-(const Tensor& a, const Tensor& b) { return Sub(a, b); }
Tensor operator*(const Tensor& a, const Tensor& b) { return Mul(a, b); }
Tensor operator/(const Tensor& a, const Tensor& b) { return Div(a, b); }
Tensor operator+(const Tensor& a, double s) { return Add(a, s); }
Tensor operator-(const Tensor& a, double s) { return Sub(a, s); }
Tensor operator*(const Tensor& a, double s) { return Mul(a, s); }
Tensor operator/(const Tensor& a, double s) { return Div(a, s); }
Tensor operator+(double s, const Tensor& a) { return Add(a, s); }
// Subtraction and division depend on operand order, so with the scalar on the left they need RSub
// and RDiv, while sums and products just swap the operands.
Tensor operator-(double s, const Tensor& a) { return RSub(s, a); }
Tensor operator*(double s, const Tensor& a) { return Mul(a, s); }
Tensor operator/(double s, const Tensor& a) { return RDiv(s, a); }
Tensor operator-(const Tensor& a) { return Neg(a); }

Tensor Sum(const Tensor& t) { return ReduceAll(t, ReduceOp::kSum, "sum"); }
Tensor Sum(const Tensor& t, size_t dim, bool keepdim) {
  return ReduceDim(t, ReduceOp::kSum, dim, keepdim, "sum");
}
Tensor Mean(const Tensor& t) {
  // Without this check an integer sum would reach Div and be divided in its own type.
  if (t.dtype() != DType::kF32) marrel::Fault("mean: an f32 tensor is needed");
  return Div(Sum(t), static_cast<double>(t.num_elements()));
}
Tensor Mean(const Tensor& t, size_t dim, bool keepdim) {
  if (t.dtype() != DType::kF32) marrel::Fault("mean: an f32 tensor is needed");
  // Divides by the size of the reduced dimension, not by the element count: for [2, 3] along
  // dimension 1 the divisor is 3.
  return Div(Sum(t, dim, keepdim), static_cast<double>(t.dim(dim)));
}
Tensor Max(const Tensor& t) { return ReduceAll(t, ReduceOp::kMax, "max"); }
Tensor Max(const Tensor& t, size_t dim, bool keepdim) {
  return ReduceDim(t, ReduceOp::kMax, dim, keepdim, "max");
}
Tensor Min(const Tensor& t) { return ReduceAll(t, ReduceOp::kMin, "min"); }
Tensor Min(const Tensor& t, size_t dim, bool keepdim) {
  return ReduceDim(t, ReduceOp::kMin, dim, keepdim, "min");
}
Tensor Any(const Tensor& t, size_t dim, bool keepdim) {
  return ReduceDim(t, ReduceOp::kAny, dim, keepdim, "any");
}
Tensor CountTrue(const Tensor& t) {
  // Sum also accepts numbers and would add their values, so the type is checked here. The result
  // is a one-element u32 tensor.
  if (t.dtype() != DType::kBool) marrel::Fault("count_true: a bool tensor is needed");
  return Sum(t);
}

std::vector<float> ReadF32(const Tensor& t) { return ReadBack(t).f32(); }
std::vector<uint32_t> ReadU32(const Tensor& t) { return ReadBack(t).u32(); }
std::vector<int32_t> ReadI32(const Tensor& t) { return ReadBack(t).i32(); }

// Accepts u32, i32 and bool. The wider return type holds both the full unsigned range and negative
// values.
int64_t ReadInteger(const Tensor& t) {
  if (t.num_elements() != 1 || t.dtype() == DType::kF32) {
    marrel::Fault(fmt::format("read_integer: a one-element integer tensor is needed, got {} {}",
                              DTypeName(t.dtype()), ShapeText(t.shape())));
  }
  const HostData host = ReadBack(t);
  // i32 has to be read as signed; taken from the raw word, -1 would come back as 4294967295.
  if (t.dtype() == DType::kI32) return host.i32()[0];
  return host.words[0];
}

}  // namespace platform::tensor
