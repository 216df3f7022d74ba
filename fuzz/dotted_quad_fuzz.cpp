// The dotted-quad rule against the C library: text is a dotted quad exactly when inet_pton
// reads it as an IPv4 address and inet_ntop writes that address back as the same text (which
// rules out leading zeros, blanks and anything after the fourth number).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "network.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool canonical = false;
  in_addr address{};
  // c_str() stops at an embedded NUL; the comparison with the whole text then fails, as it must.
  if (::inet_pton(AF_INET, text.c_str(), &address) == 1) {
    char printed[INET_ADDRSTRLEN] = {};
    canonical =
        ::inet_ntop(AF_INET, &address, printed, sizeof printed) != nullptr && text == printed;
  }
  trovela::fuzz::check(trovela::is_dotted_quad(text) == canonical,
                       "is_dotted_quad agrees with inet_pton and its canonical re-print");
  return 0;
}
