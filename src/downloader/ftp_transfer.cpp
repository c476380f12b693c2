#include "downloader/ftp_transfer.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "downloader/ascii.h"
#include "downloader/body_sink.h"
#include "downloader/curl_easy.h"
#include "downloader/file_naming.h"
#include "downloader/file_ops.h"
#include "downloader/http_client.h"
#include "downloader/url_text.h"

namespace quilvo {

namespace {

constexpr std::size_t kReadBuffer = 65536;

// What the address names, with every part decoded as it goes on the wire.
struct FtpAddress {
  std::string host;  // as the parser gives it (IPv6 in brackets), for messages
  std::uint16_t port = 21;
  std::string user;
  std::string password;
  std::string remote_path;  // leading "/" kept: the argument of SIZE and RETR
  bool secure = false;
  std::string curl_url;   // always ftp://, with the port spelled out and no credentials
  std::string curl_root;  // the same naming the server's root: a login that asks nothing itself
};

std::string decoded_or_raw(std::string_view raw) {
  auto d = percent_decode(raw);
  return d ? std::move(*d) : std::string(raw);
}

bool has_line_breaking_byte(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool has_control_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Whether `raw`, its %XX escapes decoded byte by byte (whether or not they make UTF-8 text),
// holds a control byte or DEL.
bool decodes_to_control_byte(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned value = static_cast<unsigned char>(raw[i]);
    if (value == '%' && raw.size() - i > 2) {
      const char* hex = raw.data() + i + 1;
      if (const auto [end, ec] = std::from_chars(hex, hex + 2, value, 16); ec == std::errc() && end == hex + 2) i += 2;
      else value = '%';
    }
    if (value < 0x20 || value == 0x7F) return true;
  }
  return false;
}

// Why a host as libcurl reads it (escapes decoded) can name no machine, or nothing when it can. A
// name is UTF-8 text (a name in another script goes on to IDNA) with no control character and none
// of the characters that delimit an address's parts; libcurl checks an IPv6 literal in brackets
// itself. libcurl's parser takes any other byte once escaped, and rebuilds the address into one it
// refuses when it connects, in words of its own.
std::optional<std::string_view> host_fault(std::string_view host) {
  if (host.starts_with('[')) return std::nullopt;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    // U+0080 to U+009F, the C1 controls, are 0xC2 followed by 0x80 to 0x9F.
    const auto next = i + 1 < host.size() ? static_cast<unsigned char>(host[i + 1]) : 0;
    if (c < 0x20 || c == 0x7F || (c == 0xC2 && next >= 0x80 && next <= 0x9F)) return "control character in the host";
  }
  if (!is_valid_utf8(host)) return "the host is not UTF-8 text";
  if (host.find_first_of(" #%/:<>?@[\\]^|") != std::string_view::npos) return "invalid character in the host";
  return std::nullopt;
}

// Every byte but the unreserved letters and "/" is escaped, dots included, so libcurl decodes the
// path to exactly our bytes and never reads a "." or ".." segment into it.
std::string escape_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() * 3);
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The parts of a parsed address; owns the CURLU handle and the strings libcurl hands out.
class UrlParts {
 public:
  UrlParts() : u_(curl_url()) {}
  ~UrlParts() { curl_url_cleanup(u_); }
  UrlParts(const UrlParts&) = delete;
  UrlParts& operator=(const UrlParts&) = delete;

  CURLU* get() const { return u_; }
  std::optional<std::string> part(CURLUPart what) const {
    char* s = nullptr;
    if (curl_url_get(u_, what, &s, 0) != CURLUE_OK || s == nullptr) return std::nullopt;
    std::string out(s);
    curl_free(s);
    return out;
  }

 private:
  CURLU* u_;
};

// The refusal of an address that names nothing libcurl could fetch over FTP, with the reason.
Error invalid_address(std::string_view why) { return Error{"URL FTP inválida: " + std::string(why)}; }

