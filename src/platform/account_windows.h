// The account this process runs as, on Windows.
#pragma once
#include <string>

namespace trovela::win {

// The user's SID as text ("S-1-5-21-..."); empty when the process token cannot be read.
std::wstring current_user_sid();

}  // namespace trovela::win
