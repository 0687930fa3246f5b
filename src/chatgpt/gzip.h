#pragma once
// One gzip member (RFC 1952) of a byte string at the highest level, with a
// fixed header (no name, time 0, extra flags 2, system 255), so the same
// input always gives the same bytes on any thread.
//
// THREAD-SAFETY: any thread; shares nothing.
#include <string>
#include <string_view>

#include "core/expected.h"

namespace chatgpt {

core::Expected<std::string> gzip_bytes(std::string_view input);

}  // namespace chatgpt
