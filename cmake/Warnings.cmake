# Warning flags shared by every target of ours; third-party headers come in as SYSTEM.
# Warnings are errors only where the project's own builds ask for it (the dev, asan, tsan and
# windows presets, and so CI): a packager's or user's plain or release build must never stop on
# a warning that another compiler version or optimisation level brings up.
option(TROVELA_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
add_library(trovela_warnings INTERFACE)
target_compile_options(trovela_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wformat=2)
if(TROVELA_WARNINGS_AS_ERRORS)
  target_compile_options(trovela_warnings INTERFACE -Werror)
endif()
# -Wnull-dereference is left out: with optimisation gcc 12 reports false positives inside the
# standard library and Asio headers.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # clang's -Wshadow also flags a nested class's parameter named like a field of the enclosing
  # class, which gcc (the compiler that gates the build) accepts; keep it visible, not fatal.
  target_compile_options(trovela_warnings INTERFACE -Wno-error=shadow)
endif()
