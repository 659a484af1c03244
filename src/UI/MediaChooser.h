#pragma once
// The media chooser: the large file target (a button that opens the open panel, and a drop
// target for files), the one-line summary of the chosen file, and, once the file is probed,
// its options: audio track, quality, subtitles, the picture-subtitle notice and the note on
// how it will play.
#include <filesystem>
#include <optional>

#include <QComboBox>

#include "UI/DropTarget.h"
#include "UI/LineLabel.h"
#include "UI/ModelView.h"
#include "UI/SymbolLabel.h"
#include "UI/SymbolView.h"
#include "UI/ViewContext.h"

namespace mira {

class QualityMenu;
class SubtitleMenu;

class MediaChooser : public ModelView {
    Q_OBJECT

public:
    MediaChooser(ViewContext& context, bool compact, QWidget* parent = nullptr);

    // Why a dropped or chosen path cannot be played, in words for the user; none when it can.
    static std::optional<QString> refusal(const std::filesystem::path& file);
    // Whether the file's name or content says it is a video, a song or a picture.
    static bool looksLikeMedia(const std::filesystem::path& file);

    DropTarget* target() const { return target_; }
    LineLabel* name() const { return name_; }
    QLabel* info() const { return info_; }
    QWidget* options() const { return options_; }
    QComboBox* audioPicker() const { return audio_; }
    QWidget* audioRow() const { return audioRow_; }
    QualityMenu* qualityMenu() const { return quality_; }
    SubtitleMenu* subtitleMenu() const { return subtitles_; }
    QLabel* pictureNotice() const { return pictureNotice_; }
    SymbolLabel* playbackNote() const { return note_; }

protected:
    void refresh() override;
    void dragEnterEvent(QDragEnterEvent*) override;
    void dragMoveEvent(QDragMoveEvent*) override;
    void dragLeaveEvent(QDragLeaveEvent*) override;
    void dropEvent(QDropEvent*) override;

private:
    QWidget* makeOptions();
    void describeFile();

    bool compact_;
    DropTarget* target_;
    SymbolView* icon_;
    LineLabel* name_;
    QLabel* info_;
    QString summary_;
    std::optional<std::filesystem::path> described_;
    unsigned describing_ = 0;
    QWidget* options_ = nullptr;
    QWidget* audioRow_ = nullptr;
    QComboBox* audio_ = nullptr;
    QualityMenu* quality_ = nullptr;
    SubtitleMenu* subtitles_ = nullptr;
    QLabel* pictureNotice_ = nullptr;
    SymbolLabel* note_ = nullptr;
};

// Sets the context's makers of the media chooser and of the now-playing card, and, where the
// shell has set none, the model's open panels for media and subtitle files.
void installMediaViews(ViewContext& context);

}  // namespace mira
