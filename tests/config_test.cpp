#include "config.h"

#include <gtest/gtest.h>

TEST(Config, Constants) {
  EXPECT_STREQ(trovela::config::APP_NAME, "Trovela");
}
