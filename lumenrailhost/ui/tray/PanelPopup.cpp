/*
 * Hosts the panel view in a frameless popup and keeps it sized and placed against the tray icon's
 * rectangle within that screen's work area. open() stores the anchor, refreshes the model, then
 * sizes and places the popup before showing it. Each later rebuild of the view places it again
 * while visible, since the content height may change. showEvent starts a once-a-second model
 * refresh and hideEvent cancels it. An outside press records its time so that toggle() can skip
 * the reopening that the same tray click triggers next.
 */
#include "ui/tray/PanelPopup.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "app/controller/PopupPlacement.hpp"
#include "ui/components/CloseKeys.hpp"
#include "ui/style/HostStyle.hpp"
#include "ui/tray/HostPanelView.hpp"

namespace lumenrail {

namespace {

// A frameless popup has no edge of its own: on a light wallpaper the light
// panel would melt into it. A hairline over the panel's rim, inside its size.
class PopupEdge final : public QWidget {
 public:
  explicit PopupEdge(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    // Watching the parent's resizes and shows keeps the hairline covering the whole popup.
    parent->installEventFilter(this);
    connect(&Appearance::instance(), &Appearance::changed, this, qOverload<>(&QWidget::update));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parentWidget() && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
      setGeometry(parentWidget()->rect());
      // Raising it keeps the hairline drawn over the panel view beneath it.
      raise();
    }
    return QWidget::eventFilter(watched, event);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor edge = HostStyle::textDim();
    edge.setAlphaF(Appearance::isDark() ? 0.45f : 0.4f);
    p.setPen(QPen(edge, 1));
    // The half-pixel inset centres the 1-pixel line on the outermost pixels, so it stays inside
    // the rectangle and draws sharp.
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  }
};

}  // namespace

PanelPopup::PanelPopup(HostPanelModel& model, std::shared_ptr<Executor> main, const Localizer& texts)
    : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint),
      model_(model),
      main_(std::move(main)),
      view_(new HostPanelView(model, texts, this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // With a fixed-size constraint the popup takes the view's size hint, so adjustSize() follows the
  // content.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addWidget(view_);
  // The panel's height follows its content; keep it where it belongs.
  connect(view_, &HostPanelView::rebuilt, this, [this] {
    if (isVisible()) place();
  });
  new PopupEdge(this);
  CloseKeys::install(*this);
}

PanelPopup::~PanelPopup() = default;

void PanelPopup::open(const QRect& icon) {
  // With no icon geometry, a zero-size anchor at the pointer stands in for the icon.
  anchor_ = icon.isEmpty() ? QRect(QCursor::pos(), QSize(0, 0)) : icon;
  dismissedByPress_ = false;
  // A reopened panel never shows a stale state.
  model_.refresh();
  adjustSize();
  place();
  show();
  raise();
  activateWindow();
}

void PanelPopup::toggle(const QRect& icon) {
  if (isOpen()) {
    close();
    return;
  }
  // With the 400 ms guard, a press at t followed by a toggle at t+150 ms opens nothing. The flag
  // clears either way, so only one opening is swallowed.
  const bool justDismissed = dismissedByPress_ && main_->nowNs() - dismissedAtNs_ < kReopenGuardNs;
  dismissedByPress_ = false;
  if (!justDismissed) open(icon);
}

void PanelPopup::runClosing(std::function<void()> operation) {
  close();
  // The zero-delay timer is parented to this popup, so the operation is dropped if the popup is
  // destroyed first.
  QTimer::singleShot(0, this, [operation = std::move(operation)] {
    if (operation) operation();
  });
}

void PanelPopup::place() {
  const QPoint centre = anchor_.center();
  const QScreen* screen = QGuiApplication::screenAt(centre);
  if (!screen) screen = QGuiApplication::primaryScreen();
  // With no screen at all, the popup keeps its current position.
  if (!screen) return;
  const QRect a = screen->availableGeometry();
  const PopupPlacement::Rect anchor{anchor_.x(), anchor_.y(), anchor_.width(), anchor_.height()};
  const PopupPlacement::Rect area{a.x(), a.y(), a.width(), a.height()};
  // Taller content scrolls inside the panel; the panel itself keeps to the work area.
  view_->setHeightLimit(PopupPlacement::heightLimit(anchor, area, kLeastRoom));
  // The height limit is set before resizing, so the height passed to origin() already includes any
  // scrolling.
  adjustSize();
  const auto at = PopupPlacement::origin(anchor, width(), height(), area);
  move(at.x, at.y);
}

void PanelPopup::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refresh_ = main_->startTimer(kRefreshNs, kRefreshNs, [weak = QPointer<PanelPopup>(this)] {
    // The QPointer skips the refresh if the popup has been destroyed while the timer still fires.
    if (weak) weak->model_.refresh();
  });
}

void PanelPopup::hideEvent(QHideEvent* event) {
  refresh_.cancel();
  QWidget::hideEvent(event);
}

void PanelPopup::mousePressEvent(QMouseEvent* event) {
  if (!rect().contains(event->position().toPoint())) {
    dismissedByPress_ = true;
    dismissedAtNs_ = main_->nowNs();
    const bool forMenu = event->button() == Qt::RightButton ||
                         (event->button() == Qt::LeftButton && event->modifiers().testFlag(Qt::ControlModifier));
    const QPoint at = event->globalPosition().toPoint();
    // Two pixels of slack around the icon still count as a click on it.
    if (forMenu && anchor_.adjusted(-2, -2, 2, 2).contains(at)) {
      close();
      emit menuRequested(at);
      return;
    }
  }
  QWidget::mousePressEvent(event);
}

}  // namespace lumenrail
