#include "core/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace quill::json {

namespace {

// Boost 1.81 rounds some decimal texts one unit off in the last place, which would change doubles
// on every round trip through text; the number's own text (its earlier parts in `parts`, which
// this empties) is read again exactly.
double exact_double(double d, std::string_view last_part, std::string& parts) {
  std::string_view text = last_part;
  if (!parts.empty()) {
    parts.append(last_part);
    text = parts;
  }
  double exact = d;
  auto [ptr, err] = std::from_chars(text.data(), text.data() + text.size(), exact);
  if (err != std::errc() || ptr != text.data() + text.size()) exact = d;
  parts.clear();
  return exact;
}

// No limits of their own: the texts read are whole documents already in memory.
struct HandlerLimits {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
};

// What every handler here does alike: a document's bounds and comments pass, and a number's parts
// gather for exact_double.
struct HandlerCommon : HandlerLimits {
  std::string number_buf;
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_number_part(std::string_view s, boost::system::error_code&) {
    number_buf.append(s);
    return true;
  }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

// Builds values like boost's value_stack, but refuses duplicate keys.
struct StrictHandler : HandlerCommon {

  struct Frame {
    bool is_object;
    array arr;
    object obj;
    std::string pending_key;
  };
  std::vector<Frame> stack;
  bool refuse_duplicates = true;
  // The strict reading also refuses numbers beyond the binary64 range (1e400), which the
  // lenient one keeps as an infinity.
  bool refuse_infinite = true;
  std::string key_buf;
  std::string str_buf;
  std::string duplicate;
  bool out_of_range = false;
  value result;

