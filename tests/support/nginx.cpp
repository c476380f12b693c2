/*
 * Runs a private nginx for a test: writes a complete config into the object's own temp folder,
 * starts the server on a free port and reads its logs back from that folder. The config is made
 * inside the callback given to start_on_free_port, so that each attempt writes a new file with its
 * own port. port_ is filled in by that function and feeds base_url() and url().
 */
#include "support/nginx.h"

#include <unistd.h>

#include "support/peer_start.h"

namespace quilvo::testing {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

// Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
std::string quoted(const std::filesystem::path& path) {
  // The parentheses matter: with braces this would be a string of two characters, the first with
  // code 1.
  std::string out(1, '"');
  out += path.string();
  out += '"';
  return out;
}

}  // namespace

Nginx::Nginx(std::filesystem::path root) : Nginx(Options{.root = std::move(root)}) {}

Nginx::Nginx(Options options) : options_(std::move(options)) {
  require_tool(kNginx);
  // nginx would resolve a relative root against its prefix (-p), not against the test's working
  // directory.
  const auto root = std::filesystem::absolute(options_.root);
  const auto temp = dir_ / "temp";
  std::filesystem::create_directories(temp);
  process_ = start_on_free_port("nginx", port_, [&](std::uint16_t port) {
    std::string config;
    // Workers would otherwise switch to nobody, who may not read a root-owned /tmp folder.
    if (::geteuid() == 0) config += "user root;\n";
    // A daemonizing nginx forks and its first process exits; in the foreground, the process
    // started here stays the one that process_ stands for.
    config += "daemon off;\n";
    config += std::string("master_process ") + (options_.master_process ? "on" : "off") + ";\n";
    config += "worker_processes 1;\n";
    config += "pid " + quoted(dir_ / "nginx.pid") + ";\n";
    config += "error_log " + quoted(dir_ / "error.log") + " info;\n";
    // A connection holds its socket and the file it sends.
    if (options_.worker_connections > 1024)
      config += "worker_rlimit_nofile " + std::to_string(2 * options_.worker_connections + 64) + ";\n";
    // With 4000 connections the limit above comes to 2 * 4000 + 64 = 8064 descriptors; with the
    // default 1024 no limit is set.
    config += "events { worker_connections " + std::to_string(options_.worker_connections) + "; }\n";
    config += "http {\n";
    config += "  default_type application/octet-stream;\n";
    config += "  access_log " + (options_.access_log ? quoted(dir_ / "access.log") : std::string("off")) + ";\n";
    // Set one by one so that nginx does not fall back on the temp paths it was built with.
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      config += "  " + std::string(kind) + "_temp_path " + quoted(temp / kind) + ";\n";
    }
    config += "  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000;\n";
    config += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n";
    config += "    root " + quoted(root) + ";\n";
    // Inserted as they are, so each directive must bring its own semicolon.
    config += "    " + options_.server_directives + "\n  }\n}\n";
    const auto file = dir_.write("nginx.conf", config);
    // -e: before reading the config nginx would open /var/log/nginx/error.log.
    return std::make_unique<ChildProcess>(dying_with_test(
        {kNginx, "-p", dir_.path().string(), "-c", file.string(), "-e", (dir_ / "error.log").string()}));
  });
}

std::string Nginx::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Nginx::url(std::string_view path) const { return base_url() + std::string(path); }

// Empty when the file cannot be read, so a failure message can include the log without throwing
// itself.
std::string Nginx::error_log() const {
  try {
    return read_file(dir_ / "error.log");
  } catch (const std::exception&) {
    return {};
  }
}

// Also empty when the access_log option is off, because nginx then writes no such file.
std::string Nginx::access_log() const {
  try {
    return read_file(dir_ / "access.log");
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace quilvo::testing
