// Speech request checks, the phrase builder and spoken durations in the phrase languages.
#include "core/dispatch.hpp"
#include "voice/speech.hpp"
#include "voice/speech_phrases.hpp"

#include <gtest/gtest.h>

using namespace quill;
using namespace quill::voice;

namespace {

// Tests the path from a speech request to spoken text: checking and normalising the request,
// choosing and filling a phrase, and writing out durations and names. Requests are written as JSON
// text and parsed here, then go either to validation alone or to the phrase builder. Tables of
// cases compare whole strings, so punctuation, spacing and the + signs in Russian and Ukrainian
// words all count. A separate test checks the shape of the language tables that the phrases draw
// on.
json::value req(std::string_view text) { return *json::parse(text); }

// Gives "ok" or the error text, so that the refusal table can compare plain strings. The
// normalised request is dropped here; tests that need it call the validator directly.
std::string validate_error(std::string_view text) {
  auto r = voice_request_validate(req(text));
  return r ? std::string("ok") : r.error();
}

// Marks a failure with "error: " so that a refused request shows up as a readable mismatch instead
// of reading a result that holds no value.
std::string phrase(std::string_view text) {
  auto r = speech_phrase_build(req(text));
  return r ? *r : "error: " + r.error();
}

} // namespace

TEST(SpeechRequest, NormalisedDefaults) {
  auto r = voice_request_validate(req(R"({"voice":"en-gb","kind":"test"})"));
  ASSERT_TRUE(r) << r.error();
  // Two fields went in and 22 come out: validation fills in the absent ones, so later code can
  // read a field without testing for it.
  EXPECT_EQ(r->size(), 22u);
  EXPECT_EQ(r->at("include_time"), true);
  // The number kind is fixed as well as the value. Gain is a double and variant an integer,
  // whichever way the request wrote them or left them out.
  EXPECT_TRUE(r->at("speech_gain").is_double());
  EXPECT_EQ(r->at("speech_gain"), 0.8);
  EXPECT_TRUE(r->at("variant").is_int64());
  EXPECT_EQ(r->at("variant"), 0);
  EXPECT_TRUE(r->at("driver_name").is_null());
  EXPECT_EQ(r->begin()->key(), "voice");
  // Covers the accepted conversions: the integer 80 becomes 80.0, the text "0.5" becomes a number,
  // "Yes" becomes true, and true as a lap number becomes 1.
  auto s = voice_request_validate(req(
      R"({"voice":"en-gb","kind":"lap","seconds":80,"speech_gain":"0.5","radio":"Yes","lap_number":true,"include_lap_number":true})"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->at("seconds").is_double());
  EXPECT_EQ(s->at("seconds"), 80.0);
  EXPECT_EQ(s->at("speech_gain"), 0.5);
  EXPECT_EQ(s->at("radio"), true);
  EXPECT_EQ(s->at("lap_number"), 1);
}

// Pairs each bad request with its exact message, which also fixes the order of checks: a request
// with an unknown field and no voice is refused for the field. Conversions are narrower for some
// kinds: variant refuses both "1" and 1.0, although a gain given as numeric text is accepted. The
// later rows have valid fields that do not fit together for the kind, such as position 7 in a
// field of 5 cars.
TEST(SpeechRequest, Refusals) {
  struct Case {
    const char* request;
    const char* error;
  } cases[] = {
      {R"([1])", "Speech object required"},
      {R"({"kind":"test","bogus":1})", "Unexpected speech field"},
      {R"({"kind":"test"})", "Missing speech voice"},
      {R"({"voice":"en-gb"})", "Missing speech kind"},
      {R"({"voice":"zz","kind":"test"})", "Unsupported speech value"},
      {R"({"voice":"en-gb","kind":"sing"})", "Unsupported speech value"},
      {R"({"voice":5,"kind":"test"})", "Speech string required"},
      {R"({"voice":"en-gb","kind":"test","speech_gain":1.5})", "Speech number outside maximum"},
      {R"({"voice":"en-gb","kind":"test","speech_gain":-1})", "Speech number outside minimum"},
      {R"({"voice":"en-gb","kind":"test","speech_gain":"loud"})", "Speech number required"},
      {R"({"voice":"en-gb","kind":"test","speech_gain":null})", "Speech number required"},
      {R"({"voice":"en-gb","kind":"pit_average","seconds":6000})", "Invalid speech value"},
      {R"({"voice":"en-gb","kind":"pit_average","seconds":5999.96})", "Invalid speech value"},
      {R"({"voice":"en-gb","kind":"test","radio":"maybe"})", "Speech boolean required"},
      {R"({"voice":"en-gb","kind":"test","radio":1.0})", "Speech boolean required"},
      {R"({"voice":"en-gb","kind":"test","variant":1.0})", "Speech integer required"},
      {R"({"voice":"en-gb","kind":"test","variant":"1"})", "Speech integer required"},
      {R"({"voice":"en-gb","kind":"test","variant":3})", "Speech number outside maximum"},
      {R"({"voice":"en-gb","kind":"test","lap_number":12.5})", "Invalid speech value"},
      {R"({"voice":"en-gb","kind":"test","driver_name":"abcdefghijklmnopqrstuvwxy"})",
       "Invalid speech value"},
      {R"({"voice":"en-gb","kind":"lap","include_time":false})", "Empty lap callout"},
      {R"({"voice":"en-gb","kind":"lap","seconds":0.5})", "Invalid completed lap"},
      {R"({"voice":"en-gb","kind":"lap","include_lap_number":true,"seconds":80})",
       "Invalid lap number"},
      {R"({"voice":"en-gb","kind":"fuel"})", "Unsupported fuel warning"},
      {R"({"voice":"en-gb","kind":"fuel_estimate","fuel_laps":0})", "Invalid fuel estimate"},
      {R"({"voice":"en-gb","kind":"remaining_laps"})", "Invalid remaining lap count"},
      {R"({"voice":"en-gb","kind":"pit_average"})", "Invalid stint average"},
      {R"({"voice":"en-gb","kind":"sector_delta","sector":2})", "Invalid sector delta"},
      {R"({"voice":"en-gb","kind":"position","position":3})", "Invalid position update"},
      {R"({"voice":"en-gb","kind":"position","position":7,"total_cars":5,"context":"lap"})",
       "Invalid field size"},
      {R"({"voice":"en-gb","kind":"position","position":3,"previous_position":3,"context":"change"})",
       "Invalid previous position"},
      {R"({"voice":"en-gb","kind":"position","position":3,"context":"change"})",
       "Invalid previous position"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_error(c.request), c.error) << c.request;
}

// Unsupported marks are removed before spaces are tidied: "a ** b" would leave two spaces in the
// middle, and the result has one. Letters outside ASCII and curly apostrophes are kept. A name
// with nothing left, such as "!!!", becomes null and not an empty string.
TEST(SpeechRequest, DriverNameCleaning) {
  struct Case {
    const char* given;
    // A JSON value and not a string, so that a case can expect null.
    json::value expected;
  } cases[] = {
      {"#1 Fan!", "1 Fan"},
      {"!!!", nullptr},
      {"  Anna    Lee  ", "Anna Lee"},
      {"O'Neil-Smith_Jr.", "O'Neil-Smith_Jr."},
      {"Łukasz ’Ace’", "Łukasz ’Ace’"},
      {"a ** b", "a b"},
  };
  for (const auto& c : cases) {
    // Built as an object, not parsed from text, so the names need no JSON escaping.
    json::object r{{"voice", "en-gb"}, {"kind", "test"}, {"driver_name", c.given}};
    auto v = voice_request_validate(r);
    ASSERT_TRUE(v) << c.given;
    EXPECT_EQ(v->at("driver_name"), c.expected) << c.given;
  }
}

// The sign of a delta picks the wording: -0.512 is "faster", 1.5 is "slower", and a tiny one such
// as 0.04 counts as unchanged. For positions a larger number is worse, so going from 3 to 5 is
// "lost" and from 2 to 1 is "gained". The variant field picks among wordings of the same message,
// and a driver name is put in front with a comma.
TEST(PhraseBuilder, EnglishSentences) {
  struct Case {
    const char* request;
    const char* text;
  } cases[] = {
      {R"({"voice":"en-gb","kind":"lap","include_lap_number":true,"lap_number":5,"seconds":83.45,"lap_delta":-0.512})",
       "Lap five. Lap time. one minute, twenty three point four five seconds. zero point five one "
       "two seconds faster than last lap."},
      {R"({"voice":"en-us","kind":"race_start","variant":2})", "Race is on. Good luck out there."},
      {R"({"voice":"en-gb","kind":"test","variant":1})",
       "Radio check. I hear you loud and clear. Your engineer is on the radio."},
      {R"({"voice":"en-gb","kind":"lap","include_time":false,"best":true})", "Session best lap."},
      {R"({"voice":"en-gb","kind":"lap","include_time":false,"lap_delta":0.04})",
       "Lap time unchanged."},
      {R"({"voice":"en-gb","kind":"lap","seconds":61,"best":true,"variant":1})",
       "New session best: one minute, one second."},
      {R"({"voice":"en-gb","kind":"lap","include_time":false,"lap_delta":1.5})",
       "one point five seconds slower than last lap."},
      {R"({"voice":"en-gb","kind":"sector_delta","sector":2,"delta":0.049})",
       "Sector two is level with your best."},
      {R"({"voice":"en-gb","kind":"sector_delta","sector":1,"delta":-0.25})",
       "Sector one: zero point two five seconds up on your best."},
      {R"({"voice":"en-gb","kind":"position","context":"lap","position":3})",
       "Lap complete. You are third."},
      {R"({"voice":"en-gb","kind":"position","context":"change","position":5,"previous_position":3})",
       "Position lost. You are fifth."},
      {R"({"voice":"en-gb","kind":"position","context":"change","position":1,"previous_position":2})",
       "Position gained. You are first."},
      {R"({"voice":"en-gb","kind":"position","context":"starting","position":3})",
       "Starting position, Pthree."},
      {R"({"voice":"en-gb","kind":"position","context":"lap","position":21})",
       "Lap complete. You are twenty first."},
      {R"({"voice":"en-gb","kind":"fuel","laps":2})", "Low fuel. About two laps remaining."},
      {R"({"voice":"en-gb","kind":"fuel_estimate","fuel_laps":7})",
       "Estimated fuel range, seven laps."},
      {R"({"voice":"en-gb","kind":"fuel_estimate","fuel_laps":7,"variant":1})",
       "At this rate, about seven laps of fuel left."},
      {R"({"voice":"en-gb","kind":"remaining_laps","remaining_laps":3})", "Three laps remaining."},
      {R"({"voice":"en-gb","kind":"pit_average","seconds":90.1})",
       "Average stint lap: one minute, thirty point one seconds."},
      {R"({"voice":"en-gb","kind":"race_start","driver_name":"Max_V"})",
       "Max_V, Race start. Good luck."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phrase(c.request), c.text) << c.request;
  }
  // Through the core's operation interface.
  json::object op{
      {"op", "speech_phrase"},
      {"request",
       req(R"({"voice":"en-gb","kind":"lap","include_lap_number":true,"lap_number":5,"seconds":83.45,"lap_delta":-0.512})")}};
  // The same request as the first case, sent through the dispatcher, must give the same sentence.
  auto answer = core::core_dispatch_op(op);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "Lap five. Lap time. one minute, twenty three point four five seconds. zero "
                     "point five one two seconds faster than last lap.");
  // Leaving out the request gives the validator's own message, not a separate one for this
  // operation.
  EXPECT_EQ(core::core_dispatch_op(json::object{{"op", "speech_phrase"}}).error(),
            "Speech object required");
}

TEST(PhraseBuilder, RussianNameIsWrittenInCyrillic) {
  auto text = phrase(R"({"voice":"ru","kind":"race_start","driver_name":"Red Fox"})");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // sentence after the name is left open.
  EXPECT_EQ(text.rfind("Ред Фокс, ", 0), 0u) << text;
}

// Time is rounded to thousandths before it is split into minutes and seconds. 59.9996 becomes
// 60.000 and reads "one minute, zero seconds", never sixty seconds. Trailing zeros are dropped but
// inner ones are spoken: 83.45 ends in "four five", 125.005 in "zero zero five". Languages differ
// in form: Russian names the fraction's unit, so 0.5 is five tenths and 22.11 ends in eleven
// hundredths, and it leaves out zero seconds after a whole minute.
TEST(SpokenNumbers, Durations) {
  struct Case {
    double seconds;
    const char* language;
    const char* words;
  } cases[] = {
      {0, "en", "zero seconds"},
      {1, "en", "one second"},
      {60, "en", "one minute, zero seconds"},
      {61, "en", "one minute, one second"},
      {83.45, "en", "one minute, twenty three point four five seconds"},
      {0.512, "en", "zero point five one two seconds"},
      {125.005, "en", "two minutes, five point zero zero five seconds"},
      {5999.9994, "en", "ninety nine minutes, fifty nine point nine nine nine seconds"},
      {0.0005, "en", "zero point zero zero one seconds"},
      {59.9996, "en", "one minute, zero seconds"},
      {0, "ru", "ноль сек+унд"},
      {1, "ru", "одн+а сек+унда"},
      {60, "ru", "мин+ута"},
      {61, "ru", "мин+ута одн+а сек+унда"},
      {0.5, "ru", "пять дес+ятых"},
      {125.005, "ru", "две мин+уты пять сек+унд, пять т+ысячных"},
      {22.11, "ru", "дв+адцать две сек+унды, од+иннадцать с+отых"},
      {60, "uk", "одн+а хвил+ина"},
      {61, "uk", "одн+а хвил+ина, одн+а"},
      {0, "uk", "нуль"},
      {1, "de", "eins Sekunden"},
      {83.45, "de", "eine Minute, dreiundzwanzig Komma vier fünf Sekunden"},
      {121.5, "es", "dos minutos, uno coma cinco segundos"},
      {61, "fr", "une minute, un secondes"},
  };
  for (const auto& c : cases) {
    auto w = speech_duration_words(c.seconds, c.language);
    ASSERT_TRUE(w) << c.seconds << " " << c.language;
    EXPECT_EQ(*w, c.words) << c.seconds << " " << c.language;
  }
  // 5999.9996 is below the limit as given but rounds up to 6000.000, so it is refused, while
  // 5999.9994 above rounds down and passes. NaN needs its own case because every ordered
  // comparison with it is false, so a plain range test can miss it.
  for (double bad : {5999.9996, 6000.0, -1.0, std::nan("")})
    EXPECT_EQ(speech_duration_words(bad, "en").error(), "Invalid duration") << bad;
}

// Every language table has the English table's shape, so no lookup falls through to silence.
TEST(PhraseTables, EveryLanguageHasTheFullShape) {
  const json::value& t = phrase_tables();
  std::vector<std::string> order;
  for (const auto& l : t.as_object())
    order.emplace_back(l.key());
  EXPECT_EQ(order, (std::vector<std::string>{"ru", "uk", "en", "de", "es", "fr", "it", "pt"}));
  for (const auto& l : t.as_object()) {
    const json::value& table = l.value();
    // Adds the language code to any failure reported in this pass of the loop, since the checks
    // below do not name it.
    SCOPED_TRACE(std::string(l.key()));
    // A fatal check: a wrong count here ends the test instead of going on through a table of the
    // wrong shape.
    ASSERT_EQ(table.at("numbers").as_array().size(), 2u);
    for (const auto& list : table.at("numbers").as_array())
      EXPECT_EQ(list.as_array().size(), 1000u);
    EXPECT_EQ(table.at("static").as_object().size(), 13u);
    // Three wordings per entry match the variants 0 to 2 that requests may ask for; 3 is refused
    // as outside the maximum.
    for (const auto& k : table.at("static").as_object())
      EXPECT_EQ(k.value().as_array().size(), 3u);
    EXPECT_EQ(table.at("range").as_object().size(), 99u);
    EXPECT_EQ(table.at("position").as_object().size(), 99u);
    // First place cannot be reached by losing a position, and 99 is the last entry, so no listed
    // position could be gained from behind it. Code that reads these entries must not expect both
    // keys at the two ends.
    EXPECT_FALSE(table.at("position").at("1").as_object().contains("loss"));
    EXPECT_FALSE(table.at("position").at("99").as_object().contains("gain"));
    // The last index is 999, so a lap number up to that can be used as the index directly.
    EXPECT_EQ(table.at("lap_number").as_array().size(), 1000u);
    EXPECT_EQ(table.at("lap_number").at(0), "");
    for (const auto& tmpl : table.at("lap_delta").as_array())
      EXPECT_TRUE(tmpl.is_string());
    // True for de, es, fr, it and pt, so German is included despite the name. These five must have
    // a minute table, and ru, uk and en must not.
    bool romance = l.key() != "en" && l.key() != "ru" && l.key() != "uk";
    EXPECT_EQ(table.as_object().contains("minute"), romance);
    if (romance) {
      // Indexes 0 to 99 cover the largest duration accepted, which is just under 100 minutes.
      EXPECT_EQ(table.at("minute").as_array().size(), 100u);
      EXPECT_EQ(table.at("minute").at(0), "");
    }
  }
}

// Voice codes with a region or suffix use the base language's table: "es-419" speaks Spanish and
// "ru+f3" Russian. The cases also cover forms that depend on the count, such as "eine Runde" for 1
// in German.
TEST(PhraseBuilder, OtherLanguages) {
  struct Case {
    const char* request;
    const char* text;
  } cases[] = {
      {R"({"voice":"ru","kind":"lap","include_lap_number":true,"lap_number":2,"seconds":125.005})",
       "Круг два. Вр+емя кр+уга: две мин+уты пять сек+унд, пять т+ысячных."},
      {R"({"voice":"ru+f3","kind":"race_start","driver_name":"Shchuka"})",
       "Щука, Старт г+онки. Уд+ачи."},
      {R"({"voice":"uk","kind":"remaining_laps","remaining_laps":5})",
       "Зал+ишилося п'ять круг+ів."},
      {R"({"voice":"de","kind":"fuel_estimate","fuel_laps":1})",
       "Geschätzte Reichweite: eine Runde."},
      {R"({"voice":"es-419","kind":"sector_delta","sector":3,"delta":-1.5})",
       "Sector tres: uno coma cinco segundos más rápido que tu mejor."},
      {R"({"voice":"fr","kind":"position","context":"lap","position":21})",
       "Tour terminé. Tu es en position vingt et un."},
      {R"({"voice":"it+f3","kind":"fuel","laps":1})", "Carburante basso. Circa un giro rimanente."},
      {R"({"voice":"pt-br","kind":"lap","include_time":false,"lap_delta":0.01})",
       "Tempo de volta sem alterações."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(phrase(c.request), c.text) << c.request;
}

// Longer letter groups win over shorter ones: "Shch" becomes the one letter Щ. The two languages
// part on some sounds, so "yo" is ё in Russian and йо in Ukrainian. An underscore becomes a space,
// and a capital inside a word is lowered, so "bigTop" comes out in small letters while the J after
// the underscore stays large.
TEST(SpokenNumbers, Transliteration) {
  struct Case {
    const char* text;
    const char* ru;
    const char* uk;
  } cases[] = {
      {"Red Fox", "Ред Фокс", "Ред Фокс"},
      {"yoga", "ёга", "йога"},
      {"Yellow_Jet", "Еллов Джет", "Єллов Джет"},
      {"Shchuka", "Щука", "Щука"},
      {"bigTop", "бигтоп", "бігтоп"},
      {"Team-7", "Теам-7", "Теам-7"},
      {"Ivan", "Иван", "Іван"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(speech_transliterate(c.text, "ru"), c.ru) << c.text;
    EXPECT_EQ(speech_transliterate(c.text, "uk"), c.uk) << c.text;
  }
  // A language other than these two gets the text back untouched, underscore included.
  EXPECT_EQ(speech_transliterate("Yellow_Jet", "en"), "Yellow_Jet");
}

TEST(SpeechHeader, PercentEncoding) {
  // Letters, digits and the full stop stay as they are, while the space becomes %20 and the colon
  // %3A.
  EXPECT_EQ(engineer_text_header("Lap time. 1:23"), "Lap%20time.%201%3A23");
}