  bool put(value v, boost::system::error_code& ec) {
    if (stack.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& f = stack.back();
    if (f.is_object) {
      if (refuse_duplicates && f.obj.contains(f.pending_key)) {
        duplicate = f.pending_key;
        ec = boost::json::error::syntax;
        return false;
      }
      f.obj.insert_or_assign(f.pending_key, std::move(v));
    } else {
      f.arr.push_back(std::move(v));
    }
    return true;
  }

  bool on_object_begin(boost::system::error_code&) {
    stack.push_back(Frame{true, {}, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code& ec) {
    value v(std::move(stack.back().obj));
    stack.pop_back();
    return put(std::move(v), ec);
  }
  bool on_array_begin(boost::system::error_code&) {
    stack.push_back(Frame{false, {}, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code& ec) {
    value v(std::move(stack.back().arr));
    stack.pop_back();
    return put(std::move(v), ec);
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    key_buf.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    key_buf.append(s);
    stack.back().pending_key = std::move(key_buf);
    key_buf.clear();
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    str_buf.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code& ec) {
    str_buf.append(s);
    value v = string(str_buf);
    str_buf.clear();
    return put(std::move(v), ec);
  }
  bool on_int64(std::int64_t i, std::string_view, boost::system::error_code& ec) {
    number_buf.clear();
    return put(value(i), ec);
  }
  bool on_uint64(std::uint64_t u, std::string_view, boost::system::error_code& ec) {
    number_buf.clear();
    return put(value(u), ec);
  }
  bool on_double(double d, std::string_view s, boost::system::error_code& ec) {
    const double exact = exact_double(d, s, number_buf);
    if (refuse_infinite && !std::isfinite(exact)) {
      out_of_range = true;
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    return put(value(exact), ec);
  }
  bool on_bool(bool b, boost::system::error_code& ec) { return put(value(b), ec); }
  bool on_null(boost::system::error_code& ec) { return put(value(nullptr), ec); }
};

// The lenient reading: the strict handler's values (the last of duplicate keys kept in the place
// of the first, doubles read exactly, infinities kept), made from one stack of values and keys.
// Each object and list is made once at its end with its final size, so an object's index is
// never rebuilt while it grows: long documents (a session's laps) read several times faster.
struct LenientHandler : HandlerCommon {

  struct Frame {
    std::size_t first_value; // of the frame's members or elements in `values`
    std::size_t first_key;   // of an object's keys in `keys`
  };
  std::vector<Frame> frames;
  std::vector<value> values;
  // The keys of the open objects, as (offset, length) into `key_chars`.
  std::vector<std::pair<std::size_t, std::size_t>> keys;
  std::string key_chars;
  std::string key_buf, str_buf;
  value result;

  void put(value&& v) {
    if (frames.empty())
      result = std::move(v);
    else
      values.push_back(std::move(v));
  }

  bool on_object_begin(boost::system::error_code&) {
    frames.push_back(Frame{values.size(), keys.size()});
    return true;
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    const Frame f = frames.back();
    frames.pop_back();
    object obj;
    obj.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto [offset, length] = keys[f.first_key + i];
      obj.insert_or_assign(std::string_view(key_chars.data() + offset, length),
                           std::move(values[f.first_value + i]));
    }
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(f.first_value), values.end());
    key_chars.resize(f.first_key < keys.size() ? keys[f.first_key].first : key_chars.size());
    keys.resize(f.first_key);
    put(value(std::move(obj)));
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    frames.push_back(Frame{values.size(), keys.size()});
    return true;
  }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    const Frame f = frames.back();
    frames.pop_back();
    const auto first = values.begin() + static_cast<std::ptrdiff_t>(f.first_value);
    array arr(std::make_move_iterator(first), std::make_move_iterator(first + n));
    values.erase(first, values.end());
    put(value(std::move(arr)));
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    key_buf.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    keys.emplace_back(key_chars.size(), key_buf.size() + s.size());
    key_chars.append(key_buf).append(s);
    key_buf.clear();
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    str_buf.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    if (str_buf.empty()) {
      put(value(string(s)));
    } else {
      str_buf.append(s);
      put(value(string(str_buf)));
      str_buf.clear();
    }
    return true;
  }
  bool on_int64(std::int64_t i, std::string_view, boost::system::error_code&) {
    number_buf.clear();
    put(value(i));
    return true;
  }
  bool on_uint64(std::uint64_t u, std::string_view, boost::system::error_code&) {
    number_buf.clear();
    put(value(u));
    return true;
  }
  bool on_double(double d, std::string_view s, boost::system::error_code&) {
    put(value(exact_double(d, s, number_buf)));
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    put(value(b));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    put(value(nullptr));
    return true;
  }
};

// Arrays and objects nested in each other; a text that opens one more level is refused.
constexpr std::size_t kStrictMaxDepth = 127;

// Nesting the lenient reading takes.
constexpr std::size_t kLenientMaxDepth = 256;

std::expected<value, std::string> parse_lenient(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = kLenientMaxDepth;
  boost::json::basic_parser<LenientHandler> p(opts);
  boost::system::error_code ec;
  std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = boost::json::error::extra_data;
  if (ec) return std::unexpected(ec.message());
  if (!p.done()) return std::unexpected(std::string("incomplete JSON"));
  return std::move(p.handler().result);
}

std::expected<value, std::string> parse_with(std::string_view text, bool strict) {
  if (!strict) return parse_lenient(text);
  boost::json::parse_options opts;
  opts.max_depth = strict ? kStrictMaxDepth : kLenientMaxDepth;
  boost::json::basic_parser<StrictHandler> p(opts);
  p.handler().refuse_duplicates = strict;
  p.handler().refuse_infinite = strict;
  boost::system::error_code ec;
  std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    if (!p.handler().duplicate.empty())
      return std::unexpected("duplicate key: " + p.handler().duplicate);
    if (p.handler().out_of_range) return std::unexpected(std::string("number out of range"));
    return std::unexpected(ec.message());
  }
  if (!p.done()) return std::unexpected(std::string("incomplete JSON"));
  return std::move(p.handler().result);
}

}  // namespace

std::expected<value, std::string> parse(std::string_view text) { return parse_with(text, false); }

std::expected<value, std::string> parse_strict(std::string_view text) {
  return parse_with(text, true);
}

namespace {

// The text of a finite double in `style`, written into `out` (room for 32 characters); answers
// the length. Shortest round-trip digits come from to_chars' scientific form "d[.ddd]e±XX".
std::size_t double_text(char* out, double d, DoubleStyle style) {
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  const char* const end = res.ptr;
  char* o = out;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[24];
  std::size_t count = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  int exp = 0;
  if (p < end) {
    ++p;
    const bool negative_exp = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    for (; p < end; ++p)
      exp = exp * 10 + (*p - '0');
    if (negative_exp) exp = -exp;
  }
  // Trailing zeros of the digits go ("0e+00" keeps its one digit).
  while (count > 1 && digits[count - 1] == '0')
    --count;

  const bool exponent_form =
      style == DoubleStyle::Plain ? (exp < -5 || exp > 15) : (exp < -4 || exp > 15);
  if (exponent_form) {
    *o++ = digits[0];
    if (count > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, count - 1);
      o += count - 1;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (style == DoubleStyle::Canonical && a < 10) *o++ = '0';
    o = std::to_chars(o, o + 4, a).ptr;
  } else if (exp < 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -exp - 1; ++i)
      *o++ = '0';
    std::memcpy(o, digits, count);
    o += count;
  } else {
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (count <= int_len) {
      std::memcpy(o, digits, count);
      o += count;
      for (std::size_t i = count; i < int_len; ++i)
        *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else {
      std::memcpy(o, digits, int_len);
      o += int_len;
      *o++ = '.';
      std::memcpy(o, digits + int_len, count - int_len);
      o += count - int_len;
    }
  }
  return static_cast<std::size_t>(o - out);
}

void append_double(std::string& out, double d, DoubleStyle style) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[48];
  out.append(buf, double_text(buf, d, style));
}

} // namespace

std::string format_double(double d, DoubleStyle style) {
  std::string out;
  append_double(out, d, style);
  return out;
}

value num(double d) {
  if (std::isfinite(d)) return value(d);
  return value(nullptr);
}

namespace {

// Runs of characters that need no escape are appended whole: most texts have none at all.
void write_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  for (const char* p = run; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

template <class Int> void append_integer(std::string& out, Int n) {
  char buf[24];
  out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf));
}

void write_scalar(std::string& out, const value& v) {
  switch (v.kind()) {
    case kind::null: out.append("null"); break;
    case kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
    case kind::int64: append_integer(out, v.get_int64()); break;
    case kind::uint64: append_integer(out, v.get_uint64()); break;
    case kind::double_: append_double(out, v.get_double(), DoubleStyle::Plain); break;
    case kind::string: write_string(out, v.get_string()); break;
    default: break;
  }
}

// The compact writer over a sink: `text()` is where the next characters go, `boundary()` comes
// after each member and element (where a piece may end).
template <class Sink> void write_compact_sink(Sink& sink, const value& v) {
  if (v.is_object()) {
    sink.text().push_back('{');
    bool first = true;
    for (const auto& m : v.get_object()) {
      if (!first) sink.text().push_back(',');
      first = false;
      write_string(sink.text(), m.key());
      sink.text().push_back(':');
      write_compact_sink(sink, m.value());
      sink.boundary();
    }
    sink.text().push_back('}');
  } else if (v.is_array()) {
    sink.text().push_back('[');
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) sink.text().push_back(',');
      first = false;
      write_compact_sink(sink, e);
      sink.boundary();
    }
    sink.text().push_back(']');
  } else {
    write_scalar(sink.text(), v);
  }
}

