// Visitor built from lambdas, for std::visit over the message variants.
#pragma once

namespace kestal::protocol::detail {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace kestal::protocol::detail
