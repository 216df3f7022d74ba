// The output of a system tool as the program's text (UTF-8). Windows console tools write in
// the OEM code page (850 on a German or French system, 866 on a Russian one), so their bytes
// are decoded before they reach a log line or the setup page; elsewhere tools write UTF-8.
#pragma once
#include <string>
#include <string_view>

namespace trovela {

std::string tool_output_text(std::string_view bytes);

}  // namespace trovela
