#pragma once
// The small upper-case caption above a section.
#include "UI/TextLabel.h"

namespace mira {

class SectionLabel : public TextLabel {
    Q_OBJECT

public:
    explicit SectionLabel(const QString& text, QWidget* parent = nullptr);
};

}  // namespace mira
