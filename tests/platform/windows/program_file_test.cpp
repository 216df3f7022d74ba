// trovela.exe read as a file, the way Windows reads it before it runs a line of it: a GUI
// program (no console window of its own), with a manifest that makes it per-monitor DPI aware,
// names the systems it was written for and asks for Common Controls 6, the logo as its icon, and
// the project's version in its version resource.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace trovela::test {
namespace {

// Binary mode keeps carriage returns and 0x1A bytes as they are, so every offset into the vector
// is a file offset. A file that cannot be opened gives an empty vector, which the caller's size
// check catches.
std::vector<unsigned char> read_bytes(const wchar_t* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Copies with memcpy because a header field need not be aligned for T. A field that would run past
// the end reads as zero, so a bad offset fails the caller's comparison instead of reading beyond
// the buffer.
template <typename T>
T field(const std::vector<unsigned char>& bytes, std::size_t at) {
  T value{};
  if (at + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

class ProgramFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loaded as data, the program's resources can be read while its entry point never runs and its
    // imports stay unresolved.
    module_ = LoadLibraryExW(path_.c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "cannot open " << TROVELA_EXECUTABLE << " for its resources";
  }
  // GoogleTest calls this even after the assertion in SetUp fails, hence the null check.
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }

  // Takes the type before the name, the reverse of FindResourceW. Gives an empty string when the
  // resource is missing or cannot be loaded.
  std::string resource_text(LPCWSTR type, LPCWSTR name) const {
    HRSRC found = FindResourceW(module_, name, type);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (data == nullptr) return {};
    // The length comes from the resource's size, since its data need not end in a null. The copy
    // stays valid after TearDown frees the module.
    return std::string(static_cast<const char*>(data), SizeofResource(module_, found));
  }

  const std::wstring path_ = [] {
    const std::string narrow = TROVELA_EXECUTABLE;
    return std::wstring(narrow.begin(), narrow.end());
  }();
  HMODULE module_ = nullptr;
};

TEST_F(ProgramFile, IsAWindowsGuiProgram) {
  const std::vector<unsigned char> bytes = read_bytes(path_.c_str());
  ASSERT_GT(bytes.size(), 0x200u);
  ASSERT_EQ(field<std::uint16_t>(bytes, 0), 0x5A4D) << "no MZ header";
  // The DOS header keeps the file offset of the PE signature at 0x3C. With 0x80 there, the
  // optional header starts at 0x98 and Subsystem lies at 0xDC.
  const auto pe = field<std::uint32_t>(bytes, 0x3C);
  ASSERT_EQ(field<std::uint32_t>(bytes, pe), 0x00004550u) << "no PE signature";
  // The optional header follows the 4-byte signature and the 20-byte file header; its
  // Subsystem field sits at offset 68 in both PE32 and PE32+.
  const std::size_t optional = pe + 4 + 20;
  EXPECT_EQ(field<std::uint16_t>(bytes, optional), 0x20B) << "not a 64-bit (PE32+) image";
  EXPECT_EQ(field<std::uint16_t>(bytes, optional + 68), IMAGE_SUBSYSTEM_WINDOWS_GUI)
      << "a console program: Windows opens a console window beside the kiosk";
}

TEST_F(ProgramFile, ManifestSetsDpiAwarenessSupportedSystemsAndCommonControls) {
  const std::string manifest = resource_text(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
  ASSERT_FALSE(manifest.empty()) << "no application manifest (resource 24, id 1)";
  // Each entry must occur in the manifest character for character, so even a change of spacing or
  // attribute order there fails the test.
  for (const char* expected : {
           "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">"
           "PerMonitorV2, PerMonitor</dpiAwareness>",
           "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm"
           "</dpiAware>",
           "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
           "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",  // 10 and 11
           "<supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>",  // 8.1
           "<requestedExecutionLevel level=\"asInvoker\"",
       }) {
    EXPECT_NE(manifest.find(expected), std::string::npos) << expected << "\nin\n" << manifest;
  }
}

TEST_F(ProgramFile, CarriesTheLogoAsItsIconAndTheProjectVersion) {
  // Type 14 is the icon group, the directory that lists the icon's sizes, not one of its images.
  EXPECT_NE(FindResourceW(module_, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr)
      << "no icon";
  HICON icon = static_cast<HICON>(
      LoadImageW(module_, MAKEINTRESOURCEW(1), IMAGE_ICON, 256, 256, LR_DEFAULTCOLOR));
  EXPECT_NE(icon, nullptr) << "no 256 px icon";
  // Loaded without LR_SHARED, the icon belongs to the test and must be destroyed here.
  if (icon != nullptr) DestroyIcon(icon);

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path_.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource";
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path_.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // VerQueryValueW copies nothing: the pointer it sets leads into info, which must outlive its
  // use.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // Each 32-bit half packs two 16-bit parts: 0x00010002 and 0x00030000 give "1.2.3". The fourth
  // part is left out.
  const std::string version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(version, TROVELA_PROJECT_VERSION);
  wchar_t* text = nullptr;
  // The block name joins language 0409 (US English) and code page 04B0 (1200, Unicode); the
  // strings must be stored under that pair to be found.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductVersion",
                             reinterpret_cast<void**>(&text), &length));
  EXPECT_EQ(std::wstring(text), std::wstring(TROVELA_PROJECT_VERSION_W));
}

}  // namespace
}  // namespace trovela::test