// The parts of an FTP address, or why it names no file on an FTP server: invalid_address(...), "esquema
// no soportado: {scheme}", "la URL FTP no tiene host" or "la URL FTP no indica un archivo".
Result<FtpAddress> parse_address(const std::string& url) {
  // Pasted addresses carry raw spaces and the like: they go to the parser as a browser sends them.
  // A NUL would end the text libcurl reads and leave it another address.
  const Result<std::string> encoded = request_url(trim_unicode(url));
  if (!encoded.ok()) return invalid_address(encoded.error());
  // A control byte in the host, typed or escaped, names no machine. libcurl's parser refuses most
  // of them in words of its own and lets DEL through to fail only once it connects: every one is
  // refused here, with the text a control byte gets elsewhere in the address.
  if (decodes_to_control_byte(typed_host(*encoded))) return invalid_address("control character in the host");
  UrlParts u;
  if (u.get() == nullptr) return invalid_address("out of memory");
  // The scheme is judged below, so that an address of another kind gets its own message.
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, encoded->c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return invalid_address(curl_url_strerror(rc));

  FtpAddress a;
  const std::string scheme = lower_ascii(u.part(CURLUPART_SCHEME).value_or(""));
  if (scheme != "ftp" && scheme != "ftps") return Error{"esquema no soportado: " + scheme};
  a.secure = scheme == "ftps";

  a.host = u.part(CURLUPART_HOST).value_or("");
  if (a.host.empty()) return Error{"la URL FTP no tiene host"};
  if (const auto fault = host_fault(a.host)) return invalid_address(*fault);

  a.remote_path = decoded_or_raw(u.part(CURLUPART_PATH).value_or(""));
  if (a.remote_path.find_first_not_of('/') == std::string::npos) return Error{"la URL FTP no indica un archivo"};

  const auto user = u.part(CURLUPART_USER);
  a.user = user && !user->empty() ? decoded_or_raw(*user) : std::string("anonymous");
  if (const auto pw = u.part(CURLUPART_PASSWORD)) a.password = decoded_or_raw(*pw);

  // These go out as protocol lines: a CR, LF or NUL inside would end the line early and let the
  // address smuggle commands of its own onto the control connection. libcurl refuses every other
  // control byte of a path too, but only once logged in: the address is refused here, before any
  // connection.
  if (has_line_breaking_byte(a.user)) return invalid_address("CR, LF or NUL in the user name");
  if (has_line_breaking_byte(a.password)) return invalid_address("CR, LF or NUL in the password");
  if (has_control_byte(a.remote_path)) return invalid_address("control character in the path");

  if (const auto port = u.part(CURLUPART_PORT)) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (ec != std::errc() || end != port->data() + port->size() || value > 65535)
      return invalid_address("invalid port number");
    a.port = static_cast<std::uint16_t>(value);
  }

  // libcurl reads ftps:// as implicit TLS on port 990; explicit TLS is an ftp:// address with
  // options. The path libcurl sees starts after the first "/", so the absolute path is escaped
  // whole behind it.
  const std::string port_text = std::to_string(a.port);
  std::string curl_path = escape_path(a.remote_path);
  curl_path.insert(curl_path.begin(), '/');
  if (curl_url_set(u.get(), CURLUPART_SCHEME, "ftp", 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_PORT, port_text.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_PATH, curl_path.c_str(), 0) != CURLUE_OK)
    return invalid_address("the address could not be rebuilt");
  auto rebuilt = u.part(CURLUPART_URL);
  if (!rebuilt || curl_url_set(u.get(), CURLUPART_PATH, "/", 0) != CURLUE_OK)
    return invalid_address("the address could not be rebuilt");
  auto root = u.part(CURLUPART_URL);
  if (!root) return invalid_address("the address could not be rebuilt");
  a.curl_url = std::move(*rebuilt);
  a.curl_root = std::move(*root);
  return a;
}

// How far a session got, judged by the last command libcurl sent on the control connection.
enum class Phase { Connect, Secure, Login, Type, Start, Body };

// The run's state, shared with libcurl's callbacks. Its idle clock is restarted by every reply line
// and every chunk.
struct Session : TransferWatch {
  Session(std::stop_token stop_token, TransferProgress& progress, SpeedLimiter& limiter,
          std::chrono::milliseconds stall_timeout)
      : TransferWatch(stop_token, stall_timeout), body(std::move(stop_token), limiter, progress) {}

  BodySink body;
  OutFile* file = nullptr;  // none while only the size is asked for

  Phase phase = Phase::Connect;
  bool after_body_reply = false;  // a reply came on the control connection after RETR's 1xx
  std::string last_reply;         // last complete reply line, for messages
  int last_code = 0;
  std::string last_command;
  std::optional<std::string> write_error;

  void reset_for_request() {
    phase = Phase::Connect;
    after_body_reply = false;
    last_reply.clear();
    last_code = 0;
    last_command.clear();
    stopped = false;
    stalled = false;
    out_of_descriptors = 0;
    write_error.reset();
    idle.restart();
  }

