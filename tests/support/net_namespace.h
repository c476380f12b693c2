#pragma once
// Network namespaces for tests that need real links (veth pairs) without touching the machine's
// own network: made with `ip`, deleted with everything in them when the test ends.
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"

namespace quilvo::testing {

// Fails the test with a clear message (and throws) unless the process runs as root and `ip` is
// installed: both are needed to make namespaces and links.
void require_root_and_ip();

class NetNamespace {
 public:
  // A fresh namespace named "qv-<label>-<pid>"; its loopback link is up.
  explicit NetNamespace(std::string_view label);
  // Deletes the namespace; its links go with it once no process is left inside.
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const noexcept { return name_; }
  // Runs `ip -n <name> <args>` and returns its standard output; throws with ip's error text when
  // it fails.
  std::string ip(const std::vector<std::string>& args) const;
  // Runs a program inside the namespace (ip netns exec); throws when it fails.
  std::string exec(const std::vector<std::string>& argv) const;

 private:
  std::string name_;
};

// Moves the calling thread into the namespace until destroyed. Threads and processes it starts
// meanwhile are born in the namespace and stay there.
class InsideNamespace {
 public:
  explicit InsideNamespace(const NetNamespace& ns);
  ~InsideNamespace();
  InsideNamespace(const InsideNamespace&) = delete;
  InsideNamespace& operator=(const InsideNamespace&) = delete;

 private:
  int original_ = -1;
};

}  // namespace quilvo::testing
