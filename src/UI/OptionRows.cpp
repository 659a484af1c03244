/*
 * Builds the three option rows against AppModel and later copies the model's values into them. A
 * flip goes from the switch through the row's callback to a model setter; the row shows the new
 * value only once refresh has run. Rows must come from make, because refresh relies on the
 * pointers and the opacity effect set there.
 */
#include "UI/OptionRows.h"

#include <QGraphicsOpacityEffect>

#include "UI/OptionToggle.h"

namespace mira {

OptionRows OptionRows::make(AppModel& model, bool subtitles, QWidget* parent) {
    // Without subtitles this yields nullopt, so OptionToggle adds no second label at all.
    auto sub = [subtitles](const char* text) { return subtitles ? std::optional<QString>(text) : std::nullopt; };
    OptionRows rows;
    // The callbacks hold the model by reference, so it must outlive the rows.
    rows.sound = new OptionToggle("speaker.wave.2.fill", "Sound on TV", sub("Play your computer's sound through the TV"),
                                  model.sendAudio(), [&model](bool on) { model.setSendAudio(on); }, parent);
    rows.silent = new OptionToggle("speaker.slash.fill", "Silent Computer",
                                   sub("Mute the computer's speakers; sound plays only on the TV"), model.silentMac(),
                                   [&model](bool on) { model.setSilentMac(on); }, parent);
    rows.privacy = new OptionToggle("bell.slash.fill", "Privacy Mode", sub("Hide notification pop-ups from the TV"),
                                    model.privacyMode(), [&model](bool on) { model.setPrivacyMode(on); }, parent);
    rows.sound->setAccessibleName("Sound on TV");
    rows.silent->setAccessibleName("Silent Computer");
    rows.privacy->setAccessibleName("Privacy Mode");
    rows.silent->setGraphicsEffect(new QGraphicsOpacityEffect(rows.silent));
    return rows;
}

void OptionRows::refresh(const AppModel& model) {
    sound->setOn(model.sendAudio());
    silent->setOn(model.silentMac());
    privacy->setOn(model.privacyMode());
    silent->setEnabled(model.sendAudio());
    // The unchecked cast relies on make having installed this effect type on the row.
    static_cast<QGraphicsOpacityEffect*>(silent->graphicsEffect())->setOpacity(model.sendAudio() ? 1.0 : 0.5);
}

}  // namespace mira
