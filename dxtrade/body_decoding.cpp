// Content codings undone with zlib, brotli and zstd, each within the body limit.
#include "dxtrade/body_decoding.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cctype>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace orvantix::dxtrade {
namespace {

using Decoded = std::expected<std::string, std::string>;

std::string too_long(std::size_t limit) {
  return fmt::format("the decoded body is larger than {} bytes", limit);
}

// window_bits: 15 + 32 reads a gzip or zlib header; -15 a raw deflate stream.
Decoded inflate_body(const std::string& body, int window_bits, std::size_t limit) {
  // Zero-initialised, so zlib uses its default allocator.
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK)
    return std::unexpected("cannot start inflating the body");
  // Calls inflateEnd on every return once the init has succeeded.
  std::unique_ptr<z_stream, decltype(&inflateEnd)> owner(&stream, &inflateEnd);
  // zlib's input pointer is not const; inflate only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  std::string out;
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    int code = inflate(&stream, Z_NO_FLUSH);
    // The bytes produced are kept before the checks, and the limit is tested after each chunk of
    // at most 16 KiB.
    out.append(chunk.data(), chunk.size() - stream.avail_out);
    if (out.size() > limit) return std::unexpected(too_long(limit));
    if (code == Z_STREAM_END) return out;
    // If all the input is used while output room was left and no stream end came, the body was cut
    // short.
    if (code != Z_OK || (stream.avail_in == 0 && stream.avail_out != 0)) {
      return std::unexpected(fmt::format("the body is not a whole deflate stream ({})", code));
    }
  }
}

Decoded brotli_body(const std::string& body, std::size_t limit) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected("cannot start decoding the brotli body");
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(body.data());
  std::size_t available_in = body.size();
  std::string out;
  std::array<std::uint8_t, 16 * 1024> chunk{};
  for (;;) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    if (out.size() > limit) return std::unexpected(too_long(limit));
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    // The whole body was already handed over, so a call that still needs more input means a
    // truncated body.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
      return std::unexpected("the body is not a whole brotli stream");
  }
}

Decoded zstd_body(const std::string& body, std::size_t limit) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(),
                                                                    &ZSTD_freeDStream);
  if (!stream) return std::unexpected("cannot start decoding the zstd body");
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  std::string out;
  std::array<char, 16 * 1024> chunk{};
  // Starts nonzero so the loop runs at least once, even on an empty body; a zero return means the
  // decoder ended a frame and flushed it.
  std::size_t code = 1;
  while (in.pos < in.size || code != 0) {
    ZSTD_outBuffer buffer{chunk.data(), chunk.size(), 0};
    code = ZSTD_decompressStream(stream.get(), &buffer, &in);
    if (ZSTD_isError(code))
      return std::unexpected(
          fmt::format("the body is not a zstd stream: {}", ZSTD_getErrorName(code)));
    out.append(chunk.data(), buffer.pos);
    if (out.size() > limit) return std::unexpected(too_long(limit));
    // With the input used up and output room to spare, a nonzero return cannot be met by more
    // data, so the last frame is unfinished. A full buffer instead loops to drain more output.
    if (in.pos == in.size && buffer.pos < buffer.size && code != 0) {
      return std::unexpected("the zstd body ends before its last frame");
    }
  }
  return out;
}

std::string lower_trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string out(text);
  // Calls tolower on the value as unsigned char, since a negative char would be outside its range.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::expected<std::string, std::string> decode_body(std::string_view content_encoding,
                                                    std::string body, std::size_t limit) {
  std::vector<std::string> codings;
  // The `<=` lets the piece after the last comma be read too: "gzip, br" yields gzip then br, and
  // a value with no comma is one piece.
  for (std::size_t start = 0; start <= content_encoding.size();) {
    std::size_t comma = content_encoding.find(',', start);
    if (comma == std::string_view::npos) comma = content_encoding.size();
    std::string coding = lower_trimmed(content_encoding.substr(start, comma - start));
    // Empty pieces and identity are dropped, so an empty or identity-only value returns the body
    // as given.
    if (!coding.empty() && coding != "identity") codings.push_back(std::move(coding));
    start = comma + 1;
  }
  // Codings are listed in the order applied, so they are undone from the end: for "gzip, br", br
  // is undone first.
  for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
    Decoded decoded;
    if (*coding == "gzip" || *coding == "x-gzip") {
      decoded = inflate_body(body, 15 + 32, limit);
    } else if (*coding == "deflate") {
      // 15 + 32 accepts a zlib or gzip header; if that fails, the body is read as a raw deflate
      // stream.
      decoded = inflate_body(body, 15 + 32, limit);
      if (!decoded) decoded = inflate_body(body, -15, limit);
    } else if (*coding == "br") {
      decoded = brotli_body(body, limit);
    } else if (*coding == "zstd") {
      decoded = zstd_body(body, limit);
    } else {
      return std::unexpected(fmt::format("unknown content coding {:?}", *coding));
    }
    // Each stage is held to the limit on its own, and the first failure's text is returned.
    if (!decoded) return decoded;
    body = std::move(*decoded);
  }
  return body;
}

}  // namespace orvantix::dxtrade
