// The call-out phrase builder, spoken durations and name transliteration.
#include "voice/speech_phrases.hpp"

#include "core/embedded.hpp"
#include "voice/voice.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <regex>

namespace quill::voice {

namespace {

// Builds the text of a call-out from a request and the embedded phrase tables. speech_phrase_build
// validates the request, picks the table by the voice's language and the phrase by kind and
// variant, and fills "{time}" with words from speech_duration_words. A driver name, transliterated
// for ru and uk, goes in front. Table lookups return this shared null value when an entry is
// absent, and text_of turns it into empty text, so a phrase that ends up empty is reported as an
// error.
const json::value& null_value() {
  static const json::value v;
  return v;
}

const json::value& at_index(const json::value& v, std::int64_t i) {
  const json::array* a = v.if_array();
  if (!a || i < 0 || static_cast<std::size_t>(i) >= a->size()) return null_value();
  return (*a)[static_cast<std::size_t>(i)];
}
// The lookups return references into their argument, so temporaries are refused at compile time;
// the result would dangle.
const json::value& at_index(const json::value&&, std::int64_t i) = delete;

const json::value& at_key(const json::value& v, std::string_view k) {
  return json::member_or_null(v, k);
}
const json::value& at_key(const json::value&&, std::string_view k) = delete;

std::string text_of(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

// minute and second are indexed by slavic_form; fraction is indexed by the number of decimal
// places minus one, then by fraction_form.
struct SlavicUnits {
  const char* minute[3];
  const char* second[3]; // empty for Ukrainian: seconds are spoken without a unit
  const char* fraction[3][2];
};

constexpr SlavicUnits kRussian{
    {"мин+ута", "мин+уты", "мин+ут"},
    {"сек+унда", "сек+унды", "сек+унд"},
    {{"дес+ятая", "дес+ятых"}, {"с+отая", "с+отых"}, {"т+ысячная", "т+ысячных"}}};
constexpr SlavicUnits kUkrainian{
    {"хвил+ина", "хвил+ини", "хвил+ин"},
    {"", "", ""},
    {{"дес+ята", "дес+ятих"}, {"с+ота", "с+отих"}, {"т+исячна", "т+исячних"}}};

// Chooses the plural form: 0 for 1, 21, 31; 1 for 2 to 4, 22 to 24; 2 for the rest. 11 to 14 are
// tested first, because 12 ends in 2 but takes form 2.
int slavic_form(std::int64_t n) {
  std::int64_t h = n % 100, t = n % 10;
  if (h >= 11 && h <= 14) return 2;
  if (t == 1) return 0;
  if (t >= 2 && t <= 4) return 1;
  return 2;
}

// Fractions have two forms: 1 and 21 take the singular, while 11 and 5 take the plural.
int fraction_form(std::int64_t n) {
  return (n % 10 == 1 && !(n % 100 >= 11 && n % 100 <= 14)) ? 0 : 1;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// An absent or non-numeric member reads as 0, the same as a real zero.
double member_number(const json::object& r, std::string_view k) {
  auto it = r.find(k);
  if (it == r.end() || !it->value().is_number()) return 0;
  return it->value().to_number<double>();
}

bool member_true(const json::object& r, std::string_view k) {
  auto it = r.find(k);
  return it != r.end() && it->value().is_bool() && it->value().as_bool();
}

// The duration words of |member|, or "Invalid duration".
std::expected<std::string, std::string> field_words(const json::object& r, std::string_view lang,
                                                    std::string_view member) {
  // The sign is dropped because a duration must not be negative; direction is chosen separately
  // through speech_delta_class.
  return speech_duration_words(std::fabs(member_number(r, member)), lang);
}

} // namespace

// Loaded on the first call and kept for the life of the process, so references into the tables
// stay valid.
const json::value& phrase_tables() {
  static const json::value tables = voice_embedded_json("phrase-tables.json");
  return tables;
}

std::string speech_language_code(std::string_view voice_id) {
  return voice_catalogue_language(voice_id).value_or("en");
}

// Produces a table key. Negative values, doubles and absent members all become "0", so they select
// the entry for zero.
std::string speech_int_field_text(const json::object& request, std::string_view member) {
  auto it = request.find(member);
  if (it == request.end()) return "0";
  auto n = json::as_int(it->value());
  if (!n || *n < 0 || it->value().is_double()) return "0";
  return std::to_string(*n);
}

// Indexes the delta templates: 0 for a negative delta, 1 for practically none, 2 for a positive
// one. So -0.2 gives 0, 0.04 gives 1 and 0.05 gives 2.
int speech_delta_class(double delta) {
  if (std::fabs(delta) < 0.05) return 1;
  return delta < 0 ? 0 : 2;
}

std::string speech_fill_time(const json::value& tmpl, std::string_view duration) {
  if (!tmpl.is_string()) return {};
  std::string out(tmpl.as_string());
  constexpr std::string_view kMark = "{time}";
  // The search resumes behind the inserted words, so inserted text is not scanned again.
  for (std::size_t at = out.find(kMark); at != std::string::npos;
       at = out.find(kMark, at + duration.size()))
    out.replace(at, kMark.size(), duration);
  return out;
}

// Row 0 holds the base forms and row 1 the feminine ones. A number outside the row yields an empty
// string.
std::string speech_number_word(const json::value& table, std::int64_t n, bool feminine) {
  return text_of(at_index(at_index(at_key(table, "numbers"), feminine ? 1 : 0), n));
}

// Accepts 0 up to, but not including, 6000 seconds and rounds to milliseconds. Working in whole
// milliseconds after that keeps floating-point noise out of the spoken digits.
std::expected<std::string, std::string> speech_duration_words(double x, std::string_view language) {
  const std::string invalid = "Invalid duration";
  if (!std::isfinite(x) || x < 0 || x >= 6000) return std::unexpected(invalid);
  char buf[64];
  // Fixed format without a precision gives the shortest digits that read back as the same value,
  // with no exponent to parse.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  auto dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string frac =
      dot == std::string_view::npos ? std::string() : std::string(text.substr(dot + 1));
  // Padding guarantees three millisecond digits and a fourth for rounding, even when there is no
  // fraction.
  frac += "0000";
  // For 83.4567 this is 83000 + 456 + 1 = 83457, which splits into 1 minute, 23 seconds and 457
  // ms.
  std::int64_t u = std::atoll(std::string(whole).c_str()) * 1000 +
                   std::atoi(frac.substr(0, 3).c_str()) + (frac[3] >= '5' ? 1 : 0);
  // Rounding can pass the limit checked above: 5999.9996 becomes 6000000 and is refused.
  if (u > 5'999'999) return std::unexpected(invalid);
  std::int64_t m = u / 60000, s = u / 1000 - 60 * m, ms = u % 1000;
  // Adding 1000 keeps leading zeros: 50 ms gives "1050", then "050", then "05" once trailing zeros
  // go. Two places remain, so Slavic languages say five hundredths. Whole seconds leave it empty.
  std::string f = std::to_string(1000 + ms).substr(1);
  while (!f.empty() && f.back() == '0')
    f.pop_back();
  const std::size_t w = f.size();

  const json::value& table = at_key(phrase_tables(), language);
  auto base = [&](std::int64_t n) { return speech_number_word(table, n, false); };
  auto fem = [&](std::int64_t n) { return speech_number_word(table, n, true); };
  auto digit_words = [&] {
    std::vector<std::string> words;
    for (char d : f)
      words.push_back(base(d - '0'));
    return join(words, " ");
  };

  if (language == "en") {
    std::string out;
    if (u >= 60000) out = base(m) + " " + (u < 120000 ? "minute" : "minutes") + ", ";
    out += base(s);
    if (w > 0) out += " point " + digit_words();
    // The singular is used for exactly one second; 1.5 is "seconds".
    out += w > 0 ? " seconds" : (s == 1 ? " second" : " seconds");
    return out;
  }
  if (language == "ru" || language == "uk") {
    const SlavicUnits& units = language == "ru" ? kRussian : kUkrainian;
    std::vector<std::string> parts;
    if (u >= 60000) {
      // Russian says the bare word for a single minute, without a number; Ukrainian keeps the
      // number.
      if (language == "ru" && u < 120000)
        parts.emplace_back(units.minute[0]);
      else
        parts.push_back(fem(m) + " " + units.minute[slavic_form(m)]);
    }
    // Zero seconds are left out when minutes or a fraction are spoken, but kept for a duration of
    // exactly 0, which would otherwise have no words.
    if (s != 0 || (parts.empty() && w == 0)) {
      if (language == "ru")
        parts.push_back(fem(s) + " " + units.second[slavic_form(s)]);
      else
        parts.push_back(fem(s));
    }
    if (w > 0) {
      // The fraction is read as one number: "457" is 457 thousandths and "05" is 5 hundredths.
      std::int64_t v = std::atoll(f.c_str());
      parts.push_back(fem(v) + " " + units.fraction[w - 1][fraction_form(v)]);
    }
    // Minutes and seconds are joined by a space, so the comma is left for the fraction. Here
    // parts[1] is the seconds entry, because both conditions were met above.
    if (language == "ru" && s != 0 && u >= 60000) {
      parts[0] += " " + parts[1];
      parts.erase(parts.begin() + 1);
    }
    return join(parts, ", ");
  }
  // The minute entry is followed directly by the seconds, so the table must supply any separator
  // itself. Entry 0 is looked up too when there are no minutes.
  std::string out = text_of(at_index(at_key(table, "minute"), m)) + base(s);
  if (w > 0) out += " " + text_of(at_key(table, "decimal")) + " " + digit_words();
  out += " " + text_of(at_key(table, "seconds_unit"));
  return out;
}

// Replaces runs of ASCII letters and copies other bytes as they are, so names already in Cyrillic
// pass through. Other languages get the text back unchanged, underscores included.
std::string speech_transliterate(std::string_view text, std::string_view language) {
  if (language != "ru" && language != "uk") return std::string(text);
  const bool uk = language == "uk";
  struct Rule {
    std::string_view latin, ru, uk;
  };
  // Tried in this order, so "shch" must come before "sh"; otherwise it would become two letters.
  static constexpr Rule kMulti[] = {{"shch", "щ", "щ"}, {"zh", "ж", "ж"}, {"kh", "х", "х"},
                                    {"ts", "ц", "ц"},   {"ch", "ч", "ч"}, {"sh", "ш", "ш"},
                                    {"yu", "ю", "ю"},   {"ya", "я", "я"}, {"yo", "ё", "йо"},
                                    {"ye", "е", "є"},   {"ph", "ф", "ф"}, {"th", "т", "т"}};
  // Indexed by letter from 'a' to 'z', then 0 for Russian and 1 for Ukrainian.
  static constexpr std::string_view kSingle[26][2] = {
      {"а", "а"}, {"б", "б"}, {"к", "к"},   {"д", "д"}, {"е", "е"}, {"ф", "ф"}, {"г", "г"},
      {"х", "х"}, {"и", "і"}, {"дж", "дж"}, {"к", "к"}, {"л", "л"}, {"м", "м"}, {"н", "н"},
      {"о", "о"}, {"п", "п"}, {"к", "к"},   {"р", "р"}, {"с", "с"}, {"т", "т"}, {"у", "у"},
      {"в", "в"}, {"в", "в"}, {"кс", "кс"}, {"й", "й"}, {"з", "з"}};
  static const std::regex run("[A-Za-z]+");
  std::string out;
  std::string input(text);
  std::size_t last = 0;
  for (auto it = std::sregex_iterator(input.begin(), input.end(), run);
       it != std::sregex_iterator(); ++it) {
    auto pos = static_cast<std::size_t>(it->position());
    out.append(input, last, pos - last);
    std::string word = it->str();
    bool capital = word[0] >= 'A' && word[0] <= 'Z';
    // Lowercasing makes the rules match and keeps the index into kSingle within 0 to 25. Only a
    // leading capital is restored, so "VER" becomes "Вер".
    for (char& c : word)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string cyr;
    // At each position a multi-letter rule wins over the single letter: "max" has no such rule and
    // becomes "м", "а", "кс".
    for (std::size_t i = 0; i < word.size();) {
      bool matched = false;
      for (const Rule& r : kMulti)
        if (std::string_view(word).substr(i).starts_with(r.latin)) {
          cyr += uk ? r.uk : r.ru;
          i += r.latin.size();
          matched = true;
          break;
        }
      if (!matched) cyr += kSingle[word[i++] - 'a'][uk ? 1 : 0];
    }
    if (capital) {
      // Every first letter here is a two-byte Cyrillic letter (U+0400..U+045F).
      unsigned cp = ((static_cast<unsigned char>(cyr[0]) & 0x1F) << 6) |
                    (static_cast<unsigned char>(cyr[1]) & 0x3F);
      // Capitals lie 0x20 below а to я, and 0x50 below letters such as ё, є and і: U+0436 becomes
      // U+0416, U+0451 becomes U+0401.
      if (cp >= 0x430 && cp <= 0x44F)
        cp -= 0x20;
      else if (cp >= 0x450 && cp <= 0x45F)
        cp -= 0x50;
      cyr[0] = static_cast<char>(0xC0 | (cp >> 6));
      cyr[1] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    out += cyr;
    last = pos + static_cast<std::size_t>(it->length());
  }
  out.append(input, last);
  for (char& c : out)
    if (c == '_') c = ' ';
  return out;
}

// The at() calls rely on voice_request_validate returning an object that carries those keys.
std::expected<std::string, std::string> speech_phrase_build(const json::value& value) {
  auto validated = voice_request_validate(value);
  if (!validated) return std::unexpected(std::move(validated.error()));
  const json::object& r = *validated;
  std::string lang = speech_language_code(r.at("voice").as_string());
  const json::value& table = at_key(phrase_tables(), lang);
  std::int64_t variant = 0;
  // A negative or non-integer variant falls back to 0; one past the end of its list finds no text.
  if (auto v = json::as_int(r.at("variant")); v && *v >= 0) variant = *v;
  std::string_view kind = r.at("kind").as_string();

  std::string text;
  const json::value& statics = at_key(table, "static");
  // Static phrases are looked up first, so a kind present there does not reach the branches below.
  if (statics.is_object() && statics.as_object().contains(kind)) {
    text = text_of(at_index(at_key(statics, kind), variant));
  } else if (kind == "lap") {
    std::vector<std::string> parts;
    if (member_true(r, "include_lap_number"))
      parts.push_back(text_of(
          at_index(at_key(table, "lap_number"), json::as_int(r.at("lap_number")).value_or(0))));
    // With the time spoken, "best" selects another template; without it, "best" becomes a phrase
    // of its own.
    if (member_true(r, "include_time")) {
      auto words = field_words(r, lang, "seconds");
      if (!words) return std::unexpected(words.error());
      const json::value& tmpl =
          at_index(at_index(at_key(table, "lap_time"), member_true(r, "best") ? 1 : 0), variant);
      parts.push_back(speech_fill_time(tmpl, *words));
    } else if (member_true(r, "best")) {
      parts.push_back(text_of(at_key(table, "lap_best")));
    }
    if (!r.at("lap_delta").is_null()) {
      double delta = member_number(r, "lap_delta");
      auto words = field_words(r, lang, "lap_delta");
      if (!words) return std::unexpected(words.error());
      parts.push_back(speech_fill_time(
          at_index(at_key(table, "lap_delta"), speech_delta_class(delta)), *words));
    }
    text = join(parts, " ");
  } else if (kind == "fuel") {
    text = text_of(at_key(at_key(table, "fuel"), speech_int_field_text(r, "laps")));
  } else if (kind == "fuel_estimate") {
    text = text_of(
        at_index(at_key(at_key(table, "range"), speech_int_field_text(r, "fuel_laps")), variant));
  } else if (kind == "remaining_laps") {
    text = text_of(at_key(at_key(table, "remaining"), speech_int_field_text(r, "remaining_laps")));
  } else if (kind == "pit_average") {
    auto words = field_words(r, lang, "seconds");
    if (!words) return std::unexpected(words.error());
    text = speech_fill_time(at_key(table, "pit_average"), *words);
  } else if (kind == "sector_delta") {
    double delta = member_number(r, "delta");
    auto words = field_words(r, lang, "delta");
    if (!words) return std::unexpected(words.error());
    const json::value& tmpl =
        at_index(at_key(at_key(table, "sector"), speech_int_field_text(r, "sector")),
                 speech_delta_class(delta));
    text = speech_fill_time(tmpl, *words);
  } else if (kind == "position") {
    std::string key = text_of(r.at("context"));
    // A lower number is a better place: moving from 5 to 3 is a gain.
    if (key == "change")
      key = member_number(r, "position") < member_number(r, "previous_position") ? "gain" : "loss";
    text = text_of(
        at_key(at_key(at_key(table, "position"), speech_int_field_text(r, "position")), key));
  } else {
    return std::unexpected(std::string("Unsupported phrase"));
  }
  // Checked before the name is added, so a name is not spoken without a message.
  if (text.empty()) return std::unexpected(std::string("Empty speech"));
  if (const json::value& name = r.at("driver_name"); name.is_string())
    return speech_transliterate(name.as_string(), lang) + ", " + text;
  return text;
}

} // namespace quill::voice
