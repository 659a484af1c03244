#pragma once
// The three option rows of the main window and the panel: "Sound on TV", "Silent Computer"
// and "Privacy Mode".
#include "App/AppModel.h"

class QWidget;

namespace mira {

class OptionToggle;

// `subtitles` only in the window.
struct OptionRows {
    OptionToggle* sound;
    OptionToggle* silent;
    OptionToggle* privacy;
    static OptionRows make(AppModel& model, bool subtitles, QWidget* parent);
    // The stored values, and "Silent Computer" dimmed and still while the sound is off.
    void refresh(const AppModel& model);
};

}  // namespace mira
