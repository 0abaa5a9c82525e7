#include "core/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quill::json {

namespace {

// Builds values like boost's value_stack, but refuses duplicate keys.
struct StrictHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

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
  std::string number_buf;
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

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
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
  bool on_number_part(std::string_view s, boost::system::error_code&) {
    number_buf.append(s);
    return true;
  }
  bool on_int64(std::int64_t i, std::string_view, boost::system::error_code& ec) {
    number_buf.clear();
    return put(value(i), ec);
  }
  bool on_uint64(std::uint64_t u, std::string_view, boost::system::error_code& ec) {
    number_buf.clear();
    return put(value(u), ec);
  }
  // Boost 1.81 rounds some decimal texts one unit off in the last place, which would change
  // doubles on every round trip through text; the number's own text is read again exactly.
  bool on_double(double d, std::string_view s, boost::system::error_code& ec) {
    number_buf.append(s);
    double exact = d;
    auto [ptr, err] =
        std::from_chars(number_buf.data(), number_buf.data() + number_buf.size(), exact);
    if (err != std::errc() || ptr != number_buf.data() + number_buf.size()) exact = d;
    number_buf.clear();
    if (refuse_infinite && !std::isfinite(exact)) {
      out_of_range = true;
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    return put(value(exact), ec);
  }
  bool on_bool(bool b, boost::system::error_code& ec) { return put(value(b), ec); }
  bool on_null(boost::system::error_code& ec) { return put(value(nullptr), ec); }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

// Arrays and objects nested in each other; a text that opens one more level is refused.
constexpr std::size_t kStrictMaxDepth = 127;

std::expected<value, std::string> parse_with(std::string_view text, bool strict) {
  boost::json::parse_options opts;
  opts.max_depth = strict ? kStrictMaxDepth : 256;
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

std::string format_double(double d, DoubleStyle style) {
  if (!std::isfinite(d)) return "null";
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  // Trim trailing zeros of the digit string (to_chars is already shortest, but "0e+00").
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  bool exponent_form;
  if (style == DoubleStyle::Plain)
    exponent_form = exp < -5 || exp > 15;
  else
    exponent_form = exp < -4 || exp > 15;

  std::string out;
  if (negative) out.push_back('-');
  if (exponent_form) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (style == DoubleStyle::Canonical && a < 10) out.push_back('0');
    out.append(std::to_string(a));
  } else if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits);
  } else {
    auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out.append(digits);
      out.append(int_len - digits.size(), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len);
    }
  }
  return out;
}

value num(double d) {
  if (std::isfinite(d)) return value(d);
  return value(nullptr);
}

namespace {

void write_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void write_scalar(std::string& out, const value& v) {
  switch (v.kind()) {
    case kind::null: out.append("null"); break;
    case kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
    case kind::int64: out.append(std::to_string(v.get_int64())); break;
    case kind::uint64: out.append(std::to_string(v.get_uint64())); break;
    case kind::double_: out.append(format_double(v.get_double(), DoubleStyle::Plain)); break;
    case kind::string: write_string(out, v.get_string()); break;
    default: break;
  }
}

void write_compact_to(std::string& out, const value& v) {
  if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& m : v.get_object()) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, m.key());
      out.push_back(':');
      write_compact_to(out, m.value());
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out.push_back(',');
      first = false;
      write_compact_to(out, e);
    }
    out.push_back(']');
  } else {
    write_scalar(out, v);
  }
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

std::string write_compact(const value& v) {
  std::string out;
  write_compact_to(out, v);
  return out;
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

}  // namespace quill::json
