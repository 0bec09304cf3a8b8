/*
 * Enlarges the target string at least twofold and refreshes the cached pointer and capacity.
 */
#include "relay/OutputBuffer.h"

#include <algorithm>

namespace quorvane::injection {

void OutputBuffer::Grow(size_t extra) {
  text.resize(std::max({text.size() * 2, used + extra, size_t{256}}));
  base = &text[0];
  capacity = text.size();
}

}  // namespace quorvane::injection
