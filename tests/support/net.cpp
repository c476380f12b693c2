/*
 * Small IPv4 socket helpers plus percent-encoding for URLs. They find an unused loopback port,
 * hold a listening one open, or poll until a peer accepts connections. Failing system calls become
 * std::system_error, except in the polling loop, where a refused connection just means another
 * try.
 */
#include "support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace quilvo::testing {
namespace {

// Owns one descriptor and closes it on every way out, exceptions included. Copying is disabled
// because two owners would close the same descriptor twice.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Takes a dotted IPv4 address and resolves no names, so "localhost" throws.
sockaddr_in loopback(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + host);
  }
  return addr;
}

}  // namespace

// Binding to port 0 makes the kernel pick a port, and getsockname reads it back. The socket closes
// on return, so the number is merely unused at that moment, not reserved.
std::uint16_t free_port() {
  Socket s;
  auto addr = loopback("127.0.0.1", 0);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:0");
  }
  socklen_t len = sizeof addr;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::system_error(errno, std::generic_category(), "getsockname");
  }
  return ntohs(addr.sin_port);
}

ListeningSocket::ListeningSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  auto addr = loopback("127.0.0.1", 0);
  socklen_t len = sizeof addr;
  // The calls run left to right and stop at the first failure, so the port is read only from a
  // socket that is already listening.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close() may overwrite errno. The explicit close is needed since a
    // destructor does not run when its constructor throws.
    const int err = errno;
    ::close(fd_);
    throw std::system_error(err, std::generic_category(), "listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
}

ListeningSocket::~ListeningSocket() { ::close(fd_); }

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout, const std::string& host) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto addr = loopback(host, port);
  while (true) {
    // Each attempt gets a new socket, as one whose connect failed cannot be relied on for a second
    // try.
    Socket s;
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    // Checked after the attempt, so even a zero timeout tries once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Nothing notifies us when a listener appears; re-check briefly.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string url_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned char so that bytes from 0x80 up give a valid index into kHex when shifted.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: '/' is 0x2F, so this adds '2' and then 'F', giving "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace quilvo::testing
