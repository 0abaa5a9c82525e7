// The parts of the WHATWG URL Standard that widget URLs need, for the special schemes: OBS and
// the page compare URLs in their normalised form, so "http://127.1/overlay" and
// "HTTP://127.0.0.1:80/x/../overlay" name the same page.
#include "obs/inspect.hpp"

#include "core/uuid_text.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>

#include <algorithm>
#include <cctype>

namespace quill::obs {

namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Returns -1 for anything but a hex digit, so callers test the sign before using the value;
// ipv4_number also compares it with the radix.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Percent-encodes the bytes of `s` that are C0 controls, above 0x7E, or listed in `extra`.
std::string encode(std::string_view s, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // "%" is in none of the four sets below, so escapes already in the text are not encoded twice:
    // "%20" stays "%20". A space is not caught by the range test, so each set lists it.
    if (c < 0x20 || c > 0x7E || extra.find(ch) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";
constexpr std::string_view kPathSet = " \"#<>?`{}";
constexpr std::string_view kSpecialQuerySet = " \"#<>'";
constexpr std::string_view kFragmentSet = " \"<>`";

// Malformed escapes are copied as they stand: "%41" gives "A", but "%4" and "%zz" stay.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Also serves as the list of supported schemes: web_url_parse rejects a scheme that has no port
// here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// One IPv4 number in decimal, 0x hexadecimal or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // "0x10" is 16, "010" is 8, and "08" fails because 8 is no octal digit. A lone "0" stays
  // decimal, and "0x" with nothing after it gives 0.
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t n = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    n = n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Stops a long run of digits well before 64 bits could overflow; the exact range is checked in
    // parse_ipv4.
    if (n > 0xFFFFFFFFull * 256) return std::nullopt;
  }
  return n;
}

// Gives at least one piece, an empty one for empty input, so callers may use back() unchecked.
// Empty pieces between separators are kept.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Decides whether a host must be an IPv4 address. Only the last label counts, after one trailing
// dot is dropped: "127.1." and "foo.1" both qualify, and the latter then fails in parse_ipv4
// instead of passing as a name.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_value(c) >= 0; });
  return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Only the last number may exceed 255, because it fills all the bytes the earlier ones leave.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    // Parsing to bytes and printing them again gives the spellings of one IPv6 address the same
    // text: "[0:0:0:0:0:0:0:1]" becomes "[::1]".
    auto parsed = boost::urls::grammar::parse(input.substr(1, input.size() - 2),
                                              boost::urls::ipv6_address_rule);
    if (!parsed) return std::nullopt;
    auto bytes = parsed->to_bytes();
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return "[" + boost::asio::ip::address_v6(b).to_string() + "]";
  }
  // Decoding comes before the checks, so an escaped delimiter such as "%2F" is rejected too, and
  // "%3127.0.0.1" is read as 127.0.0.1. Only one round is decoded; a "%" left over fails below.
  std::string domain = lower(percent_decode(input));
  for (char ch : domain) {
    auto c = static_cast<unsigned char>(ch);
    // Non-ASCII names would need IDNA processing; no widget URL is such a name, so they fail.
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
    if (std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos) return std::nullopt;
  }
  if (domain.empty()) return std::nullopt;
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves dot segments with `segments` as a stack: "/x/../overlay" pushes "x", pops it and pushes
// "overlay", giving "/overlay". A ".." with nothing to pop is ignored. Other escapes are not
// decoded, so "/%6Fverlay" does not become "/overlay".
std::string parse_path(std::string_view rest) {
  std::vector<std::string> segments;
  if (rest.empty()) return "/";
  rest.remove_prefix(1);  // the first "/" or "\"
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  // Runs one step past the end so that the last token, which has no separator after it, is added
  // as well.
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '/' || rest[i] == '\\') {
      tokens.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    bool at_end = i + 1 == tokens.size();
    std::string_view t = tokens[i];
    if (double_dot(t)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty last segment, which keeps the trailing slash:
      // "/a/b/.." becomes "/a/".
      if (at_end) segments.emplace_back();
    } else if (single_dot(t)) {
      if (at_end) segments.emplace_back();
    } else {
      segments.push_back(encode(t, kPathSet));
    }
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

} // namespace

