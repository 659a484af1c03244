#pragma once
// Reading back what a TV received: one decoded picture of a recorded H.264 stream, and its colours.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace mira::test {

struct Rgb {
    int r, g, b;
};

// The third decoded picture of the recorded stream as w x h RGB, empty when it cannot be decoded.
std::vector<uint8_t> decodedPicture(const std::filesystem::path& h264, const std::filesystem::path& dir, int w,
                                    int h);
Rgb pixelAt(const std::vector<uint8_t>& rgb, int w, int x, int y);
// Within `tolerance` of 0xRRGGBB in every channel.
::testing::AssertionResult nearColour(Rgb got, uint32_t want, int tolerance = 24);

}  // namespace mira::test
