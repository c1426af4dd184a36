#include "kestal/common/saturating.hpp"
#include "kestal/workflow/store.hpp"

namespace kestal::workflow {

std::int64_t PageBounds::end() const { return sat_add(offset, limit); }

PageBounds page_bounds(std::int64_t limit, std::int64_t offset) {
  return PageBounds{limit < 0 ? 0 : limit, offset < 0 ? 0 : offset};
}

}  // namespace kestal::workflow
