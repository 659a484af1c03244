#pragma once
// The live statistics chips of a running mirroring cast.
#include <string>
#include <vector>

#include <QHBoxLayout>

#include "UI/ModelView.h"
#include "UI/ViewContext.h"

namespace mira {

class StatsStrip : public ModelView {
    Q_OBJECT

public:
    struct Chip {
        std::string symbol;
        std::string text;  // empty: the symbol alone
        bool operator==(const Chip&) const = default;
    };
    StatsStrip(ViewContext& context, bool compact, QWidget* parent = nullptr);
    // The chips of `stats`, in order: resolution (not compact), frame rate, bit rate, round
    // trip, and sound while the TV takes it.
    static std::vector<Chip> chips(const CastSession::LiveStats& stats, bool compact);
    // The chips shown now.
    const std::vector<Chip>& shown() const { return shown_; }

protected:
    void refresh() override;

private:
    bool compact_;
    QHBoxLayout* row_;
    std::vector<Chip> shown_;
};

}  // namespace mira
