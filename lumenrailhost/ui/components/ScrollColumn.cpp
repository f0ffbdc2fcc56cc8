#include "ui/components/ScrollColumn.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QScrollBar>

#include "ui/style/Appearance.hpp"
#include "ui/style/FocusRing.hpp"
#include "ui/style/HostStyle.hpp"

namespace lumenrail {

ScrollColumn::ScrollColumn(QWidget* content, double ringRadius, QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  // The keys go to the controls inside unless the owner says there are lines they cannot reach.
  setFocusPolicy(Qt::NoFocus);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setFixedHeight(0);  // until the owner measures
  setWidget(content);
  content->setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  FocusRing::attach(*this, ringRadius);
  applyLook();
  connect(&Appearance::instance(), &Appearance::changed, this, [this] { applyLook(); });
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { reveal(now); });
}

// The focus moves while QWidget's destructor tears the window down, when
// this is no scroll column any more.
ScrollColumn::~ScrollColumn() { disconnect(qApp, &QApplication::focusChanged, this, nullptr); }

void ScrollColumn::applyLook() {
  QColor handle = HostStyle::textDim();
  handle.setAlphaF(0.55f);
  verticalScrollBar()->setStyleSheet(
      QString("QScrollBar:vertical { background: transparent; width: 8px; margin: 2px 2px 2px 0; }"
              "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px; }"
              "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
              "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }")
          .arg(handle.name(QColor::HexArgb)));
}

void ScrollColumn::reveal(QWidget* focused) {
  if (focused == nullptr || widget() == nullptr || !widget()->isAncestorOf(focused)) return;
  // The most around it that fits: a row's button brings its whole row, a
  // tile the row of tiles.
  QWidget* shown = focused;
  for (QWidget* w = focused->parentWidget(); w != nullptr && w != widget(); w = w->parentWidget()) {
    if (w->height() > viewport()->height()) break;
    shown = w;
  }
  ensureWidgetVisible(shown, 0, shown == focused ? kFocusMargin : 0);
}

void ScrollColumn::setKeyboardScrolling(bool on, const QString& name) {
  const Qt::FocusPolicy policy = on ? Qt::StrongFocus : Qt::NoFocus;
  if (focusPolicy() != policy) setFocusPolicy(policy);
  if (accessibleName() != name) setAccessibleName(name);
  if (!on) return;
  // The region first, then the stops inside it, wherever it was made.
  QWidget* top = window();
  for (QWidget* w = top->nextInFocusChain(); w != nullptr && w != top; w = w->nextInFocusChain()) {
    if (isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) != 0) {
      if (QWidget* before = w->previousInFocusChain(); before != this) QWidget::setTabOrder(before, this);
      break;
    }
  }
}

void ScrollColumn::keyPressEvent(QKeyEvent* event) {
  QScrollBar* bar = verticalScrollBar();
  switch (event->key()) {
    case Qt::Key_Home: bar->triggerAction(QAbstractSlider::SliderToMinimum); return;
    case Qt::Key_End: bar->triggerAction(QAbstractSlider::SliderToMaximum); return;
    default: QScrollArea::keyPressEvent(event);
  }
}

int ScrollColumn::contentHeight(int width) const {
  const QWidget* content = widget();
  if (content == nullptr) return 0;
  if (content->layout() != nullptr && content->layout()->hasHeightForWidth()) {
    return content->layout()->heightForWidth(width);
  }
  return content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
}

}  // namespace lumenrail