struct WholeText {
  std::string& out;
  std::string& text() { return out; }
  void boundary() {}
};

// Pieces stay within the allocator's small sizes: a text of tens of megabytes in one block
// makes the heap grow, and the allocator's forced return of every free page when it grows
// holds its page lock (every thread's allocations) for seconds.
struct PieceText {
  std::size_t piece_bytes;
  std::vector<std::string> done;
  std::string current;
  std::string& text() { return current; }
  void boundary() {
    if (current.size() < piece_bytes) return;
    done.push_back(std::move(current));
    current = std::string();
  }
};

void write_compact_to(std::string& out, const value& v) {
  WholeText sink{out};
  write_compact_sink(sink, v);
}

void write_pretty_to(std::string& out, const value& v, int depth) {
  auto indent = [&](int d) { out.append(static_cast<std::size_t>(d) * 2, ' '); };
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out.append("{}");
      return;
    }
    out.append("{\n");
    bool first = true;
    for (const auto& m : o) {
      if (!first) out.append(",\n");
      first = false;
      indent(depth + 1);
      write_string(out, m.key());
      out.append(": ");
      write_pretty_to(out, m.value(), depth + 1);
    }
    out.push_back('\n');
    indent(depth);
    out.push_back('}');
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out.append("[]");
      return;
    }
    out.append("[\n");
    bool first = true;
    for (const auto& e : a) {
      if (!first) out.append(",\n");
      first = false;
      indent(depth + 1);
      write_pretty_to(out, e, depth + 1);
    }
    out.push_back('\n');
    indent(depth);
    out.push_back(']');
  } else {
    write_scalar(out, v);
  }
}

}  // namespace

