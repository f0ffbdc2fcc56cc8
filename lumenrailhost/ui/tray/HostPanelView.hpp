#pragma once

#include <QWidget>

#include "app/panel/HostPanelModel.hpp"
#include "app/panel/PanelPresenter.hpp"

class QVBoxLayout;

namespace lumenrail {

// The tray panel: one 360-wide column that shows what the presenter makes of
// the model's state and fires the model's actions. It redraws whenever the
// model publishes a new state; it keeps no state of its own.
class HostPanelView final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 360;
  static constexpr int kMargin = 16;
  // Rows the device list keeps in view before the sections around it scroll instead.
  static constexpr double kMinListRows = 2.5;
  // The least the scrolled sections keep when nothing else gives way.
  static constexpr int kMinScroll = 60;

  // Texts come from `texts` (the process's lookups unless given).
  explicit HostPanelView(HostPanelModel& model, const Localizer& texts = L10n::shared(), QWidget* parent = nullptr);
  ~HostPanelView() override;

  const PanelPresentation& presentation() const { return shown_; }

  // The most the panel may be high (the room on the screen), none when
  // negative. Taller content scrolls: first the device list, down to a few
  // rows, then the sections between the header and the start button; the
  // header, the start/stop button and the footer always show.
  void setHeightLimit(int limit);
  int heightLimit() const { return heightLimit_; }

 signals:
  // After every rebuild, with the new size in place.
  void rebuilt();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild();
  // Start/stop is disabled while serving starts or stops, and Qt hands its
  // focus on to the next control: it takes it back once enabled again,
  // unless the user has moved the focus meanwhile.
  void returnFocusToToggle();
  void fitHeight();
  void fit();
  void applyBackground();
  void run(PanelCommand command) const;
  QWidget* header();
  QWidget* devicesSection();
  QWidget* displaySection();
  QWidget* middle();
  QWidget* bottom();

  HostPanelModel& model_;
  const Localizer& texts_;
  PanelPresentation shown_;
  QVBoxLayout* outer_;
  QWidget* body_ = nullptr;
  bool rebuilding_ = false;
  bool toggleWantsFocus_ = false;
  int heightLimit_ = -1;
  QMetaObject::Connection focusWatch_;
};

}  // namespace lumenrail
