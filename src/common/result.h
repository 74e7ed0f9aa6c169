#pragma once
// Failures travel as values: a Result holds either the value or the
// (German, user-facing) text that says what went wrong. A dropped Result is a
// dropped failure, so the compiler warns about every one.

#include <expected>
#include <string>
#include <utility>

namespace ze {

template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
  using Base = std::expected<T, std::string>;

 public:
  using Base::Base;
  Result() = default;
  // What the standard monadic operations return.
  Result(Base base) : Base(std::move(base)) {}
};

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace ze
