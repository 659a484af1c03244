/*
 * Checks that number parsing and printf-style formatting keep the decimal point while the process
 * locale writes a comma. One parse table runs before the locale guard and again inside it, so a
 * parser that follows the locale would pass the first time and fail the second.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Kit/CommaLocale.h"
#include "Platform/Runtime/NumberText.h"

namespace mira {
namespace {

void expectParses() {
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"8.5", 8.5},       {"-3", -3.0},          {"1e1", 10.0},         {"+2", 2.0},
        {"29.97", 29.97},   {"0", 0.0},            {"8,5", std::nullopt}, {" 8", std::nullopt},
        {"8 ", std::nullopt}, {"", std::nullopt},  {"+", std::nullopt},   {"+-1", std::nullopt},
        {"x", std::nullopt}, {"8.5x", std::nullopt}, {"1e999", std::nullopt},
    };
    // Optionals are compared, so a refused text must give nullopt and not 0; "1e999" is beyond the
    // range of double and is refused too.
    for (const auto& c : cases) EXPECT_EQ(parseDecimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(NumberText, NumbersKeepTheirPointUnderADecimalCommaLocale) {
    expectParses();
    {
        test::CommaLocale german;
        ASSERT_TRUE(german.active());
        // What the program would write without the helpers.
        char plain[16];
        std::snprintf(plain, sizeof plain, "%.1f", 8.04);
        ASSERT_STREQ(plain, "8,0");

        EXPECT_EQ(formatC("%.1f Mbps", 8.04), "8.0 Mbps");
        EXPECT_EQ(formatC("%.0f fps, %g ms, %d", 29.6, 2.5, 1234567), "30 fps, 2.5 ms, 1234567");
        // 300 filler characters and the five of " 1.50" make 305, so a result cut to a short fixed
        // buffer would fail.
        const std::string longText = formatC("%s %.2f", std::string(300, 'x').c_str(), 1.5);
        EXPECT_EQ(longText.size(), 305u);
        EXPECT_EQ(longText.substr(300), " 1.50");
        expectParses();
        // Only the call itself ran in the C locale.
        std::snprintf(plain, sizeof plain, "%.1f", 0.5);
        EXPECT_STREQ(plain, "0,5");
    }
    char after[16];
    std::snprintf(after, sizeof after, "%.1f", 0.5);
    EXPECT_STREQ(after, "0.5") << "the locale of the process is put back";
}

}  // namespace
}  // namespace mira
