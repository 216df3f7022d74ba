# Turns a text file into a C++ source that defines `std::string_view NAME`, so the program
# carries the very bytes that the browser tests load from the source tree.
# Called in script mode: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P EmbedFile.cmake
file(READ "${INPUT}" content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n#include <string_view>\nnamespace trovela::embedded {\n"
  "static const char kData[] = {${bytes} 0};\n"
  "extern const std::string_view ${NAME}(kData, sizeof(kData) - 1);\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
