// Answer bodies in the content codings the session's requests advertise, decoded.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace orvantix::dxtrade {

// `body` with every coding of a Content-Encoding value undone, last applied first: gzip
// (x-gzip), deflate (zlib-wrapped, or raw as some servers send it), br, zstd and identity.
// An unknown coding, a corrupt stream or a decoded body longer than `limit` is an error text.
std::expected<std::string, std::string> decode_body(std::string_view content_encoding,
                                                    std::string body, std::size_t limit);

}  // namespace orvantix::dxtrade
