// Console tools' output in the OEM code page, turned into UTF-8.
#include <windows.h>

#include "platform/text_windows.h"
#include "platform/tool_text.h"

namespace trovela {

std::string tool_output_text(std::string_view bytes) {
  return win::narrow(win::widen_code_page(bytes, CP_OEMCP));
}

}  // namespace trovela
