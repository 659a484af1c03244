#pragma once
// The note on receivers on the network that only the system can mirror to.
#include <string>
#include <vector>

#include <QLabel>

#include "UI/ModelView.h"

namespace mira {

class AirPlayHint : public ModelView {
    Q_OBJECT

public:
    AirPlayHint(ViewContext& context, QWidget* parent = nullptr);
    // "<name> uses AirPlay." for one receiver, "<count> AirPlay TVs found." for more.
    static QString text(const std::vector<std::string>& names);

protected:
    void refresh() override;

private:
    QLabel* text_;
};

}  // namespace mira
