/*
 * Starts tinyproxy and microsocks as child processes and builds the URLs a client needs to reach
 * them. Both constructors give start_on_free_port a callback that turns the options and the
 * offered port into a new command, so it can run again with another port. tinyproxy reads its
 * settings from a config file in its temp folder, while microsocks takes them as arguments. An
 * empty user leaves authentication out of both, and out of the URLs too.
 */
#include "support/proxies.h"

#include "support/peer_start.h"

namespace quilvo::testing {
namespace {

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
constexpr const char* kMicrosocks = "/usr/bin/microsocks";

// User and password are escaped so that a ':', '/' or '@' in them is not read as part of the URL's
// structure: "a@b" becomes "a%40b".
std::string with_userinfo(const std::string& scheme, bool credentials, const std::string& user,
                          const std::string& password, std::uint16_t port) {
  std::string url = scheme + "://";
  if (credentials && !user.empty()) url += url_escape(user) + ":" + url_escape(password) + "@";
  return url + "127.0.0.1:" + std::to_string(port);
}

}  // namespace

TinyProxy::TinyProxy() : TinyProxy(Options{}) {}

TinyProxy::TinyProxy(Options options) : options_(std::move(options)) {
  require_tool(kTinyproxy);
  process_ = start_on_free_port("tinyproxy", port_, [this](std::uint16_t port) {
    // No ConnectPort line: tinyproxy then allows CONNECT to any port, which the
    // tests need for HTTPS peers on random ports.
    std::string config = "Port " + std::to_string(port) +
                         "\nListen 127.0.0.1\n"
                         "Timeout 120\n"
                         "MaxClients 200\n"
                         "Allow 127.0.0.0/8\n"
                         "LogLevel Info\n"
                         "LogFile \"" +
                         (dir_ / "tinyproxy.log").string() +
                         "\"\n"
                         "PidFile \"" +
                         (dir_ / "tinyproxy.pid").string() + "\"\n";
    // Both values go into the line as they are, separated by a space, so neither may contain one.
    if (!options_.user.empty()) config += "BasicAuth " + options_.user + " " + options_.password + "\n";
    const auto file = dir_.write("tinyproxy.conf", config);
    // -d keeps tinyproxy in the foreground; otherwise it would fork away from the child process
    // being watched.
    return std::make_unique<ChildProcess>(dying_with_test({kTinyproxy, "-d", "-c", file.string()}));
  });
}

std::string TinyProxy::url(bool with_credentials) const {
  return with_userinfo("http", with_credentials, options_.user, options_.password, port_);
}

// Empty when the log cannot be read, so it can be used in a failure message at any time.
std::string TinyProxy::log_text() const {
  try {
    return read_file(dir_ / "tinyproxy.log");
  } catch (const std::exception&) {
    return {};
  }
}

MicroSocks::MicroSocks() : MicroSocks(Options{}) {}

MicroSocks::MicroSocks(Options options) : options_(std::move(options)) {
  require_tool(kMicrosocks);
  process_ = start_on_free_port("microsocks", port_, [this](std::uint16_t port) {
    // Built anew for each attempt, because the port changes and the vector is moved into the
    // launch.
    std::vector<std::string> argv{kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!options_.user.empty()) argv.insert(argv.end(), {"-u", options_.user, "-P", options_.password});
    if (!options_.bind_address.empty()) argv.insert(argv.end(), {"-b", options_.bind_address});
    return std::make_unique<ChildProcess>(dying_with_test(std::move(argv)));
  });
}

std::string MicroSocks::url(bool with_credentials, const std::string& scheme) const {
  return with_userinfo(scheme, with_credentials, options_.user, options_.password, port_);
}

}  // namespace quilvo::testing
