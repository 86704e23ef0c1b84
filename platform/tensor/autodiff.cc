/*
 * Records tensor operations as a graph of nodes and runs that graph backwards to collect
 * gradients. Each operation computes its output first, then hands RecordOp a closure that captures
 * just the tensors or shapes its derivative needs. Backward gathers the tracked nodes behind the
 * loss, visits them by falling id and passes gradients between them through a Gradients store. The
 * closures reach their parents by position, in the order in which the parents were given to
 * RecordOp. A pass empties the operation nodes it visits, while leaves stay usable in later
 * graphs.
 */
#include "platform/tensor/autodiff.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "crates/marrel-error/error.h"
#include "platform/tensor/kernel_args.h"

namespace platform::tensor {

// One recorded operation (or a leaf, which has no backward step).
struct Node {
  // Ids rise with creation and a node's parents exist before it, so a parent's id is always lower.
  // Backward sorts by this.
  NodeId id = 0;
  std::string name;
  // May be false for a leaf; RecordOp creates a node only for a tracked result, so there it is
  // true.
  bool requires_grad = false;
  // Null for a parent that is a constant.
  std::vector<std::shared_ptr<Node>> parents;
  // Owns the captured tensors, which therefore stay alive until Backward clears it. Empty for a
  // leaf.
  BackwardFn backward;
  // Set once Backward has passed an operation node. Leaves are skipped before that point and never
  // get it.
  bool consumed = false;
};

namespace {

// The atomic increment gives threads distinct ids. Counting starts at 1 because node_id() returns
// 0 for a constant.
NodeId NextNodeId() {
  static std::atomic<NodeId> next{1};
  return next.fetch_add(1);
}

ParamId NextParamId() {
  static std::atomic<ParamId> next{1};
  return next.fetch_add(1);
}

// False for a constant, which has no node, and also for a leaf made without requires_grad.
bool Tracked(const std::shared_ptr<Node>& node) { return node != nullptr && node->requires_grad; }

// The gradient of a reduced value spread back over `shape`.
Tensor Spread(const Tensor& grad, const Shape& shape) {
  // With equal counts only dimensions of size 1 differ, as in [1] to [1, 1], and a reshape is
  // enough. Otherwise the value is repeated: [1] to [2, 3] gives six copies.
  if (grad.num_elements() == ElementCount(shape)) return Reshape(grad, shape);
  return BroadcastTo(grad, shape);
}

Tensor AsF32(const Tensor& mask) { return Cast(mask, DType::kF32); }

}  // namespace

Var::Var(Tensor value) : value_(std::move(value)) {}

// Creates a node even when requires_grad is false; such a leaf has a nonzero id but still counts
// as untracked. RecordOp also builds its results from this.
Var Var::Leaf(Tensor value, bool requires_grad) {
  Var v(std::move(value));
  v.node_ = std::make_shared<Node>();
  v.node_->id = NextNodeId();
  v.node_->name = "leaf";
  v.node_->requires_grad = requires_grad;
  return v;
}

bool Var::requires_grad() const { return Tracked(node_); }

NodeId Var::node_id() const { return node_ != nullptr ? node_->id : 0; }

// Leaves the gradient in the store, unlike Remove and Take.
std::optional<Tensor> Gradients::Get(const Var& v) const {
  auto it = grads_.find(v.node_id());
  if (v.node_id() == 0 || it == grads_.end()) return std::nullopt;
  return it->second;
}

std::optional<Tensor> Gradients::Remove(const Var& v) { return Take(v.node_id()); }

std::optional<Tensor> Gradients::Take(NodeId id) {
  auto it = grads_.find(id);
  if (id == 0 || it == grads_.end()) return std::nullopt;
  // Moved out first, because the erase destroys the stored element.
  Tensor t = std::move(it->second);
  grads_.erase(it);
  return t;
}

void Gradients::Register(const Var& v, Tensor grad) {
  if (v.node_id() == 0) marrel::Fault("a gradient registered for a constant");
  Register(v.node_id(), std::move(grad));
}

void Gradients::Register(NodeId id, Tensor grad) {
  // The first gradient of a node is stored as it comes, with no comparison to the node's own
  // shape.
  auto [it, inserted] = grads_.try_emplace(id, grad);
  if (inserted) return;
  // Checked before adding, since Add could otherwise broadcast one gradient over the other and
  // hide the mismatch.
  if (it->second.shape() != grad.shape()) {
    marrel::Fault(fmt::format("gradients of shapes {} and {} cannot be added",
                              ShapeText(it->second.shape()), ShapeText(grad.shape())));
  }
  it->second = Add(it->second, grad);
}

size_t BackwardStep::parent_count() const { return node_.parents.size(); }

bool BackwardStep::NeedsGrad(size_t parent) const {
  if (parent >= node_.parents.size()) {
    marrel::Fault(fmt::format("{}: parent {} of {}", node_.name, parent, node_.parents.size()));
  }
  return Tracked(node_.parents[parent]);
}

void BackwardStep::Register(size_t parent, Tensor grad) {
  // Dropping here lets a step register for each parent without asking. Steps call NeedsGrad
  // themselves where that saves computing a gradient nobody wants.
  if (!NeedsGrad(parent)) return;
  store_.Register(node_.parents[parent]->id, std::move(grad));
}

Var RecordOp(std::string name, std::vector<Var> parents, Tensor output, BackwardFn backward) {
  const bool tracked =
      std::any_of(parents.begin(), parents.end(), [](const Var& p) { return p.requires_grad(); });
  // Returning here destroys the closure and the parent list, so an untracked computation keeps no
  // inputs alive.
  if (!tracked) return Var(std::move(output));
  Var result = Var::Leaf(std::move(output), true);
  Node& node = *result.node();
  node.name = std::move(name);
  // Constants are kept as null entries so that positions still match the indices used by the
  // backward step.
  for (const Var& p : parents) node.parents.push_back(p.node());
  node.backward = std::move(backward);
  return result;
}

Gradients Backward(const Var& loss) {
  if (!loss.requires_grad()) marrel::Fault("backward from a value that requires no gradient");
  if (loss.tensor().num_elements() != 1 || loss.dtype() != DType::kF32) {
    marrel::Fault(fmt::format("backward needs a one-element f32 loss, got {} {}",
                              DTypeName(loss.dtype()), ShapeText(loss.shape())));
  }
  // Every tracked node the loss depends on, latest first. The list owns
  // them: a step releases its parents as it finishes.
  std::vector<std::shared_ptr<Node>> order;
  // An explicit stack instead of recursion, so a long chain of operations cannot exhaust the call
  // stack.
  std::vector<std::shared_ptr<Node>> pending = {loss.node()};
  std::unordered_map<NodeId, bool> seen = {{loss.node_id(), true}};
  while (!pending.empty()) {
    std::shared_ptr<Node> node = std::move(pending.back());
    pending.pop_back();
    for (const auto& p : node->parents) {
      // Marked as seen when pushed, so a node reached along two paths, or twice from x * x, is
      // queued once.
      if (Tracked(p) && seen.emplace(p->id, true).second) pending.push_back(p);
    }
    order.push_back(std::move(node));
  }
  // A node may run only after all its users have added their gradients. The walk alone does not
  // ensure this: if node 4 has parents 3 and 2, and 3 was made from 2, the stack yields 4, 2, 3.
  // Sorting gives 4, 3, 2.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a->id > b->id; });

  Gradients store;
  // The derivative of the loss by itself is 1.
  store.Register(loss.node_id(), Full(loss.device(), loss.shape(), 1.0, DType::kF32));
  for (const std::shared_ptr<Node>& node : order) {
    // Must come before the leaf test below: a consumed node has lost its backward function and
    // would otherwise pass for a leaf.
    if (node->consumed) {
      marrel::Fault(fmt::format("backward through {} a second time", node->name));
    }
    if (!node->backward) continue;  // a leaf keeps its gradient
    // Taking the gradient out frees it after the step and leaves only leaf gradients in the
    // returned store.
    std::optional<Tensor> grad = store.Take(node->id);
    // There is no gradient when no user of this node registered one. The step is then skipped, yet
    // the node is still consumed.
    if (grad) {
      BackwardStep step(std::move(*grad), *node, store);
      node->backward(step);
    }
    // The step ran (or had nothing to do): release its state and history.
    node->backward = nullptr;
    // Tracked parents are still held by `order`, so this cannot destroy a node that has yet to
    // run. It also cuts the chain of owners, so freeing the graph later does not recurse through
    // it.
    node->parents.clear();
    node->consumed = true;
  }
  return store;
}

Param::Param(Tensor value, bool requires_grad)
    : id_(NextParamId()),
      value_(Var::Leaf(std::move(value), requires_grad)),
      requires_grad_(requires_grad) {}

// The new leaf has a new node id, so a gradient recorded for the old value is not found through
// the new one.
Param Param::WithValue(const Tensor& value) const {
  return WithValue(Var::Leaf(value, requires_grad_));
}

Param Param::WithValue(Var value) const {
  // The copy carries over id and flag. The flag is not recomputed from the new value.
  Param p = *this;
  p.value_ = std::move(value);
  return p;
}

// Passing the plain tensor selects the overload that makes a new leaf, which drops the history.
Param Param::Detach() const { return WithValue(value_.tensor()); }

Var GradientHolder(const Device& device, const Shape& shape) {
  return Var::Leaf(Tensor::Zeros(device, shape, DType::kF32), true);
}

// Undoes broadcasting in two steps: surplus leading dimensions are summed away, then dimensions
// that `shape` has as 1 are summed in place. A gradient of [4, 2, 3] for shape [2, 1] goes to [2,
// 3] and then to [2, 1].
Tensor SumToShape(const Tensor& grad, const Shape& shape) {
  Tensor g = grad;
  while (g.rank() > shape.size()) g = Sum(g, 0);
  for (size_t i = 0; i < shape.size(); ++i) {
    // Keeping the summed dimension preserves the rank, so the index i stays aligned with `shape`.
    if (shape[i] == 1 && g.shape()[i] != 1) g = Sum(g, i, true);
  }
  // Catches what summing cannot reconcile, such as [3] against [2].
  if (g.shape() != shape) {
    marrel::Fault(fmt::format("a gradient of shape {} does not sum to {}",
                              ShapeText(grad.shape()), ShapeText(shape)));
  }
  return g;
}

Var Add(const Var& a, const Var& b) {
  // The derivative does not depend on the inputs, so only their shapes are captured and the
  // closure does not hold the tensors.
  return RecordOp("add", {a, b}, Add(a.tensor(), b.tensor()),
                  [sa = a.shape(), sb = b.shape()](BackwardStep& s) {
                    s.Register(0, SumToShape(s.output_grad(), sa));
                    s.Register(1, SumToShape(s.output_grad(), sb));
                  });
}

Var Sub(const Var& a, const Var& b) {
  return RecordOp("sub", {a, b}, Sub(a.tensor(), b.tensor()),
                  [sa = a.shape(), sb = b.shape()](BackwardStep& s) {
                    s.Register(0, SumToShape(s.output_grad(), sa));
                    if (s.NeedsGrad(1)) s.Register(1, SumToShape(Neg(s.output_grad()), sb));
                  });
}

// Each side's gradient is scaled by the other side. For x * x at x = 3 both parents are the same
// node, which receives 3g twice and ends with 6g.
Var Mul(const Var& a, const Var& b) {
  return RecordOp("mul", {a, b}, Mul(a.tensor(), b.tensor()),
                  [ta = a.tensor(), tb = b.tensor()](BackwardStep& s) {
                    const Tensor& g = s.output_grad();
                    if (s.NeedsGrad(0)) s.Register(0, SumToShape(Mul(g, tb), ta.shape()));
                    if (s.NeedsGrad(1)) s.Register(1, SumToShape(Mul(g, ta), tb.shape()));
                  });
}

Var Div(const Var& a, const Var& b) {
  const Tensor out = Div(a.tensor(), b.tensor());
  return RecordOp("div", {a, b}, out,
                  [sa = a.shape(), tb = b.tensor(), out](BackwardStep& s) {
                    const Tensor& g = s.output_grad();
                    if (s.NeedsGrad(0)) s.Register(0, SumToShape(Div(g, tb), sa));
                    if (s.NeedsGrad(1)) {
                      // The derivative by b is -a / b², written as -out / b to reuse the output.
                      // With a = 6 and b = 3, out is 2 and the factor is -2/3, the same as -6/9.
                      s.Register(1, SumToShape(Neg(Div(Mul(g, out), tb)), tb.shape()));
                    }
                  });
}

Var Add(const Var& a, double v) {
  return RecordOp("add_scalar", {a}, Add(a.tensor(), v),
                  [](BackwardStep& s) { s.Register(0, s.output_grad()); });
}

Var Sub(const Var& a, double v) {
  return RecordOp("sub_scalar", {a}, Sub(a.tensor(), v),
                  [](BackwardStep& s) { s.Register(0, s.output_grad()); });
}

Var Mul(const Var& a, double v) {
  return RecordOp("mul_scalar", {a}, Mul(a.tensor(), v),
                  [v](BackwardStep& s) { s.Register(0, Mul(s.output_grad(), v)); });
}

Var Div(const Var& a, double v) {
  return RecordOp("div_scalar", {a}, Div(a.tensor(), v),
                  [v](BackwardStep& s) { s.Register(0, Div(s.output_grad(), v)); });
}

// Records two nodes, a negation and a scalar addition; the sign of the gradient flips in the
// first.
Var RSub(double v, const Var& a) { return Add(Neg(a), v); }

Var Neg(const Var& a) {
  return RecordOp("neg", {a}, Neg(a.tensor()),
                  [](BackwardStep& s) { s.Register(0, Neg(s.output_grad())); });
}

Var Exp(const Var& a) {
  const Tensor out = Exp(a.tensor());
  // The exponential is its own derivative, so the output is captured instead of the input.
  return RecordOp("exp", {a}, out,
                  [out](BackwardStep& s) { s.Register(0, Mul(s.output_grad(), out)); });
}

Var Log(const Var& a) {
  return RecordOp("log", {a}, Log(a.tensor()), [ta = a.tensor()](BackwardStep& s) {
    s.Register(0, Div(s.output_grad(), ta));
  });
}

Var Sqrt(const Var& a) {
  const Tensor out = Sqrt(a.tensor());
  return RecordOp("sqrt", {a}, out, [out](BackwardStep& s) {
    // The derivative 1 / (2 * sqrt(a)) is taken from the output: a = 4 gives out = 2 and the
    // factor 1/4.
    s.Register(0, Div(s.output_grad(), Mul(out, 2.0)));
  });
}

Var Sigmoid(const Var& a) {
  const Tensor out = Sigmoid(a.tensor());
  return RecordOp("sigmoid", {a}, out, [out](BackwardStep& s) {
    // The derivative is out * (1 - out); at a = 0, out is 0.5 and the factor 0.25.
    s.Register(0, Mul(s.output_grad(), Mul(out, RSub(1.0, out))));
  });
}

Var Powf(const Var& a, float exponent) {
  return RecordOp("powf", {a}, Powf(a.tensor(), exponent),
                  [ta = a.tensor(), exponent](BackwardStep& s) {
                    // The power rule: a = 2 with exponent 3 gives 2² * 3 = 12.
                    const Tensor d = Mul(Powf(ta, exponent - 1.0f), exponent);
                    s.Register(0, Mul(s.output_grad(), d));
                  });
}

Var Abs(const Var& a) {
  return RecordOp("abs", {a}, Abs(a.tensor()), [ta = a.tensor()](BackwardStep& s) {
    // Yields 1 for positive and -1 for negative elements. At exactly 0 both masks are 0, so no
    // gradient passes.
    const Tensor sign = Sub(AsF32(Gt(ta, 0.0)), AsF32(Lt(ta, 0.0)));
    s.Register(0, Mul(s.output_grad(), sign));
  });
}

Var Clamp(const Var& a, double lo, double hi) {
  return RecordOp("clamp", {a}, Clamp(a.tensor(), lo, hi),
                  [ta = a.tensor(), lo, hi](BackwardStep& s) {
                    // The mask becomes f32 so that the multiplication keeps or zeroes each
                    // element's gradient.
                    const Tensor inside = AsF32(And(Ge(ta, lo), Le(ta, hi)));
                    s.Register(0, Mul(s.output_grad(), inside));
                  });
}

Var Reshape(const Var& a, const Shape& shape) {
  return RecordOp("reshape", {a}, Reshape(a.tensor(), shape), [sa = a.shape()](BackwardStep& s) {
    s.Register(0, Reshape(s.output_grad(), sa));
  });
}

Var Flatten(const Var& a, size_t start_dim) {
  return RecordOp("flatten", {a}, Flatten(a.tensor(), start_dim),
                  [sa = a.shape()](BackwardStep& s) {
                    // Flattening leaves the element order alone, so a reshape to the old shape
                    // undoes it.
                    s.Register(0, Reshape(s.output_grad(), sa));
                  });
}

Var Unsqueeze(const Var& a, size_t dim) {
  return RecordOp("unsqueeze", {a}, Unsqueeze(a.tensor(), dim),
                  [sa = a.shape()](BackwardStep& s) {
                    s.Register(0, Reshape(s.output_grad(), sa));
                  });
}

Var Permute(const Var& a, std::span<const size_t> perm) {
  std::vector<size_t> inverse(perm.size());
  // If output dimension i comes from input dimension perm[i], the way back sends perm[i] to i: {2,
  // 0, 1} gives {1, 2, 0}. The loop stops at an entry out of range, which keeps the write inside
  // `inverse`.
  for (size_t i = 0; i < perm.size() && perm[i] < perm.size(); ++i) inverse[perm[i]] = i;
  return RecordOp("permute", {a}, Permute(a.tensor(), perm), [inverse](BackwardStep& s) {
    s.Register(0, Permute(s.output_grad(), inverse));
  });
}

Var SwapDims(const Var& a, size_t d0, size_t d1) {
  return RecordOp("swap_dims", {a}, SwapDims(a.tensor(), d0, d1), [d0, d1](BackwardStep& s) {
    // Swapping the same two dimensions again is its own inverse.
    s.Register(0, SwapDims(s.output_grad(), d0, d1));
  });
}

Var Slice(const Var& a, size_t dim, uint64_t start, uint64_t end) {
  return RecordOp("slice", {a}, Slice(a.tensor(), dim, start, end),
                  [ta = a.tensor(), dim, start](BackwardStep& s) {
                    // Elements outside the slice did not affect the output, so their gradient is
                    // 0. For length 5 and the slice from 1 to 3, the result is 0, g0, g1, 0, 0.
                    const Tensor zeros = Tensor::Zeros(ta.device(), ta.shape(), DType::kF32);
                    s.Register(0, SliceAssign(zeros, dim, start, s.output_grad()));
                  });
}

Var Cat(std::span<const Var> parts, size_t dim) {
  std::vector<Tensor> tensors;
  std::vector<uint64_t> sizes;
  for (const Var& p : parts) {
    tensors.push_back(p.tensor());
    // The rank test avoids reading past the shape when `dim` is too large, as this runs before Cat
    // receives `dim`.
    sizes.push_back(p.tensor().rank() > dim ? p.shape()[dim] : 0);
  }
  return RecordOp("cat", std::vector<Var>(parts.begin(), parts.end()), Cat(tensors, dim),
                  [sizes, dim](BackwardStep& s) {
                    // Running offset of each part along `dim`: sizes 2 and 3 cut the gradient into
                    // [0, 2) and [2, 5). It advances past constant parts too, or later parts would
                    // get the wrong range.
                    uint64_t at = 0;
                    for (size_t i = 0; i < sizes.size(); ++i) {
                      s.Register(i, Slice(s.output_grad(), dim, at, at + sizes[i]));
                      at += sizes[i];
                    }
                  });
}

Var Sum(const Var& a) {
  return RecordOp("sum", {a}, Sum(a.tensor()), [sa = a.shape()](BackwardStep& s) {
    // Each element adds to the sum with weight 1, so each receives the whole gradient.
    s.Register(0, Spread(s.output_grad(), sa));
  });
}

Var Sum(const Var& a, size_t dim, bool keepdim) {
  return RecordOp("sum_dim", {a}, Sum(a.tensor(), dim, keepdim),
                  [sa = a.shape(), dim, keepdim](BackwardStep& s) {
                    // Puts the summed dimension back as size 1 so that broadcasting lines up.
                    // Shape [2, 3] summed over dimension 1 gives [2], which becomes [2, 1] and
                    // then spreads to [2, 3].
                    const Tensor g = keepdim ? s.output_grad() : Unsqueeze(s.output_grad(), dim);
                    s.Register(0, Spread(g, sa));
                  });
}

Var Mean(const Var& a) {
  const double n = static_cast<double>(a.tensor().num_elements());
  return RecordOp("mean", {a}, Mean(a.tensor()), [sa = a.shape(), n](BackwardStep& s) {
    // Each of the n elements has weight 1/n: four elements and a gradient of 1 give 0.25 each.
    s.Register(0, Spread(Div(s.output_grad(), n), sa));
  });
}

Var Mean(const Var& a, size_t dim, bool keepdim) {
  // Only the reduced dimension counts: for shape [2, 3] over dimension 1 the divisor is 3, not 6.
  const double n = static_cast<double>(a.tensor().dim(dim));
  return RecordOp("mean_dim", {a}, Mean(a.tensor(), dim, keepdim),
                  [sa = a.shape(), dim, keepdim, n](BackwardStep& s) {
                    const Tensor g = keepdim ? s.output_grad() : Unsqueeze(s.output_grad(), dim);
                    s.Register(0, Spread(Div(g, n), sa));
                  });
}

Var operator+(const Var& a, const Var& b) { return Add(a, b); }
Var operator-(const Var& a, const Var& b) { return Sub(a, b); }
Var operator*(const Var& a, const Var& b) { return Mul(a, b); }
Var operator/(const Var& a, const Var& b) { return Div(a, b); }
Var operator+(const Var& a, double s) { return Add(a, s); }
Var operator-(const Var& a, double s) { return Sub(a, s); }
Var operator*(const Var& a, double s) { return Mul(a, s); }
Var operator/(const Var& a, double s) { return Div(a, s); }
Var operator+(double s, const Var& a) { return Add(a, s); }
// Subtraction does not commute, so this needs RSub, while the scalar sum and product just swap
// their operands.
Var operator-(double s, const Var& a) { return RSub(s, a); }
Var operator*(double s, const Var& a) { return Mul(a, s); }
Var operator-(const Var& a) { return Neg(a); }

}  // namespace platform::tensor