namespace {

// The lenient reading, with the named members of the top-level object written as text while
// they are read (see parse_with_text_members).
struct TextMemberHandler : LenientHandler {
  static constexpr std::size_t kNone = std::size_t(-1);
  // An open list or object inside a member read as text.
  struct TextFrame {
    bool any = false;          // an element or member was written in it
    std::size_t first_key = 0; // of an object's keys in `text_keys`
  };

  std::span<const std::string_view> names;
  std::vector<std::optional<std::string>> texts;
  std::vector<bool> seen;
  std::size_t pending = kNone; // the named member whose value comes next
  std::string* out = nullptr;  // the text written, while inside a named member
  std::vector<TextFrame> text_frames;
  // The keys of the open objects of the text, as (offset, length) into `text_key_chars`.
  std::vector<std::pair<std::size_t, std::size_t>> text_keys;
  std::string text_key_chars;
  bool after_key = false; // the next value is a member's, after its key
  bool duplicate = false;

  bool refuse(boost::system::error_code& ec) {
    duplicate = true;
    ec = boost::json::error::syntax;
    return false;
  }
  // Before a value or a key in the text: the comma after the one before.
  void separate() {
    if (after_key) {
      after_key = false;
      return;
    }
    TextFrame& f = text_frames.back();
    if (f.any) out->push_back(',');
    f.any = true;
  }
  // A list or object begun: true when it is written as text.
  bool begin_text(char open) {
    if (out) {
      separate();
    } else if (pending != kNone) {
      out = &texts[pending].emplace();
      pending = kNone;
    } else {
      return false;
    }
    out->push_back(open);
    text_frames.push_back(TextFrame{false, text_keys.size()});
    return true;
  }
  void end_text(char close, bool is_object) {
    const TextFrame f = text_frames.back();
    text_frames.pop_back();
    if (is_object) {
      text_key_chars.resize(f.first_key < text_keys.size() ? text_keys[f.first_key].first
                                                           : text_key_chars.size());
      text_keys.resize(f.first_key);
    }
    out->push_back(close);
    if (!text_frames.empty()) return;
    out = nullptr;
    put(is_object ? value(object()) : value(array()));
  }
  // A scalar: true when it is written as text (`write` writes it).
  template <class Write> bool scalar(const Write& write) {
    if (!out) {
      pending = kNone;
      return false;
    }
    separate();
    write();
    return true;
  }

