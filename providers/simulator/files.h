// The controller's files: one directory of the host, and the file objects that reach
// into it. Every name is resolved beneath that directory by the kernel (openat2 with
// RESOLVE_BENEATH, then *at() calls on the directories it opened), never by looking at
// the text, so a name that leaves it (.., an absolute path, a symbolic link pointing
// out, a link swapped in between a check and a use) is refused with E_ACCESSDENIED and
// nothing outside is touched.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <kel/kel_provider.h>

#include "objects.h"

namespace sim {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

class FileRoot {
 public:
  // The directory named by PELORUS_SIMULATOR_FILES, or the default one; a directory
  // that is not there is made, with the sample files.
  static std::shared_ptr<FileRoot> open();

  // What opening the directory gave: S_OK, or the failure every file call answers.
  HRESULT status() const { return status_; }
  // Opens path (UTF-8, relative) beneath the directory.
  HRESULT openBeneath(const std::string& path, int flags, UniqueFd* out) const;
  // The directory holding path's last component, opened beneath, and that component.
  HRESULT parentOf(const std::string& path, UniqueFd* dir, std::string* leaf) const;
  // The names in the directory path ("." for the files directory itself), sorted.
  HRESULT list(const std::string& path, std::vector<std::u16string>* names) const;

 private:
  HRESULT status_ = S_OK;
  UniqueFd dir_;
};

// A path from a client: UTF-16 to UTF-8, refused when empty, too long, holding a NUL
// or not convertible.
HRESULT pathFrom(BSTR name, std::string* path);

// A file object's path, shared with its live variables.
struct FilePath {
  std::string get();
  std::mutex mutex;
  std::string path;  // guarded by mutex
};

// Paths are relative to the files directory; the object follows its file when it is
// moved. What "run" means here: nothing is executed on the host; the file is read as a
// program and every line "print TEXT" gives TEXT and a line end in the output.
class File final : public Owner<IKelFile> {
 public:
  File(std::shared_ptr<FileRoot> root, std::string path);

  STDMETHOD(get_Name)(BSTR* name) override;
  STDMETHOD(get_Type)(LONG* type) override;
  STDMETHOD(get_DateCreated)(VARIANT* date) override;
  STDMETHOD(get_DateLastAccessed)(VARIANT* date) override;
  STDMETHOD(get_DateLastModified)(VARIANT* date) override;
  STDMETHOD(GetFileNames)(BSTR option, VARIANT* names) override;
  STDMETHOD(get_Path)(BSTR* path) override;
  STDMETHOD(get_Size)(LONG* size) override;
  STDMETHOD(get_FileType)(BSTR* fileType) override;
  STDMETHOD(get_Value)(VARIANT* value) override;
  STDMETHOD(put_Value)(VARIANT value) override;
  STDMETHOD(GetFile)(BSTR name, BSTR option, IKelFile** file) override;
  STDMETHOD(Copy)(BSTR name, BSTR option) override;
  STDMETHOD(Delete)(BSTR option) override;
  STDMETHOD(Move)(BSTR name, BSTR option) override;
  STDMETHOD(Run)(BSTR option, BSTR* output) override;

 private:
  std::string path();
  HRESULT date(std::u16string_view method, int which, VARIANT* out);

  const std::shared_ptr<FileRoot> root_;
  IdSlot id_;
  const std::shared_ptr<FilePath> path_;
  VariableList variables_;  // live: they read the file at path_
};

// A new file object for name (relative to the files directory), checked beneath it: a
// name that leaves the directory is refused; one that does not exist yet is allowed,
// so a client can make a file by writing its value.
HRESULT handOutFile(const std::shared_ptr<FileRoot>& root, const std::string& path,
                    IKelFile** out);

}  // namespace sim
