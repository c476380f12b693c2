#include "downloader/url_text.h"

#include <algorithm>
#include <optional>

namespace quilvo {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The sets a browser escapes, from the narrowest (the query) to the widest (the user name and
// password); each includes the control bytes, the space, DEL and every byte of non-ASCII text.
bool escaped_in_query(unsigned char c) {
  return c < 0x21 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\'';
}
bool escaped_in_path(unsigned char c) { return (escaped_in_query(c) && c != '\'') || c == '`' || c == '{' || c == '}'; }
bool escaped_in_userinfo(unsigned char c) {
  return escaped_in_path(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

void append_escape(unsigned char c, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Copies one part of the address, escaping what `escaped` names. `keep` is the one byte of the
// part's own syntax that stays as it is the first time it appears (the user name's ":").
template <typename Escaped>
void append_part(std::string_view part, Escaped escaped, std::string& out, char keep = '\0') {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      // An escape already written goes through untouched, so nothing is encoded twice.
      if (i + 2 < part.size() && is_hex_digit(part[i + 1]) && is_hex_digit(part[i + 2])) out.push_back('%');
      else append_escape('%', out);
    } else if (keep != '\0' && c == keep) {
      out.push_back(c);
      keep = '\0';
    } else if (escaped(static_cast<unsigned char>(c))) {
      append_escape(static_cast<unsigned char>(c), out);
    } else {
      out.push_back(c);
    }
  }
}

// An address cut where a browser cuts it: "scheme://", the user name and password before the
// last "@" of the authority, the host with its port, and the rest (path, query, fragment). An
// address without a scheme is all rest.
struct AddressParts {
  std::string_view scheme;  // with its "://"
  std::optional<std::string_view> userinfo;
  std::string_view host;
  std::string_view rest;
};

AddressParts split_address(std::string_view text) {
  AddressParts parts{.rest = text};
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0 ||
      !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(scheme_end), is_scheme_char))
    return parts;
  parts.scheme = text.substr(0, scheme_end + 3);
  std::string_view authority = text.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  parts.rest = text.substr(parts.scheme.size() + authority.size());
  // The host starts after the last "@": an "@" before it belongs to the user name or password.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  parts.host = authority;
  return parts;
}

}  // namespace

std::string_view typed_host(std::string_view address) { return split_address(address).host; }

Result<std::string> request_url(std::string_view address) {
  if (address.find('\0') != std::string_view::npos) return Error{std::string(kNulInAddressText)};
  std::string text;
  text.reserve(address.size());
  std::copy_if(address.begin(), address.end(), std::back_inserter(text),
               [](char c) { return c != '\t' && c != '\n' && c != '\r'; });

  std::string out;
  out.reserve(text.size() * 3 / 2);
  const AddressParts parts = split_address(text);
  out.append(parts.scheme);
  if (parts.userinfo) {
    append_part(*parts.userinfo, escaped_in_userinfo, out, ':');
    out.push_back('@');
  }
  out.append(parts.host);
  std::string_view rest = parts.rest.substr(0, parts.rest.find('#'));
  const auto query = rest.find('?');
  append_part(rest.substr(0, query), escaped_in_path, out);
  if (query != std::string_view::npos) {
    out.push_back('?');
    append_part(rest.substr(query + 1), escaped_in_query, out);
  }
  return out;
}

}  // namespace quilvo
