#pragma once
// What plays on the TV in media mode: a notice, the title and state, a position slider with
// the elapsed and remaining time, the transport buttons, and, for a video that can be
// converted, the quality and subtitle menus. Dragging the slider talks to no one; its
// release sends one seek.
#include <functional>
#include <optional>
#include <string>

#include <QSlider>
#include <QToolButton>

#include "UI/LineLabel.h"
#include "UI/ModelView.h"
#include "UI/SymbolLabel.h"
#include "UI/ViewContext.h"

namespace mira {

class QualityMenu;
class SubtitleMenu;

class NowPlayingCard : public ModelView {
    Q_OBJECT

public:
    NowPlayingCard(ViewContext& context, bool compact, QWidget* parent = nullptr);

    // "1:02:05", "0:07"; "0:00" below zero or for a value beyond the integer range.
    static QString fmt(double seconds);
    static QString stateText(MediaPlayerSession::Status::State state);

    // Where the slider and the transport buttons send their calls: by default the model's
    // running media session. Each call is made only while `present` holds.
    struct Playback {
        std::function<bool()> present;
        std::function<void(double)> seek;
        std::function<void(double)> skip;
        std::function<void(const std::string&)> command;
    };
    Playback playback;

    // The slider's position while the user moves it.
    const std::optional<double>& scrub() const { return scrub_; }

    QSlider* slider() const { return slider_; }
    QToolButton* back() const { return back_; }
    QToolButton* playPause() const { return playPause_; }
    QToolButton* forward() const { return forward_; }
    LineLabel* title() const { return title_; }
    QLabel* state() const { return state_; }
    QLabel* elapsed() const { return elapsed_; }
    QLabel* remaining() const { return remaining_; }
    SymbolLabel* notice() const { return notice_; }
    QualityMenu* qualityMenu() const { return quality_; }
    QLabel* sending() const { return sending_; }
    SubtitleMenu* subtitleMenu() const { return subtitles_; }

protected:
    void refresh() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static constexpr double kSliderScale = 10;  // slider steps per second
    void scrubTo(int value);
    void release();
    void showTimes(double position, double duration);
    void togglePlay();
    QToolButton* symbolButton(const std::string& symbol, int size, const QString& name);

    bool compact_;
    std::optional<double> scrub_;
    SymbolLabel* notice_;
    LineLabel* title_;
    QLabel* state_;
    QWidget* position_;
    QSlider* slider_;
    QLabel* elapsed_;
    QLabel* remaining_;
    QToolButton* back_;
    QToolButton* playPause_;
    QToolButton* forward_;
    QualityMenu* quality_;
    QLabel* sending_;
    SubtitleMenu* subtitles_;
};

}  // namespace mira
