#pragma once
// No exception may unwind through GLib or GTK (C code): every callback body runs inside
// guard_callback, which reports an escaping exception on stderr and ends the process with exit code
// 101, the code of an unexpected failure.
#include <exception>
#include <string_view>

namespace quilvo::shell {

[[noreturn]] void fail_in_callback(std::string_view where, std::string_view what) noexcept;

template <class Body>
void guard_callback(std::string_view where, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    fail_in_callback(where, e.what());
  } catch (...) {
    fail_in_callback(where, "an exception that is not a std::exception");
  }
}

}  // namespace quilvo::shell
