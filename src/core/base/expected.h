// Expected<T, E>: a std::expected the compiler does not let a caller drop. Every module's result
// type is one, so a call whose failure is ignored is a warning (an error, under -Werror) at the
// call rather than a loss nobody sees; a result dropped on purpose is cast to void with the reason.
#pragma once

#include <expected>
#include <utility>

namespace orvane::core {

template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  constexpr Expected() = default;
  // From the plain form, which the standard's own operations and older callers give.
  constexpr Expected(const Base& other) : Base(other) {}
  constexpr Expected(Base&& other) : Base(std::move(other)) {}
};

}  // namespace orvane::core
