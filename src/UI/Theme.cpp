#include "UI/Theme.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

namespace mira::Theme {

QColor accent() {
    static const QColor c = QColor::fromRgbF(0.31f, 0.36f, 0.96f);
    return c;
}
QColor accent2() {
    static const QColor c = QColor::fromRgbF(0.12f, 0.72f, 0.80f);
    return c;
}

namespace {
QLinearGradient diagonal(const QRectF& rect, const QColor& from, const QColor& to) {
    QLinearGradient g(rect.topLeft(), rect.bottomRight());
    g.setColorAt(0, from);
    g.setColorAt(1, to);
    return g;
}
}  // namespace

QLinearGradient gradient(const QRectF& rect) { return diagonal(rect, accent(), accent2()); }
QLinearGradient stop(const QRectF& rect) {
    static const QColor from = QColor::fromRgbF(0.93f, 0.27f, 0.33f), to = QColor::fromRgbF(0.85f, 0.20f, 0.45f);
    return diagonal(rect, from, to);
}

QColor gray() { return QColor(142, 142, 147); }
QColor green() { return QColor(52, 199, 89); }
QColor yellow() { return QColor(255, 204, 0); }
QColor orange() { return QColor(255, 149, 0); }
QColor white() { return QColor(255, 255, 255); }

QColor primary(const QWidget* widget, double opacity) {
    QColor c = widget ? widget->palette().color(QPalette::WindowText) : QColor(0, 0, 0);
    c.setAlphaF(float(c.alphaF() * opacity));
    return c;
}
QColor tint(QColor color, double opacity) {
    color.setAlphaF(float(opacity));
    return color;
}
QColor secondary(const QWidget* widget) { return primary(widget, 0.55); }
QColor tertiary(const QWidget* widget) { return primary(widget, 0.3); }

double dotsPerInch() {
    // What fonts in points are drawn at; 96 before there is a screen.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    return dpi > 0 ? dpi : 96.0;
}

QFont font(double size, QFont::Weight weight) {
    static const QString family = [] {
        if (QFontDatabase::families().contains(QStringLiteral("Inter"))) return QStringLiteral("Inter");
        return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    }();
    QFont f(family);
    f.setStyleHint(QFont::SansSerif);
    // `size` logical pixels, in points at the screen's own logical resolution: text then keeps
    // its place in the fixed heights whatever the desktop's dots per inch, and grows with them
    // when the desktop scales.
    f.setPointSizeF(size * 72.0 / dotsPerInch());
    f.setWeight(weight);
    return f;
}

void fillRounded(QPainter& painter, const QRectF& rect, double radius, const Fill& fill) {
    if (fill.kind == Fill::Kind::clear) return;
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    switch (fill.kind) {
    case Fill::Kind::color: painter.fillPath(path, fill.color); break;
    case Fill::Kind::gradient: painter.fillPath(path, gradient(rect)); break;
    case Fill::Kind::stop: painter.fillPath(path, stop(rect)); break;
    case Fill::Kind::clear: break;
    }
    painter.restore();
}

void style(QLabel* label, double size, QFont::Weight weight, const QColor& color) {
    // What a view shows may come from outside; a label that needs a link sets its format after.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font(size, weight));
    // Its own colour, also where a parent (a button) would hand down its button-text role.
    label->setForegroundRole(QPalette::WindowText);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
}

QPushButton* smallButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setFont(font(11));
    return button;
}

}  // namespace mira::Theme
