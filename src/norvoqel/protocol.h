// The two schemes by which the console can be reached, with their default
// ports.
#pragma once

#include <string_view>

namespace norvoqel {

struct Protocol {
  std::string_view name;
  int default_port;

  friend bool operator==(const Protocol&, const Protocol&) = default;
};

inline constexpr Protocol HTTP{"http", 80};
inline constexpr Protocol HTTPS{"https", 443};

}  // namespace norvoqel
