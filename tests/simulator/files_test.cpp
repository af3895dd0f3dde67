// The simulator's files: one directory of the test's own, reached through file objects,
// and every way a name might leave it refused without touching anything outside.
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <functional>

#include "tests/com/com_fixture.h"

namespace {

using namespace com_test;
namespace fs = std::filesystem;

// Win32 error codes 2 and 3 in HRESULT form. The first means that the file itself is absent, the
// second that a directory on the way to it is.
constexpr HRESULT kFileNotFound = mkhr(0x80070002);
constexpr HRESULT kPathNotFound = mkhr(0x80070003);

// A connected simulator whose directory lies beside a second one, outside, that holds one file.
// The tests work in the first, and after each test TearDown checks that the second still has
// exactly that file with its old content.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    registerSimulator();
    files = top.file("files");  // not there yet: the simulator makes it
    outside = top.file("outside");
    fs::create_directory(outside);
    top.write("outside/secret", "keep");
    // Set before the simulator is made and connected, so the directory is known whichever of the
    // two steps reads it.
    setenv("PELORUS_SIMULATOR_FILES", files.c_str(), 1);
    controller = createSimulator();
    ASSERT_TRUE(controller);
    BstrVar name = bstr("ctrl"), option = bstr("");
    ASSERT_EQ(controller->Connect(name.in(), option.in()), S_OK);
  }
  void TearDown() override {
    controller.reset();
    EXPECT_EQ(pelorus_test::readFile(outside / "secret"), "keep");
    // Counts the entries of outside, so a file created there fails the test as well as a changed
    // one. A test that puts something there itself must remove it before it ends.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  }

  // Hands back the raw result for names that should be refused; file() is the variant for names
  // that must work. file() records a failure without stopping the test and then returns null.
  HRESULT get(const std::string& name, ComPtr<IKelFile>& out) {
    BstrVar n = bstr(name), option = bstr("");
    return controller->GetFile(n.in(), option.in(), out.out());
  }
  ComPtr<IKelFile> file(const std::string& name) {
    ComPtr<IKelFile> out;
    EXPECT_EQ(get(name, out), S_OK) << name;
    return out;
  }
  static std::string content(IKelFile* f) {
    VariantVar v;
    EXPECT_EQ(f->get_Value(v.out()), S_OK);
    // Anything but text is shown by its type number, so a binary file gives "<vt 8209>", which is
    // VT_ARRAY (8192) plus VT_UI1 (17), and cannot be taken for the expected text.
    return v->vt == VT_BSTR ? narrow(v->bstrVal) : "<vt " + std::to_string(v->vt) + ">";
  }

  // Declared first and so destroyed last, after the controller that works in this directory.
  pelorus_test::TempDir top{"pelorus-files"};
  fs::path files, outside;
  ComPtr<IKelController> controller;
};

TEST_F(Files, TheDirectoryIsMadeWithSamplesAndItsFilesAnswerEveryAttribute) {
  VariantVar names;
  BstrVar none = bstr("");
  // SetUp did not create the directory, so this listing also shows that it is made and filled by
  // the time it is first asked for.
  ASSERT_EQ(controller->GetFileNames(none.in(), names.out()), S_OK);
  EXPECT_EQ(strings(*names.get()),
            (std::vector<std::string>{"main.prg", "points.dat", "sub.prg", "tools.dat"}));
  // Only the owner may read, write or enter it, whatever the umask of the test run.
  EXPECT_EQ(fs::status(files).permissions() & fs::perms::all, fs::perms::owner_all);

  ComPtr<IKelFile> main = file("main.prg");
  ASSERT_TRUE(main);
  BstrVar text;
  EXPECT_EQ(main->get_Name(text.out()), S_OK);
  EXPECT_EQ(narrow(text.in()), "main.prg");
  EXPECT_EQ(main->get_Path(text.out()), S_OK);
  EXPECT_EQ(narrow(text.in()), "main.prg");
  EXPECT_EQ(main->get_FileType(text.out()), S_OK);
  EXPECT_EQ(narrow(text.in()), "prg");
  LONG size = 0, type = 0;
  EXPECT_EQ(main->get_Size(&size), S_OK);
  EXPECT_EQ(size, static_cast<LONG>(fs::file_size(files / "main.prg")));
  EXPECT_EQ(main->get_Type(&type), S_OK);
  EXPECT_EQ(type, 1);
  // A VT_DATE counts days from 30 December 1899, and 25569 of them lie before the Unix epoch; a
  // Unix time of 86400 seconds is therefore 25570.0. The checks below allow 60 seconds either way.
  const double today = 25569 + static_cast<double>(::time(nullptr)) / 86400;
  using Date = HRESULT (STDMETHODCALLTYPE IKelFile::*)(VARIANT*);
  // The three getters share one signature, so a member pointer runs the same checks on each.
  for (Date date : {&IKelFile::get_DateCreated, &IKelFile::get_DateLastAccessed,
                    &IKelFile::get_DateLastModified}) {
    VariantVar d;
    ASSERT_EQ((main.get()->*date)(d.out()), S_OK);
    EXPECT_EQ(d->vt, VT_DATE);
    EXPECT_NEAR(d->date, today, 60.0 / 86400);
  }
  BstrVar output;
  EXPECT_EQ(main->Run(none.in(), output.out()), S_OK);
  EXPECT_EQ(narrow(output.in()), "main program started\nmain program done\n");
  ComPtr<IKelVariable> lines;
  BstrVar l = bstr("lines");
  ASSERT_EQ(main->GetVariable(l.in(), none.in(), lines.out()), S_OK);
  VariantVar count;
  EXPECT_EQ(lines->get_Value(count.out()), S_OK);
  EXPECT_EQ(count->lVal, 3);
  // Writes back the very value just read, so the refusal is about access and not about type or
  // range.
  EXPECT_EQ(lines->put_Value(count.in()), E_ACCESSDENIED);
}

