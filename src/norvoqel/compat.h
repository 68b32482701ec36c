// Text conversions of the console client. Every text it sends, signs or
// parses is UTF-8; these turn the values callers hand it into those bytes.
#pragma once

#include <string>
#include <string_view>

#include "norvoqel/json.h"
#include "norvoqel/result.h"

namespace norvoqel {

// A text as its UTF-8 bytes; any other value as its text form (a number in
// decimal, true as True, null as None).
std::string convert_to_bytes(const Json& value);

// The bytes unchanged when they are valid UTF-8; a failure naming the first
// bad byte otherwise.
Result<std::string> convert_to_string(std::string_view bytes);

}  // namespace norvoqel
