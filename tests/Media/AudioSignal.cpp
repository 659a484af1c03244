/*
 * Makes sine tones, measures decoded sound and wraps encoded packets in containers that ffmpeg can
 * read. A codec check runs in a loop: a tone is encoded elsewhere, the packets go through
 * writeOggOpus or writeConcatenated to a file, decodeWithFfmpeg turns that into stereo floats, and
 * channelOf picks the channel to measure. Each call stands alone; the only thing kept between
 * calls is the Ogg checksum table, built on first use.
 */
#include "AudioSignal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include "Kit/ChildProcess.h"

namespace mira::test {

std::vector<float> stereoTone(double hz, double amplitude, double seconds, double rate) {
    // Rounded, since a product that lands just below a whole number would lose a frame if
    // truncated.
    const size_t n = size_t(std::llround(seconds * rate));
    std::vector<float> out(2 * n);
    for (size_t i = 0; i < n; ++i)
        out[2 * i] = out[2 * i + 1] = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
    return out;
}

// The channel must be 0 or 1; an odd value at the end is ignored.
std::vector<float> channelOf(std::span<const float> stereo, int channel) {
    std::vector<float> out(stereo.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = stereo[2 * i + size_t(channel)];
    return out;
}

double toneFrequency(std::span<const float> x, double rate) {
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            // Linear interpolation between the two samples: -0.1 then 0.3 crosses a quarter of the
            // way along. The divisor is never zero because the signs differ.
            const double t = double(i - 1) + double(x[i - 1]) / double(x[i - 1] - x[i]);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    // N crossings enclose N - 1 periods: 11 crossings over 480 samples at 48 kHz give 10 * 48000 /
    // 480 = 1000 Hz.
    return crossings > 1 ? double(crossings - 1) * rate / (last - first) : 0;
}

double rmsDb(std::span<const float> x) {
    double sum = 0;
    for (float v : x) sum += double(v) * v;
    // The floor keeps silent or empty input finite, at -200 dB.
    return 10 * std::log10(sum / double(std::max<size_t>(x.size(), 1)) + 1e-20);
}

ToneExtent findTone(std::span<const float> x, double rate) {
    const size_t w = size_t(rate * 0.005);
    std::vector<double> level;
    for (size_t i = 0; i + w <= x.size(); i += w) {
        double s = 0;
        for (size_t k = i; k < i + w; ++k) s += double(x[k]) * x[k];
        level.push_back(std::sqrt(s / double(w)));
    }
    ToneExtent e;
    if (level.empty()) return e;
    const double loud = *std::max_element(level.begin(), level.end());
    // Half of a near-zero peak would let silence pass as a tone, so this returns an extent that is
    // not found.
    if (loud < 1e-4) return e;
    size_t first = level.size(), last = 0;
    for (size_t i = 0; i < level.size(); ++i)
        if (level[i] >= loud / 2) {
            first = std::min(first, i);
            last = i;
        }
    e.begin = first * w;
    e.end = (last + 1) * w;
    size_t run = 0, longest = 0;
    for (size_t i = first; i <= last; ++i) {
        // The first and last windows are loud, so only quiet inside the tone counts: two quiet
        // windows in a row make 10 ms.
        run = level[i] < loud / 2 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    e.longestGapMs = double(longest) * 5;
    return e;
}

namespace {
// Ogg's CRC runs from the top bit, starts at zero and has no final inversion, so a zlib-style
// CRC-32 would not match. The page's own CRC field must still be zero here.
uint32_t oggCrc(const std::vector<uint8_t>& page) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = r & 0x80000000u ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    uint32_t crc = 0;
    for (uint8_t b : page) crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF];
    return crc;
}

void putLE(std::vector<uint8_t>& b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// One packet per page: simple and valid.
void writePage(std::ofstream& out, const std::vector<uint8_t>& packet, uint8_t flags, uint64_t granule,
               uint32_t sequence) {
    std::vector<uint8_t> p = {'O', 'g', 'g', 'S', 0, flags};
    putLE(p, granule, 8);
    putLE(p, 0x4D495241, 4);  // stream serial
    putLE(p, sequence, 4);
    putLE(p, 0, 4);  // CRC, filled below
    // A value below 255 ends the packet, so a 510-byte packet needs 255, 255, 0. The count is one
    // byte, which limits a packet to 65024 bytes.
    std::vector<uint8_t> lacing(packet.size() / 255, 255);
    lacing.push_back(uint8_t(packet.size() % 255));
    p.push_back(uint8_t(lacing.size()));
    p.insert(p.end(), lacing.begin(), lacing.end());
    p.insert(p.end(), packet.begin(), packet.end());
    const uint32_t crc = oggCrc(p);
    // The CRC sits after 4 + 1 + 1 + 8 + 4 + 4 = 22 bytes.
    for (int i = 0; i < 4; ++i) p[22 + size_t(i)] = uint8_t(crc >> (8 * i));
    out.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
}
}  // namespace

void writeOggOpus(const std::filesystem::path& path, const std::vector<std::vector<uint8_t>>& packets,
                  int frameSize) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2};
    // Zero keeps the codec's priming in the output, so decoded positions map straight onto
    // packets.
    putLE(head, 0, 2);      // pre-skip
    putLE(head, 48000, 4);  // input rate
    putLE(head, 0, 2);      // gain
    head.push_back(0);      // mapping family
    std::vector<uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    putLE(tags, 4, 4);
    tags.insert(tags.end(), {'t', 'e', 's', 't'});
    putLE(tags, 0, 4);
    uint32_t seq = 0;
    writePage(out, head, 0x02, 0, seq++);
    writePage(out, tags, 0x00, 0, seq++);
    uint64_t granule = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        // A page's granule is the sample count at its end: 480, 960 and so on for 10 ms packets.
        granule += uint64_t(frameSize);
        writePage(out, packets[i], i + 1 == packets.size() ? 0x04 : 0x00, granule, seq++);
    }
}

void writeConcatenated(const std::filesystem::path& path, const std::vector<std::vector<uint8_t>>& packets) {
    std::ofstream out(path, std::ios::binary);
    for (const auto& p : packets) out.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
}

void writeWavFloat(const std::filesystem::path& path, std::span<const float> samples, int rate, int channels) {
    std::vector<uint8_t> h = {'R', 'I', 'F', 'F'};
    const uint32_t data = uint32_t(samples.size() * 4);
    // The RIFF size leaves out its own 8 bytes: 4 for WAVE, 24 for the format chunk and 8 for the
    // data header make 36.
    putLE(h, 36 + data, 4);
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    putLE(h, 16, 4);
    putLE(h, 3, 2);  // IEEE float
    putLE(h, uint64_t(channels), 2);
    putLE(h, uint64_t(rate), 4);
    putLE(h, uint64_t(rate * channels * 4), 4);
    putLE(h, uint64_t(channels * 4), 2);
    putLE(h, 32, 2);
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    putLE(h, data, 4);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(h.data()), std::streamsize(h.size()));
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(data));
}

std::vector<float> decodeWithFfmpeg(const std::filesystem::path& path) {
    std::string raw;
    if (runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-f", "f32le", "-ac", "2", "-ar",
                    "48000", "-"},
                   &raw, 120) != 0)
        return {};
    // Rounds down to whole floats, dropping a cut-off last one.
    std::vector<float> out(raw.size() / 4);
    std::memcpy(out.data(), raw.data(), out.size() * 4);
    return out;
}

}  // namespace mira::test
