// The paper a page asks for in its print style sheet: the value of the `size` descriptor of an
// @page rule ("80mm 200mm", "A5 landscape", "letter"), read into millimetres. Pure: text in, a
// size or nothing out.
#pragma once
#include <optional>
#include <string_view>

namespace trovela::gtk {

struct PageSize {
  double width_mm = 0;
  double height_mm = 0;
};

// Nothing for "auto", an orientation alone (the paper stays the printer's), an unknown name or
// unit, a length that is not positive or beyond a metre, or anything else that is not one of the
// forms above.
std::optional<PageSize> parse_page_size(std::string_view size);

}  // namespace trovela::gtk
