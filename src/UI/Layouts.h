#pragma once
// The margin-free stacks the views lay their parts out in, and the faint dividing line.
class QFrame;
class QHBoxLayout;
class QVBoxLayout;
class QWidget;

namespace mira {

// A vertical stack, for a parent layout to take in.
QVBoxLayout* columnStack(int spacing);
// `owner`'s own layout: a row.
QHBoxLayout* rowOf(QWidget* owner, int spacing);
QFrame* hairline(QWidget* parent);

}  // namespace mira
