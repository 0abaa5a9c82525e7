// The answer shapes of the shared desktop command list (desktop/src/command_list.json): what in
// an answer does not fit its listed shape, one text per fault.
#pragma once

#include "core/json.hpp"

#include <string>
#include <vector>

namespace quill::desktop::testing {

inline std::string json_kind(const json::value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

inline std::vector<std::string> shape_faults(const json::value& shape, const json::value& v,
                                             const std::string& path = "answer") {
  const std::string kind = json_kind(v);
  if (shape.is_string()) {
    std::string want(shape.as_string());
    // Bytes reach the page over the shell's scheme; through the message bridge they are base64.
    if (want == "any" || want == kind || (want == "bytes" && kind == "string")) return {};
    return {path + ": " + want + " expected, " + kind + " given"};
  }
  if (const json::value* inner = json::get(shape, "nullable"))
    return v.is_null() ? std::vector<std::string>{} : shape_faults(*inner, v, path);
  if (const json::value* inner = json::get(shape, "array")) {
    if (!v.is_array()) return {path + ": array expected, " + kind + " given"};
    std::vector<std::string> faults;
    for (std::size_t i = 0; i < v.as_array().size(); ++i)
      for (auto& f : shape_faults(*inner, v.as_array()[i], path + "[" + std::to_string(i) + "]"))
        faults.push_back(std::move(f));
    return faults;
  }
  if (!v.is_object()) return {path + ": object expected, " + kind + " given"};
  std::vector<std::string> faults;
  for (const auto& [key, inner] : shape.at("object").as_object()) {
    const json::value* member = v.as_object().if_contains(key);
    if (!member) {
      faults.push_back(path + "." + std::string(key) + ": missing");
      continue;
    }
    for (auto& f : shape_faults(inner, *member, path + "." + std::string(key)))
      faults.push_back(std::move(f));
  }
  return faults;
}

} // namespace quill::desktop::testing
