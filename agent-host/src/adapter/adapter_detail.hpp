// Small helpers shared by the adapter's source files; not part of its interface.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "zark/json.hpp"

namespace adapter::detail {

// The member `key` of an object; null for a missing member and for a value
// that is not an object.
inline const zark::json::Value* member(const zark::json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
inline const zark::json::Value* member(const zark::json::Value* v, std::string_view key) {
  return v ? member(*v, key) : nullptr;
}

// The text of a string value, else null.
inline const std::string* text_of(const zark::json::Value* v) {
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace adapter::detail
