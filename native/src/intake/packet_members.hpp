// Writes a JSON object member by member, in order, and builds it in one step when it is closed.
//
// The decoder writes about two hundred members per datagram (the packet fields and the sample
// extras). object::emplace looks every key up before inserting it and inserts one at a time; the
// writer instead collects the members on a boost::json::value_stack and builds each object's
// table at once, which costs about half as much. Keys must therefore be unique within each
// object (a repeated key would keep its first place but its last value), which the decoder's
// fixed member tables guarantee. The finished object owns its storage (the default resource);
// only the writer's scratch memory is borrowed.
#pragma once

#include "core/json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quill::intake {

class MemberWriter {
public:
  // `scratch` holds the members while they are written; when it is too small the writer
  // continues on the heap.
  explicit MemberWriter(std::span<unsigned char> scratch);
  MemberWriter() : MemberWriter(std::span<unsigned char>()) {}
  MemberWriter(const MemberWriter&) = delete;
  MemberWriter& operator=(const MemberWriter&) = delete;

  void add_double(std::string_view key, double d); // stored as it is, like object::emplace
  void add_num(std::string_view key, double d);    // as json::num: null when not finite
  void add_int(std::string_view key, std::int64_t i);
  void add_uint(std::string_view key, std::uint64_t u);
  void add_bool(std::string_view key, bool b);
  void add_text(std::string_view key, std::string_view text);
  void add_null(std::string_view key);
  void add_value(std::string_view key, const json::value& v); // a deep copy

  // A nested object under `key`: the members written until close_object belong to it.
  void open_object(std::string_view key);
  void close_object();

  // The outermost object; the writer is spent afterwards.
  json::object finish();

private:
  void push_key(std::string_view key);
  void push_copy(const json::value& v);

  static constexpr std::size_t kMaxDepth = 4;
  boost::json::value_stack stack_;
  std::array<std::size_t, kMaxDepth> counts_{};
  std::size_t depth_ = 0;
};

} // namespace quill::intake
