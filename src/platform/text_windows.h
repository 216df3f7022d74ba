// Text helpers of the Windows files: UTF-8 (the program's text) to and from UTF-16 (the W API),
// and the text of a system or module error code.
#pragma once
#include <windows.h>

#include <string>
#include <string_view>

namespace trovela::win {

std::wstring widen(std::string_view utf8);
// Text in a code page (CP_OEMCP: a console tool's output) as UTF-16.
std::wstring widen_code_page(std::string_view bytes, UINT code_page);
std::string narrow(std::wstring_view utf16);
// FormatMessage's text for code, from the system or from module (e.g. winhttp.dll), without the
// trailing line break; "error {code}" when neither knows it.
std::string error_text(DWORD code, HMODULE module = nullptr);

}  // namespace trovela::win
