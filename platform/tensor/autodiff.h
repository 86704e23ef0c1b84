// Automatic differentiation of the trainer: tracked tensors, parameters and
// custom operations with their own backward step.
//
// A `Var` is a `Tensor` with an optional graph node. A `Var` made from a
// `Tensor` is a constant; `Var::Leaf` starts a graph. An operation over
// `Var`s records a node only when one of its parents requires gradients
// (then the result requires them too); otherwise its result is a constant.
// Nodes are numbered in creation order, so parents always precede children
// and `Backward` can run the nodes in reverse order of creation.
//
// `Backward(loss)` starts from a one-element loss with the gradient 1 and
// hands each node's gradient to its backward step, which registers one
// gradient per parent. A parent that receives two gradients (a tensor used
// twice) gets their sum; a parent that needs no gradient gets nothing. The
// steps consume the graph: running `Backward` over it again is a fault. The
// returned `Gradients` holds what the leaves received.
//
// A registered gradient may have another shape than its parent (a [1]
// holder that receives one value per splat): it is stored unchanged; only
// two gradients of one node must agree in shape to be added.
//
// Every operation here runs its forward kernels at once (ops.h); the tape
// only remembers how to go back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/tensor/ops.h"
#include "platform/tensor/tensor.h"

namespace platform::tensor {

using NodeId = uint64_t;
struct Node;

class Var {
 public:
  Var() = default;
  // A constant: no node, no gradient. Implicit, so that plain tensors mix
  // with tracked ones in every operation.
  Var(Tensor value);
  // The start of a graph; it receives a gradient when `requires_grad`.
  static Var Leaf(Tensor value, bool requires_grad);

  const Tensor& tensor() const { return value_; }
  const Shape& shape() const { return value_.shape(); }
  DType dtype() const { return value_.dtype(); }
  const Device& device() const { return value_.device(); }
  // Whether gradients flow into this value (the one "is it tracked" test).
  bool requires_grad() const;
  // Identity of the node; 0 for a constant.
  NodeId node_id() const;

  const std::shared_ptr<Node>& node() const { return node_; }

 private:
  Tensor value_;
  std::shared_ptr<Node> node_;
};

// The gradients of one backward pass, by node.
class Gradients {
 public:
  std::optional<Tensor> Get(const Var& v) const;
  // Takes the gradient out of the store.
  std::optional<Tensor> Remove(const Var& v);
  // Stores a gradient, adding it to one already there (same shape).
  void Register(const Var& v, Tensor grad);
  void Register(NodeId id, Tensor grad);
  std::optional<Tensor> Take(NodeId id);
  size_t size() const { return grads_.size(); }

 private:
  std::unordered_map<NodeId, Tensor> grads_;
};

// What a backward step sees: the gradient of its output and its parents.
class BackwardStep {
 public:
  BackwardStep(Tensor output_grad, const Node& node, Gradients& store)
      : output_grad_(std::move(output_grad)), node_(node), store_(store) {}

  const Tensor& output_grad() const { return output_grad_; }
  size_t parent_count() const;
  bool NeedsGrad(size_t parent) const;
  // Registers the gradient of parent `parent`; dropped when it needs none.
  void Register(size_t parent, Tensor grad);

 private:
  Tensor output_grad_;
  const Node& node_;
  Gradients& store_;
};

using BackwardFn = std::function<void(BackwardStep&)>;

// Records `output` as the result of operation `name` over `parents`. When a
// parent requires gradients the result is tracked and `backward` runs in
// the backward pass; otherwise the result is a constant and `backward` is
// dropped at once.
Var RecordOp(std::string name, std::vector<Var> parents, Tensor output, BackwardFn backward);

// A custom operation whose backward step owns `state`: `backward(state,
// step)` runs at most once, and the state is released after it (or at once
// when the result is not tracked). In-place kernels of a step check
// `Tensor::is_exclusive` on what they update.
template <typename State, typename F>
Var RecordCustomOp(std::string name, std::vector<Var> parents, Tensor output, State state,
                   F backward) {
  auto held = std::make_shared<State>(std::move(state));
  return RecordOp(std::move(name), std::move(parents), std::move(output),
                  [held, backward = std::move(backward)](BackwardStep& step) mutable {
                    backward(*held, step);
                  });
}

// Runs the backward pass from a tracked one-element `loss`.
Gradients Backward(const Var& loss);

// --- Parameters -----------------------------------------------------------

using ParamId = uint64_t;

// A trainable value with a stable identity from a process-wide counter.
class Param {
 public:
  Param() = default;
  // A fresh identity; the value is a leaf that requires gradients when
  // `requires_grad`.
  Param(Tensor value, bool requires_grad);

  ParamId id() const { return id_; }
  const Var& value() const { return value_; }
  bool requires_grad() const { return requires_grad_; }
  // Same identity and flag with another value: a tensor becomes a fresh
  // leaf, a `Var` keeps its history.
  Param WithValue(const Tensor& value) const;
  Param WithValue(Var value) const;
  // Same identity and flag; the value is a fresh leaf of the same tensor.
  Param Detach() const;

 private:
  ParamId id_ = 0;
  Var value_;
  bool requires_grad_ = false;
};

// A zero f32 leaf of `shape` that requires gradients: the holder whose
// gradient a backward step fills with statistics of another shape.
Var GradientHolder(const Device& device, const Shape& shape);

// --- Differentiable operations (see ops.h for the forward rules) ----------

Var Add(const Var& a, const Var& b);
Var Sub(const Var& a, const Var& b);
Var Mul(const Var& a, const Var& b);
Var Div(const Var& a, const Var& b);
Var Add(const Var& a, double s);
Var Sub(const Var& a, double s);
Var Mul(const Var& a, double s);
Var Div(const Var& a, double s);
Var RSub(double s, const Var& a);
Var Neg(const Var& a);
Var Exp(const Var& a);
Var Log(const Var& a);
Var Sqrt(const Var& a);
Var Sigmoid(const Var& a);
Var Powf(const Var& a, float exponent);
Var Abs(const Var& a);
// The gradient passes where lo <= a <= hi.
Var Clamp(const Var& a, double lo, double hi);

Var Reshape(const Var& a, const Shape& shape);
Var Flatten(const Var& a, size_t start_dim);
Var Unsqueeze(const Var& a, size_t dim);
Var Permute(const Var& a, std::span<const size_t> perm);
Var SwapDims(const Var& a, size_t d0, size_t d1);
Var Slice(const Var& a, size_t dim, uint64_t start, uint64_t end);
Var Cat(std::span<const Var> parts, size_t dim);

Var Sum(const Var& a);
Var Sum(const Var& a, size_t dim, bool keepdim = false);
Var Mean(const Var& a);
Var Mean(const Var& a, size_t dim, bool keepdim = false);

Var operator+(const Var& a, const Var& b);
Var operator-(const Var& a, const Var& b);
Var operator*(const Var& a, const Var& b);
Var operator/(const Var& a, const Var& b);
Var operator+(const Var& a, double s);
Var operator-(const Var& a, double s);
Var operator*(const Var& a, double s);
Var operator/(const Var& a, double s);
Var operator+(double s, const Var& a);
Var operator-(double s, const Var& a);
Var operator*(double s, const Var& a);
Var operator-(const Var& a);

// `grad` summed over the dimensions that broadcasting added to `shape`.
Tensor SumToShape(const Tensor& grad, const Shape& shape);

}  // namespace platform::tensor