  bool on_object_begin(boost::system::error_code& ec) {
    return begin_text('{') || LenientHandler::on_object_begin(ec);
  }
  bool on_object_end(std::size_t n, boost::system::error_code& ec) {
    if (!out) return LenientHandler::on_object_end(n, ec);
    end_text('}', true);
    return true;
  }
  bool on_array_begin(boost::system::error_code& ec) {
    return begin_text('[') || LenientHandler::on_array_begin(ec);
  }
  bool on_array_end(std::size_t n, boost::system::error_code& ec) {
    if (!out) return LenientHandler::on_array_end(n, ec);
    end_text(']', false);
    return true;
  }
  bool on_key(std::string_view s, std::size_t n, boost::system::error_code& ec) {
    const bool in_parts = !key_buf.empty();
    if (in_parts) key_buf.append(s);
    const std::string_view key = in_parts ? std::string_view(key_buf) : s;
    if (!out) {
      if (frames.size() == 1)
        for (std::size_t i = 0; i < names.size(); ++i)
          if (key == names[i]) {
            if (seen[i]) return refuse(ec);
            seen[i] = true;
            pending = i;
          }
      // The lenient reading's on_key appends the last part itself.
      if (in_parts) key_buf.resize(key_buf.size() - s.size());
      return LenientHandler::on_key(s, n, ec);
    }
    const TextFrame& f = text_frames.back();
    for (std::size_t j = f.first_key; j < text_keys.size(); ++j)
      if (text_keys[j].second == key.size() &&
          std::memcmp(text_key_chars.data() + text_keys[j].first, key.data(), key.size()) == 0)
        return refuse(ec);
    text_keys.emplace_back(text_key_chars.size(), key.size());
    text_key_chars.append(key);
    separate();
    write_string(*out, key);
    out->push_back(':');
    after_key = true;
    key_buf.clear();
    return true;
  }
  bool on_string(std::string_view s, std::size_t n, boost::system::error_code& ec) {
    const bool written = scalar([&] {
      if (str_buf.empty()) {
        write_string(*out, s);
      } else {
        str_buf.append(s);
        write_string(*out, str_buf);
        str_buf.clear();
      }
    });
    return written || LenientHandler::on_string(s, n, ec);
  }
  bool on_int64(std::int64_t i, std::string_view s, boost::system::error_code& ec) {
    const bool written = scalar([&] {
      number_buf.clear();
      append_integer(*out, i);
    });
    return written || LenientHandler::on_int64(i, s, ec);
  }
  bool on_uint64(std::uint64_t u, std::string_view s, boost::system::error_code& ec) {
    const bool written = scalar([&] {
      number_buf.clear();
      append_integer(*out, u);
    });
    return written || LenientHandler::on_uint64(u, s, ec);
  }
  bool on_double(double d, std::string_view s, boost::system::error_code& ec) {
    const bool written =
        scalar([&] { append_double(*out, exact_double(d, s, number_buf), DoubleStyle::Plain); });
    return written || LenientHandler::on_double(d, s, ec);
  }
  bool on_bool(bool b, boost::system::error_code& ec) {
    return scalar([&] { out->append(b ? "true" : "false"); }) || LenientHandler::on_bool(b, ec);
  }
  bool on_null(boost::system::error_code& ec) {
    return scalar([&] { out->append("null"); }) || LenientHandler::on_null(ec);
  }
};

} // namespace

std::expected<std::optional<TextMembers>, std::string>
parse_with_text_members(std::string_view text, std::span<const std::string_view> names) {
  boost::json::parse_options opts;
  opts.max_depth = kLenientMaxDepth;
  boost::json::basic_parser<TextMemberHandler> p(opts);
  TextMemberHandler& h = p.handler();
  h.names = names;
  h.texts.resize(names.size());
  h.seen.assign(names.size(), false);
  boost::system::error_code ec;
  std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (h.duplicate) return std::nullopt;
  if (!ec && used != text.size()) ec = boost::json::error::extra_data;
  if (ec) return std::unexpected(ec.message());
  if (!p.done()) return std::unexpected(std::string("incomplete JSON"));
  return TextMembers{std::move(h.result), std::move(h.texts)};
}

std::string write_compact(const value& v) {
  std::string out;
  write_compact_to(out, v);
  return out;
}

void append_compact(std::string& out, const value& v) { write_compact_to(out, v); }

void append_compact(std::string& out, std::string_view text) { write_string(out, text); }

std::vector<std::string> write_compact_pieces(const value& v, std::size_t piece_bytes) {
  PieceText sink{piece_bytes, {}, {}};
  write_compact_sink(sink, v);
  if (!sink.current.empty() || sink.done.empty()) sink.done.push_back(std::move(sink.current));
  return std::move(sink.done);
}

std::string write_pretty(const value& v) {
  std::string out;
  write_pretty_to(out, v, 0);
  return out;
}

bool erase_swap_last(object& obj, std::string_view key) {
  // boost::json::object::erase already moves the last member into the gap.
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  obj.erase(it);
  return true;
}

bool erase_keep_order(object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  object rebuilt(obj.storage());
  rebuilt.reserve(obj.size() - 1);
  for (auto& m : obj)
    if (m.key() != key) rebuilt.emplace(m.key(), std::move(m.value()));
  obj = std::move(rebuilt);
  return true;
}

const value* get(const object& obj, std::string_view key) { return obj.if_contains(key); }

value* get(object& obj, std::string_view key) { return obj.if_contains(key); }

const value* get(const value& v, std::string_view key) {
  const object* obj = v.if_object();
  return obj ? get(*obj, key) : nullptr;
}

