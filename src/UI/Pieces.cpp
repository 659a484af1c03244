/*
 * Implements small widgets that mostly paint themselves from stored state. Setters such as
 * setFill, setOpacity and setOn return early when the value is unchanged; otherwise they store it
 * and ask for a repaint. User input leaves through the callbacks onHover and onFlip or through
 * Qt's clicked signal. SymbolView renders its picture when the symbol is set, not when it paints.
 * TileButton also takes over its children's painting while it is below full opacity.
 */
#include "UI/Pieces.h"

#include <algorithm>

#include <QBoxLayout>
#include <QEnterEvent>
#include <QPainter>
#include <QWindow>

#include "UI/Symbols.h"

namespace mira {

TextLabel::TextLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    // Before the text: markup in a name must never be read.
    setTextFormat(Qt::PlainText);
    // With no role set, Qt picks one to suit the inherited background role, which inside a button
    // is ButtonText.
    setForegroundRole(QPalette::WindowText);
    setText(text);
}

// Lets a layout squeeze the label down to the ellipsis. If the full text needs 200 pixels and the
// ellipsis 10, the minimum is 10; a text only 4 wide keeps 4.
QSize LineLabel::minimumSizeHint() const {
    const QSize full = TextLabel::minimumSizeHint();
    const int least = fontMetrics().horizontalAdvance(QStringLiteral("\u2026")) + contentsMargins().left() +
                      contentsMargins().right();
    return {std::min(full.width(), least), full.height()};
}

QString LineLabel::shownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void LineLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(foregroundRole()));
    p.drawText(contentsRect(), int(alignment()) | Qt::TextSingleLine, shownText());
}

SymbolView::SymbolView(const std::string& name, int size, const QColor& color, QWidget* parent)
    : QLabel(parent), name_(name), size_(size), color_(color) {
    setTextFormat(Qt::PlainText);  // a picture only
    setFixedSize(size, size);
    setAlignment(Qt::AlignCenter);
    draw();
}

void SymbolView::setSymbol(const std::string& name, const QColor& color) {
    if (name == name_ && color == color_) return;
    name_ = name;
    color_ = color;
    draw();
}

void SymbolView::draw() {
    // Before a native window exists, as during construction, the ratio is taken as 2.
    qreal ratio = window() && window()->windowHandle() ? window()->windowHandle()->devicePixelRatio() : 2.0;
    setPixmap(Symbols::pixmap(name_, color_, size_, qMax<qreal>(ratio, 1.0)));
}

void SymbolView::paintEvent(QPaintEvent*) {
    const QPixmap picture = pixmap();
    if (picture.isNull()) return;
    QPainter p(this);
    // The size is in logical pixels: a picture 30 pixels wide at ratio 2 measures 15 and fills a
    // 15-pixel box exactly.
    const QSizeF size = picture.deviceIndependentSize();
    p.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), picture);
}

TileButton::TileButton(QBoxLayout* content, double radius, QWidget* parent) : QAbstractButton(parent), radius_(radius) {
    setLayout(content);
    // Narrower than its content's wish where the window is: its texts cut themselves.
    setSizePolicy(QSizePolicy::Preferred, sizePolicy().verticalPolicy());
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
}

void TileButton::setFill(const Theme::Fill& fill) {
    if (fill == fill_) return;
    fill_ = fill;
    update();
}

// Reaches nested children too, but only those that exist now, so call it after the content is
// complete.
void TileButton::passPointerThrough() {
    for (auto* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TileButton::setOpacity(double opacity) {
    if (opacity == opacity_) return;
    opacity_ = opacity;
    // The content's own painting is held back while the tile draws it (eventFilter).
    for (auto* child : findChildren<QWidget*>()) child->installEventFilter(this);
    update();
}

// Swallows a child's own paint event while the tile is see-through. The layering_ flag lets
// through the paint events that render causes in paintEvent.
bool TileButton::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Paint && opacity_ < 1 && !layering_) return true;
    return QAbstractButton::eventFilter(watched, event);
}

