// Body compression with zlib (gzip, deflate), the brotli encoder and zstd.
#include "tests/fakes/body_coding.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>

namespace orvantix::fakes {
namespace {

// Any encoder failure prints the failing call's name to standard error and ends the whole process,
// so a caller never gets back a partial or empty body.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "body coding failed: %s\n", what);
  std::abort();
}

// window_bits 15 + 16 writes the gzip wrapper, plain 15 the zlib wrapper that "deflate" means.
std::string zlib_encode(std::string_view body, int window_bits) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    fail("deflateInit2");
  }
  // deflateBound sizes the buffer for the whole input, so one deflate call with Z_FINISH must
  // write everything and return Z_STREAM_END; any other result aborts.
  std::string out(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) fail("deflate");
  // Trims the buffer to the bytes deflate actually wrote.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

std::string_view coding_token(BodyCoding coding) {
  switch (coding) {
    // Identity has no token, and the server's write() sends no Content-Encoding header for it.
    case BodyCoding::Identity: return "";
    case BodyCoding::Gzip: return "gzip";
    case BodyCoding::Deflate: return "deflate";
    case BodyCoding::Brotli: return "br";
    case BodyCoding::Zstd: return "zstd";
  }
  // Reached only for a value outside the enum's named cases.
  return "";
}

std::string encode_body(std::string_view body, BodyCoding coding) {
  switch (coding) {
    case BodyCoding::Identity: return std::string(body);
    case BodyCoding::Gzip: return zlib_encode(body, 15 + 16);
    case BodyCoding::Deflate: return zlib_encode(body, 15);
    case BodyCoding::Brotli: {
      // `size` goes into BrotliEncoderCompress as the room in `out` and comes back as the
      // compressed length, which the resize below keeps.
      std::size_t size = BrotliEncoderMaxCompressedSize(body.size());
      // A zero bound from the encoder falls back to a buffer of the body's size plus 1024 bytes.
      std::string out(size == 0 ? body.size() + 1024 : size, '\0');
      if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                 body.size(), reinterpret_cast<const uint8_t*>(body.data()), &size,
                                 reinterpret_cast<uint8_t*>(out.data()))) {
        fail("BrotliEncoderCompress");
      }
      out.resize(size);
      return out;
    }
    case BodyCoding::Zstd: {
      std::string out(ZSTD_compressBound(body.size()), '\0');
      // Level 3 for zstd; ZSTD_compressBound gives room for any input, and ZSTD_isError tells an
      // error code from a size.
      std::size_t size = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 3);
      if (ZSTD_isError(size)) fail("ZSTD_compress");
      out.resize(size);
      return out;
    }
  }
  // Reached only for a value outside the enum's named cases; the body then goes out unchanged.
  return std::string(body);
}

}  // namespace orvantix::fakes
