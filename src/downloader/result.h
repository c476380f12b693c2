#pragma once
// The result of an operation that either gives a value or fails with a text the user reads. Every
// operation that can fail with a text gives one (Result<Unit> when it gives nothing else). A
// std::optional result is for a value that may be absent with no reason to tell (a digest that
// could not be taken, a file that cannot be read), never for a failure's text.
#include <string>
#include <utility>
#include <variant>

namespace quilvo {

// Why an operation failed: the operation's own Spanish text, shown to the user unchanged, or a
// lower step's words (the system's, libcurl's) that its caller puts behind its own ("{step}: {lower}").
struct Error {
  std::string text;
};

// For operations that give nothing but success.
struct Unit {};

// Both a value and an Error convert to a Result, so an operation says `return id;` or
// `return Error{"..."};`.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  // The value; only when ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The failure's text; empty when ok().
  const std::string& error() const noexcept {
    static const std::string none;
    return ok() ? none : std::get<1>(v_).text;
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quilvo
