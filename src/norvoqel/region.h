// Service regions. The region only takes part in the default endpoint.
#pragma once

#include <string>
#include <vector>

namespace norvoqel {

struct Region {
  std::vector<std::string> region_id_list;
};

inline const Region BEIJING{{"bj"}};

}  // namespace norvoqel
