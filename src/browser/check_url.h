#pragma once
// The page address check of the browser tool's "open" action: turns the
// loosely written url argument (full addresses, bare hosts, local servers,
// workspace file paths) into the address the browser is sent to, or refuses
// it with a sentence that says what may be opened.
//
// Reads the file system to test and resolve paths, changes nothing. Any
// thread.
#include <string>
#include <string_view>

#include "core/expected.h"
#include "workspace/paths.h"

namespace browser {

// The address to open, or one of "url is empty.", "Only http, https and file
// pages can be opened, not {}: links.", "{} does not exist.", "{} cannot be
// opened as a page.". http, https and file addresses come back in their
// normalised form; "data:" and "about:blank" unchanged. File addresses are
// not limited to the folders (the caller decides what that means).
core::Expected<std::string> browser_check_url(std::string_view url, const workspace::WorkspaceFolders& folders);

// The local path of a "file:" address with an empty or "localhost" host,
// percent-decoded; empty when the address is not such a file address or
// its path names nothing (a NUL byte, see core::system_path).
std::string browser_file_url_path(std::string_view url);

}  // namespace browser
