/*
 * Starts two FTP peers as child processes and builds the URLs that reach them. The plain server is
 * a Python script configured by command-line arguments; it prints its port, and later its command
 * log, on standard output. The TLS server is vsftpd, configured by a file written for the port it
 * is to use. Each constructor has to finish before port() and the URLs mean anything, and a peer
 * that cannot be started surfaces as an exception.
 */
#include "support/ftp_peers.h"

#include <stdexcept>

#include "support/peer_start.h"

namespace quilvo::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kVsftpd = "/usr/sbin/vsftpd";
constexpr std::string_view kCommandPrefix = "CMD ";

// The sessions drop their privileges: the served tree must be readable by anyone.
void open_for_reading(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  // Directories get 0755 and files 0644: without the execute bit, other users could not enter a
  // directory even if they could list it.
  const auto dirs = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
  const auto files = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  // The recursive iterator yields only what lies below root, so root itself is set separately.
  fs::permissions(root, dirs);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    fs::permissions(entry.path(), entry.is_directory() ? dirs : files);
}

}  // namespace

FtpServer::FtpServer(Options options) : options_(std::move(options)) {
  require_tool(kPython);
  // clang-format off
  std::vector<std::string> argv{kPython, "-I", QUILVO_TEST_SUPPORT_DIR "/ftp_server.py",
                                "--root", std::filesystem::absolute(options_.root).string(),
                                "--user", options_.user, "--password", options_.password};
  // clang-format on
  for (const auto& cmd : options_.refuse) argv.insert(argv.end(), {"--refuse", cmd});
  if (!options_.masquerade.empty()) argv.insert(argv.end(), {"--masquerade", options_.masquerade});
  if (options_.write_limit > 0) argv.insert(argv.end(), {"--write-limit", std::to_string(options_.write_limit)});
  // Tested for presence, not for being above zero: a value of 0 is a valid request to go silent
  // before the first byte.
  if (options_.stall_after) argv.insert(argv.end(), {"--stall-after", std::to_string(*options_.stall_after)});
  // Signed and compared with 0, so a negative offset, making files look smaller, is passed on as
  // well.
  if (options_.size_offset != 0) argv.insert(argv.end(), {"--size-offset", std::to_string(options_.size_offset)});
  if (options_.no_final_reply) argv.push_back("--no-final-reply");
  process_ = std::make_unique<ChildProcess>(std::move(argv));
  // The constructor blocks until the script has announced its port, for at most 30 seconds.
  const auto line = process_->wait_for_line("READY ", std::chrono::seconds(30));
  if (!line) throw std::runtime_error("ftp_server.py did not report its port: " + process_->describe());
  // Skips the six characters of "READY ", so "READY 2121" gives 2121.
  port_ = static_cast<std::uint16_t>(std::stoul(line->substr(6)));
}

std::string FtpServer::url(std::string_view path) const {
  return "ftp://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string FtpServer::login_url(std::string_view path) const {
  return "ftp://" + options_.user + ":" + options_.password + "@127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> FtpServer::commands() const {
  // Every command the server handled before this call is in the log once the marker is back.
  const std::string marker = std::to_string(++syncs_);
  // The semicolon closes the number: without it, waiting for "SYNCED 1" would also accept "SYNCED
  // 12". If the write fails or the reply does not come in time, the commands logged so far are
  // returned all the same.
  if (process_->write_stdin("sync " + marker + "\n"))
    process_->wait_for_line("SYNCED " + marker + ";", std::chrono::seconds(20));
  std::vector<std::string> out;
  for (const auto& line : process_->stdout_lines())
    if (line.rfind(kCommandPrefix, 0) == 0) out.push_back(line.substr(kCommandPrefix.size()));
  return out;
}

FtpsServer::FtpsServer(std::filesystem::path root, const TestCa& ca) {
  require_tool(kVsftpd);
  // vsftpd refuses to start without its empty chroot folder.
  std::filesystem::create_directories("/var/run/vsftpd/empty");
  // The path goes into a config file read by another process, so it must not depend on a working
  // directory.
  root = std::filesystem::absolute(root);
  open_for_reading(root);
  // The callback writes the complete config from the port it receives, so nothing in it is tied to
  // an earlier port. The file lives in dir_, which is declared before process_ and therefore
  // outlasts the process object on destruction.
  process_ = start_on_free_port("vsftpd", port_, [&](std::uint16_t port) {
    std::string config;
    config += "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n";
    config += "listen_port=" + std::to_string(port) + "\n";
    config += "background=NO\n";
    config += "anonymous_enable=YES\nno_anon_password=YES\nanon_root=" + root.string() + "\n";
    config += "local_enable=NO\nwrite_enable=NO\nftp_username=ftp\n";
    config += "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n";
    config += "ssl_ciphers=HIGH\n";
    config += "rsa_cert_file=" + ca.cert_file().string() + "\n";
    config += "rsa_private_key_file=" + ca.key_file().string() + "\n";
    config += "pasv_enable=YES\nconnect_from_port_20=NO\n";
    config += "secure_chroot_dir=/var/run/vsftpd/empty\n";
    // Containers forbid the namespaces and filters these would set up.
    config += "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n";
    config += "xferlog_enable=NO\nsyslog_enable=NO\n";
    // vsftpd reads only a config file owned by the user who starts it, which dir_ is.
    const auto file = dir_.write("vsftpd.conf", config);
    return std::make_unique<ChildProcess>(dying_with_test({kVsftpd, file.string()}));
  });
}

std::string FtpsServer::url(std::string_view path) const {
  return "ftps://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace quilvo::testing
