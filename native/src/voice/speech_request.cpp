// The speech request check: the catalogue's schema drives the conversion of every member.
#include "core/utf8.hpp"
#include "core/compat.hpp"
#include "voice/speech_phrases.hpp"
#include "voice/voice.hpp"

#include <cmath>
#include <cstdlib>
#include <regex>

namespace quill::voice {

namespace {

using Conv = std::expected<json::value, std::string>;

// White space beyond ASCII counts, as do the control characters 0x1C to 0x1F. The zero-width space
// U+200B does not: the range that starts at 0x2000 ends at 0x200A.
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Finds both ends in forward passes, because UTF-8 is decoded from the front. A sequence that
// cannot be decoded counts as text and is kept. Both loops rely on the decoder moving i on at
// every call, even for a bad sequence.
std::string trim_unicode(std::string_view s) {
  std::size_t start = 0, end = s.size();
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    auto cp = core::utf8_next_code_point(s, i);
    if (!cp || !unicode_space(*cp)) {
      start = at;
      break;
    }
    // While only white space has been seen, start follows the read position, so a text of nothing
    // but spaces ends with start at the size and gives an empty string.
    start = i;
  }
  for (std::size_t i = start; i < s.size();) {
    auto cp = core::utf8_next_code_point(s, i);
    // The end moves up after each character that is not a space, so inner spaces stay and trailing
    // ones fall away: for "a b  " it stops at 3.
    if (!cp || !unicode_space(*cp)) end = i;
  }
  if (end < start) end = start;
  return std::string(s.substr(start, end - start));
}

// Splits at Unicode white space and joins the non-empty pieces with one space.
std::string collapse_spaces(std::string_view s) {
  std::string out, word;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    auto cp = core::utf8_next_code_point(s, i);
    if (cp && unicode_space(*cp)) {
      if (!word.empty()) {
        if (!out.empty()) out.push_back(' ');
        out += word;
        word.clear();
      }
    } else {
      // Bytes that do not decode are copied into the word unchanged, so this step loses nothing
      // but white space.
      word.append(s.substr(at, i - at));
    }
  }
  if (!word.empty()) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

// Counts decoder steps rather than bytes; a sequence that fails to decode counts once for each
// step.
std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n)
    core::utf8_next_code_point(s, i);
  return n;
}

// The pattern decides what counts as a number, since strtod alone would also take hexadecimal such
// as "0x10" or stop quietly at trailing text. "5.", ".5" and "1e3" pass. The words inf and nan
// pass here too and are refused by the finite check in convert_number.
std::optional<double> parse_decimal(std::string_view text) {
  static const std::regex pattern(
      R"(^[+-]?(([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?|inf|infinity|nan)$)",
      std::regex::icase);
  std::string t(text);
  if (!std::regex_match(t, pattern)) return std::nullopt;
  return std::strtod(t.c_str(), nullptr);
}

Conv convert(std::string_view name, const json::value& schema, const json::value& v);

// Brings every accepted input to a double first, then applies the whole-number test and the
// schema's bounds to that one value. True becomes 1, and the string " 2.50 " becomes 2.5.
Conv convert_number(std::string_view name, const json::object& schema, std::string_view type,
                    const json::value& v) {
  double x = 0;
  // This member is strict: a boolean, a string or a floating-point value is refused here, although
  // other number members convert them.
  if (name == "variant") {
    if (!v.is_int64() && !v.is_uint64())
      return std::unexpected(std::string("Speech integer required"));
    x = static_cast<double>(*json::as_int(v));
  } else if (v.is_bool()) {
    x = v.as_bool() ? 1 : 0;
  } else if (v.is_number()) {
    x = v.to_number<double>();
    if (v.is_int64()) x = static_cast<double>(v.as_int64());
  } else if (v.is_string()) {
    auto parsed = parse_decimal(trim_unicode(v.as_string()));
    if (!parsed) return std::unexpected(std::string("Speech number required"));
    x = *parsed;
  } else {
    return std::unexpected(std::string("Speech number required"));
  }
  bool integer = type == "integer";
  // An integer member accepts "3.0", which becomes 3, but not 3.5. An overflowing text such as
  // "1e999" turns into infinity in strtod and is refused here.
  if (!std::isfinite(x) || (integer && x != std::trunc(x)))
    return std::unexpected(std::string("Invalid speech number"));
  // A bound that is absent or not a number sets no limit.
  auto bound = [&](const char* key) -> std::optional<double> {
    auto it = schema.find(key);
    if (it == schema.end() || !it->value().is_number()) return std::nullopt;
    return it->value().to_number<double>();
  };
  if (auto m = bound("minimum"); m && x < *m)
    return std::unexpected(std::string("Speech number outside minimum"));
  if (auto m = bound("maximum"); m && x > *m)
    return std::unexpected(std::string("Speech number outside maximum"));
  // Unlike maximum, this bound refuses the limit itself: with 100, 99.9 passes and 100 fails.
  if (auto m = bound("exclusiveMaximum"); m && x >= *m)
    return std::unexpected(std::string("Speech number outside exclusiveMaximum"));
  // The result's JSON kind follows the schema and not the input, so 5 given to a "number" member
  // comes out as the floating-point 5.0.
  if (integer) return json::value(static_cast<std::int64_t>(x));
  return json::value(x);
}