  void on_command(std::string_view line) {
    const auto sp = line.find_first_of(" \r\n");
    std::string verb = lower_ascii(line.substr(0, sp));
    if (verb == "auth" || verb == "pbsz" || verb == "prot" || verb == "ccc") phase = Phase::Secure;
    else if (verb == "user" || verb == "pass" || verb == "acct" || verb == "pwd") phase = Phase::Login;
    else if (verb == "type") phase = Phase::Type;
    else if (phase != Phase::Body) phase = Phase::Start;
    last_command = std::move(verb);
  }

  void on_reply_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])))
      return;
    if (line.size() > 3 && line[3] != ' ') return;  // a continuation line of a multi-line reply
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (phase == Phase::Body) after_body_reply = true;
    if (last_command == "retr" && phase == Phase::Start && code / 100 == 1) phase = Phase::Body;
    last_code = code;
    last_reply = std::string(line);
  }

  static int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* ud) {
    auto* s = static_cast<Session*>(ud);
    // libcurl ignores the answer: a throw here is only kept for when the transfer has ended.
    return s->guard(0, [&] {
      if (type == CURLINFO_HEADER_OUT) {
        s->on_command(std::string_view(data, size));
      } else if (type == CURLINFO_HEADER_IN) {
        s->idle.restart();
        // libcurl hands replies over a line at a time, but be safe with several.
        std::string_view rest(data, size);
        while (!rest.empty()) {
          const auto nl = rest.find('\n');
          s->on_reply_line(rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1));
          if (nl == std::string_view::npos) break;
          rest.remove_prefix(nl + 1);
        }
      }
      return 0;
    });
  }

  static size_t on_write(char* buf, size_t size, size_t n, void* ud) {
    auto* s = static_cast<Session*>(ud);
    return s->guard(size_t{CURL_WRITEFUNC_ERROR}, [&]() -> size_t {
      const size_t len = size * n;
      // A size request delivers the size as text lines of its own: they are not the file.
      if (s->file == nullptr) return len;
      const BodySink::Step step = s->body.write(*s->file, buf, len);
      s->idle.restart();
      switch (step) {
        case BodySink::Step::Written: return len;
        case BodySink::Step::Stopped: s->stopped = true; break;
        case BodySink::Step::WriteFailed: s->write_error = s->body.write_error(); break;
      }
      return CURL_WRITEFUNC_ERROR;
    });
  }
};

// A libcurl list of command lines, kept for as long as the handle may read it.
class CommandList {
 public:
  CommandList() = default;
  ~CommandList() { curl_slist_free_all(list_); }
  CommandList(const CommandList&) = delete;
  CommandList& operator=(const CommandList&) = delete;

  curl_slist* get() const { return list_; }
  // False when there was no memory for a line; the list is then empty.
  bool assign(const std::vector<std::string>& lines) {
    curl_slist_free_all(list_);
    list_ = nullptr;
    for (const auto& line : lines) {
      curl_slist* grown = curl_slist_append(list_, line.c_str());
      if (grown == nullptr) {
        curl_slist_free_all(list_);
        list_ = nullptr;
        return false;
      }
      list_ = grown;
    }
    return true;
  }

 private:
  curl_slist* list_ = nullptr;
};

