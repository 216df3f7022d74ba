// The @page size descriptor as the receipt's paper.
#include "shell/gtk/page_size.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trovela::gtk {
namespace {

// Each descriptor is parsed alone and compared in millimetres. Lengths convert at 25.4 mm to the
// inch, so 3in gives 76.2, and both 72pt and 96px give 25.4. A single length sets both sides, and
// landscape swaps a named paper, turning A4's 210 x 297 into 297 x 210.
TEST(PageSize, ReadsLengthsNamesAndOrientation) {
  struct Case {
    std::string text;
    std::optional<PageSize> expected;
  };
  const std::vector<Case> cases = {
      {"80mm 160mm", PageSize{80, 160}},
      {"  80MM\t160mm ", PageSize{80, 160}},
      {"8cm 16cm", PageSize{80, 160}},
      {"3in 5in", PageSize{76.2, 127}},
      {"72pt 144pt", PageSize{25.4, 50.8}},
      {"96px", PageSize{25.4, 25.4}},
      {"A5", PageSize{148, 210}},
      {"a4 landscape", PageSize{297, 210}},
      {"landscape letter", PageSize{279.4, 215.9}},
      {"A4 portrait", PageSize{210, 297}},
      // Nothing the paper could be: the printer's stays.
      {"auto", std::nullopt},
      {"landscape", std::nullopt},
      {"", std::nullopt},
      {"80mm 160", std::nullopt},
      {"80 160", std::nullopt},
      {"-80mm 160mm", std::nullopt},
      {"0mm 160mm", std::nullopt},
      {"80mm 2000mm", std::nullopt},
      {"80mm 160mm 10mm", std::nullopt},
      {"80mm 160mm landscape", std::nullopt},
      {"a4 landscape portrait", std::nullopt},
      {"80em 160em", std::nullopt},
      {"mm mm", std::nullopt},
      {"1e999mm 1mm", std::nullopt},
      {"nanmm 1mm", std::nullopt},
      {"A9", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size: \"" + c.text + "\"");
    const std::optional<PageSize> got = parse_page_size(c.text);
    // A mismatch has to end the test here, because the comparisons below dereference the expected
    // size, which is empty in the refusal rows.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      // The tolerance absorbs floating-point rounding in the unit conversions.
      EXPECT_NEAR(got->width_mm, c.expected->width_mm, 0.01);
      EXPECT_NEAR(got->height_mm, c.expected->height_mm, 0.01);
    }
  }
}

}  // namespace
}  // namespace trovela::gtk
