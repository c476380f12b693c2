// The window tests' entry. With --fake-app the binary is instead a whole program: the real window
// and exit path over the fake backend, logging to stdout, so the exit tests can watch a process end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "fake_backend.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--fake-app") == 0) {
    quilvo::shell::require_display(argc, argv);
    static quilvo::testing::FakeBackend backend;
    const char* throw_in = std::getenv("QUILVO_FAKE_THROW");
    backend.log_to_stdout(throw_in ? throw_in : "");
    quilvo::shell::run_main_window(backend);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
