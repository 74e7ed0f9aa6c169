#pragma once
// Failures travel as values: a Result holds either the value or the
// (German, user-facing) text that says what went wrong.

#include <expected>
#include <string>
#include <utility>

namespace ze {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace ze
