/*
 * Serves the files of a host directory as COM file objects and turns errno failures into HRESULTs.
 * A client's name goes through pathFrom to become UTF-8, and FileRoot then resolves it to a
 * descriptor on which the reading, writing or directory call is made. A File keeps no descriptor,
 * only its path, so each operation opens the file again and sees its present state. That path sits
 * in a FilePath shared with the live variables, and Move rewrites it under its mutex. If the
 * directory could not be opened, FileRoot keeps the failure and openBeneath answers it from then
 * on.
 */
#include "files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include <win/codepage.h>

namespace sim {
namespace {

// Counted in UTF-16 units by pathFrom, not in bytes. 4096 euro signs pass the check but become
// 12288 bytes of UTF-8, which the kernel then refuses with ENAMETOOLONG.
constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kMaxContent = 16 << 20;  // a value larger than this is refused
constexpr HRESULT kFileNotFound = HRESULT_FROM_WIN32(2);
constexpr HRESULT kPathNotFound = HRESULT_FROM_WIN32(3);
constexpr HRESULT kNotADirectory = HRESULT_FROM_WIN32(267);  // ERROR_DIRECTORY
constexpr HRESULT kTooLarge = HRESULT_FROM_WIN32(223);       // ERROR_FILE_TOO_LARGE
constexpr LONG kRegularFile = 1, kDirectory = 2, kOtherFile = 3;

// Call it before anything else can change errno. ENOENT and ENOTDIR must keep different results:
// handOutFile accepts kFileNotFound as a file still to be made, and GetFileNames takes
// kPathNotFound from list as an empty listing.
HRESULT fromErrno(int error) {
  switch (error) {
    case EXDEV:  // RESOLVE_BENEATH: the name leaves the directory
    case ELOOP:
    case EACCES:
    case EPERM:
    case EISDIR: return E_ACCESSDENIED;
    case ENOENT: return kFileNotFound;
    case ENOTDIR: return kPathNotFound;
    case EEXIST: return HRESULT_FROM_WIN32(183);     // ERROR_ALREADY_EXISTS
    case ENOTEMPTY: return HRESULT_FROM_WIN32(145);  // ERROR_DIR_NOT_EMPTY
    case ENAMETOOLONG: return HRESULT_FROM_WIN32(206);
    case ENOSPC: return HRESULT_FROM_WIN32(112);     // ERROR_DISK_FULL
    case ENOMEM: return E_OUTOFMEMORY;
    case ENOSYS: return E_NOTIMPL;  // a kernel without openat2
    default: return E_FAIL;
  }
}

// openat2 has no wrapper in this C library; the kernel call is made directly. It may
// answer EAGAIN when a rename raced the lookup; the lookup is then tried again.
int openat2Beneath(int dir, const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  // The kernel answers EINVAL to a mode other than zero when nothing is to be created, so the mode
  // is set only together with O_CREAT.
  how.mode = (flags & O_CREAT) ? 0644 : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = syscall(SYS_openat2, dir, path, &how, sizeof how);
    // Attempts run from 0 to 8, so a lookup is made at most nine times. On failure the result is
    // -1 and errno still holds the reason for the caller to translate.
    if (fd >= 0 || errno != EAGAIN || attempt == 8) return static_cast<int>(fd);
  }
}

// The first call only measures and the second converts into a string of that size. Empty text
// measures 0 and gives an empty string, without the second call. Flags of 0 mean that malformed
// UTF-8 is not an error here; get_Value makes the strict check itself.
std::u16string utf16(const std::string& text) {
  int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::u16string out(static_cast<std::size_t>(std::max(units, 0)), u'\0');
  if (units > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                        reinterpret_cast<LPWSTR>(out.data()), units);
  return out;
}

// A single write may take only part of the data, so the loop moves on by what was accepted. With
// 10 bytes to write and 4 accepted, the next call gets the remaining 6. After a false result
// callers read errno, so nothing may disturb it in between.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The whole content of an open file, refused beyond the bound.
HRESULT readAll(int fd, std::string* content) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return fromErrno(errno);
  // Opening a directory with O_RDONLY succeeds, so it has to be recognised here, before the first
  // read.
  if (S_ISDIR(st.st_mode)) return kNotADirectory;
  content->clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fromErrno(errno);
    if (n == 0) return S_OK;
    // Checked before appending, so content never grows past kMaxContent: exactly 16777216 bytes
    // are accepted and one more is refused. The size from fstat is not relied on, as the file may
    // grow while it is read. After a refusal content still holds the part read so far.
    if (content->size() + static_cast<std::size_t>(n) > kMaxContent) return kTooLarge;
    content->append(buffer, static_cast<std::size_t>(n));
  }
}

