/*
 * Builds a small certificate chain for TLS tests by running the openssl command line. The steps
 * depend on each other through files in dir_: the self-signed authority comes first, then the
 * server's key and request, then the extension file, and last the signature that reads them all. A
 * step that fails throws, so a constructed object has its certificates and keys in place.
 */
#include "support/test_ca.h"

#include <stdexcept>
#include <vector>

#include "support/child_process.h"

namespace quilvo::testing {
namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

// Puts the program's path in front of the arguments; on a nonzero exit the exception carries the
// whole command and its error output.
void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), kOpenssl);
  const auto result = run_command(args);
  if (result.exit_code != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    throw std::runtime_error("openssl failed (status " + std::to_string(result.exit_code) + "): " + line + "\n" +
                             result.err);
  }
}

}  // namespace

TestCa::TestCa(const std::string& subject_alt_names) {
  require_tool(kOpenssl);
  const auto d = [this](const char* name) { return (dir_ / name).string(); };
  // P-256 keys: generated in microseconds where RSA would cost each test real time.
  // clang-format off
  openssl({"req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", d("ca.key"), "-out", d("ca.pem"), "-days", "30", "-subj", "/CN=Quilvo Test CA",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  // clang-format on
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           d("server.key"), "-out", d("server.csr"), "-subj", "/CN=localhost"});
  // The request holds just a subject and a key, so the names and usages must come from this file
  // when signing.
  dir_.write("server.ext", "subjectAltName=" + subject_alt_names +
                               "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                               "extendedKeyUsage=serverAuth\n");
  openssl({"x509", "-req", "-in", d("server.csr"), "-CA", d("ca.pem"), "-CAkey", d("ca.key"), "-CAcreateserial", "-out",
           d("server.pem"), "-days", "30", "-extfile", d("server.ext")});
}

}  // namespace quilvo::testing
