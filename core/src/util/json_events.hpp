// Reading a JSON document strictly without building it, for answers of thousands of elements read
// straight into their records.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "result.hpp"

namespace quelt::util {

// What `read_strict` tells of a document, in the text's order: containers opened and closed,
// member names, strings, and any other value. The texts may be moved from.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual void begin_object() = 0;
  virtual void begin_array() = 0;
  virtual void end() = 0;  // of the innermost open container
  virtual void name(std::string& text) = 0;
  virtual void text(std::string& value) = 0;
  virtual void other() = 0;  // null, a boolean or a number
};

// Reads one document as `parse_strict` does, refusing the same texts with the same errors, without
// building it. The events of a document refused may stop anywhere.
Result<void> read_strict(std::string_view text, JsonEvents& events);

// The events of a value already read, an object's members in the value's order.
void replay(const nlohmann::json& value, JsonEvents& events);

}  // namespace quelt::util
