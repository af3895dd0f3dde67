// TempDir: a private directory for one test, removed with everything in it when the
// object goes. Under $TMPDIR when set, else /tmp.
//
//   TempDir dir;
//   dir.write("input.txt", "text");
//   setenv("PELORUS_REGISTRY", dir.file("registry.db").c_str(), 1);
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace pelorus_test {

// The whole content of a file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "pelorus") {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("TempDir: cannot create " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }
  std::string read(const std::string& name) const { return readFile(file(name)); }
  // Writes (replaces) a file in the directory and gives its path.
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    std::filesystem::path target = file(name);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("TempDir: cannot write " + target.string());
    return target;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace pelorus_test
