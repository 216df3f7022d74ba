/*
 * Answers both queries with fixed strings, without asking the system.
 */
#include "platform/os.h"

namespace trovela {

std::string os_name() { return "Windows"; }

std::string platform_id() { return "win32"; }

}  // namespace trovela
