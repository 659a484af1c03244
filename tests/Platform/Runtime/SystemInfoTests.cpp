/*
 * Checks how the system name and the machine model are read, using small file trees in temporary
 * folders that stand in for the root directory. The variants without a root argument run against
 * the real machine, where only a non-empty answer can be expected.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Kit/ChildProcess.h"
#include "Platform/Runtime/SystemInfo.h"

using namespace mira;

namespace {
// Replaces earlier content, which lets a test change a file between two lookups.
void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}
}  // namespace

TEST(SystemInfo, OsPrettyNameWithItsVersion) {
    struct {
        const char* name;
        std::string etc, lib, expected;
    } cases[] = {
        {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "",
         "Debian GNU/Linux 12 (bookworm)"},
        {"version added", "PRETTY_NAME='Fedora Linux'\nVERSION_ID=40\n", "", "Fedora Linux 40"},
        {"escapes", "# comment\nPRETTY_NAME=\"Say \\\"hi\\\" OS\"\n", "", "Say \"hi\" OS"},
        {"name only", "NAME=Arch\n", "", "Arch"},
        {"usr/lib fallback", "", "PRETTY_NAME=\"Ubuntu 24.04 LTS\"\nVERSION_ID=\"24.04\"\n", "Ubuntu 24.04 LTS"},
    };
    // Each case gets a fresh root, and an empty text means the file is not created at all.
    // VERSION_ID is appended only where the name lacks it: "Fedora Linux" becomes "Fedora Linux
    // 40", while the Debian name already contains 12.
    for (const auto& c : cases) {
        test::TempDir root;
        if (!c.etc.empty()) write(root.path() / "etc/os-release", c.etc);
        if (!c.lib.empty()) write(root.path() / "usr/lib/os-release", c.lib);
        EXPECT_EQ(SystemInfo::osVersionAt(root.path()), c.expected) << c.name;
    }
    test::TempDir empty;
    EXPECT_EQ(SystemInfo::osVersionAt(empty.path()).rfind("Linux ", 0), 0u);  // the kernel, at least
    EXPECT_FALSE(SystemInfo::osVersion().empty());
}

TEST(SystemInfo, ModelNameSkipsFirmwarePlaceholders) {
    test::TempDir root;
    write(root.path() / "sys/class/dmi/id/product_name", "ThinkPad X1 Carbon Gen 9\n");
    EXPECT_EQ(SystemInfo::modelNameAt(root.path()), "ThinkPad X1 Carbon Gen 9");

    write(root.path() / "sys/class/dmi/id/product_name", "To be filled by O.E.M.\n");
    // The explicit length 23 keeps the NUL after the 22 visible characters; the expected name is
    // without it.
    write(root.path() / "sys/firmware/devicetree/base/model", std::string("Raspberry Pi 4 Model B\0", 23));
    EXPECT_EQ(SystemInfo::modelNameAt(root.path()), "Raspberry Pi 4 Model B");

    test::TempDir bare;
    EXPECT_FALSE(SystemInfo::modelNameAt(bare.path()).empty());  // the architecture
    EXPECT_FALSE(SystemInfo::modelName().empty());
}
