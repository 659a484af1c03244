#pragma once
// Test signals for the sound path: tones, their measurement (pitch, level, extent, gaps),
// and containers that ffmpeg decodes (Ogg Opus, ADTS AAC, float WAV).
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace mira::test {

// Interleaved stereo sine, both channels alike.
std::vector<float> stereoTone(double hz, double amplitude, double seconds, double rate);
// One channel of interleaved stereo.
std::vector<float> channelOf(std::span<const float> stereo, int channel);

// Pitch from positive-going zero crossings (interpolated), in hertz.
double toneFrequency(std::span<const float> mono, double rate);
double rmsDb(std::span<const float> mono);

// Where a tone plays: 5 ms windows whose level is at least half of the loudest window's.
struct ToneExtent {
    size_t begin = 0, end = 0;      // samples
    double longestGapMs = 0;         // the longest run of quiet windows inside [begin, end)
    double seconds(double rate) const { return double(end - begin) / rate; }
    bool found() const { return end > begin; }
};
ToneExtent findTone(std::span<const float> mono, double rate);

// Opus packets of `frameSize` samples each, as an Ogg Opus file.
void writeOggOpus(const std::filesystem::path& path, const std::vector<std::vector<uint8_t>>& packets,
                  int frameSize);
// Packets written back to back (ADTS AAC).
void writeConcatenated(const std::filesystem::path& path, const std::vector<std::vector<uint8_t>>& packets);
// 32-bit float WAV of interleaved samples.
void writeWavFloat(const std::filesystem::path& path, std::span<const float> samples, int rate, int channels);
// Any file ffmpeg reads, decoded to interleaved stereo float at 48 kHz; empty on failure.
std::vector<float> decodeWithFfmpeg(const std::filesystem::path& path);

}  // namespace mira::test
