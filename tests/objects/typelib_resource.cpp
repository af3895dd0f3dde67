// The objects tests' executable carries the program's type library as pelorus does, so a
// sink serves IDispatch here too when no library is registered.
#include <fstream>
#include <iterator>
#include <string>

#include <win/resource.h>

namespace {

const std::string& typeLibraryText() {
  static const std::string text = [] {
    std::ifstream in(PELORUS_TYPELIB_FILE, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return text;
}

const platform::DataResource kData[] = {
    {"TYPELIB", MAKEINTRESOURCEA(1), typeLibraryText().data(), static_cast<DWORD>(typeLibraryText().size())},
};

[[maybe_unused]] const bool registered = platform::registerResources(nullptr, 0, kData, 1);

}  // namespace
