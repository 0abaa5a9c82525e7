/*
 * Builds a JSON object by pushing keys and values onto a Boost.JSON value_stack while counting the
 * members of each open object. Closing an object hands its count to push_object, which folds that
 * many key and value pairs into one value on the stack. That value then completes the key pushed
 * by open_object, so opens and closes must pair up before finish releases the root.
 */
#include "intake/packet_members.hpp"

#include <cmath>
#include <stdexcept>

namespace quill::intake {

MemberWriter::MemberWriter(std::span<unsigned char> scratch)
    : stack_({}, scratch.data(), scratch.size()) {
  stack_.reset(); // the values it builds use the default resource
}

void MemberWriter::push_key(std::string_view key) {
  stack_.push_key(key);
  ++counts_[depth_];
}

void MemberWriter::add_double(std::string_view key, double d) {
  push_key(key);
  stack_.push_double(d);
}

void MemberWriter::add_num(std::string_view key, double d) {
  push_key(key);
  if (std::isfinite(d))
    stack_.push_double(d);
  else
    stack_.push_null();
}

void MemberWriter::add_int(std::string_view key, std::int64_t i) {
  push_key(key);
  stack_.push_int64(i);
}

void MemberWriter::add_uint(std::string_view key, std::uint64_t u) {
  push_key(key);
  stack_.push_uint64(u);
}

void MemberWriter::add_bool(std::string_view key, bool b) {
  push_key(key);
  stack_.push_bool(b);
}

void MemberWriter::add_text(std::string_view key, std::string_view text) {
  push_key(key);
  stack_.push_string(text);
}

void MemberWriter::add_null(std::string_view key) {
  push_key(key);
  stack_.push_null();
}

void MemberWriter::add_value(std::string_view key, const json::value& v) {
  push_key(key);
  push_copy(v);
}

void MemberWriter::push_copy(const json::value& v) {
  // As deep as the value itself, like its copy constructor.
  switch (v.kind()) {
  case json::kind::null:
    stack_.push_null();
    break;
  case json::kind::bool_:
    stack_.push_bool(v.get_bool());
    break;
  case json::kind::int64:
    stack_.push_int64(v.get_int64());
    break;
  case json::kind::uint64:
    stack_.push_uint64(v.get_uint64());
    break;
  case json::kind::double_:
    stack_.push_double(v.get_double());
    break;
  case json::kind::string:
    stack_.push_string(v.get_string());
    break;
  case json::kind::array:
    for (const json::value& e : v.get_array())
      push_copy(e);
    stack_.push_array(v.get_array().size());
    break;
  case json::kind::object:
    for (const auto& m : v.get_object()) {
      // Goes to the stack directly, because the member push_key would add these inner keys to the
      // count of the object being written.
      stack_.push_key(m.key());
      push_copy(m.value());
    }
    stack_.push_object(v.get_object().size());
    break;
  }
}

void MemberWriter::open_object(std::string_view key) {
  // Level 0 is the root, so with kMaxDepth at 4 three nested objects can be open at once.
  if (depth_ + 1 == kMaxDepth) throw std::length_error("MemberWriter: objects nested too deep");
  // The key is pushed before depth_ rises, so it counts as a member of the parent; the new level
  // then starts from zero.
  push_key(key);
  counts_[++depth_] = 0;
}

void MemberWriter::close_object() {
  if (depth_ == 0) throw std::logic_error("MemberWriter: no open object to close");
  stack_.push_object(counts_[depth_--]);
}

json::object MemberWriter::finish() {
  if (depth_ != 0) throw std::logic_error("MemberWriter: an object is still open");
  stack_.push_object(counts_[0]);
  json::value v = stack_.release();
  return std::move(v.get_object());
}

} // namespace quill::intake
