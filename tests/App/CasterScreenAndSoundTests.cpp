// The whole cast with a real screen and real sound: a private X server showing known colours,
// a private PulseAudio server playing a tone, the caster streaming both to the fake TV, and the
// TV's recording decoded again.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "Kit/ChildProcess.h"
#include "Kit/DecodedPicture.h"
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
        auto rgb = decodedPicture(o.h264File, dir.path(), 1280, 720);
        ASSERT_FALSE(rgb.empty());
        EXPECT_TRUE(nearColour(pixelAt(rgb, 1280, 320, 360), 0xD02020));
        EXPECT_TRUE(nearColour(pixelAt(rgb, 1280, 960, 360), 0x2040D0));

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

namespace {

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

// A tone already plays when the cast starts. The TV maps each frame's RTP time to the caster's
// clock through the sender reports, as a TV does for lip sync: no frame, sound or picture, may
// arrive before its own content was captured, and the sound must start with the picture, the
// tone whole from the first second on.
TEST(CastWithScreenAndSound, SoundIsStampedWithItsCaptureTimeAndStartsWithThePicture) {
    Xvfb x(1280, 720);
    ASSERT_TRUE(x.ok());
    x.fillRoot(0, 0, 1280, 720, 0x3060A0);
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.log();
    auto tone = pulse.playTone({}, 120, 440);
    ASSERT_GT(pulse.peak(pulse.monitorName()), 0.3) << "the tone does not play";

    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        bool aac;
    } cases[] = {
        {"opus", {}, {"--no-mute"}, false},
        {"aac", {{"MIRAVELLON_AUDIO_CODEC", "aac"}, {"MIRAVELLON_AAC_ADTS", ""}}, {"--no-mute"}, true},
        {"opus with Silent Mac", {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeMirrorTV tv;
        std::map<std::string, std::string> env = c.env;
        env["HOME"] = dir.path().string();
        env["XDG_STATE_HOME"] = (dir.path() / "state").string();
        auto out = dir.path() / "stdout.txt";
        std::vector<std::string> argv{std::string(MIRA_BINARY_DIR) + "/miravellon", "--cli", "--host", tv.host(),
                                      "--seconds", "4", "--fps", "30", "--height", "720"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        {
            ChildProcess caster(argv, env, out);
            auto status = caster.wait(60);
            ASSERT_TRUE(status) << readFile(out);
            EXPECT_EQ(*status, 0);
        }
        const std::string log = readFile(out);
        RtpTestReceiver* media = tv.media();
        ASSERT_NE(media, nullptr) << log;
        const auto video = tv.videoFrames();
        const auto audio = tv.audioFrames();
        ASSERT_FALSE(video.empty()) << log;
        ASSERT_GT(audio.size(), 100u) << log;
        const int frameSize = c.aac ? 1024 : 480;
        const double frameSeconds = frameSize / 48000.0;

        // Sent no earlier than captured: a frame leaves once its last sample is in. Half a
        // millisecond covers the rounding of RTP and NTP times.
        std::vector<double> audioLag;
        size_t early = 0;
        double worst = 1;
        for (const auto& f : audio) {
            auto captured = media->senderHostTime(tv.audioSsrc(), f.rtpTimestamp, 48000);
            ASSERT_TRUE(captured);
            const double lag = f.arrival - (*captured + frameSeconds);
            audioLag.push_back(lag);
            if (lag < -0.0005) ++early;
            worst = std::min(worst, lag);
        }
        EXPECT_EQ(early, 0u) << "of " << audio.size() << " audio frames; the worst by " << -worst * 1000 << " ms";
        for (const auto& f : video) {
            auto captured = media->senderHostTime(tv.videoSsrc(), f.rtpTimestamp, 90000);
            ASSERT_TRUE(captured);
            EXPECT_GE(f.arrival - *captured, -0.0005) << "video frame " << f.frameId;
        }
        // Not stamped arbitrarily early either: typically a frame is on its way within a few
        // tens of milliseconds after its last sample.
        EXPECT_LT(median(audioLag), 0.1) << log;

        // The sound covers the picture from its first frame on: every frame position of the
        // first second after the first picture arrived, and it decodes to the tone without a gap.
        // It is decoded from the stream's first packet on, as the TV decodes it: a decoder that
        // joins in the middle warms up with a dip of its own.
        const double start = *media->senderHostTime(tv.videoSsrc(), video.front().rtpTimestamp, 90000);
        std::map<int64_t, const RtpTestReceiver::Frame*> byPosition;  // RTP ticks after the picture
        for (const auto& f : audio) {
            const double at = *media->senderHostTime(tv.audioSsrc(), f.rtpTimestamp, 48000);
            byPosition[std::llround((at - start) * 48000)] = &f;
        }
        std::vector<std::vector<uint8_t>> packets;  // from the first on, up to the end of that second
        int64_t covered = 0;
        const int64_t first = byPosition.empty() ? 0 : byPosition.begin()->first;
        for (auto [position, f] : byPosition) {
            if (position >= 48000) break;
            packets.emplace_back(f->data.begin(), f->data.end());
            if (position + frameSize > 0)
                covered += std::min<int64_t>(position + frameSize, 48000) - std::max<int64_t>(position, 0);
        }
        EXPECT_GE(covered, 48000 - frameSize) << "the sound starts " << first << " samples after the picture\n" << log;
        auto file = dir.path() / (c.aac ? "first.aac" : "first.ogg");
        if (c.aac)
            writeConcatenated(file, packets);
        else
            writeOggOpus(file, packets, frameSize);
        const auto decoded = channelOf(decodeWithFfmpeg(file), 0);
        const size_t picture = size_t(std::clamp<int64_t>(-first, 0, int64_t(decoded.size())));
        const auto left = std::span<const float>(decoded).subspan(picture);
        auto extent = findTone(left, 48000);
        ASSERT_TRUE(extent.found());
        EXPECT_GT(extent.seconds(48000), 0.95);
        EXPECT_EQ(extent.longestGapMs, 0);
        // A decoder's first packet is the codec warming up: the pitch is measured after it.
        const size_t warm = 2400;
        ASSERT_GT(extent.end, extent.begin + 2 * warm);
        EXPECT_NEAR(toneFrequency(left.subspan(extent.begin + warm, extent.end - extent.begin - warm), 48000),
                    440, 4.4);
    }
}
