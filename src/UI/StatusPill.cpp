#include "UI/StatusPill.h"

#include <QHBoxLayout>
#include <QPainter>

#include "UI/Pieces.h"

namespace mira {

namespace {
constexpr int kDot = 7;
constexpr int kGlow = 3;  // the glow's reach beyond the dot
}  // namespace

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(kDot + 2 * kGlow, kDot + 2 * kGlow); }

void StatusDot::set(const QColor& color, bool glow) {
    if (color == color_ && glow == glow_) return;
    color_ = color;
    glow_ = glow;
    update();
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QPointF centre(width() / 2.0, height() / 2.0);
    if (glow_) {
        QRadialGradient halo(centre, kDot / 2.0 + kGlow);
        QColor inner = color_, outer = color_;
        inner.setAlphaF(0.7f);
        outer.setAlphaF(0);
        halo.setColorAt(kDot / (kDot + 2.0 * kGlow), inner);
        halo.setColorAt(1, outer);
        p.setBrush(halo);
        p.drawEllipse(centre, kDot / 2.0 + kGlow, kDot / 2.0 + kGlow);
    }
    p.setBrush(color_);
    p.drawEllipse(centre, kDot / 2.0, kDot / 2.0);
}

StatusPill::StatusPill(ViewContext& context, QWidget* parent) : ModelView(context, parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    // The dot's glow margin counts towards the spacing.
    row->setSpacing(6 - kGlow);
    dot_ = new StatusDot(this);
    text_ = makeLineLabel({}, 11.5, QFont::Normal, Theme::secondary(this), this);
    text_->setObjectName("statusText");
    text_->setWordWrap(false);
    row->addWidget(dot_);
    row->addWidget(text_, 1);
    follow({&AppModel::phaseChanged, &AppModel::statusTextChanged, &AppModel::devicesChanged});
    refresh();
}

QColor StatusPill::color(const AppModel& model) {
    switch (model.phase()) {
    case AppModel::Phase::connecting: return Theme::yellow();
    case AppModel::Phase::casting: return Theme::green();
    case AppModel::Phase::idle: break;
    }
    return model.devices().empty() ? Theme::orange() : Theme::gray();
}

void StatusPill::refresh() {
    dot_->set(color(model()), model().phase() == AppModel::Phase::casting);
    text_->setText(QString::fromStdString(model().statusText()));
}

}  // namespace mira
