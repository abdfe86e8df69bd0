// The page's one script: how a page folder's src/*.js become the text served as "/main.js".
// The build packs this text (asset_pack), and the page tests serve the very same text: the
// WebKit ones through this header, the Chromium ones through `orvantix_asset_pack --script`.
#pragma once

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvantix::gui {

// The script files of a page folder in the order they are joined: src/*.js by file name. The
// reason when the folder cannot be listed, so a wrong path packs no empty page.
inline std::expected<std::vector<std::filesystem::path>, std::string> page_script_files(
    const std::filesystem::path& page_dir) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  const std::filesystem::path src = page_dir / "src";
  for (std::filesystem::directory_iterator it(src, error), end; !error && it != end;
       it.increment(error))
    if (it->path().extension() == ".js") files.push_back(it->path());
  if (error) return std::unexpected("cannot list " + src.string() + ": " + error.message());
  std::sort(files.begin(), files.end());
  return files;
}

// "/main.js" of `page_dir`: strict mode for the whole script, then each script file under a
// banner line that names it (a reader of the joined text, or of a line number in a stack trace,
// finds the file a line came from), each closed by a line break so that a last-line comment can
// never swallow the next file's first line. The reason when a file cannot be read.
inline std::expected<std::string, std::string> page_script(const std::filesystem::path& page_dir) {
  std::string out =
      "// main.js: the page folder's src/*.js joined in file-name order "
      "(gui/tools/page_script.hpp).\n"
      "'use strict';\n";
  auto files = page_script_files(page_dir);
  if (!files) return std::unexpected(files.error());
  for (const auto& file : *files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + file.string());
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    out += "\n// ==== src/" + file.filename().string() + " ====\n";
    out += text;
    if (!text.empty() && text.back() != '\n') out += '\n';
  }
  return out;
}

}  // namespace orvantix::gui