value* get(value& v, std::string_view key) {
  object* obj = v.if_object();
  return obj ? get(*obj, key) : nullptr;
}

namespace {

const value& or_null(const value* m) {
  static const value kNull;
  return m ? *m : kNull;
}

std::optional<std::string_view> string_of(const value* m) {
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_string());
}

std::optional<bool> bool_of(const value* m) {
  if (!m || !m->is_bool()) return std::nullopt;
  return m->get_bool();
}

} // namespace

value copy_member(const value& v, std::string_view key) { return or_null(get(v, key)); }
value copy_member(const object& obj, std::string_view key) { return or_null(get(obj, key)); }

const value& member_or_null(const value& v, std::string_view key) { return or_null(get(v, key)); }
const value& member_or_null(const object& obj, std::string_view key) {
  return or_null(get(obj, key));
}

std::optional<std::string_view> get_string(const value& v, std::string_view key) {
  return string_of(get(v, key));
}
std::optional<std::string_view> get_string(const object& obj, std::string_view key) {
  return string_of(get(obj, key));
}

std::optional<bool> get_bool(const value& v, std::string_view key) { return bool_of(get(v, key)); }
std::optional<bool> get_bool(const object& obj, std::string_view key) {
  return bool_of(get(obj, key));
}

const object* get_object(const value& v, std::string_view key) {
  const value* m = get(v, key);
  return m ? m->if_object() : nullptr;
}
const object* get_object(const object& obj, std::string_view key) {
  const value* m = get(obj, key);
  return m ? m->if_object() : nullptr;
}

const array* get_array(const value& v, std::string_view key) {
  const value* m = get(v, key);
  return m ? m->if_array() : nullptr;
}
const array* get_array(const object& obj, std::string_view key) {
  const value* m = get(obj, key);
  return m ? m->if_array() : nullptr;
}

std::optional<std::int64_t> as_int(const value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get_uint64());
  return std::nullopt;
}