HRESULT readFile(const FileRoot& root, const std::string& path, std::string* content) {
  UniqueFd fd;
  if (HRESULT hr = root.openBeneath(path, O_RDONLY, &fd); FAILED(hr)) return hr;
  return readAll(fd.get(), content);
}

// O_PATH gives a descriptor without opening the file for reading, so its attributes can be had
// even where its content may not be read. The empty name with AT_EMPTY_PATH makes statx describe
// that very descriptor, with no second lookup by name. A symbolic link is followed, so the result
// describes its target.
HRESULT statOf(const FileRoot& root, const std::string& path, struct statx* out) {
  UniqueFd fd;
  if (HRESULT hr = root.openBeneath(path, O_PATH, &fd); FAILED(hr)) return hr;
  if (statx(fd.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, out) != 0)
    return fromErrno(errno);
  return S_OK;
}

std::string lastComponent(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The first of these that is set and not empty decides: XDG_STATE_HOME as it stands, then HOME,
// then the home directory in the user database, then /tmp. The last three get "/.local/state"
// appended.
std::string homeState() {
  if (const char* state = getenv("XDG_STATE_HOME"); state && *state) return state;
  const char* home = getenv("HOME");
  if (!home || !*home) {
    passwd* entry = getpwuid(getuid());
    home = entry ? entry->pw_dir : "/tmp";
  }
  return std::string(home) + "/.local/state";
}

// The environment variable is taken whole, with nothing appended. Without it, root gets
// /var/lib/pelorus/simulator-files and other users get the same tail under their state directory.
std::string filesDirectory() {
  if (const char* set = getenv("PELORUS_SIMULATOR_FILES"); set && *set) return set;
  return (getuid() == 0 ? std::string("/var/lib") : homeState()) + "/pelorus/simulator-files";
}

// mkdir -p with mode 0700; true when the last one was made here.
bool makeDirectories(const std::string& path) {
  bool madeLast = false;
  // Starting at 1 skips the slash of an absolute path. For "/a/b" the loop stops at 2 and makes
  // "/a", then at 4, the end, and makes "/a/b". EEXIST is passed over so that parents already
  // there do not end the walk.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    madeLast = ::mkdir(path.substr(0, at).c_str(), 0700) == 0;
    if (!madeLast && errno != EEXIST) return false;
  }
  return madeLast;
}

constexpr std::pair<const char*, const char*> kSamples[] = {
    {"main.prg", "print main program started\nmove 1 10 20 30\nprint main program done\n"},
    {"sub.prg", "print sub program\n"},
    {"tools.dat", "tool 1 gripper\ntool 2 welder\n"},
    {"points.dat", "p1 10 20 30\np2 0 0 0\n"},
};

void writeSamples(int dir) {
  for (const auto& [name, content] : kSamples) {
    // O_EXCL and O_NOFOLLOW keep a sample from overwriting a file or writing through a link of
    // that name. A sample that cannot be made is skipped, and opening the directory still
    // succeeds.
    UniqueFd fd(openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() >= 0) writeAll(fd.get(), content, std::char_traits<char>::length(content));
  }
}

}  // namespace

// The descriptor held before is closed first, so an object can be reused without a leak. The self
// check is needed because that close would otherwise hit the descriptor being kept.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The result is not null even when the directory cannot be opened; the reason is then in status_
// and openBeneath returns it.
std::shared_ptr<FileRoot> FileRoot::open() {
  auto root = std::make_shared<FileRoot>();
  std::string path = filesDirectory();
  struct stat st{};
  // The order matters: errno is looked at straight after stat, and directories are made only for
  // ENOENT. made is true only if this call created the last directory, so samples do not come back
  // in an existing directory from which a client deleted them.
  bool made = ::stat(path.c_str(), &st) != 0 && errno == ENOENT && makeDirectories(path);
  root->dir_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root->dir_.get() < 0) {
    root->status_ = fromErrno(errno);
    return root;
  }
  if (made) writeSamples(root->dir_.get());
  return root;
}

HRESULT FileRoot::openBeneath(const std::string& path, int flags, UniqueFd* out) const {
  if (FAILED(status_)) return status_;
  int fd = openat2Beneath(dir_.get(), path.c_str(), flags);
  if (fd < 0) return fromErrno(errno);
  *out = UniqueFd(fd);
  return S_OK;
}

