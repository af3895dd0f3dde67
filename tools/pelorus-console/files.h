// The console's pages: the HTML, CSS and JavaScript files of one folder, read once at the
// start and served from memory, so no request path ever reaches the file system.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "http/server.h"

class WebFiles {
 public:
  // Throws std::runtime_error when the folder holds no index.html.
  explicit WebFiles(const std::filesystem::path& dir);
  // The file for "/name.ext" ("/" is /index.html), or nothing.
  std::optional<http::Response> serve(const std::string& path) const;
  size_t count() const { return files_.size(); }

 private:
  struct File {
    std::string type, body;
  };
  std::map<std::string, File> files_;  // by "/name.ext"
};

// Where the pages are: DIR when given, else beside the program in a build tree
// (web/), else the installed share/pelorus/console beside its bin/.
std::filesystem::path findWebFiles(const std::string& given, const char* argv0);
