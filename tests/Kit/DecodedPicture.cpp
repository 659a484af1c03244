/*
 * Has ffmpeg turn one picture of a recorded H.264 stream into raw RGB bytes, then compares single
 * pixels with an expected colour.
 */
#include "Kit/DecodedPicture.h"

#include <cstdlib>

#include "Kit/ChildProcess.h"

namespace mira::test {

std::vector<uint8_t> decodedPicture(const std::filesystem::path& h264, const std::filesystem::path& dir, int w,
                                    int h) {
    auto raw = dir / "picture.rgb";
    std::string out;
    // The select filter counts pictures from 0, so n = 2 passes the third. The backslash keeps
    // ffmpeg from reading the comma as the end of the filter.
    int rc = runProgram({"ffmpeg", "-v", "error", "-y", "-f", "h264", "-i", h264.string(), "-vf",
                         "select=eq(n\\,2)", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()},
                        &out, 120);
    if (rc != 0) return {};
    std::string bytes = readText(raw);
    // rgb24 has three bytes a pixel and no row padding, so any other size means no picture or
    // other dimensions.
    if (bytes.size() != size_t(w) * size_t(h) * 3) return {};
    return {bytes.begin(), bytes.end()};
}

Rgb pixelAt(const std::vector<uint8_t>& rgb, int w, int x, int y) {
    // With w = 4, x = 1, y = 2 the index is (2 * 4 + 1) * 3 = 27. The picture must be non-empty
    // and contain the pixel.
    size_t i = (size_t(y) * size_t(w) + size_t(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

::testing::AssertionResult nearColour(Rgb got, uint32_t want, int tolerance) {
    Rgb w{int(want >> 16), int((want >> 8) & 0xFF), int(want & 0xFF)};
    if (std::abs(got.r - w.r) <= tolerance && std::abs(got.g - w.g) <= tolerance && std::abs(got.b - w.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got.r << "," << got.g << "," << got.b << " want " << w.r << ","
                                         << w.g << "," << w.b;
}

}  // namespace mira::test
