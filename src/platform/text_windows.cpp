// UTF-8 <-> UTF-16 conversion and system error texts, for the Windows build.
#include "platform/text_windows.h"

#include <climits>

namespace trovela::win {

// Converts text between byte encodings and UTF-16 with the Win32 two-call pattern, and builds
// readable text for error codes on top of it. Empty input, input longer than INT_MAX and a failed
// conversion all come back as an empty string, so callers cannot tell them apart.
std::wstring widen(std::string_view utf8) { return widen_code_page(utf8, CP_UTF8); }

std::wstring widen_code_page(std::string_view bytes, UINT code_page) {
  if (bytes.empty() || bytes.size() > INT_MAX) return {};
  const int size = static_cast<int>(bytes.size());
  // With no output buffer the call only returns the length needed. The size is passed explicitly,
  // so no terminator is counted.
  const int n = MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(code_page, 0, bytes.data(), size, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf16.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string error_text(DWORD code, HMODULE module) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  flags |= module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
  LPWSTR buffer = nullptr;
  const DWORD n =
      FormatMessageW(flags, module, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, n));
  // FormatMessageW allocated this buffer, so LocalFree must release it, after narrow has copied
  // the text. On failure it is still null, which LocalFree accepts.
  LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace trovela::win