TEST_F(Files, WriteCopyMoveAndDelete) {
  // A file object can be had for a name that does not exist; its attributes report the absence
  // until a write creates the file.
  ComPtr<IKelFile> made = file("new.txt");  // not there yet: writing makes it
  ASSERT_TRUE(made);
  LONG size = 0;
  EXPECT_EQ(made->get_Size(&size), kFileNotFound);
  EXPECT_EQ(made->put_Value(text("hello").in()), S_OK);
  EXPECT_EQ(pelorus_test::readFile(files / "new.txt"), "hello");
  EXPECT_EQ(made->get_Size(&size), S_OK);
  EXPECT_EQ(size, 5);
  // Bytes that are not UTF-8 come back as bytes.
  VariantVar bytes;
  // Two bytes, 0xFF and a zero that SafeArrayCreateVector left there. 0xFF cannot occur in UTF-8,
  // so the content cannot come back as text.
  bytes->vt = VT_ARRAY | VT_UI1;
  bytes->parray = SafeArrayCreateVector(VT_UI1, 0, 2);
  LONG at = 0;
  BYTE b = 0xFF;
  SafeArrayPutElement(bytes->parray, &at, &b);
  ComPtr<IKelFile> binary = file("blob.bin");
  EXPECT_EQ(binary->put_Value(bytes.in()), S_OK);
  EXPECT_EQ(content(binary.get()), "<vt 8209>");
  // A file takes text or bytes; a number is neither and is not converted.
  EXPECT_EQ(binary->put_Value(i4(1).in()), DISP_E_TYPEMISMATCH);

  BstrVar copy = bstr("copy.txt"), none = bstr(""), self = bstr("new.txt");
  EXPECT_EQ(made->Copy(copy.in(), none.in()), S_OK);
  EXPECT_EQ(pelorus_test::readFile(files / "copy.txt"), "hello");
  EXPECT_EQ(made->Copy(self.in(), none.in()), E_INVALIDARG);  // onto itself: nothing lost
  EXPECT_EQ(pelorus_test::readFile(files / "new.txt"), "hello");

  BstrVar into = bstr("dir/moved.txt");
  // The missing directory is not created for the move, and the object keeps its old name, so the
  // same call succeeds once the directory exists.
  EXPECT_EQ(made->Move(into.in(), none.in()), kPathNotFound);
  fs::create_directory(files / "dir");
  EXPECT_EQ(made->Move(into.in(), none.in()), S_OK);
  BstrVar path;
  EXPECT_EQ(made->get_Path(path.out()), S_OK);  // the object follows its file
  EXPECT_EQ(narrow(path.in()), "dir/moved.txt");
  EXPECT_EQ(content(made.get()), "hello");

  // A directory is handed out as a file object too. Names listed by it or asked from it are
  // relative to it, hence "moved.txt" and not "dir/moved.txt".
  ComPtr<IKelFile> dir = file("dir");
  VariantVar names;
  EXPECT_EQ(dir->GetFileNames(none.in(), names.out()), S_OK);
  EXPECT_EQ(strings(*names.get()), std::vector<std::string>{"moved.txt"});
  BstrVar type;
  EXPECT_EQ(dir->get_FileType(type.out()), S_OK);
  EXPECT_EQ(narrow(type.in()), "directory");
  ComPtr<IKelFile> inner;
  BstrVar moved = bstr("moved.txt");
  ASSERT_EQ(dir->GetFile(moved.in(), none.in(), inner.out()), S_OK);
  EXPECT_EQ(content(inner.get()), "hello");

  // Win32 error 145 in HRESULT form. The delete succeeds further down, once the one file inside is
  // gone.
  EXPECT_EQ(dir->Delete(none.in()), mkhr(0x80070091));  // not empty
  EXPECT_EQ(inner->Delete(none.in()), S_OK);
  EXPECT_FALSE(fs::exists(files / "dir/moved.txt"));
  // The object stays; what it answers now is the file's absence.
  EXPECT_EQ(inner->Delete(none.in()), kFileNotFound);
  BstrVar output;
  EXPECT_EQ(inner->Run(none.in(), output.out()), kFileNotFound);
  EXPECT_EQ(dir->Delete(none.in()), S_OK);
}

