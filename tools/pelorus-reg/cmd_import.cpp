// import FILE: applies a registry file, all of it or nothing: the whole file is read
// first, and it is applied in one transaction, so neither a file with an error nor a
// change the registry refuses halfway leaves anything behind.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "commands.h"
#include "key.h"
#include "regfile.h"

namespace {

void apply(const RegEntry& entry, Key& current) {
  const KeyPath& path = entry.key;
  LSTATUS status = ERROR_SUCCESS;
  switch (entry.kind) {
    case RegEntry::Kind::key:
      current = Key::create(path);
      return;
    case RegEntry::Kind::deleteKey:
      current = Key();
      status = RegDeleteTreeA(path.root, path.sub.c_str());
      break;
    case RegEntry::Kind::value:
      status = RegSetValueExA(current.get(), entry.value.name.c_str(), 0, entry.value.type,
                              entry.value.data.empty() ? nullptr : entry.value.data.data(),
                              static_cast<DWORD>(entry.value.data.size()));
      break;
    case RegEntry::Kind::deleteValue:
      status = RegDeleteValueA(current.get(), entry.value.name.c_str());
      break;
  }
  // What is to be deleted may already be gone.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) fail(path.full(), status);
}

// The import's transaction: discarded unless committed.
class Batch {
 public:
  explicit Batch(const std::string& file) : file_(file) {
    LSTATUS status = PelorusRegBeginTransaction();
    if (status != ERROR_SUCCESS) fail(file_, status);
  }
  ~Batch() {
    if (open_) PelorusRegEndTransaction(FALSE);
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  void commit() {
    open_ = false;
    LSTATUS status = PelorusRegEndTransaction(TRUE);
    if (status != ERROR_SUCCESS) fail(file_, status);
  }

 private:
  std::string file_;
  bool open_ = true;
};

}  // namespace

void runImport(const ImportArgs& args) {
  std::ifstream file(args.file, std::ios::binary);
  if (!file) throw ToolError(args.file + ": cannot be read: " + std::strerror(errno));
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw ToolError(args.file + ": cannot be read: " + std::strerror(errno));

  std::vector<RegEntry> entries;
  try {
    entries = parseRegFile(content);
  } catch (const ToolError& e) {
    throw ToolError(args.file + ": " + e.what(), e.code);
  }
  Batch batch(args.file);
  {
    Key current;
    for (const RegEntry& entry : entries) {
      try {
        apply(entry, current);
      } catch (const ToolError& e) {
        throw ToolError(args.file + ": line " + std::to_string(entry.line) + ": " + e.what(),
                        e.code);
      }
    }
  }
  batch.commit();
}
