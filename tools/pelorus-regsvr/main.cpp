// pelorus-regsvr [-u] [-v] [--json] LIBRARY: runs the DllRegisterServer (with -u the
// DllUnregisterServer) of an in-process server library. Silent on success.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include <win/com.h>
#include <CLI/CLI.hpp>

#include "tools/common/tool_cli.h"

namespace {

// Loads one shared library, looks up a registration function by name, calls it without arguments
// and turns its HRESULT into the exit status. Loading, lookup and the call can each fail, and each
// failure ends the run through tool::report with its own code. The wanted output form is known
// before the arguments are parsed, so a usage error is reported in that form too.
constexpr const char* kName = "pelorus-regsvr";

// dlerror hands out its message once and then clears it, so the pointer is kept and tested instead
// of calling twice.
std::string loaderError() {
  const char* why = dlerror();
  return why ? why : "unknown loader error";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Registers an in-process server library (runs its DllRegisterServer).\n"
      "Exit status: 0 done, 1 failed, 2 usage error.",
      kName};
  tool::setUp(app);
  bool unregister = false;
  bool verbose = false;
  bool json = tool::jsonRequested(argc, argv);
  std::string library;
  app.add_flag("-u,--unregister", unregister, "run DllUnregisterServer instead");
  app.add_flag("-v,--verbose", verbose, "say so on success");
  tool::addJsonFlag(app, json);
  app.add_option("LIBRARY", library, "the shared library")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return tool::parseFailed(app, e, json);
  }

  // A bare file name means the file here, not a search of the library path.
  std::string path = library.find('/') == std::string::npos ? "./" + library : library;
  // RTLD_NOW resolves the library's functions here, so a missing symbol is a load failure and not
  // a crash during registration.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return tool::report(kName, json, {loaderError(), "LOAD_FAILED"});
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  void* function = dlsym(handle, entry);
  if (!function) return tool::report(kName, json, {loaderError(), "NO_ENTRY_POINT"});
  HRESULT hr = reinterpret_cast<LPFNREGISTERSERVER>(function)();
  // FAILED is true only for negative values, so S_FALSE (1) counts as success.
  if (FAILED(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return tool::report(kName, json,
                        {std::string(entry) + " in " + library + " failed: " + code, code});
  }
  if (json)
    tool::printResult({{"library", library}, {"entry", entry}});
  else if (verbose)
    std::printf("pelorus-regsvr: %s in %s succeeded\n", entry, library.c_str());
  return 0;
}