// Callers that remove or rename need the directory and the bare name, since those calls act on a
// directory entry. "a/b/" gives the directory "a" and the leaf "b"; "x" gives "." and "x"; "/"
// leaves an empty leaf and is refused.
HRESULT FileRoot::parentOf(const std::string& path, UniqueFd* dir, std::string* leaf) const {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::size_t slash = trimmed.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : trimmed.substr(0, slash);
  *leaf = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (parent.empty()) parent = "/";  // an absolute name: refused beneath
  // The kernel does not resolve the leaf here, so the two names that stand for a directory itself
  // or its parent have to be refused by comparison.
  if (*leaf == ".." || *leaf == "." || leaf->empty()) return E_ACCESSDENIED;
  HRESULT hr = openBeneath(parent, O_PATH | O_DIRECTORY, dir);
  // A missing directory is reported as a missing path, which lets handOutFile tell it from a
  // missing file, the case it allows.
  return hr == kFileNotFound ? kPathNotFound : hr;
}

HRESULT FileRoot::list(const std::string& path, std::vector<std::u16string>* names) const {
  UniqueFd fd;
  if (HRESULT hr = openBeneath(path, O_RDONLY | O_DIRECTORY, &fd); FAILED(hr)) return hr;
  DIR* listing = fdopendir(fd.get());
  if (!listing) return fromErrno(errno);
  // Ownership passes to the listing only once fdopendir has succeeded. Releasing earlier would
  // leak the descriptor on failure, and not releasing would close it twice.
  fd.release();  // closedir closes it
  names->clear();
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(utf16(name));
  }
  closedir(listing);
  // readdir gives no fixed order. The sort compares UTF-16 code units, so "B" comes before "a".
  std::sort(names->begin(), names->end());
  return S_OK;
}

HRESULT pathFrom(BSTR name, std::string* path) {
  UINT units = SysStringLen(name);
  if (units == 0 || units > kMaxPath) return E_INVALIDARG;
  // A BSTR may hold a NUL in its middle, but the kernel calls take the path through c_str and
  // would stop there, opening a shorter name than the client gave.
  if (std::find(name, name + units, u'\0') != name + units) return E_INVALIDARG;
  // WC_ERR_INVALID_CHARS makes an unpaired surrogate fail with 0 instead of being replaced, so two
  // different bad names cannot end up as the same file.
  int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name, static_cast<int>(units),
                                  nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return E_INVALIDARG;
  path->assign(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name, static_cast<int>(units), path->data(),
                      bytes, nullptr, nullptr);
  return S_OK;
}

// Both descriptors are only checks and close on return; the new object gets the path alone. The
// parent has to exist, while the file itself may be missing. Other failures, such as a link
// leading out, are passed on and no object is made.
HRESULT handOutFile(const std::shared_ptr<FileRoot>& root, const std::string& path,
                    IKelFile** out) {
  UniqueFd parent, fd;
  std::string leaf;
  if (HRESULT hr = root->parentOf(path, &parent, &leaf); FAILED(hr)) return hr;
  HRESULT hr = root->openBeneath(path, O_PATH, &fd);
  if (FAILED(hr) && hr != kFileNotFound) return hr;
  ComPtr<File> made = make<File>(root, path);
  if (!made) return E_OUTOFMEMORY;
  *out = made.detach();
  return S_OK;
}

// Returns a copy taken under the lock, so the caller can go on using it while Move changes the
// path.
std::string FilePath::get() {
  std::lock_guard lock(mutex);
  return path;
}

