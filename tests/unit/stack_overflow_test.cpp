// A thread that runs off its stack, on purpose, in a child process (a death test): the report line
// names the thread and its number, and the child still dies of SIGSEGV as the system ends it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <climits>
#include <string>
#include <thread>

#include "startup/stack_overflow_report.h"

namespace quilvo {
namespace {

volatile int g_deepest = INT_MAX;  // never reached: the stack ends first

[[maybe_unused]] int descend(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == g_deepest) return frame[0];
  return descend(depth + 1) + frame[0];
}

[[maybe_unused]] void overflow() { descend(0); }

[[maybe_unused]] void on_thread_named(const char* name, void (*body)()) {
  std::thread t([&] {
    pthread_setname_np(pthread_self(), name);
    body();
  });
  t.join();
}

#if !QUILVO_SANITIZER_REPORTS_OVERFLOWS

// In the child: no core file left in the build folder by the deaths below.
void no_core_file() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// A fault that is no overflow: a write to a page that may not be written.
void fault_elsewhere() {
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile char*>(page) = 1;
}

TEST(StackOverflowReport, NamesTheThreadThenTheSystemEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string line = "Quilvo Download Manager: desbordamiento de pila en el hilo ";
  EXPECT_EXIT(
      {
        no_core_file();
        install_stack_overflow_reporter();
        on_thread_named("desborde", overflow);
      },
      ::testing::KilledBySignal(SIGSEGV), ::testing::ContainsRegex(line + "'desborde' \\([0-9]+\\)\n"));
  EXPECT_EXIT(
      {
        no_core_file();
        install_stack_overflow_reporter();
        overflow();
      },
      ::testing::KilledBySignal(SIGSEGV), ::testing::ContainsRegex(line + "'main' \\([0-9]+\\)\n"));
  // Any other fault: the same end, and no word of an overflow.
  EXPECT_EXIT(
      {
        no_core_file();
        install_stack_overflow_reporter();
        on_thread_named("otro", fault_elsewhere);
      },
      ::testing::KilledBySignal(SIGSEGV), ::testing::Not(::testing::HasSubstr("desbordamiento")));
}

TEST(StackOverflowReport, KeepsAHandlerThatWasThereFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct sigaction theirs {};
        theirs.sa_handler = [](int) { _exit(7); };
        sigemptyset(&theirs.sa_mask);
        sigaction(SIGSEGV, &theirs, nullptr);
        if (install_stack_overflow_reporter() != OverflowReporter::HandlerAlreadySet) _exit(1);
        fault_elsewhere();
      },
      ::testing::ExitedWithCode(7), "");
}

#else

// The sanitizer's handler stays in place; ASan reports the overflow itself, with the thread. (What
// TSan does with an overflow is TSan's: not tested here.)
TEST(StackOverflowReport, UnderASanitizerItsOwnHandlerStays) {
  EXPECT_EQ(install_stack_overflow_reporter(), OverflowReporter::SanitizerReports);
#if defined(__SANITIZE_ADDRESS__)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(on_thread_named("desborde", overflow), "stack-overflow");
#endif
}

#endif

}  // namespace
}  // namespace quilvo
