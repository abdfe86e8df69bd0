// Reading the page assets out of the program's GResource and decompressing them.
#include "gui/page_assets.hpp"

#include <brotli/decode.h>

#include <cstdint>

namespace orvantix::gui {

// Only an exact match of the served path counts. If no entry matches, or its resource cannot be
// looked up, the result is nullopt.
std::optional<ServedAsset> read_page_asset(const PageBundle& bundle, std::string_view path) {
  for (const PageAsset& asset : bundle.assets) {
    if (asset.path != path) continue;
    std::string resource(asset.resource);
    GBytes* bytes = g_resource_lookup_data(bundle.resource, resource.c_str(),
                                           G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return std::nullopt;
    gsize stored_size = 0;
    auto* stored = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &stored_size));
    // The output is sized to the recorded uncompressed size. Anything that does not fit fails the
    // decode, and output shorter than recorded is rejected by the size check below.
    std::string content(asset.size, '\0');
    std::size_t size = content.size();
    BrotliDecoderResult result = BrotliDecoderDecompress(
        stored_size, stored, &size, reinterpret_cast<std::uint8_t*>(content.data()));
    g_bytes_unref(bytes);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
    return ServedAsset{asset.mime, std::move(content)};
  }
  return std::nullopt;
}

}  // namespace orvantix::gui
