// SPDX-License-Identifier: Apache-2.0
// The boot loader's parameters as the tool reads them, on their own
// sources: /proc/bootconfig as the kernel writes it (quotes of either
// kind, arrays, the command line it adds in comments) and kernel command
// lines split as the kernel splits them, each against the text a hostile
// boot loader could give; then the files in their order, a value refused,
// given twice, or in a file longer than any kernel writes, passed over.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "devices/kernel_parameters.h"
#include "sandbox.h"

namespace {

using varnel::tool::bootconfig_values;
using varnel::tool::command_line_values;
using varnel::tool::kernel_parameter;
using varnel::tool::ParameterFile;
using Values = std::vector<std::string>;

constexpr char kProduct[] = "androidboot.product";

TEST(KernelParameters, BootconfigAsTheKernelWritesIt)
{
    const struct {
        const char *what;
        std::string text;
        Values values;
    } cases[] = {
        {"one key", "androidboot.product = \"sargo\"\n", {"sargo"}},
        {"among others, with spaces",
         "kernel.x = \"1\"\nandroidboot.product = \"a b\"\nandroidboot.serialno = \"9\"\n",
         {"a b"}},
        {"a value that holds a double quote", "androidboot.product = 'a\"b'\n", {"a\"b"}},
        {"an array", "androidboot.product = \"a\", \"b\"\n", {"a", "b"}},
        {"an empty value", "androidboot.product = \"\"\n", {""}},
        {"the last line without its line end", "x = \"1\"\nandroidboot.product = \"p\"", {"p"}},
        {"keys that only begin or end alike",
         "androidboot.product.x = \"no\"\nxandroidboot.product = \"no\"\n",
         {}},
        // Only the quote that closes a value ends it: what looks like a key
        // inside a value is none.
        {"a key inside another's value",
         "androidboot.x = 'a\nandroidboot.product = \"evil\"\n'\nandroidboot.product = \"p\"\n",
         {"p"}},
        {"the boot loader's command line in comments after the keys",
         "androidboot.product = \"p\"\n# Parameters from bootloader:\n# androidboot.product=q\n",
         {"p"}},
        // Past a line not written as the kernel writes them, nothing can be
        // told apart.
        {"an unquoted value before it", "x = 1\nandroidboot.product = \"p\"\n", {}},
        {"a quote never closed", "x = \"1\nandroidboot.product = \"p\n", {}},
        {"bytes after a value", "x = \"1\" y\nandroidboot.product = \"p\"\n", {}},
        {"no key at all", "androidboot.product\n", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bootconfig_values(c.text, kProduct), c.values);
    }
}

TEST(KernelParameters, CommandLinesSplitAsTheKernelSplitsThem)
{
    const struct {
        const char *what;
        std::string text;
        Values values;
    } cases[] = {
        {"one word among others", "console=ttyS0 androidboot.product=sargo quiet\n", {"sargo"}},
        {"a quoted value", "x androidboot.product=\"a b\" y", {"a b"}},
        {"a word quoted whole", "x \"androidboot.product=a b\" y", {"a b"}},
        {"tabs between words", "x\tandroidboot.product=p\ty", {"p"}},
        {"given twice", "androidboot.product=a androidboot.product=b", {"a", "b"}},
        {"an empty value", "androidboot.product= x", {""}},
        {"an '=' in the value", "androidboot.product=a=b", {"a=b"}},
        {"a word without a value", "androidboot.product quiet", {}},
        {"a longer key", "androidboot.productx=a androidboot.produc=b", {}},
        // A quote opened in another word runs on over the spaces.
        {"inside another word's quotes", "x=\"a androidboot.product=evil\" y", {}},
        {"after init's --", "quiet -- androidboot.product=p", {"p"}},
        {"bytes no text holds", std::string("androidboot.product=a\x01\xff b", 25), {"a\x01\xff"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(command_line_values(c.text, kProduct), c.values);
    }
}

class KernelParameterFiles : public vt::SandboxTest {
protected:
    // The bootconfig and the command line, "" for a file that is not there.
    std::optional<std::string> found(const std::string &bootconfig, const std::string &cmdline,
                                     std::string *warnings = nullptr)
    {
        std::vector<ParameterFile> files;
        for (const auto &[name, text, is_bootconfig] :
             {std::tuple{"bootconfig", bootconfig, true}, std::tuple{"cmdline", cmdline, false}}) {
            const std::string path = std::string("/tmp/") + name;
            unlink(path.c_str());
            if (!text.empty())
                vt::write_file(path, text);
            files.push_back({path, is_bootconfig});
        }
        testing::internal::CaptureStderr();
        std::optional<varnel::tool::KernelParameter> parameter = kernel_parameter(
            {kProduct, "androidboot.device"},
            [](const std::string &value) {
                return value.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos
                           ? ""
                           : "not lower case";
            },
            files);
        const std::string said = testing::internal::GetCapturedStderr();
        if (warnings)
            *warnings = said;
        if (!parameter)
            return std::nullopt;
        return parameter->value + " (" + parameter->found + ")";
    }
};

TEST_F(KernelParameterFiles, TheFirstValueTakenInTheFilesOrderAndTheKeys)
{
    const std::string bootconfig = "androidboot.device = \"dev\"\n";
    EXPECT_EQ(found(bootconfig, "androidboot.product=cmd"),
              "dev (androidboot.device in /tmp/bootconfig)");
    EXPECT_EQ(found("androidboot.product = \"boot\"\n" + bootconfig, ""),
              "boot (androidboot.product in /tmp/bootconfig)");
    EXPECT_EQ(found("", "androidboot.device=dev androidboot.product=cmd"),
              "cmd (androidboot.product in /tmp/cmdline)");
    EXPECT_EQ(found("x = \"1\"\n", "quiet"), std::nullopt);
}

TEST_F(KernelParameterFiles, WhatIsNotToBeTrustedIsPassedOverWithItsReason)
{
    std::string warnings;
    EXPECT_EQ(found("", "androidboot.product=Upper androidboot.device=dev", &warnings),
              "dev (androidboot.device in /tmp/cmdline)");
    EXPECT_EQ(
        warnings,
        "varnel: warning: androidboot.product in /tmp/cmdline is not taken: not lower case\n");

    EXPECT_EQ(
        found("", "androidboot.product=a androidboot.product=b androidboot.device=d", &warnings),
        "d (androidboot.device in /tmp/cmdline)");
    EXPECT_EQ(warnings, "varnel: warning: androidboot.product in /tmp/cmdline is not taken: it is "
                        "given more than once, as 'a' and 'b'\n");
    // The same value twice is one value.
    EXPECT_EQ(found("", "androidboot.product=a androidboot.product=a"),
              "a (androidboot.product in /tmp/cmdline)");
    EXPECT_EQ(
        found("", std::string("androidboot.product=a\x1b[2J androidboot.product=b"), &warnings),
        std::nullopt);
    EXPECT_EQ(warnings, "varnel: warning: androidboot.product in /tmp/cmdline is not taken: it is "
                        "given more than once, as 'a\\x1b[2J' and 'b'\n");

    // No kernel writes a file this long: none of it is read.
    EXPECT_EQ(found("androidboot.product = \"" + std::string(70000, 'a') + "\"\n",
                    "androidboot.product=cmd", &warnings),
              "cmd (androidboot.product in /tmp/cmdline)");
    EXPECT_EQ(warnings, "varnel: warning: /tmp/bootconfig holds more than 64 KiB, which no kernel "
                        "writes: nothing in it is taken\n");
}

}  // namespace
