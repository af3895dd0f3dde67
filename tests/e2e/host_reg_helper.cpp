// Stands in for `pelorus-reg add "HKCR\KEY" /f` until that tool is built: creates one
// key under HKEY_CLASSES_ROOT of the registry that PELORUS_REGISTRY names.
#include <cstdio>
#include <cstring>

#include <win/registry.h>

int main(int argc, char** argv) {
  constexpr char kRoot[] = "HKCR\\";
  if (argc != 4 || std::strcmp(argv[1], "add") != 0 || std::strcmp(argv[3], "/f") != 0 ||
      std::strncmp(argv[2], kRoot, sizeof kRoot - 1) != 0) {
    std::fputs("usage: host_reg_helper add HKCR\\KEY /f\n", stderr);
    return 2;
  }
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, argv[2] + sizeof kRoot - 1, 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "host_reg_helper: error %d\n", static_cast<int>(rc));
    return 1;
  }
  RegCloseKey(key);
  return 0;
}
