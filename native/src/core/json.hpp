// The project's one JSON layer: parsing (lenient and strict), the compact and pretty writers with
// the system's number forms, the two kinds of member removal, and small typed readers.
//
// Values are boost::json values; objects keep insertion order, which many records rely on.
// Never call boost::json::serialize for output: it writes doubles as 1E0. Use write_compact.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill::json {

using boost::json::array;
using boost::json::kind;
using boost::json::object;
using boost::json::string;
using boost::json::value;

// The result of every core operation: the value itself, or the system's error text.
using Result = std::expected<value, std::string>;

// Parses one JSON text. Duplicate keys keep the last value. The error is the reader's message.
std::expected<value, std::string> parse(std::string_view text);

// What parse_with_text_members reads: the value, and for each name asked for the text of that
// member, when it was read as text.
struct TextMembers {
  value v;
  std::vector<std::optional<std::string>> texts;
};

// As parse, except for the members of a top-level object named in `names` whose value is a list
// or an object: no value is made of such a member, its text is written instead (as write_compact
// writes the value parse makes of it) and the member holds an empty list or object in its place.
// A long text that is read to be written again spares making its values. Nothing when one of
// `names` is a member twice or an object inside such a member has a duplicate key (the text would
// not be that of the value); parse reads such a text. Errors are parse's.
std::expected<std::optional<TextMembers>, std::string>
parse_with_text_members(std::string_view text, std::span<const std::string_view> names);

// As parse, but stricter, for texts from outside such as recording manifests: a duplicate key in
// any object is an error ("duplicate key: <key>", names compared after escapes are resolved),
// at most 127 levels of arrays and objects may be nested, and a number beyond the binary64
// range fails ("number out of range") instead of reading as an infinity.
std::expected<value, std::string> parse_strict(std::string_view text);

// Compact text: no blanks, keys in insertion order, non-ASCII kept, doubles in shortest
// round-trip digits (".0" on whole values; exponent form outside 1e-5..1e16, as "1e-6", "1e+16").
// A non-finite double is written as null.
std::string write_compact(const value& v);
// write_compact's text of `v` appended to `out`.
void append_compact(std::string& out, const value& v);
// A text as write_compact writes a JSON string of it, appended to `out`.
void append_compact(std::string& out, std::string_view text);
// write_compact's text of `v` in consecutive pieces, each cut once it holds at least
// `piece_bytes` (between members and elements; a long string may make one longer).
std::vector<std::string> write_compact_pieces(const value& v, std::size_t piece_bytes);

// Pretty text: two-space indent, "key": value, one member or element a line; empty
// containers as {} and [].
std::string write_pretty(const value& v);

// How a double is spelt. Plain is the compact writer's form; Canonical is the form of
// canonical text (exponent below 1e-4 or from 1e16 on, at least two exponent digits: 1e-05).
enum class DoubleStyle { Plain, Canonical };
std::string format_double(double d, DoubleStyle style);

// A double stored as a JSON value: a number when finite, null otherwise.
value num(double d);

// Removes `key`; the last member moves into the gap (the order of the others changes).
bool erase_swap_last(object& obj, std::string_view key);
// Removes `key`, keeping the order of the remaining members.
bool erase_keep_order(object& obj, std::string_view key);

// Member lookup that tolerates non-objects: nullptr when `v` is not an object or lacks `key`.
//
// Every reader below that hands back a pointer, reference or view into its argument refuses a
// temporary at compile time. Without that, an object (or a list, a text, a value returned by a
// call) given where a value is expected is silently copied into a temporary value, and the answer
// points into that copy, which is gone at the end of the statement. Objects are read in place by
// their own overloads.
const value* get(const value& v, std::string_view key);
value* get(value& v, std::string_view key);
const value* get(const object& obj, std::string_view key);
value* get(object& obj, std::string_view key);
const value* get(const value&&, std::string_view) = delete;
const value* get(const object&&, std::string_view) = delete;

// A copy of the member `key`, null when `v` is not an object or lacks it.
value copy_member(const value& v, std::string_view key);
value copy_member(const object& obj, std::string_view key);
// The member `key` read in place, or a shared null when `v` is not an object or lacks it: the
// reading of copy_member without the copy.
const value& member_or_null(const value& v, std::string_view key);
const value& member_or_null(const object& obj, std::string_view key);
const value& member_or_null(const value&&, std::string_view) = delete;
const value& member_or_null(const object&&, std::string_view) = delete;

// Makes `target` equal to `source` (members in the same order, numbers of the same kind),
// reusing the target's memory where the two have the same shape: objects with the same keys in
// the same order, lists of the same length, texts, scalars set in place. A stream's sample
// replaces the previous one this way at every step, and consecutive samples share their shape.
void assign_reusing(value& target, const value& source);
void assign_reusing(value& target, const object& source);

// Typed readers: nothing when absent, null or of another kind.
std::optional<std::string_view> get_string(const value& v, std::string_view key);
std::optional<std::string_view> get_string(const object& obj, std::string_view key);
std::optional<std::string_view> get_string(const value&&, std::string_view) = delete;
std::optional<std::string_view> get_string(const object&&, std::string_view) = delete;
const object* get_object(const value& v, std::string_view key);
const object* get_object(const object& obj, std::string_view key);
const object* get_object(const value&&, std::string_view) = delete;
const object* get_object(const object&&, std::string_view) = delete;
const array* get_array(const value& v, std::string_view key);
const array* get_array(const object& obj, std::string_view key);
const array* get_array(const value&&, std::string_view) = delete;
const array* get_array(const object&&, std::string_view) = delete;
// The readers that answer by value take temporaries; the object overloads spare the copy.
std::optional<bool> get_bool(const value& v, std::string_view key);
std::optional<bool> get_bool(const object& obj, std::string_view key);
// A JSON integer (signed or unsigned that fits int64); a double is not an integer here.
std::optional<std::int64_t> get_int(const value& v, std::string_view key);
std::optional<std::int64_t> get_int(const object& obj, std::string_view key);
// Any JSON number as a double (booleans and texts are not numbers here).
std::optional<double> get_number(const value& v, std::string_view key);
std::optional<double> get_number(const object& obj, std::string_view key);
std::optional<double> as_number(const value& v);
std::optional<std::int64_t> as_int(const value& v);

// A 64-bit digest of a value as its text is written: kinds (the integer 10 and the double 10.0
// differ), sizes, keys in order and values; values written as one text digest alike (an unsigned
// integer that a signed one holds, a double that is not finite and null). Two values of one
// digest are taken to be written as the same text; it tells apart what this system made, not
// what an outsider chose to collide.
std::uint64_t fingerprint(const value& v);
// The fingerprint of the value parse makes of `text`, taken without making the value; nothing
// when parse would fail. For a text without duplicate keys: parse keeps the last of them in the
// place of the first, which the text alone does not show.
std::optional<std::uint64_t> fingerprint_text(std::string_view text);

}  // namespace quill::json
