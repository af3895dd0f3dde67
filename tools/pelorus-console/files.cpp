/*
 * Loads the page files of one folder into a map keyed by request path and answers requests out of
 * that map. findWebFiles picks the folder, the constructor fills the map, and serve only looks up
 * and copies, so an edited page shows only once a new WebFiles is built.
 */
#include "files.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

constexpr uintmax_t kMaxFileBytes = 1 << 20;
constexpr size_t kMaxFiles = 64;

// The nullptr makes the constructor skip the file, so this list also decides what is served. The
// comparison is case-sensitive: "page.HTML" is left out.
const char* typeOf(const std::string& ext) {
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  return nullptr;
}

// Pages may load what the console serves and nothing else.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace

WebFiles::WebFiles(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::filesystem::path& p = entry.path();
    const char* type = typeOf(p.extension().string());
    if (!type || !entry.is_regular_file() || entry.file_size() > kMaxFileBytes) continue;
    if (files_.size() == kMaxFiles) break;
    std::ifstream in(p, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    files_["/" + p.filename().string()] = {type, body.str()};
  }
  // A folder that cannot be opened sets ec and gives an empty loop, so it ends in this error too.
  if (!files_.count("/index.html"))
    throw std::runtime_error(dir.string() + ": no index.html there (give --files DIR)");
}

std::optional<http::Response> WebFiles::serve(const std::string& path) const {
  // Keys are matched whole, so a path with ".." or a query in it finds nothing.
  auto it = files_.find(path == "/" ? "/index.html" : path);
  if (it == files_.end()) return std::nullopt;
  http::Response r;
  r.contentType = it->second.type;
  r.body = it->second.body;
  r.headers = {{"Content-Security-Policy", kPolicy}, {"Cache-Control", "no-cache"},
               {"Referrer-Policy", "no-referrer"}};
  return r;
}

std::filesystem::path findWebFiles(const std::string& given, const char* argv0) {
  if (!given.empty()) return given;
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(argv0, ec);
  std::filesystem::path bin = self.parent_path();
  for (const std::filesystem::path& candidate : {bin / "web", bin / ".." / "share" / "pelorus" / "console"})
    if (std::filesystem::exists(candidate / "index.html", ec)) return candidate;
  // Returned though no index.html was found, so that the WebFiles constructor names this folder in
  // its error.
  return bin / ".." / "share" / "pelorus" / "console";
}
