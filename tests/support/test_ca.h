#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace quilvo::testing {

// A throwaway certificate authority and one server certificate it signed,
// made with the openssl CLI when constructed. The default names fit a peer
// on 127.0.0.1 reached as 127.0.0.1 or localhost; pass another
// subjectAltName list (OpenSSL syntax) to provoke a name mismatch.
class TestCa {
 public:
  explicit TestCa(const std::string& subject_alt_names = "IP:127.0.0.1,DNS:localhost");

  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::filesystem::path cert_file() const { return dir_ / "server.pem"; }
  std::filesystem::path key_file() const { return dir_ / "server.key"; }

 private:
  TempDir dir_{"quilvo-ca"};
};

}  // namespace quilvo::testing
