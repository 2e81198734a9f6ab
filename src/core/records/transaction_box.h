// Box<T>: an owned, never-shared reference with value semantics, so that the large payloads of
// some transaction kinds can sit behind a pointer while copies stay deep and equality compares
// contents.
#pragma once

#include <memory>
#include <utility>

namespace orvane::core {

template <class T>
class Box {
 public:
  Box() : ptr_(std::make_unique<T>()) {}
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  // Moves steal the pointer and stay noexcept; a moved-from box reads as a default T and gets a
  // fresh one of its own when it is next written through.
  Box(Box&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    ptr_ = std::exchange(other.ptr_, nullptr);
    return *this;
  }

  T& operator*() { return mutable_value(); }
  const T& operator*() const { return ptr_ ? *ptr_ : empty_value(); }
  T* operator->() { return &mutable_value(); }
  const T* operator->() const { return &**this; }

  friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

 private:
  T& mutable_value() {
    if (!ptr_) ptr_ = std::make_unique<T>();
    return *ptr_;
  }
  static const T& empty_value() {
    static const T value{};
    return value;
  }

  std::unique_ptr<T> ptr_;
};

}  // namespace orvane::core
