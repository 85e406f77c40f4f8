#include "log/logger.h"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) { EXPECT_EQ(brinmoor::log::ParseLogLevel("WRN"), brinmoor::log::WRN); }