// One easy handle for the whole run, so the size request and the retrieval share the login.
class FtpHandle {
 public:
  FtpHandle(const FtpAddress& a, const TlsTrust& trust, Session& s) : session_(&s), handle_(curl_easy_init()) {
    CURL* const c = handle_.get();
    if (c == nullptr) return;
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_USERNAME, a.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, a.password.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_);
    // FTP never goes through a proxy; an empty one also stops libcurl reading the environment's.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    // Absolute path, no CWD: SIZE and RETR carry the whole path.
    curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    // PASV, except to an IPv6 host: there libcurl sends EPSV whatever this says (a PASV reply
    // cannot name an IPv6 address), and a server that refuses EPSV fails the retrieval.
    curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 0L);
    // The PASV reply's address is the server's word; the data connection goes to the peer we
    // already trust, so a hostile reply cannot aim our connection at another host.
    curl_easy_setopt(c, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    // Every byte the server sends is kept: libcurl would otherwise ask SIZE again before RETR and
    // stop reading at the size it was told, and a server that understates its file would leave it
    // cut short yet "complete". The job's size check judges the result against the size we learnt.
    curl_easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    if (a.secure) {
      curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
      curl_easy_setopt(c, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
      set_trusted_roots(c, trust.ca_file);
    }
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &Session::on_debug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &s);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Session::on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
    s.attach(c);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &FtpHandle::on_close_socket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);
  }
  FtpHandle(const FtpHandle&) = delete;
  FtpHandle& operator=(const FtpHandle&) = delete;

  CURL* get() const { return handle_.get(); }

  // What the next request names: the file, or the server's root for a login that fetches nothing.
  void set_url(const std::string& url) { curl_easy_setopt(get(), CURLOPT_URL, url.c_str()); }

  // Commands of our own for the next request, in place of any earlier ones: `after_login` go out
  // once logged in, `before_retr` right before RETR. A command may be refused when it starts with
  // "*"; any other refusal fails the request with CURLE_QUOTE_ERROR. False when out of memory.
  bool set_commands(const std::vector<std::string>& after_login, const std::vector<std::string>& before_retr) {
    if (!after_login_.assign(after_login) || !before_retr_.assign(before_retr)) return false;
    curl_easy_setopt(get(), CURLOPT_QUOTE, after_login_.get());
    curl_easy_setopt(get(), CURLOPT_PREQUOTE, before_retr_.get());
    return true;
  }

  // Runs the request; throws what a callback threw.
  CURLcode perform() {
    errbuf_[0] = '\0';
    data_ended_ = false;
    const CURLcode rc = curl_easy_perform(get());
    session_->rethrow();
    return rc;
  }

  // The last request's data connection came to its end with every byte delivered.
  bool data_ended() const { return data_ended_; }

  // libcurl's own words, with the server's refusal when libcurl did not quote it.
  std::string error_text(CURLcode rc, const Session& s) const {
    if (s.stalled) return s.idle.text();
    std::string text = s.failure_text(rc, errbuf_);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (s.last_code >= 400 && text.find(s.last_reply) == std::string::npos)
      text += " (server said: " + s.last_reply + ")";
    return text;
  }

 private:
  // libcurl closes the data connection before it reads the transfer's closing reply, and after
  // recording the error when the data stream broke: a socket closed during the body with no error
  // recorded yet is a data connection that delivered all it had.
  static int on_close_socket(void* ud, curl_socket_t fd) {
    auto* h = static_cast<FtpHandle*>(ud);
    if (h->session_->phase == Phase::Body && h->errbuf_[0] == '\0') h->data_ended_ = true;
    return ::close(fd);
  }

  Session* session_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  bool data_ended_ = false;
  CommandList after_login_;
  CommandList before_retr_;
  // Declared last, after everything it points at: its cleanup ends the control connection (libcurl
  // says QUIT first when the connection is still sound) and calls on_close_socket, which reads the
  // members above.
  EasyHandle handle_;
};

bool is_tls_setup_error(CURLcode rc) {
  return rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_SSL_ENGINE_INITFAILED || rc == CURLE_SSL_CERTPROBLEM ||
         rc == CURLE_SSL_CIPHER;
}

// The size a SIZE command of ours was answered with: the number that ends a 213 reply.
std::optional<std::uint64_t> size_answer(const Session& s) {
  if (s.last_command != "size" || s.last_code != 213) return std::nullopt;
  const std::string_view reply = s.last_reply;
  const auto last_other = reply.find_last_not_of("0123456789");
  if (last_other == std::string_view::npos || last_other + 1 == reply.size() || last_other < 3) return std::nullopt;
  std::uint64_t size = 0;
  const auto [end, ec] = std::from_chars(reply.data() + last_other + 1, reply.data() + reply.size(), size);
  if (ec != std::errc() || end != reply.data() + reply.size()) return std::nullopt;
  return size;
}

// A failed request in words: the step it failed in, then the lower error.
std::string failure_text(CURLcode rc, const Session& s, const FtpHandle& h, const FtpAddress& a) {
  const std::string lower = h.error_text(rc, s);
  if (rc == CURLE_URL_MALFORMAT) return invalid_address(lower).text;
  if (is_tls_setup_error(rc)) return "no se pudo configurar TLS: " + lower;
  switch (s.phase) {
    case Phase::Connect:
      if (rc == CURLE_COULDNT_RESOLVE_HOST) return "no se pudo resolver '" + a.host + "': " + lower;
      return "no se pudo conectar a " + a.host + ":" + std::to_string(a.port) + ": " + lower;
    case Phase::Secure: return "no se pudo negociar FTPS: " + lower;
    case Phase::Login: return "login FTP falló: " + lower;
    case Phase::Type: return "no se pudo activar el modo binario: " + lower;
    case Phase::Start: return "no se pudo iniciar la descarga: " + lower;
    case Phase::Body:
      // Once the data has ended libcurl reads the closing reply; what fails there (a bad or
      // missing reply) is the end of the transfer, not the data stream.
      if (s.after_body_reply || h.data_ended()) return "la transferencia no terminó bien: " + lower;
      return "error de descarga: " + lower;
  }
  return "error de descarga: " + lower;
}

