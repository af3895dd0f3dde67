/*
 * Turns registry failures into messages on standard error and prints the help and version on
 * standard output. A failure message is put together from three independent answers: which
 * database file is in use, what the file system says of that file, and how the status reads in
 * words. A missing AppID key has its own message and may stay silent; other failures share one
 * path that speaks whatever the terminal or setting. No state is kept between calls, so the
 * environment and the file are looked at afresh each time.
 */
#include "explain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <win/com.h>
#include <win/holders.h>
#include <win/registry.h>

#include "app_id.h"
#include "bridge/string_convert.h"
#include "host/resource_texts.h"

namespace {

struct RegistryError {
  LSTATUS status;
  const char* code;
  const char* words;
};

constexpr RegistryError kErrors[] = {
    {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND", "the key is missing"},
    {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED", "access is denied"},
    {ERROR_BADDB, "ERROR_BADDB", "the file is damaged or is not a registry database"},
    {ERROR_CANTOPEN, "ERROR_CANTOPEN", "the file cannot be opened"},
    {ERROR_REGISTRY_IO_FAILED, "ERROR_REGISTRY_IO_FAILED", "the file could not be read or written"},
    {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY", "out of memory"},
};

// "WORDS (CODE, error N)"
std::string describe(LSTATUS status) {
  // For a listed status such as ERROR_ACCESS_DENIED the result is "access is denied
  // (ERROR_ACCESS_DENIED, error 5)"; an unlisted one falls through to the general text with its
  // number alone.
  for (const RegistryError& e : kErrors)
    if (e.status == status)
      return std::string(e.words) + " (" + e.code + ", error " + std::to_string(status) + ")";
  return "the registry call failed (error " + std::to_string(status) + ")";
}

// The database file this process reads; empty when there is none to read.
std::string registryFile() {
  char path[4096];
  // Any status but success becomes an empty string, which callers must test before using the path.
  if (PelorusRegDatabasePath(path, sizeof path) != ERROR_SUCCESS) return {};
  return path;
}

// The deepest folder above `path` that exists: where a first write would create it.
std::string existingParent(std::string path) {
  struct stat st {};
  // For "/a/b/reg.db" with only "/a" present, this tries "/a/b", then "/a", and returns that. The
  // test slash > 0 ends the loop before the path would shrink to nothing.
  for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/')) {
    path.resize(slash);
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return "/";
}

// What the file system says of the registry file, when that explains a failure.
std::string fileState(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT means the file is missing; other errors, such as a folder that may not be
    // searched, are passed on in the system's words.
    if (errno != ENOENT) return std::string("cannot be reached: ") + std::strerror(errno);
    std::string parent = existingParent(path);
    if (::access(parent.c_str(), W_OK) != 0)
      return "does not exist, and " + parent +
             " is not writable, so no registration can make it: set PELORUS_REGISTRY to a "
             "file you may write";
    return "does not exist";
  }
  if (S_ISDIR(st.st_mode)) return "is a directory: PELORUS_REGISTRY names the database file";
  // Empty means the file exists and is no directory, so callers add nothing to their message.
  return {};
}

// PELORUS_EXPLAIN=1 tells even without a terminal, =0 never; otherwise a terminal decides.
bool explainWanted() {
  // An empty setting counts as unset, and only the exact text "0" silences, so "no" still turns
  // the message on.
  if (const char* setting = std::getenv("PELORUS_EXPLAIN"); setting && *setting)
    return std::strcmp(setting, "0") != 0;
  return ::isatty(STDERR_FILENO) == 1;
}

void sayRegistryError(const char* what, LSTATUS status) {
  const std::string file = registryFile();
  if (file.empty()) {
    std::fprintf(stderr,
                 "pelorus: %s: there is no registry: neither PELORUS_REGISTRY nor a home "
                 "directory to keep one in (%s); set PELORUS_REGISTRY\n",
                 what, describe(status).c_str());
    return;
  }
  const std::string state = fileState(file);
  // The last two arguments are both empty or both filled, as in "; the file does not exist".
  std::fprintf(stderr, "pelorus: %s: the registry %s: %s%s%s\n", what, file.c_str(),
               describe(status).c_str(), state.empty() ? "" : "; the file ", state.c_str());
}

}  // namespace

void printUsage() { std::fputs(kUsage, stdout); }

void printVersion() { std::printf("pelorus %s\n", PELORUS_VERSION); }

void explainAppIdFailure(LSTATUS status) {
  if (status != ERROR_FILE_NOT_FOUND) return sayRegistryError("cannot start", status);
  if (!explainWanted()) return;
  const std::string file = registryFile();
  const std::string state = file.empty() ? std::string() : fileState(file);
  std::fprintf(
      stderr,
      "pelorus: not registered: the registry %s has no key HKEY_CLASSES_ROOT\\AppID\\%s%s%s%s; "
      "run `pelorus /RegServer` (or `pelorus /Service`) as this user with the same "
      "PELORUS_REGISTRY\n",
      file.c_str(), kAppIdKey, state.empty() ? "" : " (the file ", state.c_str(),
      state.empty() ? "" : ")");
}

void explainRegistryWriteFailure(LSTATUS status) { sayRegistryError("cannot register", status); }

bool progIdRegistered(const char* progId) {
  BstrVar text(ansiToBstr(progId));
  CLSID clsid{};
  // The conversion is tested first, so a failed one never reaches the lookup; the CLSID found is
  // dropped, as only success matters.
  return text && SUCCEEDED(CLSIDFromProgID(text.in(), &clsid));
}