std::optional<double> as_number(const value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

void assign_reusing(value& target, const object& source) {
  if (object* to = target.if_object(); to && to->size() == source.size()) {
    auto out = to->begin();
    auto in = source.begin();
    for (; in != source.end(); ++in, ++out)
      if (out->key() != in->key()) break;
    if (in == source.end()) {
      for (in = source.begin(), out = to->begin(); in != source.end(); ++in, ++out)
        assign_reusing(out->value(), in->value());
      return;
    }
  }
  target = source;
}

void assign_reusing(value& target, const value& source) {
  switch (source.kind()) {
  case kind::object:
    assign_reusing(target, source.get_object());
    return;
  case kind::array:
    if (array* to = target.if_array(); to && to->size() == source.get_array().size()) {
      const array& from = source.get_array();
      for (std::size_t i = 0; i < from.size(); ++i) assign_reusing((*to)[i], from[i]);
      return;
    }
    break;
  case kind::string:
    if (string* to = target.if_string()) {
      *to = source.get_string(); // reuses the text's buffer
      return;
    }
    break;
  // Scalars are stored in place; a plain assignment builds a temporary and swaps it in.
  case kind::double_:
    target.emplace_double() = source.get_double();
    return;
  case kind::int64:
    target.emplace_int64() = source.get_int64();
    return;
  case kind::uint64:
    target.emplace_uint64() = source.get_uint64();
    return;
  case kind::bool_:
    target.emplace_bool() = source.get_bool();
    return;
  case kind::null:
    target.emplace_null();
    return;
  }
  target = source;
}

std::optional<std::int64_t> get_int(const value& v, std::string_view key) {
  const value* m = get(v, key);
  return m ? as_int(*m) : std::nullopt;
}
std::optional<std::int64_t> get_int(const object& obj, std::string_view key) {
  const value* m = get(obj, key);
  return m ? as_int(*m) : std::nullopt;
}

std::optional<double> get_number(const value& v, std::string_view key) {
  const value* m = get(v, key);
  return m ? as_number(*m) : std::nullopt;
}
std::optional<double> get_number(const object& obj, std::string_view key) {
  const value* m = get(obj, key);
  return m ? as_number(*m) : std::nullopt;
}

namespace {

// The words a value is digested as, in an order the text can be read in: a list or an object
// starts with its kind and ends with an end mark and its size, so that both a value and the
// parser's events of its text (which know a size only at the end) give the same words.
class Fingerprint {
public:
  void word(std::uint64_t w) {
    h_ = (h_ ^ w) * 0x9E3779B97F4A7C15ull;
    h_ ^= h_ >> 29;
  }
  void bytes(std::string_view s) {
    word(s.size());
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      word(w);
    }
    if (i < s.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + i, s.size() - i);
      word(w);
    }
  }
  void kind(json::kind k) { word(static_cast<std::uint64_t>(k)); }
  // A list's or an object's end; no kind nor text size takes this word.
  void end(std::size_t size) {
    word(0xE17D'5EA1'0F00'0000ull);
    word(size);
  }
  // Values written as one text are digested alike: an unsigned integer that a signed one holds
  // (which is how the text reads again), and a double that is not finite (written as null).
  void value(const json::value& v) {
    switch (v.kind()) {
    case json::kind::null:
      kind(json::kind::null);
      break;
    case json::kind::bool_:
      kind(json::kind::bool_);
      word(v.get_bool());
      break;
    case json::kind::int64:
      integer(v.get_int64());
      break;
    case json::kind::uint64:
      if (v.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        integer(static_cast<std::int64_t>(v.get_uint64()));
      } else {
        kind(json::kind::uint64);
        word(v.get_uint64());
      }
      break;
    case json::kind::double_:
      number(v.get_double());
      break;
    case json::kind::string:
      kind(json::kind::string);
      bytes(v.get_string());
      break;
    case json::kind::array:
      kind(json::kind::array);
      for (const json::value& e : v.get_array())
        value(e);
      end(v.get_array().size());
      break;
    case json::kind::object:
      kind(json::kind::object);
      for (const auto& m : v.get_object()) {
        bytes(m.key());
        value(m.value());
      }
      end(v.get_object().size());
      break;
    }
  }
  void integer(std::int64_t i) {
    kind(json::kind::int64);
    word(static_cast<std::uint64_t>(i));
  }
  void number(double d) {
    if (!std::isfinite(d)) {
      kind(json::kind::null);
      return;
    }
    kind(json::kind::double_);
    word(std::bit_cast<std::uint64_t>(d));
  }
  std::uint64_t digest() const { return h_; }

private:
  std::uint64_t h_ = 0x243F6A8885A308D3ull;
};

// The parser's events digested as Fingerprint::value digests the value the lenient reading makes
// of them (doubles read exactly).
struct FingerprintHandler : HandlerCommon {
  Fingerprint f;
  std::string part_buf;

  bool on_object_begin(boost::system::error_code&) {
    f.kind(kind::object);
    return true;
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    f.end(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    f.kind(kind::array);
    return true;
  }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    f.end(n);
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    part_buf.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    whole(s);
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    part_buf.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    f.kind(kind::string);
    whole(s);
    return true;
  }
  bool on_int64(std::int64_t i, std::string_view, boost::system::error_code&) {
    number_buf.clear();
    f.integer(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, std::string_view, boost::system::error_code&) {
    number_buf.clear();
    // The parser reads an integer as unsigned only beyond what a signed one holds.
    f.kind(kind::uint64);
    f.word(u);
    return true;
  }
  bool on_double(double d, std::string_view s, boost::system::error_code&) {
    f.number(exact_double(d, s, number_buf));
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    f.kind(kind::bool_);
    f.word(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    f.kind(kind::null);
    return true;
  }

private:
  // A key's or a string's last part, with its earlier ones.
  void whole(std::string_view last) {
    if (part_buf.empty()) {
      f.bytes(last);
      return;
    }
    part_buf.append(last);
    f.bytes(part_buf);
    part_buf.clear();
  }
};

} // namespace

std::uint64_t fingerprint(const value& v) {
  Fingerprint f;
  f.value(v);
  return f.digest();
}

std::optional<std::uint64_t> fingerprint_text(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = kLenientMaxDepth;
  boost::json::basic_parser<FingerprintHandler> p(opts);
  boost::system::error_code ec;
  const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || !p.done()) return std::nullopt;
  return p.handler().f.digest();
}

}  // namespace quill::json