// The retrieval: measure the file, cut it back, open it, fetch the rest.
TransferOutcome retrieve(FtpHandle& h, Session& s, const FtpAddress& a, const std::filesystem::path& dest_path,
                         TransferProgress& progress, SpeedLimiter& limiter) {
  // Whatever the last run wrote, its tail may be torn: fetch the last MiB again.
  std::uint64_t offset = 0;
  if (const auto length = file_length(dest_path)) offset = cut_resume_tail(dest_path, *length);

  for (;;) {
    progress.reset({offset});

    OutFile file;
    const OutFile::Mode mode = offset != 0 ? OutFile::Mode::Append : OutFile::Mode::Truncate;
    if (const Result<Unit> opened = file.open(dest_path, mode); !opened.ok())
      return TransferOutcome::failed("no se pudo abrir el archivo: " + opened.error());

    s.reset_for_request();
    s.file = &file;
    // REST goes out as a command of ours, and only when there is something to resume: libcurl's
    // own resume comes with the SIZE it then reads no further than.
    std::vector<std::string> resume;
    if (offset != 0) resume.push_back("REST " + std::to_string(offset));
    if (!h.set_commands({}, resume)) return TransferOutcome::failed("no se pudo iniciar la descarga: out of memory");
    curl_easy_setopt(h.get(), CURLOPT_NOBODY, 0L);
    const std::size_t buffer = std::min<std::size_t>(kReadBuffer, buffer_size_for_rate(limiter.rate()));
    curl_easy_setopt(h.get(), CURLOPT_BUFFERSIZE, static_cast<long>(buffer));
    const CURLcode rc = h.perform();
    s.file = nullptr;

    if (rc == CURLE_OK) {
      // "Finished" must mean the bytes are on disk: a flush that fails is a write error.
      if (const Result<Unit> synced = file.sync(); !synced.ok())
        return TransferOutcome::failed("error de escritura: " + synced.error());
      return TransferOutcome::finished();
    }
    if (s.stopped) return TransferOutcome::stopped();
    if (s.write_error) return TransferOutcome::failed("error de escritura: " + *s.write_error);
    if (rc == CURLE_QUOTE_ERROR && s.last_command == "rest") {
      // The server cannot resume: what is on disk is of no use, start from the first byte.
      file.close();
      remove_quietly(dest_path);
      offset = 0;
      continue;
    }
    return TransferOutcome::failed(failure_text(rc, s, h, a));
  }
}

}  // namespace

TransferOutcome download_ftp(const std::string& url, const std::filesystem::path& dest_path, std::stop_token stop,
                             TransferProgress& progress, SpeedLimiter& limiter, const TlsTrust& trust,
                             std::chrono::milliseconds stall_timeout) {
  ensure_curl_initialised();
  const Result<FtpAddress> parsed = parse_address(url);
  if (!parsed.ok()) return TransferOutcome::failed(parsed.error());
  const FtpAddress& a = *parsed;

  Session s(stop, progress, limiter, stall_timeout);
  FtpHandle h(a, trust, s);
  if (h.get() == nullptr)
    return TransferOutcome::failed("no se pudo conectar a " + a.host + ":" + std::to_string(a.port) +
                                   ": libcurl could not start");

  // First request: connection, TLS, login, binary type and the size, nothing on disk yet, so a
  // refused login leaves the file exactly as it was. It names the server's root and asks for the
  // type and the size itself: libcurl's own size request ends with a "REST 0" probe. A refused SIZE
  // leaves the size unknown.
  h.set_url(a.curl_root);
  if (!h.set_commands({"TYPE I", "*SIZE " + a.remote_path}, {}))
    return TransferOutcome::failed("no se pudo conectar a " + a.host + ":" + std::to_string(a.port) +
                                   ": out of memory");
  curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
  const CURLcode rc = h.perform();
  if (rc != CURLE_OK) {
    if (s.stopped) return TransferOutcome::stopped();
    return TransferOutcome::failed(failure_text(rc, s, h, a));
  }
  if (const auto size = size_answer(s)) {
    std::lock_guard lk(progress.mu);
    progress.total = *size;
  }

  // libcurl would list a folder where we asked for a file; the server would refuse its RETR.
  if (a.remote_path.back() == '/')
    return TransferOutcome::failed("no se pudo iniciar la descarga: the path names a folder, not a file");

  h.set_url(a.curl_url);
  return retrieve(h, s, a, dest_path, progress, limiter);
}

}  // namespace quilvo