TEST_F(Files, NamesThatLeaveTheDirectoryAreRefused) {
  VariantVar names;
  BstrVar none = bstr("");
  // Has to come first: the links below are created inside the directory, which does not exist
  // until the simulator makes it.
  ASSERT_EQ(controller->GetFileNames(none.in(), names.out()), S_OK);  // made with samples
  fs::create_symlink(outside / "secret", files / "link-out");
  fs::create_symlink(outside, files / "dir-out");
  fs::create_symlink("/etc/passwd", files / "absolute-link");
  fs::create_symlink("main.prg", files / "link-in");
  fs::create_directory(files / "inner");
  // Covers plain "..", absolute paths and links to a file or directory.
  // "inner/../../outside/secret" enters a real directory, climbs back to the root and then one
  // level above it. "dir-out/new" names nothing that exists, so the refusal cannot depend on
  // finding the target.
  for (const char* name : {"../outside/secret", "/etc/passwd", "link-out", "dir-out/secret",
                           "absolute-link", "inner/../../outside/secret", "..", "dir-out/new"}) {
    ComPtr<IKelFile> refused;
    EXPECT_EQ(get(name, refused), E_ACCESSDENIED) << name;
    EXPECT_FALSE(refused);
  }
  // An empty name is a bad argument and not a refused access. The pointer on the heap just
  // provides something for the reference parameter to bind to, and it lives until the comparison
  // is done.
  EXPECT_EQ(get("", *std::make_unique<ComPtr<IKelFile>>()), E_INVALIDARG);
  ComPtr<IKelFile> inside = file("link-in");  // a link that stays inside is followed
  EXPECT_EQ(content(inside.get()).substr(0, 5), "print");

  // Operations whose other name leaves the directory change nothing on either side.
  ComPtr<IKelFile> main = file("main.prg");
  const std::string before = pelorus_test::readFile(files / "main.prg");
  // "link-out" matters most here: a copy that followed the link would overwrite the file outside,
  // which TearDown would find changed.
  for (const char* target : {"../outside/secret", "/tmp/pelorus-never", "link-out", "dir-out/copy"}) {
    BstrVar t = bstr(target);
    EXPECT_EQ(main->Copy(t.in(), none.in()), E_ACCESSDENIED) << target;
    EXPECT_EQ(main->Move(t.in(), none.in()), E_ACCESSDENIED) << target;
  }
  EXPECT_EQ(pelorus_test::readFile(files / "main.prg"), before);
  EXPECT_FALSE(fs::exists("/tmp/pelorus-never"));

  // A link swapped in after the object was handed out is refused when used.
  ComPtr<IKelFile> victim = file("victim.txt");
  ASSERT_EQ(victim->put_Value(text("mine").in()), S_OK);
  fs::remove(files / "victim.txt");
  fs::create_symlink(outside / "secret", files / "victim.txt");
  EXPECT_EQ(victim->put_Value(text("stolen").in()), E_ACCESSDENIED);
  VariantVar read;
  EXPECT_EQ(victim->get_Value(read.out()), E_ACCESSDENIED);
  LONG size = 0;
  EXPECT_EQ(victim->get_Size(&size), E_ACCESSDENIED);
  BstrVar output;
  EXPECT_EQ(victim->Run(none.in(), output.out()), E_ACCESSDENIED);
  fs::create_directory(files / "d");
  top.write("files/d/f", "x");
  ComPtr<IKelFile> deep = file("d/f");
  fs::remove_all(files / "d");
  fs::create_symlink(outside, files / "d");  // the parent now leads out
  // Puts a real file where the changed path now leads, so a delete that went through the link
  // would have something to remove.
  top.write("outside/f", "there");
  EXPECT_EQ(deep->Delete(none.in()), E_ACCESSDENIED);
  EXPECT_EQ(pelorus_test::readFile(outside / "f"), "there");
  // TearDown expects a single entry in this directory.
  fs::remove(outside / "f");
}

}  // namespace
