// The writing half of the JSON form. Generic values are written with an explicit work list,
// never by recursion, so hostile nesting cannot exhaust the stack.
#include "json_writer.h"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "json_internal.h"
#include "text.h"
#include "vesk/json.h"

namespace vesk::json {

namespace detail {
namespace {

// Bytes that the string writer cannot copy as they are.
struct EscapeStops {
  bool stop[256];
  constexpr EscapeStops() : stop() {
    for (int c = 0; c < 256; ++c) {
      stop[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
    }
  }
};
constexpr EscapeStops kEscapeStops;

// "\u00XX" for a byte below U+0080.
void EscapeByte(std::string& out, unsigned char c) {
  out += "\\u00";
  AppendHex(out, c, 2);
}

// U+2028 and U+2029 are valid JSON but end lines in JavaScript, so they are always escaped:
// the escape for the one at `p` (n bytes available), or "" when neither stands there.
std::string_view LineSeparatorEscape(const unsigned char* p, size_t n) {
  if (n < 3 || p[0] != 0xE2 || p[1] != 0x80) return {};
  if (p[2] == 0xA8) return "\\u2028";
  if (p[2] == 0xA9) return "\\u2029";
  return {};
}

}  // namespace

void TextWriter::Fail(std::string message) {
  if (error_.ok()) error_ = Status::Other(std::move(message));
}

void TextWriter::NewLine(size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void TextWriter::Open(char c) {
  out_ += c;
  empty_.push_back(true);
}

void TextWriter::Close(char c) {
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (indent_ && !was_empty) NewLine(empty_.size());
  out_ += c;
}

void TextWriter::Separate() {
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (indent_) NewLine(empty_.size());
}

void TextWriter::Key(std::string_view name) {
  Separate();
  String(name);
  out_ += indent_ ? ": " : ":";
}

void TextWriter::Int(int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void TextWriter::Uint(uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void TextWriter::Number(double d) {
  if (!std::isfinite(d)) {
    Fail(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN"
                                                     : d > 0       ? "+Inf"
                                                                   : "-Inf"));
    Null();
    return;
  }
  // Plain notation between 1e-6 and 1e21, exponent form outside; both with the shortest digits
  // that read back as the same value. Plain notation is placed by hand from those digits:
  // std::to_chars in fixed form writes a large value's exact digits (123456789012345683968)
  // where the shortest form pads with zeros (123456789012345680000).
  const double a = std::fabs(d);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e = sci.find('e');
  if (exponent) {
    out_.append(sci.substr(0, e + 2));
    // A negative exponent loses its leading zero: 1e-07 becomes 1e-7.
    std::string_view digits = sci.substr(e + 2);
    if (sci[e + 1] == '-' && digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    out_.append(digits);
    return;
  }
  if (sci[0] == '-') {
    out_ += '-';
    sci.remove_prefix(1);
  }
  const size_t ep = sci.find('e');
  int exp10 = 0;
  std::from_chars(sci.data() + ep + 1 + (sci[ep + 1] == '+'), sci.data() + sci.size(), exp10);
  std::string digits(1, sci[0]);
  if (ep > 2) digits.append(sci.substr(2, ep - 2));
  if (exp10 >= 0) {
    const size_t whole = static_cast<size_t>(exp10) + 1;
    if (digits.size() <= whole) {
      out_.append(digits);
      out_.append(whole - digits.size(), '0');
    } else {
      out_.append(digits, 0, whole);
      out_ += '.';
      out_.append(digits, whole);
    }
  } else {
    out_.append("0.");
    out_.append(static_cast<size_t>(-exp10 - 1), '0');
    out_.append(digits);
  }
}

void TextWriter::String(std::string_view s) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out_ += '"';
  size_t p = 0;
  while (p < n) {
    const size_t run = p;
    while (p < n && !kEscapeStops.stop[u[p]]) ++p;
    out_.append(s.data() + run, p - run);
    if (p == n) break;
    const unsigned char c = u[p];
    if (c >= 0x80) {
      uint32_t cp;
      const size_t len = DecodeUTF8(u + p, n - p, cp);
      if (len == 0) {
        out_ += "\\ufffd";
        ++p;
      } else if (std::string_view esc = LineSeparatorEscape(u + p, n - p); !esc.empty()) {
        out_ += esc;
        p += 3;
      } else {
        out_.append(s.data() + p, len);
        p += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        EscapeByte(out_, c);  // other controls and < > &
    }
    ++p;
  }
  out_ += '"';
}

void TextWriter::Time(const vesk::Time& t) {
  out_ += '"';
  out_ += FormatRFC3339(t);
  out_ += '"';
}

void TextWriter::Raw(std::string_view raw) {
  NullHandler check;
  if (Status s = Parser<NullHandler>(raw, false, check).Run(); !s.ok()) {
    Fail("json: raw JSON is not one JSON value: " + s.message());
    Null();
    return;
  }
  // Written again token by token: white space outside strings dropped (and the indentation
  // of this writer applied), strings copied with < > & U+2028 U+2029 escaped.
  const auto* u = reinterpret_cast<const unsigned char*>(raw.data());
  const size_t n = raw.size();
  size_t depth = empty_.size();
  for (size_t p = 0; p < n; ++p) {
    const char c = raw[p];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"': {
        out_ += '"';
        for (++p; raw[p] != '"'; ++p) {
          const unsigned char b = u[p];
          if (b == '\\') {
            out_ += raw[p++];
            out_ += raw[p];
          } else if (b == '<' || b == '>' || b == '&') {
            EscapeByte(out_, b);
          } else if (std::string_view esc = LineSeparatorEscape(u + p, n - p); !esc.empty()) {
            out_ += esc;
            p += 2;
          } else {
            out_ += raw[p];
          }
        }
        out_ += '"';
        break;
      }
      case '{':
      case '[': {
        out_ += c;
        size_t q = p + 1;
        while (IsSpace(raw[q])) ++q;
        if (raw[q] == (c == '{' ? '}' : ']')) {
          out_ += raw[q];
          p = q;
        } else {
          ++depth;
          if (indent_) NewLine(depth);
        }
        break;
      }
      case '}':
      case ']':
        --depth;
        if (indent_) NewLine(depth);
        out_ += c;
        break;
      case ',':
        out_ += ',';
        if (indent_) NewLine(depth);
        break;
      case ':':
        out_ += indent_ ? ": " : ":";
        break;
      default:
        out_ += c;
    }
  }
}

void TextWriter::Generic(const Value& root) {
  struct Frame {
    const Value* v;
    size_t index;
    Value::Object::const_iterator it;
  };
  std::vector<Frame> stack;
  // Writes a scalar, or opens a container and pushes it.
  auto emit = [&](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        Null();
        break;
      case Value::Kind::kBool:
        Bool(v.boolean());
        break;
      case Value::Kind::kNumber:
        Number(v.number());
        break;
      case Value::Kind::kString:
        String(v.str());
        break;
      case Value::Kind::kArray:
        BeginArray();
        stack.push_back(Frame{&v, 0, {}});
        break;
      case Value::Kind::kObject:
        BeginObject();
        stack.push_back(Frame{&v, 0, v.object().begin()});
        break;
    }
  };
  emit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.v->is_array()) {
      const auto& a = f.v->array();
      if (f.index == a.size()) {
        EndArray();
        stack.pop_back();
        continue;
      }
      Element();
      emit(a[f.index++]);  // may grow the stack: `f` is not used after this
    } else {
      if (f.it == f.v->object().end()) {
        EndObject();
        stack.pop_back();
        continue;
      }
      const auto& member = *f.it++;
      Key(member.first);
      emit(member.second);
    }
  }
}

Status WriteDocument(bool indent, void (*walk)(Writer&, const void*), const void* value,
                     std::string& out) {
  TextWriter w(indent);
  walk(w, value);
  out = w.take();
  return w.error();
}

}  // namespace detail
}  // namespace vesk::json
