// Handing freed heap pages back to the system after large requests and dry runs.
#pragma once

namespace orvane::rpc::detail {

// Gives the freed pages back when `last` (the last large piece of work of a burst has ended), or
// at most once a second while a burst lasts. The allocator keeps freed pages in the arena of the
// thread that freed them, and the RPC's threads outlive their connections, so without this a
// burst leaves the node holding its peak for good; the walk of the arenas is paid only by large
// work, never by small requests.
void trim_heap_after_large_work(bool last);

}  // namespace orvane::rpc::detail
