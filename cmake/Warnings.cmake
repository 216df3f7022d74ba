# Warning flags shared by every target of ours; third-party headers come in as SYSTEM.
add_library(trovela_warnings INTERFACE)
target_compile_options(trovela_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Werror)
