#pragma once

#include <csignal>
#include <filesystem>

namespace quilvo::testing {

// Holds a write lease on one existing file: whoever opens it then waits in the open until the gate
// opens (or the system's lease-break time passes), and the gate sees that someone does. Stops a
// program exactly as it opens that file: a join at one of its parts, a digest about to be read. The
// lease's break is announced with SIGIO, which is ignored while the gate exists. Fails the test when
// no lease can be had (another descriptor open on the file, a file system without leases).
class OpenGate {
 public:
  explicit OpenGate(const std::filesystem::path& file);
  ~OpenGate();  // opens the gate
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  // True while an open of the file waits for the gate.
  bool someone_waiting() const;
  // Lets every waiting open go, and every later one.
  void open();

 private:
  void (*old_sigio_)(int);
  int fd_ = -1;
};

}  // namespace quilvo::testing