void TileButton::paintEvent(QPaintEvent*) {
    // At full opacity only the fill is drawn here; the children then paint themselves above it.
    if (opacity_ >= 1) {
        QPainter p(this);
        Theme::fillRounded(p, QRectF(rect()), radius_, fill_);
        return;
    }
    // Fill and content go into one layer that is laid down at the opacity, so that the text
    // is not seen through a fill that is itself see-through. The layer is drawn before this
    // widget's painter begins: the content's rendering must not run inside it.
    const qreal ratio = devicePixelRatioF();
    // The layer is allocated in device pixels: a 100 by 40 tile at ratio 2 gets 200 by 80, while
    // the painter still works in logical coordinates.
    QPixmap layer(size() * ratio);
    layer.setDevicePixelRatio(ratio);
    layer.fill(Qt::transparent);
    {
        QPainter lp(&layer);
        Theme::fillRounded(lp, QRectF(rect()), radius_, fill_);
        layering_ = true;
        // Direct children only, because DrawChildren already brings in nested ones and a full list
        // would draw those twice. Hidden children are skipped because render would draw them as
        // well.
        for (auto* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (child->isVisible()) child->render(&lp, child->pos(), QRegion(), QWidget::DrawChildren);
        layering_ = false;
    }
    QPainter p(this);
    p.setOpacity(opacity_);
    p.drawPixmap(0, 0, layer);
}

void TileButton::enterEvent(QEnterEvent* e) {
    // Updated before the callback, so hovered() already agrees with the value passed.
    hover_ = true;
    if (onHover) onHover(true);
    QAbstractButton::enterEvent(e);
}

void TileButton::leaveEvent(QEvent* e) {
    hover_ = false;
    if (onHover) onHover(false);
    QAbstractButton::leaveEvent(e);
}

IconTile::IconTile(int size, double radius, int symbolSize, QWidget* parent) : QWidget(parent), radius_(radius) {
    auto* box = new QHBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    symbol_ = new SymbolView({}, symbolSize, Theme::white(), this);
    box->addWidget(symbol_, 0, Qt::AlignCenter);
    setTileSize(size);
}

void IconTile::setTileSize(int size) { setFixedSize(size, size); }

void IconTile::set(const std::string& symbol, const QColor& color, const Theme::Fill& fill) {
    // Symbol and fill are compared separately, so a change in one does not redraw the other.
    symbol_->setSymbol(symbol, color);
    if (fill == fill_) return;
    fill_ = fill;
    update();
}

void IconTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    Theme::fillRounded(p, QRectF(rect()), radius_, fill_);
}

Spinner::Spinner(QWidget* parent, const QColor& tint) : QWidget(parent), tint_(tint) {
    setFixedSize(sizeHint());
    timer_.setInterval(80);
    // Drawing only: the turn has no meaning beyond the picture.
    connect(&timer_, &QTimer::timeout, this, [this] {
        // Eight steps of 80 ms make one turn in 640 ms.
        step_ = (step_ + 1) % 8;
        update();
    });
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor base = tint_.isValid() ? tint_ : Theme::primary(this);
    p.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < 8; ++i) {
        QColor c = base;
        // Opacity runs from 0.2 to 1.0 around the ring. At step 0 spoke 7 is brightest; at step 1
        // spoke 0 gives (0 + 8 - 1) % 8 = 7 and takes over, so the bright end moves clockwise.
        // Adding 8 keeps the remainder from going negative.
        c.setAlphaF(float(0.2 + 0.8 * ((i + 8 - step_) % 8) / 7.0));
        p.setPen(QPen(c, 1.8, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -3.5), QPointF(0, -7));
        p.rotate(45);
    }
}

// The timer runs only while the spinner is visible; step_ is kept, so it resumes where it stopped.
void Spinner::showEvent(QShowEvent*) { timer_.start(); }
void Spinner::hideEvent(QHideEvent*) { timer_.stop(); }

