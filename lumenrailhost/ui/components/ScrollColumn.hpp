#pragma once

#include <QScrollArea>

namespace lumenrail {

// A column that scrolls when the room it is given is less than its content:
// vertically only, with no frame or fill of its own and a thin bar in the
// kit's colours. Whatever takes keyboard focus inside it is scrolled into
// view with as much around it as fits, also when Tab comes from outside. A
// model update walks into its content as into any widget (LiveUpdate sees
// only the content).
class ScrollColumn final : public QScrollArea {
  Q_OBJECT

 public:
  // `ringRadius`: the corner radius of what holds it, for the focus ring.
  explicit ScrollColumn(QWidget* content, double ringRadius = 0, QWidget* parent = nullptr);
  ~ScrollColumn() override;

  // Around a focused control with no smaller surroundings to show, room for its ring.
  static constexpr int kFocusMargin = 8;

  // The content's whole height at `width`; the owner gives the column a
  // fixed height, this or less.
  int contentHeight(int width) const;

  // On: the column itself is a Tab stop, named `name`, that the arrow,
  // page, Home and End keys scroll; for content that has lines the keys
  // cannot otherwise reach. Off: it takes no focus (the controls inside do).
  void setKeyboardScrolling(bool on, const QString& name = {});

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void applyLook();
  void reveal(QWidget* focused);
};

}  // namespace lumenrail
