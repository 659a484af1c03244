#pragma once
// One option row: icon, title, optional subtitle and a switch. The host reads the value from
// the model and passes it in; `set` writes the model when the user flips the switch.
#include <functional>
#include <optional>

#include "UI/Switch.h"


namespace mira {

class OptionToggle : public QWidget {
    Q_OBJECT

public:
    OptionToggle(const std::string& icon, const QString& title,
                 const std::optional<QString>& subtitle, bool isOn, std::function<void(bool)> set,
                 QWidget* parent = nullptr);
    // The host's value at its redraw.
    void setOn(bool isOn);
    Switch* control() const { return switch_; }

private:
    Switch* switch_;
};

}  // namespace mira
