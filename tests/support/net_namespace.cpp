/*
 * Builds and removes network namespaces by running the `ip` program, and moves single threads into
 * them with setns. NetNamespace creates a namespace under a name made from its label and hands
 * that name to each later `ip` call. InsideNamespace finds the same namespace through the file of
 * that name in /var/run/netns, so the NetNamespace must exist first.
 */
#include "support/net_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace quilvo::testing {
namespace {

std::string ip_tool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return "/usr/sbin/ip";
}

std::string run_checked(std::vector<std::string> argv) {
  std::string shown;
  // Joined before argv is moved away, since the error text still has to show the command.
  for (const auto& a : argv) shown += a + " ";
  const auto r = run_command(std::move(argv), std::chrono::seconds(30));
  if (r.exit_code != 0) throw std::runtime_error(shown + "failed (exit " + std::to_string(r.exit_code) + "): " + r.err);
  return r.out;
}

void enter(int fd) {
  if (::setns(fd, CLONE_NEWNET) != 0) throw std::system_error(errno, std::generic_category(), "setns");
}

}  // namespace

void require_root_and_ip() {
  if (::geteuid() != 0) {
    const std::string message = "this test makes network namespaces and veth links: it must run as root";
    ADD_FAILURE() << message;
    throw std::runtime_error(message);
  }
  require_tool(ip_tool());
}

// The pid keeps test processes running side by side apart: label "a" in process 71 gives
// "qv-a-71". Within one process, labels in use at the same time must differ.
NetNamespace::NetNamespace(std::string_view label)
    : name_("qv-" + std::string(label) + "-" + std::to_string(::getpid())) {
  require_root_and_ip();
  run_checked({ip_tool(), "netns", "add", name_});
  try {
    ip({"link", "set", "lo", "up"});
  } catch (...) {
    // A constructor that throws gets no destructor call, so the namespace just added is deleted
    // here.
    run_command({ip_tool(), "netns", "delete", name_});
    throw;
  }
}

NetNamespace::~NetNamespace() {
  // Not run_checked: an exception leaving a destructor would end the whole test program.
  const auto r = run_command({ip_tool(), "netns", "delete", name_}, std::chrono::seconds(30));
  if (r.exit_code != 0) ADD_FAILURE() << "could not delete network namespace " << name_ << ": " << r.err;
}

std::string NetNamespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{ip_tool(), "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_checked(std::move(argv));
}

std::string NetNamespace::exec(const std::vector<std::string>& argv) const {
  std::vector<std::string> full{ip_tool(), "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_checked(std::move(full));
}

InsideNamespace::InsideNamespace(const NetNamespace& ns) {
  // thread-self, not self: setns changes the calling thread only, and /proc/self would show the
  // main thread's namespace.
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original_ < 0) throw std::system_error(errno, std::generic_category(), "open /proc/thread-self/ns/net");
  const std::string path = "/var/run/netns/" + ns.name();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Kept because close may overwrite errno.
    const int e = errno;
    ::close(original_);
    throw std::system_error(e, std::generic_category(), "open " + path);
  }
  try {
    enter(fd);
  } catch (...) {
    ::close(fd);
    ::close(original_);
    throw;
  }
  ::close(fd);
}

// Must run on the thread that ran the constructor, as setns acts on whichever thread calls it.
InsideNamespace::~InsideNamespace() {
  if (::setns(original_, CLONE_NEWNET) != 0) ADD_FAILURE() << "could not return to the original network namespace";
  ::close(original_);
}

}  // namespace quilvo::testing
