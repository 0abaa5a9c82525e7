// Pieces shared by the recording module's files: reading a sample's extras member, and collecting
// member names of many objects into one ascending set. A lap's samples and channel
// objects nearly always carry the same names in the same order, so an object whose name list
// repeats the previous one's is recognised by a positional comparison and adds nothing, which
// keeps the collection to one cheap pass over thousands of objects.
#pragma once

#include "core/json.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quill::engine {

// The sample's extras member `key`; nullptr when the sample or its extras is not an object or
// lacks the member.
inline const json::value* extras_member(const json::value& sample, std::string_view key) {
  const json::object* extras = json::get_object(sample, "extras");
  return extras ? extras->if_contains(key) : nullptr;
}

class NameSetCollector {
 public:
  // True when `o` has exactly the member names of the previous object checked, in the same order
  // (its names are then already collected); otherwise `o` becomes the previous object.
  bool repeats_previous(const json::object& o) {
    if (previous_ && previous_->size() == o.size()) {
      auto a = previous_->begin();
      auto b = o.begin();
      while (b != o.end() && a->key() == b->key()) ++a, ++b;
      if (b == o.end()) return true;
    }
    previous_ = &o;
    return false;
  }

  // The viewed text must outlive the collector (it is a key of an input object).
  void insert(std::string_view name) { names_.insert(name); }

  // The collected names in ascending byte order.
  std::vector<std::string> take() const {
    std::vector<std::string> out(names_.begin(), names_.end());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  const json::object* previous_ = nullptr;
  std::unordered_set<std::string_view> names_;
};

}  // namespace quill::engine
