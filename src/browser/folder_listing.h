#pragma once
// The page a folder's "file:" address shows, made by this program from the
// folder that was judged (the browser is never sent to the folder by its
// path, which a swapped link could lead elsewhere): its names only, each a
// link, in byte order, as the browser's own listing shows them.
//
// THREAD-SAFETY: free functions; any thread.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace browser {

// The most names a listing shows, and the most bytes of its list; a
// folder with more shows the first names in byte order and says how many
// more it holds.
inline constexpr size_t kListingNames = 4096;
inline constexpr size_t kListingPageBytes = 2u << 20;
// The most a listing holds while it is made, its names and its page, for
// an address of `url_bytes` (which its head shows).
constexpr size_t browser_listing_bytes(size_t url_bytes) {
    return kListingNames * 320 + kListingPageBytes + 32 * url_bytes + 1024;
}

// The listing of the folder held by `dir` (a descriptor of it, O_PATH
// will do), its links under `url`, the address the page asked for (a
// missing final "/" is added). Reads the folder through the descriptor
// alone; a folder that cannot be read fails with the os_error text.
// Blocks.
core::Expected<std::string> browser_folder_listing(int dir, std::string_view url);

}  // namespace browser
