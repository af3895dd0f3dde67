// pelorus-regsvr [-u] [-v] LIBRARY: runs the DllRegisterServer (with -u the
// DllUnregisterServer) of an in-process server library. Silent on success.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <win/com.h>

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "pelorus-regsvr: %s\n", message.c_str());
  return 1;
}

std::string loaderError() {
  const char* why = dlerror();
  return why ? why : "unknown loader error";
}

std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Registers an in-process server library (runs its DllRegisterServer)."};
  app.name("pelorus-regsvr");
  bool unregister = false;
  bool verbose = false;
  std::string library;
  app.add_flag("-u,--unregister", unregister, "run DllUnregisterServer instead");
  app.add_flag("-v,--verbose", verbose, "say so on success");
  app.add_option("LIBRARY", library, "the shared library")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    fail(error.what());
    return 2;
  }

  // A bare file name means the file here, not a search of the library path.
  std::string path = library.find('/') == std::string::npos ? "./" + library : library;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(loaderError());
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  void* function = dlsym(handle, entry);
  if (!function) return fail(loaderError());
  HRESULT hr = reinterpret_cast<LPFNREGISTERSERVER>(function)();
  if (FAILED(hr)) return fail(std::string(entry) + " in " + library + " failed: " + hex(hr));
  if (verbose) std::printf("pelorus-regsvr: %s in %s succeeded\n", entry, library.c_str());
  return 0;
}
