#pragma once
// The interface's shared look: its colours and gradients, the standard colours it names, and
// its fonts. Sizes are logical pixels (the points of the design, one to one).
#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QRectF>

class QLabel;
class QPainter;
class QPushButton;
class QWidget;

namespace mira::Theme {

QColor accent();
QColor accent2();
// Fill of the idle cast button and of every selected tile: accent to accent2, top-left to
// bottom-right of `rect`.
QLinearGradient gradient(const QRectF& rect);
// Fill of the cast button while a cast is starting or running.
QLinearGradient stop(const QRectF& rect);

// The standard colours the views name.
QColor gray();
QColor green();
QColor yellow();
QColor orange();
QColor white();

// The text colour of `widget`'s palette (black on light, white on dark) at `opacity`.
QColor primary(const QWidget* widget, double opacity = 1.0);
// `color` at `opacity`, whatever its own alpha.
QColor tint(QColor color, double opacity);
// The hierarchical secondary and tertiary text styles.
QColor secondary(const QWidget* widget);
QColor tertiary(const QWidget* widget);

// The desktop's sans-serif (Inter where installed) at `size` logical pixels.
QFont font(double size, QFont::Weight weight = QFont::Normal);
// The logical resolution that fonts given in points are drawn at.
double dotsPerInch();

// What a rounded rectangle is filled with.
struct Fill {
    enum class Kind { clear, color, gradient, stop };
    Kind kind = Kind::clear;
    QColor color;
    static Fill none() { return {}; }
    static Fill of(QColor c) { return {Kind::color, c}; }
    static Fill accentGradient() { return {Kind::gradient, {}}; }
    static Fill stopGradient() { return {Kind::stop, {}}; }
    bool operator==(const Fill&) const = default;
};
void fillRounded(QPainter& painter, const QRectF& rect, double radius, const Fill& fill);

// Sets a label's font and text colour, and has it show its text as written (never as markup).
void style(QLabel* label, double size, QFont::Weight weight, const QColor& color);
// A standard button of the small control size.
QPushButton* smallButton(const QString& title, QWidget* parent);

}  // namespace mira::Theme