namespace {

// The lambdas hold shared pointers to the root and the path rather than to the File, so they do
// not depend on the object's lifetime, and after a Move they read the file at its new path.
struct FileVariables {
  FileVariables(const std::shared_ptr<FileRoot>& root, const std::shared_ptr<FilePath>& file)
      : items{{u"size", VT_I4, u"The file's size in bytes",
               [root, file](VARIANT* v, Stamp* at) {
                 struct statx st{};
                 if (HRESULT hr = statOf(*root, file->get(), &st); FAILED(hr)) return hr;
                 // The result is a 32-bit LONG, so a file of 2 GiB or more reports 2147483647
                 // instead of wrapping to a negative number.
                 makeLong(static_cast<LONG>(std::min<unsigned long long>(st.stx_size, 0x7FFFFFFF)),
                          v);
                 *at = stampOf(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
                 return S_OK;
               }},
              {u"lines", VT_I4, u"The lines of the file",
               [root, file](VARIANT* v, Stamp* at) {
                 std::string content;
                 if (HRESULT hr = readFile(*root, file->get(), &content); FAILED(hr)) return hr;
                 // Counts line ends, so "a\nb" gives 1 and an empty file gives 0.
                 makeLong(static_cast<LONG>(std::count(content.begin(), content.end(), '\n')),
                          v);
                 *at = now();
                 return S_OK;
               }}} {}
  VariableData items[2];
};

}  // namespace

// Members are initialised in the order the class declares them, and variables_ is built from root_
// and path_, so both must stay declared before it. The path text is filled in last; the lambdas
// share the FilePath object and read its text only when they run.
File::File(std::shared_ptr<FileRoot> root, std::string path)
    : Owner(u"File", u"", kRegularFile, u"A file of the controller", id_, variables_),
      root_(std::move(root)), path_(std::make_shared<FilePath>()),
      variables_(std::make_shared<FileVariables>(root_, path_)) {
  path_->path = std::move(path);
}

std::string File::path() { return path_->get(); }

HRESULT File::get_Name(BSTR* out) {
  return call(u"get_Name").bstrWith(out, [&](BSTR* o) { return makeBstr(utf16(lastComponent(path())), o); });
}

HRESULT File::get_Type(LONG* out) {
  return call(u"get_Type").numberWith(out, [&](LONG* o) {
    struct statx st{};
    if (HRESULT hr = statOf(*root_, path(), &st); FAILED(hr)) return hr;
    *o = S_ISREG(st.stx_mode) ? kRegularFile : S_ISDIR(st.stx_mode) ? kDirectory : kOtherFile;
    return S_OK;
  });
}

// which: 0 created (the birth time where the file system keeps one, else the last
// status change), 1 last accessed, 2 last modified.
HRESULT File::date(std::u16string_view method, int which, VARIANT* out) {
  return call(method).variant(out, [&](VARIANT* v) {
    struct statx st{};
    if (HRESULT hr = statOf(*root_, path(), &st); FAILED(hr)) return hr;
    // The mask tells whether the file system supplied a birth time; without that test a missing
    // one would be read as a time of zero.
    const statx_timestamp& t = which == 1   ? st.stx_atime
                               : which == 2 ? st.stx_mtime
                               : (st.stx_mask & STATX_BTIME) ? st.stx_btime
                                                             : st.stx_ctime;
    v->vt = VT_DATE;
    v->date = stampOf(t.tv_sec, t.tv_nsec).date;
    return S_OK;
  });
}

HRESULT File::get_DateCreated(VARIANT* out) { return date(u"get_DateCreated", 0, out); }
HRESULT File::get_DateLastAccessed(VARIANT* out) { return date(u"get_DateLastAccessed", 1, out); }
HRESULT File::get_DateLastModified(VARIANT* out) { return date(u"get_DateLastModified", 2, out); }

// A directory lists what it holds; any other file holds nothing.
HRESULT File::GetFileNames(BSTR option, VARIANT* out) {
  return call(u"GetFileNames", option).variant(out, [&](VARIANT* v) {
    std::vector<std::u16string> names;
    HRESULT hr = root_->list(path(), &names);
    // list opens with O_DIRECTORY, so an ordinary file fails with ENOTDIR, which arrives here as
    // kPathNotFound and becomes an empty array. A file that does not exist gives kFileNotFound and
    // stays an error.
    if (hr == kPathNotFound) names.clear();
    else if (FAILED(hr)) return hr;
    return makeStringArray(names, v);
  });
}

HRESULT File::get_Path(BSTR* out) {
  return call(u"get_Path").bstrWith(out, [&](BSTR* o) { return makeBstr(utf16(path()), o); });
}

HRESULT File::get_Size(LONG* out) {
  return call(u"get_Size").numberWith(out, [&](LONG* o) {
    struct statx st{};
    if (HRESULT hr = statOf(*root_, path(), &st); FAILED(hr)) return hr;
    *o = static_cast<LONG>(std::min<unsigned long long>(st.stx_size, 0x7FFFFFFF));
    return S_OK;
  });
}

// "directory" for a directory, else the name's extension ("prg"), or "" without one.
HRESULT File::get_FileType(BSTR* out) {
  return call(u"get_FileType").bstrWith(out, [&](BSTR* o) {
    // One copy of the path serves both the lookup and the name, so a Move in between cannot mix
    // two files.
    std::string p = path();
    struct statx st{};
    if (HRESULT hr = statOf(*root_, p, &st); FAILED(hr)) return hr;
    if (S_ISDIR(st.stx_mode)) return makeBstr(u"directory", o);
    std::string name = lastComponent(p);
    std::size_t dot = name.find_last_of('.');
    // "a.tar.gz" gives "gz". A dot in first place starts a hidden name, not an extension, so
    // ".profile" gives "".
    return makeBstr(dot == std::string::npos || dot == 0 ? u"" : utf16(name.substr(dot + 1)), o);
  });
}

// The content: VT_BSTR when it is UTF-8 text, else VT_ARRAY|VT_UI1 of its bytes.
HRESULT File::get_Value(VARIANT* out) {
  return call(u"get_Value").variant(out, [&](VARIANT* v) {
    std::string content;
    if (HRESULT hr = readFile(*root_, path(), &content); FAILED(hr)) return hr;
    int units = content.empty() ? 0
                                : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, content.data(),
                                                      static_cast<int>(content.size()), nullptr, 0);
    // Empty content is tested on its own because the conversion answers 0 both for no input and
    // for invalid UTF-8. An empty file is thus an empty text, not an empty byte array.
    if (content.empty() || units > 0) return makeText(utf16(content), v);
    SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(content.size()));
    if (!bytes) return E_OUTOFMEMORY;
    void* data = nullptr;
    SafeArrayAccessData(bytes, &data);
    std::copy(content.begin(), content.end(), static_cast<char*>(data));
    SafeArrayUnaccessData(bytes);
    v->vt = VT_ARRAY | VT_UI1;
    v->parray = bytes;
    return S_OK;
  });
}

