#include "startup/instance_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

namespace quilvo {
namespace {

constexpr std::string_view kShow = "show";
constexpr std::string_view kShown = "shown\n";
// "show " + the longest token + "\n"
constexpr std::size_t kMaxRequestLine = kShow.size() + 1 + kMaxStartupToken + 1;

// The socket's address: its path when that fits a socket address (108 bytes); else the same file
// reached through the folder's descriptor, /proc/self/fd/N/instance.sock, which always fits.
struct SocketAddress {
  sockaddr_un addr{};
  socklen_t size = 0;
  Fd folder;  // open while the address is in use
};

std::optional<SocketAddress> socket_address(const std::filesystem::path& data_dir) {
  SocketAddress a;
  a.addr.sun_family = AF_UNIX;
  std::string path = (data_dir / kInstanceSocketFileName).string();
  if (path.size() >= sizeof a.addr.sun_path) {
    a.folder = open_fd(data_dir, O_RDONLY | O_DIRECTORY);
    if (!a.folder.valid()) return std::nullopt;
    path = "/proc/self/fd/" + std::to_string(a.folder.get()) + "/" + std::string(kInstanceSocketFileName);
  }
  std::memcpy(a.addr.sun_path, path.c_str(), path.size() + 1);
  a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

const sockaddr* as_sockaddr(const SocketAddress& a) { return reinterpret_cast<const sockaddr*>(&a.addr); }

bool peer_is_same_user(const Fd& connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
         peer.uid == ::geteuid();
}

bool valid_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxStartupToken) return false;
  for (const unsigned char c : token) {
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<Fd> listen_for_later_starts(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kInstanceSocketFileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error{path.string() + " exists and is not a socket"};
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error{errno_text(errno)};
  }
  const std::optional<SocketAddress> address = socket_address(data_dir);
  if (!address) return Error{errno_text(errno)};
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return Error{errno_text(errno)};
  // The file that bind makes takes the socket's own mode (less the umask): owner only from the start.
  ::fchmod(listener.get(), 0600);
  if (::bind(listener.get(), as_sockaddr(*address), address->size) != 0) return Error{errno_text(errno)};
  if (::listen(listener.get(), 8) != 0) return Error{errno_text(errno)};
  return listener;
}

AcceptedAsker accept_asker(const Fd& listener) {
  for (;;) {
    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection.valid()) {
      if (errno == EINTR) continue;
      return {};
    }
    if (!peer_is_same_user(connection)) return {AcceptOutcome::Refused, Fd{}};
    return {AcceptOutcome::Accepted, std::move(connection)};
  }
}

ShowRequest::Progress ShowRequest::read_from(const Fd& connection) {
  char chunk[kMaxRequestLine];
  for (;;) {
    // Never more than a line's room in all: the outcome then rests on the first kMaxRequestLine bytes
    // alone, however they arrive (a longer line read at once was taken, the same bytes in pieces not).
    const ssize_t n = ::recv(connection.get(), chunk, kMaxRequestLine - line_.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::NeedMore;
    if (n <= 0) return Progress::Broken;  // gone before a whole line, or a failed connection
    line_.append(chunk, static_cast<std::size_t>(n));
    const std::size_t end = line_.find('\n');
    if (end == std::string::npos) {
      if (line_.size() == kMaxRequestLine) return Progress::Broken;
      continue;
    }
    const std::string_view line = std::string_view(line_).substr(0, end);
    if (line == kShow) return Progress::Complete;
    if (!line.starts_with(kShow) || line.size() == kShow.size() || line[kShow.size()] != ' ') return Progress::Broken;
    const std::string_view token = line.substr(kShow.size() + 1);
    // A token the window system would not take is left out; the window is shown all the same.
    if (valid_token(token)) token_ = token;
    return Progress::Complete;
  }
}

void answer_shown(const Fd& connection) {
  [[maybe_unused]] const ssize_t n =
      ::send(connection.get(), kShown.data(), kShown.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

AskOutcome ask_running_copy_to_show(const std::filesystem::path& data_dir, std::string_view startup_token,
                                    std::chrono::milliseconds timeout) {
  const std::optional<SocketAddress> address = socket_address(data_dir);
  if (!address) return AskOutcome::NobodyListens;
  // Non-blocking, so a listener whose queue is full cannot hold up the connect.
  Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!connection.valid()) return AskOutcome::NobodyListens;
  int rc;
  do {
    rc = ::connect(connection.get(), as_sockaddr(*address), address->size);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno == EAGAIN ? AskOutcome::NoAnswer : AskOutcome::NobodyListens;
  if (!peer_is_same_user(connection)) return AskOutcome::NoAnswer;

  std::string request(kShow);
  if (valid_token(startup_token)) request.append(" ").append(startup_token);
  request += '\n';
  // A fresh connection's buffer takes a whole request at once.
  if (::send(connection.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return AskOutcome::NoAnswer;
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string answer;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return AskOutcome::NoAnswer;
    pollfd readable{connection.get(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return AskOutcome::NoAnswer;
    char chunk[16];
    const ssize_t n = ::recv(connection.get(), chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return AskOutcome::NoAnswer;
    answer.append(chunk, static_cast<std::size_t>(n));
    if (answer == kShown) return AskOutcome::Shown;
    if (answer.size() >= kShown.size() || !kShown.starts_with(answer)) return AskOutcome::NoAnswer;
  }
}

}  // namespace quilvo
