#include "App/AppModel.h"

#include "Platform/Defaults.h"

// STUBS: placeholders so that the model links; the media-mode work replaces this file.
// The two settings writes below are real and must stay.
namespace mira {

void AppModel::probeMediaFile() {}
void AppModel::setUpSubtitles(const std::filesystem::path&) {}
void AppModel::prewarmSubtitles() {}
int AppModel::preferredAudioTrack(const std::optional<MediaProbe>&) { return 0; }
void AppModel::chooseMediaFile() {}
void AppModel::chooseSubtitleFile() {}
std::vector<SubtitleTrack> AppModel::subtitleChoices() const { return {}; }
std::optional<std::string> AppModel::mediaPlaybackNote() const { return std::nullopt; }
void AppModel::beginMedia(const std::filesystem::path&, const CastDevice&) {}

void AppModel::mediaFileWritten(const std::optional<std::filesystem::path>&) {}
void AppModel::mediaSubtitleWritten(const std::optional<std::string>&) {}
void AppModel::subtitleScaleWritten() { defaults_.set(SettingsKey::subtitleScale, subtitleScale_); }
void AppModel::mediaQualityWritten(MediaQuality) { defaults_.set(SettingsKey::mediaQuality, rawValue(mediaQuality_)); }

}  // namespace mira
