# Warning flags shared by every target of ours; third-party headers come in as SYSTEM.
add_library(trovela_warnings INTERFACE)
target_compile_options(trovela_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wformat=2 -Werror)
# -Wnull-dereference is left out: with optimisation gcc 12 reports false positives inside the
# standard library and Asio headers, which would break the release build.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # clang's -Wshadow also flags a nested class's parameter named like a field of the enclosing
  # class, which gcc (the compiler that gates the build) accepts; keep it visible, not fatal.
  target_compile_options(trovela_warnings INTERFACE -Wno-error=shadow)
endif()