LinkButton::LinkButton(const QString& text, double fontSize, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setFont(Theme::font(fontSize));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize LinkButton::sizeHint() const {
    QFontMetrics m(font());
    return {m.horizontalAdvance(text()) + 2, m.height()};
}

void LinkButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QColor c = Theme::accent();
    if (isDown()) c = c.darker(130);
    // Comes last so that the disabled colour wins over the pressed one.
    if (!isEnabled()) c = Theme::tertiary(this);
    p.setPen(c);
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
}

SymbolLabel::SymbolLabel(const std::string& symbol, const QString& text, double size, QFont::Weight weight,
                         const QColor& color, bool wrap, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    // The symbol is a tenth larger than the text size: 12.5 gives 13.75, rounded to 14.
    symbol_ = new SymbolView(symbol, qRound(size * 1.1), color, this);
    text_ = makeLabel(text, size, weight, color, this);
    text_->setWordWrap(wrap);
    // With wrapping, the symbol stays beside the first line instead of the middle of the block.
    row->addWidget(symbol_, 0, wrap ? Qt::AlignTop : Qt::AlignVCenter);
    row->addWidget(text_, 1);
}

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
    connect(this, &QAbstractButton::clicked, this, [this] {
        // Only requests the opposite value; on_ stays as it is until the host calls setOn. The
        // still_ check also covers clicks that do not come from the mouse.
        if (onFlip && !still_) onFlip(!on_);
    });
}

void Switch::setOn(bool on) {
    if (on == on_) return;
    on_ = on;
    update();
}

void Switch::setStill(bool still) {
    still_ = still;
    setAttribute(Qt::WA_TransparentForMouseEvents, still);
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.5);
    QRectF capsule(0, 0, 30, 18);
    Theme::fillRounded(p, capsule, 9, Theme::Fill::of(on_ ? Theme::accent() : Theme::primary(this, 0.18)));
    // The knob keeps 2 pixels from the edge: its left side is at 30 - 2 - 14 = 14 when on and at 2
    // when off.
    QRectF knob(on_ ? 30 - 2 - 14 : 2, 2, 14, 14);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 40));
    // A faint rim, half a pixel larger than the knob, drawn first so that the knob covers its
    // middle.
    p.drawEllipse(knob.adjusted(-0.5, -0.5, 0.5, 0.5));
    p.setBrush(Theme::white());
    p.drawEllipse(knob);
}

FittingLabel::FittingLabel(double size, double minimumScale, QWidget* parent)
    : TextLabel({}, parent), size_(size), minimumScale_(minimumScale) {
    setFont(Theme::font(size));
    // The layout ignores the text's preferred width, so the width given decides the font size and
    // not the reverse.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize FittingLabel::minimumSizeHint() const { return {0, TextLabel::minimumSizeHint().height()}; }

double FittingLabel::fittedSize() const {
    double fitted = size_;
    const double least = size_ * minimumScale_;
    // Shrinks in quarter steps and tests the next size before taking it, so the result never falls
    // below the minimum. Size 20 with scale 0.5 stops at 10 even if the text is still too wide;
    // paintEvent then cuts it.
    while (fitted - 0.25 >= least &&
           QFontMetricsF(Theme::font(fitted, font().weight())).horizontalAdvance(text()) > width())
        fitted -= 0.25;
    return fitted;
}

void FittingLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QFont f = Theme::font(fittedSize(), font().weight());
    p.setFont(f);
    p.setPen(palette().color(QPalette::WindowText));
    QString shown = QFontMetrics(f).elidedText(text(), Qt::ElideRight, width());
    p.drawText(rect(), int(alignment()), shown);
}

TextLabel* makeLabel(const QString& text, double size, QFont::Weight weight, const QColor& color, QWidget* parent) {
    auto* label = new TextLabel(text, parent);
    Theme::style(label, size, weight, color);
    return label;
}

LineLabel* makeLineLabel(const QString& text, double size, QFont::Weight weight, const QColor& color,
                         QWidget* parent) {
    auto* label = new LineLabel(text, parent);
    Theme::style(label, size, weight, color);
    return label;
}

}  // namespace mira