// Writes the content (made when the file is not there): a VT_BSTR as UTF-8, or the
// bytes of a one-dimensional VT_ARRAY|VT_UI1.
HRESULT File::put_Value(VARIANT value) {
  // The content is built completely before the file is opened, because O_TRUNC empties it at once.
  // A wrong type or a refused size therefore leaves the old content in place.
  return call(u"put_Value", value).none([&] {
    std::string content;
    if (value.vt == VT_BSTR) {
      UINT units = SysStringLen(value.bstrVal);
      if (units > kMaxContent) return kTooLarge;
      int bytes = WideCharToMultiByte(CP_UTF8, 0, value.bstrVal, static_cast<int>(units), nullptr,
                                      0, nullptr, nullptr);
      content.assign(static_cast<std::size_t>(std::max(bytes, 0)), '\0');
      if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, value.bstrVal, static_cast<int>(units), content.data(),
                            bytes, nullptr, nullptr);
    } else if (value.vt == (VT_ARRAY | VT_UI1) && value.parray &&
               SafeArrayGetDim(value.parray) == 1) {
      LONG low = 0, high = -1;
      SafeArrayGetLBound(value.parray, 1, &low);
      SafeArrayGetUBound(value.parray, 1, &high);
      // The bounds are inclusive, so 0 to 4 gives 5 bytes, and an empty array, with its upper
      // bound below the lower, gives 0. The widening to long long keeps the subtraction from
      // overflowing with extreme bounds.
      std::size_t count = high >= low ? static_cast<std::size_t>(static_cast<long long>(high) - low + 1) : 0;
      if (count > kMaxContent) return kTooLarge;
      void* data = nullptr;
      if (count > 0) {
        if (HRESULT hr = SafeArrayAccessData(value.parray, &data); FAILED(hr)) return hr;
        content.assign(static_cast<const char*>(data), count);
        SafeArrayUnaccessData(value.parray);
      }
    } else {
      return DISP_E_TYPEMISMATCH;
    }
    UniqueFd fd;
    if (HRESULT hr = root_->openBeneath(path(), O_WRONLY | O_CREAT | O_TRUNC, &fd); FAILED(hr))
      return hr;
    return writeAll(fd.get(), content.data(), content.size()) ? S_OK : fromErrno(errno);
  });
}

HRESULT File::GetFile(BSTR name, BSTR option, IKelFile** out) {
  return call(u"GetFile", name, option).child(out, [&](IKelFile** o) {
    std::string child;
    if (HRESULT hr = pathFrom(name, &child); FAILED(hr)) return hr;
    // The name is taken relative to this object's path, so it only resolves when this is a
    // directory. On an ordinary file parentOf fails and the client gets kPathNotFound.
    return handOutFile(root_, path() + "/" + child, o);
  });
}

