/*
 * Shows a row of option tiles in which the owner, not the click, decides which tile is selected.
 * Each tile is a checkable button whose press or accessibility toggle only emits clicked.
 * ChoiceTiles turns that into selectionRequested with the option's value, and only setSelection,
 * called by the owner, changes which tile shows as selected. Compact and regular tiles differ only
 * in spacing, padding and font sizes.
 */
#include "ui/components/ChoiceTiles.hpp"

#include <QEvent>
#include <QGraphicsOpacityEffect>

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/style/FocusRing.hpp"
#include "ui/style/KitParts.hpp"

namespace lumenrail {

namespace {

using HostStyle::Role;

struct TileSizes {
  double spacing, padding, symbol, title, detail;
};
constexpr TileSizes kCompact{3, 10, 13, 12.5, 11};
constexpr TileSizes kRegular{5, 12, 15, 13.5, 11.8};

class ChoiceTile final : public QAbstractButton {
 public:
  ChoiceTile(const ChoiceTiles::Option& option, const TileSizes& sizes, QWidget* parent) : QAbstractButton(parent) {
    setAccessibleName(option.title);
    // Checked is how accessibility tells the selected tile; only setSelected changes it.
    setCheckable(true);
    auto* column = new QVBoxLayout(this);
    const int pad = static_cast<int>(sizes.padding);
    column->setContentsMargins(pad, pad, pad, pad);
    column->setSpacing(static_cast<int>(sizes.spacing));
    auto* head = new QHBoxLayout();
    head->setSpacing(7);
    symbol_ = new SymbolView(option.symbol, sizes.symbol, HostStyle::dynamic(Role::textDim));
    head->addWidget(symbol_);
    head->addWidget(new KitLabel(option.title, HostFont::make(sizes.title, HostFont::Weight::semibold),
                                 HostStyle::dynamic(Role::text)));
    head->addStretch(1);
    column->addLayout(head);
    auto* detail = new KitLabel(keepTailTogether(option.detail), HostFont::make(sizes.detail),
                                HostStyle::dynamic(Role::textDim));
    detail->setWordWrap(true);
    column->addWidget(detail);
    column->addStretch(1);
    // Children ignore the mouse, so every press inside the tile lands on the tile itself.
    for (auto* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    FocusRing::attach(*this, 7);
    connect(&Appearance::instance(), &Appearance::changed, this, qOverload<>(&QWidget::update));
    // Accessibility's "Toggle" flips the check state directly, past the
    // press: it becomes the same request a press makes, and the state stays
    // what the owner last chose until the owner chooses anew.
    connect(this, &QAbstractButton::toggled, this, [this] {
      // The setChecked below fires toggled again; selecting_ makes that nested call return at
      // once.
      if (selecting_) return;
      selecting_ = true;
      setChecked(selected_);
      selecting_ = false;
      emit clicked(selected_);
    });
  }

  void setSelected(bool selected) {
    selected_ = selected;
    symbol_->setColor(HostStyle::dynamic(selected ? Role::accent : Role::textDim));
    selecting_ = true;
    setChecked(selected);
    selecting_ = false;
    update();
  }

  // The tile asks for whatever size its laid-out contents need.
  QSize sizeHint() const override { return layout()->sizeHint(); }

 protected:
  // A press asks; the owner's selection decides what shows.
  void nextCheckState() override {}

  // Disabled, the whole tile fades as a disabled button does.
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::EnabledChange) {
      // A fade is added only when no effect is set, so repeated disable events don't stack
      // effects; enabling clears whatever effect is on the tile.
      if (!isEnabled() && graphicsEffect() == nullptr) {
        auto* fade = new QGraphicsOpacityEffect(this);
        fade->setOpacity(0.45);
        setGraphicsEffect(fade);
      } else if (isEnabled()) {
        setGraphicsEffect(nullptr);
      }
    }
    QAbstractButton::changeEvent(event);
  }

  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor fill = selected_ ? HostStyle::accent() : HostStyle::bgInset();
    // The selected fill keeps 14% of the accent's alpha, so an opaque accent becomes alpha 0.14
    // over the tile, drawn with a 1.5 border instead of 1.0.
    if (selected_) fill.setAlphaF(fill.alphaF() * 0.14f);
    paintRounded(p, QRectF(rect()), 7, fill, selected_ ? HostStyle::accent() : HostStyle::line(), selected_ ? 1.5 : 1.0);
  }

 private:
  SymbolView* symbol_;
  bool selected_ = false;
  bool selecting_ = false;  // the check state is being set from the selection
};

}  // namespace

ChoiceTiles::ChoiceTiles(std::vector<Option> options, QVariant selection, bool compact, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), selection_(std::move(selection)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  for (const auto& option : options_) {
    auto* tile = new ChoiceTile(option, compact ? kCompact : kRegular, this);
    // Each tile captures its own option's value, so the request always names that option, whatever
    // is selected later.
    connect(tile, &QAbstractButton::clicked, this, [this, value = option.value] { emit selectionRequested(value); });
    row->addWidget(tile, 1);
    tiles_.push_back(tile);
  }
  // Tiles start unselected, so the initial selection is applied once all of them are built.
  setSelection(selection_);
}

void ChoiceTiles::setSelection(const QVariant& value) {
  selection_ = value;
  for (size_t i = 0; i < tiles_.size(); ++i) {
    // tiles_ and options_ share indexes because both were filled in the same loop. QVariant
    // equality decides the match: a value that matches no option leaves every tile unselected, and
    // duplicate values all show as selected.
    static_cast<ChoiceTile*>(tiles_[i])->setSelected(options_[i].value == value);
  }
}

}  // namespace lumenrail
