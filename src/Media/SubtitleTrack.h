#pragma once
// A subtitle track of a media file: an embedded text stream or a separate subtitle file.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace mira {

struct SubtitleTrack {
    // Where the text comes from: the k-th subtitle stream of the video file (counting text and
    // picture streams), or a separate file.
    struct Source {
        std::variant<int, std::filesystem::path> value;

        static Source embedded(int k) { return Source{k}; }
        static Source file(std::filesystem::path p) { return Source{std::move(p)}; }
        bool isEmbedded() const { return std::holds_alternative<int>(value); }
        int stream() const { return std::get<int>(value); }
        const std::filesystem::path& path() const { return std::get<std::filesystem::path>(value); }
        bool operator==(const Source&) const = default;
    };

    std::string id;
    std::string name;
    std::optional<std::string> language;
    Source source;

    bool operator==(const SubtitleTrack&) const = default;
};

}  // namespace mira

template <>
struct std::hash<mira::SubtitleTrack::Source> {
    size_t operator()(const mira::SubtitleTrack::Source& s) const noexcept {
        return s.isEmbedded() ? std::hash<int>()(s.stream()) : std::filesystem::hash_value(s.path()) ^ 0x9e3779b9u;
    }
};

template <>
struct std::hash<mira::SubtitleTrack> {
    size_t operator()(const mira::SubtitleTrack& t) const noexcept {
        size_t h = std::hash<std::string>()(t.id);
        auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
        mix(std::hash<std::string>()(t.name));
        mix(t.language ? std::hash<std::string>()(*t.language) : 0);
        mix(std::hash<mira::SubtitleTrack::Source>()(t.source));
        return h;
    }
};