std::optional<std::uint16_t> WebUrl::effective_port() const {
  return port ? port : default_port(scheme);
}

std::string WebUrl::serialize() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Cuts the text down step by step: scheme, fragment, query, then authority and path. Answers none
// as soon as the scheme, host or port is unusable.
std::optional<WebUrl> web_url_parse(std::string_view raw) {
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  std::string text;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  std::string_view s = text;

  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0])))
    return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  WebUrl url;
  url.scheme = lower(s.substr(0, colon));
  // This also turns away an address without a scheme such as "localhost:4455/overlay", where
  // "localhost" is read as the scheme.
  if (!default_port(url.scheme)) return std::nullopt;
  s.remove_prefix(colon + 1);

  // The fragment is cut off before the query, because a "?" after "#" belongs to the fragment.
  if (std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(s.substr(hash + 1), kFragmentSet);
    s = s.substr(0, hash);
  }
  if (std::size_t q = s.find('?'); q != std::string_view::npos) {
    url.query = encode(s.substr(q + 1), kSpecialQuerySet);
    s = s.substr(0, q);
  }
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  std::size_t end = s.find_first_of("/\\");
  std::string_view authority = s.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : s.substr(end);

  // The last "@" ends the user part, so an earlier one belongs to that part and is encoded as
  // "%40".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    std::size_t sep = userinfo.find(':');
    url.username = encode(userinfo.substr(0, sep), kUserinfoSet);
    if (sep != std::string_view::npos) url.password = encode(userinfo.substr(sep + 1), kUserinfoSet);
  }
  std::string_view host = authority;
  std::string_view port;
  std::size_t bracket = authority.rfind(']');
  std::size_t port_colon = authority.rfind(':');
  // A colon inside the brackets of an IPv6 host is no port separator: in "[::1]:80" the "]" is at
  // 4 and the last colon at 5, so the port is "80".
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  auto parsed_host = parse_host(host);
  if (!parsed_host) return std::nullopt;
  url.host = *parsed_host;
  if (!port.empty()) {
    std::uint64_t n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      // Tested after each digit, so a long number cannot wrap round into the valid range.
      if (n > 65535) return std::nullopt;
    }
    if (n != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(n);
  }
  url.path = parse_path(rest);
  return url;
}

std::map<std::string, std::string> form_pairs(std::string_view text) {
  std::map<std::string, std::string> out;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    // "+" is replaced before percent-decoding, or an escaped plus would become a space: "a+b%2Bc"
    // gives "a b+c".
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return percent_decode(plus);
  };
  // Splitting comes before decoding, so an escaped "&" or "=" stays part of its name or value.
  for (auto pair : split(text, '&')) {
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string name = decode(pair.substr(0, eq));
    std::string v = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
    out[name] = std::move(v);
  }
  return out;
}

std::optional<std::string> obs_instance_or_none(std::string_view text) {
  return core::uuid_canonical_text(text);
}

const std::vector<std::string_view> kWidgetIds = {
    "speed", "pedals", "steering", "timing", "fuel", "tyres", "inputs", "delta", "forecast",
    "speedometer", "tachometer", "pedals_split"};

std::optional<OverlayUrl> obs_parse_overlay_url(std::string_view text) {
  auto url = web_url_parse(text);
  if (!url || url->scheme != "http" || url->host != "127.0.0.1" || url->path != "/overlay")
    return std::nullopt;
  // Even a bare "?" fails here, since it sets an empty query rather than none.
  if (!url->username.empty() || !url->password.empty() || url->query || !url->fragment)
    return std::nullopt;
  auto pairs = form_pairs(*url->fragment);
  auto it = pairs.find("widget");
  if (it == pairs.end()) return std::nullopt;
  if (std::find(kWidgetIds.begin(), kWidgetIds.end(), it->second) == kWidgetIds.end())
    return std::nullopt;
  return OverlayUrl{it->second, std::move(*url)};
}

} // namespace quill::obs
