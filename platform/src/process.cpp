// Command line, module path, short path, computer name and process id.
#include <win/process.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

// Answers Windows queries about the process from Linux sources: /proc/self for the command line
// and executable path, the dynamic loader for library paths, and stat, gethostname and getpid for
// the rest. The calls that fill a caller's buffer check their arguments, fetch the text and then
// apply their own size rule, which differs from call to call. When a system call fails, errno goes
// through errorFromErrno into SetLastError, so nothing may disturb errno in between.
std::string buildCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string line;
  std::size_t begin = 0;
  while (begin < raw.size()) {
    std::size_t end = raw.find('\0', begin);
    if (end == std::string::npos) end = raw.size();
    std::string arg = raw.substr(begin, end - begin);
    if (!line.empty()) line += ' ';
    // Quotes keep an argument with a space in one piece: `app` and `a b` become `app "a b"`.
    line += arg.find(' ') == std::string::npos ? arg : '"' + arg + '"';
    begin = end + 1;
  }
  return line;
}

std::string executablePath() {
  std::string path(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return {};
    // readlink neither terminates its result nor reports truncation. A result that fills the
    // buffer may have been cut, so only a shorter one is accepted; otherwise the buffer doubles
    // and the link is read again.
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The file of a loaded library, found by asking the loader for each library's handle,
// so that an unknown handle is refused rather than dereferenced.
std::optional<std::string> libraryPath(HMODULE module) {
  void* self = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
  if (!self) return std::nullopt;
  link_map* map = nullptr;
  std::optional<std::string> found;
  if (dlinfo(self, RTLD_DI_LINKMAP, &map) == 0) {
    for (; map && !found; map = map->l_next) {
      if (!map->l_name || !*map->l_name) continue;
      // RTLD_NOLOAD finds only libraries already loaded, but a hit still adds a reference, which
      // the dlclose below gives back.
      void* handle = dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD);
      if (!handle) continue;
      if (handle == static_cast<void*>(module)) found = map->l_name;
      dlclose(handle);
    }
  }
  dlclose(self);
  return found;
}

// Windows copies what fits, terminated, and says how much it copied or needs.
DWORD copyTruncated(const std::string& text, LPSTR buffer, DWORD size) {
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() < size) {
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
  }
  // With size 3, "abc" is cut to "ab" and 3 is returned; with size 4 it fits and 3 is returned as
  // well. Only the last error tells the two apart.
  std::memcpy(buffer, text.data(), size - 1);
  buffer[size - 1] = '\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

}  // namespace

bool platform::isExecutableModule(HMODULE module) {
  if (!module) return true;
  void* self = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
  bool same = self == static_cast<void*>(module);
  if (self) dlclose(self);
  return same;
}

DWORD platform::errorFromErrno(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
    case ELOOP: return ERROR_INVALID_NAME;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    default: return ERROR_INVALID_FUNCTION;
  }
}

extern "C" LPSTR GetCommandLineA() {
  // Computed once and kept for the life of the process, as Windows does.
  static char* const line = [] {
    std::string text = buildCommandLine();
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
  }();
  return line;
}

extern "C" DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  if (!fileName && size != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string path;
  if (platform::isExecutableModule(module)) {
    path = executablePath();
  } else if (auto library = libraryPath(module)) {
    path = *library;
  } else {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // libraryPath skips empty names, so an empty path here means readlink failed and errno still
  // holds its reason.
  if (path.empty()) {
    SetLastError(platform::errorFromErrno(errno));
    return 0;
  }
  return copyTruncated(path, fileName, size);
}

extern "C" DWORD GetShortPathNameA(LPCSTR longPath, LPSTR shortPath, DWORD size) {
  if (!longPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  struct stat info {};
  if (stat(longPath, &info) != 0) {
    SetLastError(platform::errorFromErrno(errno));
    return 0;
  }
  std::size_t length = std::strlen(longPath);
  // The needed size includes the terminator, the length on success does not: for a path of 6
  // characters, size 6 returns 7 and size 7 returns 6.
  if (!shortPath || size <= length) return static_cast<DWORD>(length + 1);
  std::memmove(shortPath, longPath, length + 1);  // the two buffers may be one
  return static_cast<DWORD>(length);
}

extern "C" BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char name[HOST_NAME_MAX + 1] = {};
  // One byte of the zeroed array is held back, so the name stays terminated even if gethostname
  // cuts it.
  if (gethostname(name, sizeof name - 1) != 0) {
    SetLastError(platform::errorFromErrno(errno));
    return FALSE;
  }
  std::size_t length = std::strlen(name);
  if (!buffer || *size <= length) {
    *size = static_cast<DWORD>(length + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::memcpy(buffer, name, length + 1);
  *size = static_cast<DWORD>(length);
  return TRUE;
}

extern "C" DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
