// The whole cast with a real screen and real sound: a private X server showing known colours,
// a private PulseAudio server playing a tone, the caster streaming both to the fake TV, and the
// TV's recording decoded again.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Kit/ChildProcess.h"
#include "Kit/FakeMirrorTV.h"
#include "Kit/PulseServer.h"
#include "Kit/Xvfb.h"
#include "Media/AudioSignal.h"

using namespace mira;
using namespace mira::test;

namespace {

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Rgb {
    int r, g, b;
};

// The third decoded picture of the recorded stream, as RGB.
std::vector<uint8_t> lastPicture(const std::filesystem::path& h264, const std::filesystem::path& dir, int w, int h) {
    auto raw = dir / "picture.rgb";
    std::string out;
    int rc = runProgram({"ffmpeg", "-v", "error", "-y", "-f", "h264", "-i", h264.string(), "-vf",
                         "select=eq(n\\,2)", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()},
                        &out, 120);
    if (rc != 0) return {};
    std::string bytes = readFile(raw);
    if (bytes.size() != size_t(w) * size_t(h) * 3) return {};
    return {bytes.begin(), bytes.end()};
}

Rgb pixel(const std::vector<uint8_t>& rgb, int w, int x, int y) {
    size_t i = (size_t(y) * size_t(w) + size_t(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

::testing::AssertionResult near(Rgb got, uint32_t want, int tolerance = 24) {
    Rgb w{int(want >> 16), int((want >> 8) & 0xFF), int(want & 0xFF)};
    if (std::abs(got.r - w.r) <= tolerance && std::abs(got.g - w.g) <= tolerance && std::abs(got.b - w.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got.r << "," << got.g << "," << got.b << " want " << w.r << ","
                                         << w.g << "," << w.b;
}

}  // namespace

TEST(CastWithScreenAndSound, PixelsAndToneArriveAndDecode) {
    Xvfb x(1280, 720);
    ASSERT_TRUE(x.ok());
    x.fillRoot(0, 0, 640, 720, 0xD02020);
    x.fillRoot(640, 0, 640, 720, 0x2040D0);
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.log();
    auto tone = pulse.playTone({}, 60, 440);

    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string audioLine;  // part of the start-up line
        bool aac;
        bool fromCapture;  // the session, not the tap, silences the speakers
    } cases[] = {
        {"aac with adts", {{"MIRAVELLON_AUDIO_CODEC", "aac"}, {"MIRAVELLON_AAC_ADTS", ""}},
         "audio: aac+adts 128 kbps, 21 ms frames", true, false},
        {"opus", {}, "audio: opus 128 kbps, 10 ms frames", false, false},
        {"opus from the screen capture", {{"MIRAVELLON_SCK_AUDIO", "1"}}, "audio: opus 128 kbps, 10 ms frames",
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeMirrorTV::Options o;
        o.h264File = dir.path() / "received.h264";
        FakeMirrorTV tv(o);
        std::map<std::string, std::string> env = c.env;
        env["HOME"] = dir.path().string();
        env["XDG_STATE_HOME"] = (dir.path() / "state").string();
        auto out = dir.path() / "stdout.txt";
        {
            ChildProcess caster({std::string(MIRA_BINARY_DIR) + "/miravellon", "--cli", "--host", tv.host(),
                                 "--seconds", "5", "--fps", "30", "--height", "720"},
                                env, out);
            auto status = caster.wait(40);
            ASSERT_TRUE(status) << readFile(out);
            EXPECT_EQ(*status, 0);
        }
        std::string log = readFile(out);
        EXPECT_NE(log.find("Streaming 1280x720 @30fps, 12 Mbps, delay 150 ms, " + c.audioLine), std::string::npos)
            << log;
        EXPECT_EQ(log.find("Session ended"), std::string::npos) << log;
        if (c.fromCapture) {
            // Silent Mac by the session: muted while casting, restored at the end.
            auto muted = log.find("Mac speakers muted (Silent Mac)");
            EXPECT_NE(muted, std::string::npos) << log;
            EXPECT_NE(log.find("Mac speakers restored", muted), std::string::npos) << log;
        }

        // The screen's two colours, left and right. The screen stands still, so the picture
        // goes out about four times a second (the refresh).
        ASSERT_GE(tv.videoFrames().size(), 3u) << log;
        auto rgb = lastPicture(o.h264File, dir.path(), 1280, 720);
        ASSERT_FALSE(rgb.empty());
        EXPECT_TRUE(near(pixel(rgb, 1280, 320, 360), 0xD02020));
        EXPECT_TRUE(near(pixel(rgb, 1280, 960, 360), 0x2040D0));

        // The tone, decoded from what the TV received.
        std::vector<std::vector<uint8_t>> packets;
        for (const auto& f : tv.audioFrames()) packets.emplace_back(f.data.begin(), f.data.end());
        ASSERT_GT(packets.size(), 50u) << log;
        auto file = dir.path() / (c.aac ? "sound.aac" : "sound.ogg");
        if (c.aac)
            writeConcatenated(file, packets);
        else
            writeOggOpus(file, packets, 480);
        std::vector<float> sound = decodeWithFfmpeg(file);
        ASSERT_GT(sound.size(), 48000u);
        std::vector<float> left = channelOf(sound, 0);
        // Leave out the first half second (the stream's start) when measuring.
        std::span<const float> steady(left.data() + 24000, left.size() - 24000);
        EXPECT_NEAR(toneFrequency(steady, 48000), 440, 4.4);
        EXPECT_GT(rmsDb(steady), -40);
    }
}
