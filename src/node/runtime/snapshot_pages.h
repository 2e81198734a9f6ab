// Large pages for the buffers a snapshot fills.
#pragma once

#include <cstddef>

namespace orvane::node {

// Asks the kernel to back a large buffer (4 MiB or more) with large pages before it is first
// written. A snapshot fills tens of megabytes of fresh memory, and on machines where each first
// touch of a small page is costly that touch costs more than hashing the bytes. A hint only:
// where the kernel declines, nothing changes.
void prefer_large_pages(const void* data, std::size_t bytes);

}  // namespace orvane::node
