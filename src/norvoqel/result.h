// Result<T>: the value of an operation that can fail in an expected way, or
// the text of its failure. Failures that end the process are not Results:
// they are thrown as ProcessExit (exception.h).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace norvoqel {

struct Failure {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Failure failure) : state_(std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok().
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok().
  const std::string& error() const { return std::get<1>(state_).message; }

 private:
  std::variant<T, Failure> state_;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

}  // namespace norvoqel
