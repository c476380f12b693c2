/*
 * Runs the Python HTTP server as a child process and talks to it over its own HTTP interface. The
 * constructor waits for the announced port, from which the URLs are built. Reading the log,
 * resetting and changing behaviour all pass through control(), which makes one blocking request
 * and throws unless it succeeds. The state they touch lives in the server process, so these
 * methods can be const.
 */
#include "support/http_test_server.h"

#include <stdexcept>

#include "support/fetch.h"
#include "support/net.h"

namespace quilvo::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

}  // namespace

HttpTestServer::HttpTestServer() : HttpTestServer(Options{}) {}

// Only the address of ca is kept, and control() reads from it later, so the CA must outlive this
// object.
HttpTestServer::HttpTestServer(const TestCa& ca) : HttpTestServer(Options{.tls = &ca}) {}

HttpTestServer::HttpTestServer(Options options) : options_(std::move(options)) {
  require_tool(kPython);
  // -I: no user site-packages or PYTHON* variables can change the server under test.
  std::vector<std::string> argv{kPython,  "-I", QUILVO_TEST_SUPPORT_DIR "/http_test_server.py", "--host", options_.host,
                                "--port", "0"};
  if (options_.tls != nullptr) {
    argv.insert(argv.end(), {"--cert", options_.tls->cert_file().string(), "--key", options_.tls->key_file().string()});
  }
  process_ = std::make_unique<ChildProcess>(std::move(argv));
  // The server is started with port 0, which lets the system choose a free one, so the real number
  // has to be read from its output: "PORT 40123" gives 40123.
  const auto line = process_->wait_for_line("PORT ", std::chrono::seconds(30));
  if (!line) throw std::runtime_error("http_test_server.py did not report its port: " + process_->describe());
  port_ = static_cast<std::uint16_t>(std::stoul(line->substr(5)));
}

std::string HttpTestServer::base_url() const {
  return std::string(tls() ? "https://" : "http://") + options_.host + ":" + std::to_string(port_);
}

std::string HttpTestServer::url(std::string_view path_and_query) const {
  return base_url() + std::string(path_and_query);
}

std::string HttpTestServer::control(std::string_view path_and_query) const {
  FetchOptions options;
  // fetch() verifies certificates even for control requests, so over HTTPS it needs the CA that
  // signed the server's certificate.
  if (tls()) options.ca_file = options_.tls->ca_file().string();
  const auto result = fetch(url(path_and_query), options);
  // Both tests are needed: a broken connection shows in the code, while an HTTP error such as 404
  // still counts as CURLE_OK.
  if (result.code != CURLE_OK || result.status != 200) {
    throw std::runtime_error("control request " + std::string(path_and_query) +
                             " failed: " + curl_easy_strerror(result.code) + " " + result.error + " status " +
                             std::to_string(result.status));
  }
  return result.body;
}

nlohmann::json HttpTestServer::log() const { return nlohmann::json::parse(control("/__log")); }

std::vector<nlohmann::json> HttpTestServer::gets() const {
  std::vector<nlohmann::json> out;
  for (auto& e : log())
    if (e.value("method", "") == "GET") out.push_back(e);
  return out;
}

std::string range_of(const nlohmann::json& entry) {
  // Presence is checked first because operator[] on a const json object requires the key to exist.
  // The lookup is case-sensitive and expects the name in lower case.
  return entry["headers"].contains("range") ? entry["headers"]["range"].get<std::string>() : std::string();
}

void HttpTestServer::reset(bool everything) const { control(everything ? "/__reset?all=1" : "/__reset"); }

// Names and values are escaped, so a '&' or '=' inside one cannot split the query. The key "a b"
// with lm set to "" gives "/__set?key=a%20b&lm=".
void HttpTestServer::set(std::string_view key, const std::map<std::string, std::string>& params) const {
  std::string query = "/__set?key=" + url_escape(key);
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
  for (const auto& [name, value] : params) {
    query += '&';
    query += url_escape(name);
    query += '=';
    query += url_escape(value);
  }
  control(query);
}

// Both parameters are sent each time, so an empty argument removes that one instead of leaving it
// as it was.
void HttpTestServer::set(std::string_view key, std::string_view etag, std::string_view last_modified) const {
  set(key, {{"etag", std::string(etag)}, {"lm", std::string(last_modified)}});
}

}  // namespace quilvo::testing