// Converts first and checks enum and maxLength afterwards, on the converted value. The member name
// is passed down through anyOf so that the strict rule in convert_number still applies inside an
// alternative.
Conv convert(std::string_view name, const json::value& schema_value, const json::value& v) {
  const json::object* schema = schema_value.if_object();
  if (!schema) return std::unexpected(std::string("Invalid speech value"));
  // The first alternative that converts wins, so their order in the schema matters: with boolean
  // before number, "1" becomes true and not 1. The alternatives' own error texts are dropped, and
  // keywords standing beside anyOf are not looked at.
  if (auto it = schema->find("anyOf"); it != schema->end()) {
    if (const json::array* alts = it->value().if_array())
      for (const auto& alt : *alts)
        if (auto r = convert(name, alt, v)) return r;
    return std::unexpected(std::string("Invalid speech value"));
  }
  auto type = json::get_string(schema_value, "type");
  json::value out;
  if (type == "boolean") {
    if (v.is_bool()) {
      out = v;
    } else if ((v.is_int64() || v.is_uint64()) &&
               (*json::as_int(v) == 0 || *json::as_int(v) == 1)) {
      out = *json::as_int(v) == 1;
    } else if (v.is_string()) {
      // Only ASCII letters are folded and nothing is trimmed, so "YES" is true while " yes" is
      // refused.
      std::string t(v.as_string());
      for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (t == "1" || t == "t" || t == "y" || t == "on" || t == "yes" || t == "true")
        out = true;
      else if (t == "0" || t == "f" || t == "n" || t == "no" || t == "off" || t == "false")
        out = false;
      else
        return std::unexpected(std::string("Speech boolean required"));
    } else {
      return std::unexpected(std::string("Speech boolean required"));
    }
  } else if (type == "string") {
    if (!v.is_string()) return std::unexpected(std::string("Speech string required"));
    out = v;
  } else if (type == "null") {
    if (!v.is_null()) return std::unexpected(std::string("Invalid speech value"));
    out = nullptr;
  } else if (type == "number" || type == "integer") {
    auto r = convert_number(name, *schema, *type, v);
    if (!r) return r;
    out = std::move(*r);
  } else {
    return std::unexpected(std::string("Invalid speech value"));
  }
  // An enum that is present but is not an array matches nothing, so the value is refused.
  if (auto it = schema->find("enum"); it != schema->end()) {
    bool found = false;
    if (const json::array* options = it->value().if_array())
      for (const auto& o : *options)
        found = found || o == out;
    if (!found) return std::unexpected(std::string("Unsupported speech value"));
  }
  // The limit counts code points, not bytes: six Cyrillic letters count as 6 although they take 12
  // bytes.
  if (auto max = json::get_int(schema_value, "maxLength"); max && out.is_string())
    if (code_point_count(out.as_string()) > static_cast<std::size_t>(*max))
      return std::unexpected(std::string("Speech string too long"));
  return out;
}

// The plain space is enough here because collapse_spaces has already replaced all other white
// space.
bool kept_name_char(char32_t c) {
  return core::is_alphanumeric(c) || c == ' ' || c == '-' || c == '_' || c == '\'' ||
         c == U'\u2019' || c == '.';
}

// Collapses white space, drops the characters that are not kept, and gives null when no letter or
// digit is left, as for "-._".
json::value clean_driver_name(std::string_view raw) {
  std::string joined = collapse_spaces(raw);
  std::string kept;
  bool any_alnum = false;
  for (std::size_t i = 0; i < joined.size();) {
    std::size_t at = i;
    auto cp = core::utf8_next_code_point(joined, i);
    if (cp && kept_name_char(*cp)) {
      kept.append(joined.substr(at, i - at));
      any_alnum = any_alnum || core::is_alphanumeric(*cp);
    }
  }
  if (!any_alnum) return nullptr;
  // The second collapse is needed because a dropped character can leave two spaces behind: "Max |
  // V" becomes "Max  V" and then "Max V".
  return json::value(collapse_spaces(kept));
}

std::optional<double> number_of(const json::object& r, std::string_view k) {
  auto it = r.find(k);
  if (it == r.end() || !it->value().is_number()) return std::nullopt;
  return it->value().to_number<double>();
}

