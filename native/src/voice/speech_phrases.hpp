// Speech requests and the sentences made from them: the request check against the catalogue's
// schema (lenient inputs converted, defaults filled in, the driver's name cleaned), the call-out
// phrase builder over the built-in phrase tables, spoken durations and the Latin-to-Cyrillic
// rewriting of names. All pure; the tables are parsed once and shared read-only.
#pragma once

#include "core/json.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace quill::voice {

// The normalised request (all 22 members in schema order) or the first failure's text.
std::expected<json::object, std::string> voice_request_validate(const json::value& value);
bool speech_number_at_least_one_below(const json::object& request, std::string_view member,
                                      double limit);

// The built-in phrase tables, parsed once.
const json::value& phrase_tables();

std::expected<std::string, std::string> speech_phrase_build(const json::value& value);
std::string speech_language_code(std::string_view voice_id);
std::string speech_int_field_text(const json::object& request, std::string_view member);
int speech_delta_class(double delta);
std::string speech_fill_time(const json::value& tmpl, std::string_view duration);

std::expected<std::string, std::string> speech_duration_words(double seconds,
                                                              std::string_view language);
std::string speech_number_word(const json::value& table, std::int64_t n, bool feminine);
std::string speech_transliterate(std::string_view text, std::string_view language);

} // namespace quill::voice
