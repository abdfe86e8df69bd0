// Content codings a fake server applies to its answer bodies: gzip, deflate, br and zstd.
#pragma once

#include <string>
#include <string_view>

namespace orvantix::fakes {

enum class BodyCoding { Identity, Gzip, Deflate, Brotli, Zstd };

// The Content-Encoding token of a coding; empty for Identity.
std::string_view coding_token(BodyCoding coding);

// `body` compressed with `coding` (unchanged for Identity).
std::string encode_body(std::string_view body, BodyCoding coding);

}  // namespace orvantix::fakes