// Checks that depend on several members, chosen by kind. It must run on the converted request with
// its defaults filled in, and it needs "kind" to be present as a string, because at() and
// as_string() throw otherwise. A kind without a branch passes.
std::expected<void, std::string> kind_rules(const json::object& r) {
  auto fail = [](const char* t) { return std::unexpected(std::string(t)); };
  auto flag = [&](const char* k) {
    auto it = r.find(k);
    return it != r.end() && it->value().is_bool() && it->value().as_bool();
  };
  // An absent member counts as null.
  auto is_null = [&](const char* k) {
    auto it = r.find(k);
    return it == r.end() || it->value().is_null();
  };
  auto below = [&](const char* k, double limit) {
    return speech_number_at_least_one_below(r, k, limit);
  };
  auto equals_one_of = [&](const char* k, std::initializer_list<std::int64_t> options) {
    auto it = r.find(k);
    if (it == r.end()) return false;
    auto n = json::as_int(it->value());
    if (!n) return false;
    for (auto o : options)
      if (*n == o) return true;
    return false;
  };
  std::string_view kind = r.at("kind").as_string();
  if (kind == "lap") {
    // The number is checked only if it is to be spoken; the accepted range is 1 up to but not
    // including 1000.
    if (flag("include_lap_number") && !below("lap_number", 1000)) return fail("Invalid lap number");
    if (flag("include_time") && !below("seconds", 6000)) return fail("Invalid completed lap");
    // A lap call-out needs at least one thing to say. A lap_delta of 0 is enough, since only null
    // counts as absent.
    if (!flag("include_lap_number") && !flag("include_time") && !flag("best") &&
        is_null("lap_delta"))
      return fail("Empty lap callout");
  } else if (kind == "fuel") {
    if (!equals_one_of("laps", {1, 2})) return fail("Unsupported fuel warning");
  } else if (kind == "fuel_estimate") {
    if (!below("fuel_laps", 100)) return fail("Invalid fuel estimate");
  } else if (kind == "remaining_laps") {
    if (!equals_one_of("remaining_laps", {1, 3, 5})) return fail("Invalid remaining lap count");
  } else if (kind == "pit_average") {
    if (!below("seconds", 6000)) return fail("Invalid stint average");
  } else if (kind == "sector_delta") {
    if (!below("sector", 4) || is_null("delta")) return fail("Invalid sector delta");
  } else if (kind == "position") {
    if (!below("position", 100) || is_null("context")) return fail("Invalid position update");
    // Reading *position below is valid because the range check above has already required a number
    // there.
    auto position = number_of(r, "position");
    auto total = number_of(r, "total_cars");
    // The field size is optional, but when given it must hold the position: 5 of 5 passes, 5 of 4
    // fails.
    if (total && *total < *position) return fail("Invalid field size");
    if (r.at("context") == "change") {
      auto previous = number_of(r, "previous_position");
      // The range check comes first so that *previous is read only when it holds a number. An
      // unchanged position is not a change and is refused.
      if (!below("previous_position", 100) || *previous == *position)
        return fail("Invalid previous position");
    }
  }
  return {};
}

} // namespace

// The range includes 1 and excludes the limit; a missing, null or non-numeric member gives false.
bool speech_number_at_least_one_below(const json::object& request, std::string_view member,
                                      double limit) {
  auto n = number_of(request, member);
  return n && *n >= 1 && *n < limit;
}

// Refuses unknown members, then builds a new object by walking the schema's properties, and last
// applies the rules that span members. The first failure ends the check.
std::expected<json::object, std::string> voice_request_validate(const json::value& value) {
  const json::object* request = value.if_object();
  if (!request) return std::unexpected(std::string("Speech object required"));
  const json::value& schema = *json::get(voice_catalogue(), "schema");
  const json::object& properties = *json::get_object(schema, "properties");
  for (const auto& m : *request)
    if (!properties.contains(m.key()))
      return std::unexpected(std::string("Unexpected speech field"));
  json::object out;
  for (const auto& p : properties) {
    // A member given as null is converted like any other value; the default applies only when the
    // member is absent.
    auto it = request->find(p.key());
    if (it != request->end()) {
      auto converted = convert(p.key(), p.value(), it->value());
      if (!converted) return std::unexpected(std::move(converted.error()));
      out[p.key()] = std::move(*converted);
    } else if (const json::value* d = json::get(p.value(), "default")) {
      // Defaults of number members are spoken as floating-point numbers like given ones.
      auto converted = convert(p.key(), p.value(), *d);
      // A default that does not convert under its own schema is used as it stands instead of
      // failing the request.
      out[p.key()] = converted ? std::move(*converted) : *d;
    } else {
      // A property without a default is therefore required.
      return std::unexpected("Missing speech " + std::string(p.key()));
    }
  }
  // Cleaning follows conversion, so a schema length limit applies to the name as given, even if
  // cleaning would shorten it.
  if (auto& name = out["driver_name"]; name.is_string()) name = clean_driver_name(name.as_string());
  if (auto ok = kind_rules(out); !ok) return std::unexpected(ok.error());
  return out;
}

} // namespace quill::voice
