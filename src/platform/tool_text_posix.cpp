// Tools here write UTF-8 (or plain ASCII under the C locale): their bytes are the text.
#include "platform/tool_text.h"

namespace trovela {

std::string tool_output_text(std::string_view bytes) { return std::string(bytes); }

}  // namespace trovela
