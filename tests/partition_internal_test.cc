// SPDX-License-Identifier: Apache-2.0
// Building device paths, which no caller sees directly.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "capture.h"
#include "partition/partition.h"

namespace {

// Runs build_device_name on a record that holds nothing but a kernel name, and checks its three
// results: the path in the buffer, the returned flag and the text on standard error. The helper
// ends its capture before it returns, so a failed expectation is printed where it can be seen. The
// tests cover the longest path that fits, longer ones and a null kernel name.
std::string device_name(const char *kernel_name, bool *fits, std::string *printed)
{
    blk_partition p = {};
    p.kernel_name = const_cast<char *>(kernel_name);
    char buffer[varnel::kDeviceNameSize];
    vt::StreamCapture err(2);
    *fits = varnel::build_device_name(&p, buffer);
    *printed = err.finish();
    // The buffer starts uninitialised, so a refusal too must leave it terminated for this
    // conversion.
    return buffer;
}

TEST(DeviceName, IsTheNodeUnderDevBlock)
{
    bool fits;
    std::string printed;
    EXPECT_EQ(device_name("mmcblk0p5", &fits, &printed), "/dev/block/mmcblk0p5");
    EXPECT_TRUE(fits);
    EXPECT_EQ(printed, "");

    // 11 characters of prefix and 52 of name: 63, the most that fits.
    std::string longest(52, 'x');
    EXPECT_EQ(device_name(longest.c_str(), &fits, &printed), "/dev/block/" + longest);
    EXPECT_TRUE(fits);
    EXPECT_EQ(printed, "");
}

TEST(DeviceName, APathThatDoesNotFitIsReportedAndRefused)
{
    // 11 + 53 = 64 characters leave no room for the terminator, so 53 is the first length refused.
    for (size_t length : {53u, 60u}) {
        std::string kernel_name(length, 'y');
        bool fits = true;
        std::string printed;
        errno = 0;
        std::string path = device_name(kernel_name.c_str(), &fits, &printed);
        EXPECT_FALSE(fits);
        EXPECT_EQ(errno, ENAMETOOLONG);
        EXPECT_EQ(path, ("/dev/block/" + kernel_name).substr(0, 63));
        EXPECT_EQ(printed, "blk: device_name buffer overflow: " + std::to_string(11 + length) +
                               " > 64 char limit");
    }
}

TEST(DeviceName, ARecordNoLongerInUseHasNoPath)
{
    bool fits = true;
    std::string printed;
    errno = 0;
    EXPECT_EQ(device_name(nullptr, &fits, &printed), "");
    EXPECT_FALSE(fits);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(printed, "");
}

}  // namespace
