// Build step: packs one page folder into Brotli-compressed assets, a GResource manifest and
// the table the shell serves them from, with the hashes of the page's inline scripts.
//
//   asset_pack OUT_DIR RESOURCE_PREFIX PAGE_DIR   packs PAGE_DIR's index.html, styles.css and
//                                                 its src/*.js as "/main.js"
//   asset_pack --script PAGE_DIR                  writes PAGE_DIR's "/main.js" to stdout, for
//                                                 the page tests to serve what the build packs
//
// "/main.js" is made by page_script() (page_script.hpp), the one join of the page's files.
#include <brotli/encode.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "gui/tools/page_script.hpp"

namespace {

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "asset_pack: %s\n", text.c_str());
  std::exit(1);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) fail("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Writes only when the content changed, so an unchanged page rebuilds nothing after it.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::error_code ignored;
  if (std::filesystem::exists(path, ignored)) {
    std::ifstream existing(path, std::ios::binary);
    std::string old{std::istreambuf_iterator<char>(existing), std::istreambuf_iterator<char>()};
    if (old == content) return;
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file.write(content.data(), static_cast<std::streamsize>(content.size())))
    fail("cannot write " + path.string());
}

std::string brotli(const std::string& input) {
  std::string out(BrotliEncoderMaxCompressedSize(input.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             input.size(), reinterpret_cast<const std::uint8_t*>(input.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

// The policy's hash-source form of one script text: 'sha256-<Base64 of the digest>'.
std::string hash_source(std::string_view script) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(script.data()),
                    static_cast<gssize>(script.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, length);
  std::string result = "'sha256-" + std::string(base64) + "'";
  g_free(base64);
  return result;
}

// The exact bytes of every inline script of the document: the text between a <script> tag
// without a src attribute and its closing tag, untouched (the browser hashes those bytes).
std::vector<std::string> inline_scripts(const std::string& html) {
  static const std::regex open_tag(R"(<script\b([^>]*)>)", std::regex::icase);
  static const std::regex source_attribute(R"((^|\s)src\s*=)", std::regex::icase);
  static const std::regex close_tag(R"(</script\s*>)", std::regex::icase);
  std::vector<std::string> scripts;
  auto at = html.cbegin();
  std::smatch open;
  while (std::regex_search(at, html.cend(), open, open_tag)) {
    auto body_start = open[0].second;
    std::smatch close;
    if (!std::regex_search(body_start, html.cend(), close, close_tag))
      fail("a <script> tag is never closed");
    std::string attributes = open[1].str();
    if (!std::regex_search(attributes, source_attribute))
      scripts.emplace_back(body_start, close[0].first);
    at = close[0].second;
  }
  return scripts;
}

std::string c_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Asset {
  std::string path;  // as served
  std::string mime;
  std::string content;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--script") {
    auto script = orvantix::gui::page_script(argv[2]);
    if (!script) fail(script.error());
    if (std::fwrite(script->data(), 1, script->size(), stdout) != script->size())
      fail("cannot write the script");
    return 0;
  }
  if (argc != 4)
    fail("usage: asset_pack OUT_DIR RESOURCE_PREFIX PAGE_DIR | asset_pack --script PAGE_DIR");
  std::filesystem::path out_dir = argv[1];
  std::string prefix = argv[2];
  std::filesystem::path page_dir = argv[3];
  std::string html = read_file(page_dir / "index.html");
  auto script = orvantix::gui::page_script(page_dir);
  if (!script) fail(script.error());
  std::vector<Asset> assets{
      {"/index.html", "text/html; charset=utf-8", html},
      {"/main.js", "text/javascript; charset=utf-8", *script},
      {"/styles.css", "text/css; charset=utf-8", read_file(page_dir / "styles.css")},
  };
  std::filesystem::create_directories(out_dir);

  std::ostringstream manifest;
  manifest << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\""
           << prefix << "\">\n";
  for (const Asset& asset : assets) {
    std::string file = asset.path.substr(1) + ".br";
    write_file(out_dir / file, brotli(asset.content));
    manifest << "    <file>" << file << "</file>\n";
  }
  manifest << "  </gresource>\n</gresources>\n";
  write_file(out_dir / "page.gresource.xml", manifest.str());

  std::string hashes;
  for (const std::string& text : inline_scripts(html)) {
    if (!hashes.empty()) hashes += ' ';
    hashes += hash_source(text);
  }
  std::ostringstream table;
  table << "// Generated by asset_pack from the page folder: the page assets of this program.\n"
        << "#include \"gui/page_assets.hpp\"\n\n"
        << "extern \"C\" GResource* orvantix_page_get_resource(void);\n\n"
        << "namespace orvantix::gui {\n\n"
        << "const PageBundle& page_bundle() {\n"
        << "  static const PageAsset assets[] = {\n";
  for (const Asset& asset : assets) {
    table << "      {" << c_string(asset.path) << ", " << c_string(asset.mime) << ", "
          << c_string(prefix + asset.path + ".br") << ", " << asset.content.size() << "u},\n";
  }
  table << "  };\n"
        << "  static const PageBundle bundle{orvantix_page_get_resource(), assets, "
        << c_string(hashes) << "};\n"
        << "  return bundle;\n"
        << "}\n\n"
        << "}  // namespace orvantix::gui\n";
  write_file(out_dir / "page_bundle.cpp", table.str());
  return 0;
}
