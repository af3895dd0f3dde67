#include "tls_loader.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

#include <win/trace.h>

#include "orb_defaults.h"

namespace tls_transport {
namespace {

// sslContext::key_file_password by its linkage name: the gateway has no link-time
// reference to the transport, so it finds its settings in the library it loaded.
constexpr char kKeyPasswordSymbol[] = "_ZN10sslContext17key_file_passwordE";

const char** keyPasswordIn(void* library) {
  auto* password = static_cast<const char**>(dlsym(library, kKeyPasswordSymbol));
  if (!password)
    TRACE_WARNING(
        "the TLS transport has no key password setting: an unencrypted sslKeyFile may not load");
  return password;
}

// Whether an object of the process has the transport's file name. Asking the loader with
// dlopen(RTLD_NOLOAD) instead searches every library directory for the file and opens
// it, at every start and name removal of a run without TLS.
bool transportInProcess() {
  return dl_iterate_phdr(
             [](dl_phdr_info* info, std::size_t, void*) -> int {
               const char* path = info->dlpi_name ? info->dlpi_name : "";
               const char* slash = std::strrchr(path, '/');
               return std::strcmp(slash ? slash + 1 : path, PELORUS_TLS_TRANSPORT) == 0;
             },
             nullptr) != 0;
}

}  // namespace

const char** loadIfAsked(int argc, char** argv) {
  // Loaded by an earlier run of this process (or linked): it is registered with the ORB
  // whatever this run's settings say, as it always was.
  if (transportInProcess())
    if (void* loaded = dlopen(PELORUS_TLS_TRANSPORT, RTLD_NOW | RTLD_NOLOAD))
      return keyPasswordIn(loaded);
  if (!orb_defaults::asksForTls(argc, argv)) return nullptr;
  // Its static initialisers register the transport and its settings with the ORB, which
  // must happen before ORB_init reads them. Never unloaded: the ORB keeps its parts.
  void* library = dlopen(PELORUS_TLS_TRANSPORT, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library) {
    const char* why = dlerror();
    TRACE_ERROR("the ORB settings ask for TLS but its transport %s cannot be loaded: %s",
                PELORUS_TLS_TRANSPORT, why ? why : "unknown error");
    throw CORBA::INITIALIZE(0, CORBA::COMPLETED_NO);
  }
  return keyPasswordIn(library);
}

}  // namespace tls_transport