// Copies the content to name (relative to the files directory), replacing what is there.
HRESULT File::Copy(BSTR name, BSTR option) {
  return call(u"Copy", name, option).none([&] {
    std::string target;
    if (HRESULT hr = pathFrom(name, &target); FAILED(hr)) return hr;
    UniqueFd from, to;
    if (HRESULT hr = root_->openBeneath(path(), O_RDONLY, &from); FAILED(hr)) return hr;
    struct stat source{}, copy{};
    if (fstat(from.get(), &source) != 0) return fromErrno(errno);
    if (!S_ISREG(source.st_mode)) return kNotADirectory;
    // Opened without O_TRUNC on purpose: the target may be the source itself, by the same name, a
    // hard link or a symbolic link. Device and inode are compared first and the target is emptied
    // only after that; truncating here would destroy the content still to be copied. A failure
    // later on leaves a partly written target.
    if (HRESULT hr = root_->openBeneath(target, O_WRONLY | O_CREAT, &to); FAILED(hr)) return hr;
    if (fstat(to.get(), &copy) != 0) return fromErrno(errno);
    if (copy.st_dev == source.st_dev && copy.st_ino == source.st_ino) return E_INVALIDARG;
    if (ftruncate(to.get(), 0) != 0) return fromErrno(errno);
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(from.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fromErrno(errno);
      if (n == 0) return S_OK;
      if (!writeAll(to.get(), buffer, static_cast<std::size_t>(n))) return fromErrno(errno);
    }
  });
}

// Removes the file, or an empty directory.
HRESULT File::Delete(BSTR option) {
  return call(u"Delete", option).none([&] {
    UniqueFd dir;
    std::string leaf;
    if (HRESULT hr = root_->parentOf(path(), &dir, &leaf); FAILED(hr)) return hr;
    if (unlinkat(dir.get(), leaf.c_str(), 0) == 0) return S_OK;
    // Linux answers EISDIR when a directory is unlinked as a file, and only then is the removal
    // tried again as a directory. If it is not empty, errno now holds ENOTEMPTY from this second
    // call and the client gets that. A symbolic link is itself removed, not its target.
    if (errno == EISDIR && unlinkat(dir.get(), leaf.c_str(), AT_REMOVEDIR) == 0) return S_OK;
    return fromErrno(errno);
  });
}

// Renames the file to name (relative to the files directory); the object follows it.
HRESULT File::Move(BSTR name, BSTR option) {
  return call(u"Move", name, option).none([&] {
    std::string target;
    if (HRESULT hr = pathFrom(name, &target); FAILED(hr)) return hr;
    // Held across the rename and the update, so another thread reads either the path before the
    // move or the one after it. The mutex is not recursive: path() would deadlock in here, which
    // is why path_->path is read directly.
    std::lock_guard lock(path_->mutex);
    UniqueFd fromDir, toDir;
    std::string fromLeaf, toLeaf;
    if (HRESULT hr = root_->parentOf(path_->path, &fromDir, &fromLeaf); FAILED(hr)) return hr;
    if (HRESULT hr = root_->parentOf(target, &toDir, &toLeaf); FAILED(hr)) return hr;
    // A link there that leads out is refused like the name itself (renaming over it
    // would only replace the link, but the name still names something outside).
    UniqueFd existing;
    if (root_->openBeneath(target, O_PATH, &existing) == E_ACCESSDENIED) return E_ACCESSDENIED;
    if (renameat(fromDir.get(), fromLeaf.c_str(), toDir.get(), toLeaf.c_str()) != 0)
      return fromErrno(errno);
    // Reached only after the rename succeeded, so a failed move leaves the object on its old file.
    path_->path = target;
    return S_OK;
  });
}

HRESULT File::Run(BSTR option, BSTR* out) {
  return call(u"Run", option).bstrWith(out, [&](BSTR* o) {
    std::string program;
    if (HRESULT hr = readFile(*root_, path(), &program); FAILED(hr)) return hr;
    std::string output;
    std::size_t at = 0;
    while (at < program.size()) {
      std::size_t end = program.find('\n', at);
      if (end == std::string::npos) end = program.size();
      std::string_view line(program.data() + at, end - at);
      // The prefix is six characters long, so "print sub program" adds "sub program" and a line
      // end. Lines such as "move 1 10 20 30" add nothing. A last line without a line end still
      // counts, because end is then the size of the program.
      if (line.starts_with("print ")) output.append(line.substr(6)).push_back('\n');
      at = end + 1;
    }
    return makeBstr(utf16(output), o);
  });
}

}  // namespace sim
