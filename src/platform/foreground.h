// Makes room in front of this process's windows for a window of another process (the prompt a
// child raises, such as the Root store's confirmation), and takes the front back afterwards.
// The launcher's window is topmost and full-screen: without this a child's prompt opens behind
// it, unseen, and the child waits for an answer that never comes.
#pragma once
#include <cstdint>
#include <vector>

namespace trovela {

// The windows that gave up their place, to be put back.
struct WindowsSetAside {
  std::vector<std::uintptr_t> topmost;
};

// Windows: every visible topmost top-level window of this process stops being topmost, and the
// process `process_id` gets the right to take the foreground. Elsewhere: nothing. Any thread;
// it never waits for a window thread.
WindowsSetAside set_windows_aside_for(unsigned long process_id);
// Puts the windows back on top and asks for the foreground for the first of them. Any thread.
void take_windows_back(const WindowsSetAside& set_aside);

}  // namespace trovela
