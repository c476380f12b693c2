#include "startup/stack_overflow_report.h"

#if !QUILVO_SANITIZER_REPORTS_OVERFLOWS

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

namespace quilvo {
namespace {

// How far below a stack's lowest usable byte a fault still counts as running off it. Below a
// thread's stack lies its guard area; a frame larger than that area can fault further down, so
// a little more is taken. Below the main thread's stack the kernel keeps a gap of its own (256
// pages by default) and the stack's lower end is known only roughly (the limit counts from the
// very top, above the environment), so its window is wider.
constexpr std::uintptr_t kThreadWindowExtra = 64 * 1024;
constexpr std::uintptr_t kMainThreadWindow = 1024 * 1024;

// The addresses [low, high) whose fault means this thread ran off its stack; empty when unknown.
// Written once by the thread itself before its own code runs, read by the handler on that thread:
// initial-exec, so reading it in the handler never allocates.
struct OverflowWindow {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
};
thread_local OverflowWindow t_window __attribute__((tls_model("initial-exec")));

// A thread's alternate signal stack: an inaccessible page under kOverflowHandlerStack bytes, so a
// handler that overran it would fault instead of writing over whatever lies below. Disabled and
// unmapped when the thread ends (a thread_local, so also after pthread_exit or a cancellation).
class AltStack {
 public:
  constexpr AltStack() = default;
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;
  ~AltStack() {
    if (!base_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(base_, size_);
  }

  // Maps the stack and makes it the calling thread's; false when the system gives neither.
  bool take() noexcept {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t usable = (kOverflowHandlerStack + page - 1) / page * page;
    void* base = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return false;
    ::mprotect(base, page, PROT_NONE);
    stack_t on{};
    on.ss_sp = static_cast<char*>(base) + page;
    on.ss_size = usable;
    if (::sigaltstack(&on, nullptr) != 0) {
      ::munmap(base, usable + page);
      return false;
    }
    base_ = base;
    size_ = usable + page;
    return true;
  }

 private:
  void* base_ = nullptr;
  std::size_t size_ = 0;
};
thread_local AltStack t_alt_stack;

bool is_main_thread() noexcept { return ::gettid() == ::getpid(); }

// Notes the calling thread's overflow window and gives it its alternate stack.
void cover_this_thread() noexcept {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    void* stack = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    if (::pthread_attr_getstack(&attr, &stack, &size) == 0 && ::pthread_attr_getguardsize(&attr, &guard) == 0) {
      const auto low = reinterpret_cast<std::uintptr_t>(stack);
      const std::uintptr_t below = is_main_thread() ? kMainThreadWindow : guard + kThreadWindowExtra;
      t_window = {low > below ? low - below : 0, low};
    }
    ::pthread_attr_destroy(&attr);
  }
  t_alt_stack.take();
}

std::atomic<bool> g_installed{false};

// Everything below runs in the signal handler: system calls and plain memory only.
void append(char*& out, const char* end, const char* text, std::size_t n) noexcept {
  while (n-- > 0 && out < end) *out++ = *text++;
}

void append_number(char*& out, const char* end, unsigned long value) noexcept {
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0 && out < end) *out++ = digits[--n];
}

void write_report() noexcept {
  char name[17] = "main";
  if (!is_main_thread() && ::prctl(PR_GET_NAME, name) != 0) std::strcpy(name, "?");
  name[16] = '\0';
  char line[160];
  char* out = line;
  const char* end = line + sizeof line;
  constexpr char kHead[] = "Quilvo Download Manager: desbordamiento de pila en el hilo '";
  append(out, end, kHead, sizeof kHead - 1);
  append(out, end, name, std::strlen(name));
  append(out, end, "' (", 3);
  append_number(out, end, static_cast<unsigned long>(::gettid()));
  append(out, end, ")\n", 2);
  for (const char* p = line; p < out;) {
    const ssize_t n = ::write(STDERR_FILENO, p, static_cast<std::size_t>(out - p));
    if (n > 0) {
      p += n;
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
}

void on_segv(int signal_number, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  // si_code > 0: raised by the hardware, not sent by kill.
  if (info->si_code > 0 && address >= t_window.low && address < t_window.high) write_report();
  // The system's own end: back to the default action, and the signal raised again. It is blocked
  // while this handler runs, so it is taken the moment the handler returns, before the faulting
  // instruction would run again.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal_number, &fallback, nullptr);
  ::raise(signal_number);
  errno = saved_errno;
}

struct ThreadStart {
  void* (*fn)(void*);
  void* arg;
};

void* start_covered_thread(void* data) {
  const ThreadStart start = *static_cast<ThreadStart*>(data);
  delete static_cast<ThreadStart*>(data);
  cover_this_thread();
  return start.fn(start.arg);
}

}  // namespace

OverflowReporter install_stack_overflow_reporter() noexcept {
  struct sigaction current {};
  if (::sigaction(SIGSEGV, nullptr, &current) != 0) return OverflowReporter::HandlerAlreadySet;
  const bool has_handler = (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL;
  if (has_handler) return OverflowReporter::HandlerAlreadySet;
  cover_this_thread();
  struct sigaction report {};
  report.sa_sigaction = &on_segv;
  report.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&report.sa_mask);
  if (::sigaction(SIGSEGV, &report, nullptr) != 0) return OverflowReporter::HandlerAlreadySet;
  g_installed.store(true, std::memory_order_release);
  return OverflowReporter::Installed;
}

}  // namespace quilvo

// Every thread of the process starts here: libstdc++'s std::thread, libcurl, GLib and WebKit all
// call pthread_create, and the program's own definition comes before the C library's. Until the
// reporter is installed it only passes the call on.
extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr, void* (*fn)(void*),
                              void* __restrict arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create system_create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (system_create == nullptr) return EAGAIN;
  if (!quilvo::g_installed.load(std::memory_order_acquire)) return system_create(thread, attr, fn, arg);
  auto* start = new (std::nothrow) quilvo::ThreadStart{fn, arg};
  if (start == nullptr) return EAGAIN;
  const int rc = system_create(thread, attr, &quilvo::start_covered_thread, start);
  if (rc != 0) delete start;
  return rc;
}

#else  // a sanitizer build

namespace quilvo {

OverflowReporter install_stack_overflow_reporter() noexcept { return OverflowReporter::SanitizerReports; }

}  // namespace quilvo

#endif
