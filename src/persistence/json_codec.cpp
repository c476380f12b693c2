#include "persistence/json_codec.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

#include "downloader/json_input.h"

namespace quilvo::codec {

namespace {

// A number as plain decimal digits, never with an exponent: the shortest digits that read back to the
// same value, padded with zeros to their place (1e3 as 1000.0, 2^64 as 18446744073709552000.0), and
// ".0" on a whole number so that it reads as a floating point number.
std::string plain_decimal(double value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  if (r.ec != std::errc{} || text.find('e') == std::string_view::npos) return std::string(text);  // inf, nan
  std::string out;
  std::size_t i = 0;
  if (text[0] == '-') {
    out += '-';
    i = 1;
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k)
    if (text[k] != '.') digits += text[k];
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string describe(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Kind::Null: return "null";
    case Scalar::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Scalar::Kind::Unsigned: return "integer `" + std::to_string(v.unsigned_value) + "`";
    case Scalar::Kind::Negative:
      // "-0" has a sign too, and is refused for it.
      return v.negative_value == 0 ? "integer `-0`" : "integer `" + std::to_string(v.negative_value) + "`";
    case Scalar::Kind::Float: return "floating point `" + plain_decimal(v.float_value) + "`";
    case Scalar::Kind::String: {
      std::string s = "string \"";
      for (char c : *v.text) {
        if (c == '"' || c == '\\') s += '\\';
        s += c;
      }
      return s + "\"";
    }
  }
  return "a value";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::optional<std::string> dump(const nlohmann::ordered_json& value, JsonLayout layout) noexcept {
  try {
    return value.dump(layout == JsonLayout::Pretty ? 2 : -1, ' ', false,
                      nlohmann::ordered_json::error_handler_t::replace);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

constexpr ValueOps kSkipped{};  // Shape::Any: a value that is read for well-formedness only

std::string expected_text(const Slot& s) {
  if (s.expected) return s.expected;
  if (s.ops->shape == Shape::Record) return "struct " + std::string(s.ops->record->name);
  return s.ops->expected;
}

// The SAX handler: fills C++ values through their ValueOps as the parser reports the JSON events.
class StrictReader {
 public:
  using json = nlohmann::json;

  StrictReader(Slot root, bool from_text) : root_(root), from_text_(from_text) { stack_.reserve(8); }

  bool null() { return scalar(Scalar{}); }
  bool boolean(bool b) { return scalar(Scalar{.kind = Scalar::Kind::Bool, .boolean = b}); }
  bool number_integer(std::int64_t n) {
    // From text the grammar gives a signed integer only to a number written with a minus sign; a parsed
    // value built in code may hold a non-negative one.
    if (!from_text_ && n >= 0) return number_unsigned(static_cast<std::uint64_t>(n));
    return number(Scalar{.kind = Scalar::Kind::Negative, .negative_value = n});
  }
  bool number_unsigned(std::uint64_t n) { return number(Scalar{.kind = Scalar::Kind::Unsigned, .unsigned_value = n}); }
  bool number_float(double d, const std::string&) {
    return number(Scalar{.kind = Scalar::Kind::Float, .float_value = d});
  }
  bool string(std::string& s) { return scalar(Scalar{.kind = Scalar::Kind::String, .text = &s}); }
  bool binary(json::binary_t&) { return fail("invalid type: byte array"); }
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& f = stack_.back();
    f.pending = {nullptr, &kSkipped, nullptr};
    if (f.slot.ops->shape != Shape::Record) return true;
    const RecordTable& t = *f.slot.ops->record;
    for (std::size_t i = 0; i < t.count; ++i) {
      const FieldSlot& field = t.fields[i];
      if (field.key != k) continue;
      // Refused as soon as the key repeats, before its value is read.
      if (f.seen & bit(i)) return fail("duplicate field `" + k + "`");
      f.seen |= bit(i);
      f.pending = {field.member(f.slot.target), field.ops, field.expected};
      return true;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (done_) {
      error_.message = "trailing characters";
    } else {
      // nlohmann's text leads with its own id and position; keep the reason after them.
      const std::string what = ex.what();
      const auto colon = what.find(": ");
      error_.message = colon == std::string::npos ? what : what.substr(colon + 2);
    }
    error_offset_ = position;
    return false;
  }

  // Bytes after the value from `offset` on, which the parser never reached.
  void trailing_at(std::size_t offset) {
    error_.message = "trailing characters";
    error_offset_ = offset + 1;  // as the parser counts: the bytes read up to and with the one refused
  }

  void track(std::string_view text, const char* const* reached) {
    begin_ = text.data();
    end_ = text.data() + text.size();
    reached_ = reached;
  }
  // The refusal, with its place in the text when there was one.
  JsonError error(std::string_view text) const {
    JsonError e = error_;
    if (!begin_) return e;
    const std::size_t end = std::min(error_offset_, text.size());
    e.line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i)
      if (text[i] == '\n') {
        ++e.line;
        line_start = i + 1;
      }
    e.column = std::max<std::size_t>(end - line_start, 1);
    return e;
  }

 private:
  struct Frame {
    Slot slot;
    bool object = false;
    std::size_t count = 0;   // elements met, in the array form
    std::uint64_t seen = 0;  // fields met, in the object form
    Slot pending{};          // where the value after the last key goes
  };

  static std::uint64_t bit(std::size_t i) { return std::uint64_t{1} << i; }

  bool fail(std::string message) {
    error_.message = std::move(message);
    if (reached_) {
      const char* at = *reached_;
      if (number_lookahead_ && at != end_ && at != begin_) --at;
      error_offset_ = static_cast<std::size_t>(at - begin_);
    }
    return false;
  }

  // The slot the next value fills.
  Slot next() {
    if (stack_.empty()) return root_;
    Frame& f = stack_.back();
    if (f.object) return f.pending;
    const std::size_t position = f.count++;
    switch (f.slot.ops->shape) {
      case Shape::List: return f.slot.ops->open(f.slot.target);
      case Shape::Record: {
        const RecordTable& t = *f.slot.ops->record;
        // Elements beyond the last field are only counted: the refusal names the whole length.
        if (position >= t.count) break;
        const FieldSlot& field = t.fields[position];
        return {field.member(f.slot.target), field.ops, field.expected};
      }
      case Shape::Scalar:
      case Shape::Optional:
      case Shape::Any: break;
    }
    return {nullptr, &kSkipped, nullptr};
  }

  static Slot engage(const Slot& s) {
    Slot inner = s.ops->open(s.target);
    inner.expected = s.expected;
    return inner;
  }

  // The lexer has read one character past a number by the time it reports it.
  bool number(Scalar v) {
    number_lookahead_ = true;
    const bool ok = scalar(v);
    number_lookahead_ = false;
    return ok;
  }

  bool scalar(Scalar v) {
    Slot s = next();
    if (stack_.empty()) done_ = true;
    if (s.ops->shape == Shape::Optional) {
      if (v.kind == Scalar::Kind::Null) {
        s.ops->clear(s.target);
        return true;
      }
      s = engage(s);
    }
    switch (s.ops->shape) {
      case Shape::Scalar: {
        const Result<Unit> stored = s.ops->store(s.target, v, s.expected ? s.expected : s.ops->expected);
        if (stored.ok()) return true;
        return fail(stored.error());
      }
      case Shape::List:
      case Shape::Record:
      case Shape::Optional: return fail(invalid_type(describe(v), expected_text(s)));
      case Shape::Any: return true;
    }
    return true;
  }

  bool open(bool object) {
    if (stack_.size() >= kMaxJsonDepth) return fail("recursion limit exceeded");
    Slot s = next();
    if (s.ops->shape == Shape::Optional) s = engage(s);
    const char* found = object ? "map" : "sequence";
    switch (s.ops->shape) {
      case Shape::Any: break;
      case Shape::Record:
        if (!object && s.ops->record->min_positions == 0) return fail(invalid_type(found, expected_text(s)));
        break;
      case Shape::List:
        if (object) return fail(invalid_type(found, expected_text(s)));
        break;
      case Shape::Scalar:
      case Shape::Optional: return fail(invalid_type(found, expected_text(s)));
    }
    stack_.push_back(Frame{s, object});
    return true;
  }

  bool close() {
    const Frame& f = stack_.back();
    if (f.slot.ops->shape == Shape::Record) {
      const RecordTable& t = *f.slot.ops->record;
      if (f.object) {
        // In field order, so the first missing one in the table is the one named.
        for (std::size_t i = 0; i < t.count; ++i)
          if (t.fields[i].required && !(f.seen & bit(i)))
            return fail("missing field `" + std::string(t.fields[i].key) + "`");
      } else if (f.count > t.count) {
        return fail("invalid length " + std::to_string(f.count) + ", expected fewer elements in array");
      } else if (f.count < t.min_positions) {
        return fail("invalid length " + std::to_string(f.count) + ", expected struct " + std::string(t.name) +
                    " with " + std::to_string(t.count) + " elements");
      }
    }
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  Slot root_;
  bool from_text_;
  bool done_ = false;  // the one value has been read whole
  std::vector<Frame> stack_;
  JsonError error_;
  std::size_t error_offset_ = 0;
  bool number_lookahead_ = false;
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  const char* const* reached_ = nullptr;
};

template <typename Json>
bool walk(const Json& v, StrictReader& r) {
  using value_t = nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null: return r.null();
    case value_t::boolean: return r.boolean(v.template get<bool>());
    case value_t::number_integer: return r.number_integer(v.template get<std::int64_t>());
    case value_t::number_unsigned: return r.number_unsigned(v.template get<std::uint64_t>());
    case value_t::number_float: return r.number_float(v.template get<double>(), {});
    case value_t::string: {
      std::string s = v.template get_ref<const std::string&>();
      return r.string(s);
    }
    case value_t::object: {
      if (!r.start_object(v.size())) return false;
      for (auto it = v.begin(); it != v.end(); ++it) {
        std::string k = it.key();
        if (!r.key(k) || !walk(it.value(), r)) return false;
      }
      return r.end_object();
    }
    case value_t::array: {
      if (!r.start_array(v.size())) return false;
      for (const auto& e : v)
        if (!walk(e, r)) return false;
      return r.end_array();
    }
    case value_t::binary: {
      nlohmann::json::binary_t none;
      return r.binary(none);
    }
    case value_t::discarded: return false;
  }
  return false;
}

template <typename Json>
bool read_value(const Json& value, Slot root, JsonError& error) noexcept {
  try {
    StrictReader reader(root, false);
    if (walk(value, reader)) return true;
    error = reader.error({});
  } catch (...) {
    error = {"out of memory", 0, 0};
  }
  return false;
}

}  // namespace

bool read_json_text(std::string_view text, Slot root, JsonError& error) noexcept {
  try {
    // nlohmann skips a leading byte-order mark by itself; a record file never has one.
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
      error = {"expected value", 1, 1};
      return false;
    }
    StrictReader reader(root, true);
    const char* reached = text.data();
    reader.track(text, &reached);
    TrackedChars first{text.data(), &reached};
    TrackedChars last{text.data() + text.size(), &reached};
    if (nlohmann::json::sax_parse(first, last, &reader)) {
      // The lexer stops at a NUL as at the end, so the value read is whole before it: the NUL trails it.
      const std::size_t nul = first_nul(text);
      if (nul == std::string_view::npos) return true;
      reader.trailing_at(nul);
    }
    error = reader.error(text);
  } catch (...) {
    error = {"out of memory", 0, 0};
  }
  return false;
}

bool read_json_value(const nlohmann::json& value, Slot root, JsonError& error) noexcept {
  return read_value(value, root, error);
}

bool read_json_value(const nlohmann::ordered_json& value, Slot root, JsonError& error) noexcept {
  return read_value(value, root, error);
}

}  // namespace quilvo::codec
