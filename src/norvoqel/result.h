// Result<T>: the value of an operation that can fail in an expected way, or
// the text of its failure. Result<void> is success with no value. Failures
// that end the process are not Results: they are thrown as ProcessExit
// (process_exit.h).
//
// TRY and TRY_ASSIGN pass a failure on to the caller of a function that
// itself returns a Result, whatever the value types of the two Results.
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

template <>
class [[nodiscard]] Result<void> {
 public:
  // Success.
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: !ok().
  const std::string& error() const { return failure_.message; }

 private:
  Failure failure_;
  bool ok_ = true;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

}  // namespace norvoqel

// Evaluates `expression`, a Result; on failure returns its text from the
// enclosing function.
#define TRY(expression)                                             \
  do {                                                              \
    auto try_result_ = (expression);                                \
    if (!try_result_) return ::norvoqel::fail(try_result_.error()); \
  } while (false)

// Evaluates `expression`, a Result; on success moves its value into `target`
// (any assignable place, evaluated only then), on failure returns its text
// from the enclosing function.
#define TRY_ASSIGN(target, expression)                              \
  do {                                                              \
    auto try_result_ = (expression);                                \
    if (!try_result_) return ::norvoqel::fail(try_result_.error()); \
    (target) = std::move(*try_result_);                             \
  } while (false)
