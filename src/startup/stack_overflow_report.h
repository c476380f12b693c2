#pragma once
// A thread that runs out of stack dies of SIGSEGV like any other fault, and nothing says which
// thread it was. With the reporter installed, such a death is preceded by one line on stderr:
//
//   Quilvo Download Manager: desbordamiento de pila en el hilo 'NAME' (TID)
//
// NAME is the thread's name ("main" for the process's main thread, else the name the system keeps
// for the thread, which a new thread inherits from the one that started it) and TID its system
// number (gettid). The process then ends by SIGSEGV's default action, exactly as it would have
// without the reporter: same exit status, same core dump. A SIGSEGV that is not an overflow gets no
// line and the same end.
//
// The handler has to run on an alternate signal stack (the overflowed one has no room left), and
// an alternate stack belongs to one thread. So every thread of the process is covered in the one
// place all of them are born: this file defines pthread_create for the program. A thread started
// once the reporter is installed (a download's run, its segments, sampler and hasher, a command,
// libcurl's resolver, GLib's and WebKit's threads) gets its own 20480-byte alternate stack and has
// its stack's bounds noted before its own function runs; the stack goes when the thread ends,
// however it ends. Threads started before the install are not covered: they die unreported.
//
// Under ASan and TSan none of this is built. A sanitizer installs its own SIGSEGV handler and its
// own alternate stacks, intercepts pthread_create itself, and reports a stack overflow with the
// thread's number and where it was started, which is more than this line says.
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILVO_SANITIZER_REPORTS_OVERFLOWS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILVO_SANITIZER_REPORTS_OVERFLOWS 1
#endif
#endif
#ifndef QUILVO_SANITIZER_REPORTS_OVERFLOWS
#define QUILVO_SANITIZER_REPORTS_OVERFLOWS 0
#endif

namespace quilvo {

// Room for the handler on each thread; the same on the main thread.
inline constexpr std::size_t kOverflowHandlerStack = 20480;

enum class OverflowReporter {
  Installed,          // this process reports overflows from now on
  SanitizerReports,   // a sanitizer build: its own handler stays and reports
  HandlerAlreadySet,  // someone else handles SIGSEGV already (a second call, a host program): kept
};

// Installs the process-wide SIGSEGV handler and gives the calling thread its alternate stack. Call
// it first thing in main, before any thread starts. Never throws; an alternate stack that cannot be
// had leaves that one thread uncovered (it dies unreported, as it would without the reporter).
OverflowReporter install_stack_overflow_reporter() noexcept;

}  // namespace quilvo
