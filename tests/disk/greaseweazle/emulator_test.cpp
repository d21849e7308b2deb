#include <gtest/gtest.h>

#include "disk/greaseweazle/gw_harness.h"

namespace {

TEST(GwEmulator, Starts) {
    gwtest::Emulator emulator("");
    ASSERT_TRUE(emulator.Started());
    gwtest::Client gw;
    ASSERT_TRUE(gw.Open(emulator.Path()));
    std::vector<uint8_t> info;
    EXPECT_EQ(gw.Command(0, {0}, 32, &info), gwtest::OKAY);
    EXPECT_EQ(emulator.Stop(), 0);
}

} // namespace
