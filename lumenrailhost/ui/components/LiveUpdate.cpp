/*
 * Brings a shown widget tree up to date from a freshly built one by copying values into the shown
 * widgets rather than replacing them. It also records where keyboard focus sat and restores it
 * after a rebuild. sameShape and take walk both trees in parallel through inTree, which skips
 * child windows, the focus ring and scroll bars, so child indices line up. A LiveContent that owns
 * its children stops the walk and reconciles them itself. Focus is found by a path of child
 * indices with sibling counts, falling back to a class name and an optional identity.
 */
#include "ui/components/LiveUpdate.hpp"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QWidget>

#include "ui/components/ChoiceTiles.hpp"
#include "ui/components/HostButton.hpp"
#include "ui/components/HostSwitch.hpp"

namespace lumenrail::LiveUpdate {

namespace {

QList<QWidget*> children(const QWidget& widget) {
  return widget.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
}

QStringList items(const QComboBox& box) {
  QStringList all;
  for (int i = 0; i < box.count(); ++i) all << box.itemText(i);
  return all;
}

QList<QWidget*> inTree(const QWidget& widget) {
  // A scroll area's bars are its own, not content: only its viewport counts.
  if (const auto* area = qobject_cast<const QAbstractScrollArea*>(&widget)) return {area->viewport()};
  QList<QWidget*> shown;
  for (QWidget* w : children(widget)) {
    // The focus ring lives in the viewport it is clipped to: drawn over the content, not part of it.
    if (!w->isWindow() && w->objectName() != QLatin1String("focusRing")) shown << w;
  }
  return shown;
}

bool ownsChildren(const QWidget& widget) {
  const auto* content = dynamic_cast<const LiveContent*>(&widget);
  return content != nullptr && content->ownsChildren();
}

bool sameShape(const QWidget& live, const QWidget& fresh) {
  if (std::string_view(live.metaObject()->className()) != fresh.metaObject()->className()) return false;
  if (live.objectName() != fresh.objectName() || live.property(kKey) != fresh.property(kKey)) return false;
  // The item texts must match because take only copies the current index.
  if (const auto* box = qobject_cast<const QComboBox*>(&live)) {
    if (items(*box) != items(*qobject_cast<const QComboBox*>(&fresh))) return false;
  }
  // A self-managing list matches whatever rows each tree holds.
  if (ownsChildren(live)) return true;
  // A menu's or picker's popup is a child window: only the widgets in the tree count.
  const QList<QWidget*> a = inTree(live), b = inTree(fresh);
  // Equal child counts here are what let take index the fresh children by the live children's
  // positions.
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    if (!sameShape(*a[i], *b[i])) return false;
  }
  return true;
}

void take(QWidget& live, const QWidget& fresh, bool root) {
  // The fresh tree was never shown: what counts is what each widget was set
  // to, relative to its parent.
  if (!root) {
    // The root keeps its own state. Below it, isEnabledTo and isVisibleTo read the flag each
    // widget was given, because in a never-shown tree isVisible would be false everywhere.
    const bool enabled = fresh.isEnabledTo(fresh.parentWidget());
    if (live.isEnabledTo(live.parentWidget()) != enabled) live.setEnabled(enabled);
    const bool shown = fresh.isVisibleTo(fresh.parentWidget());
    if (live.isVisibleTo(live.parentWidget()) != shown) live.setVisible(shown);
  }
  if (live.toolTip() != fresh.toolTip()) live.setToolTip(fresh.toolTip());
  if (live.accessibleName() != fresh.accessibleName()) live.setAccessibleName(fresh.accessibleName());
  // sameShape already matched the class names, so each cast of `fresh` below yields the same type
  // as `live`.
  if (auto* content = dynamic_cast<LiveContent*>(&live)) {
    content->takeContent(fresh);
  } else if (auto* sw = qobject_cast<HostSwitch*>(&live)) {
    sw->setOn(qobject_cast<const HostSwitch*>(&fresh)->isOn());
  } else if (auto* tiles = qobject_cast<ChoiceTiles*>(&live)) {
    tiles->setSelection(qobject_cast<const ChoiceTiles*>(&fresh)->selection());
  } else if (auto* button = qobject_cast<HostButton*>(&live)) {
    const auto* other = qobject_cast<const HostButton*>(&fresh);
    if (button->text() != other->text()) button->setText(other->text());
    button->setSymbol(other->symbol());
  } else if (auto* label = qobject_cast<QLabel*>(&live)) {
    const QString text = qobject_cast<const QLabel*>(&fresh)->text();
    if (label->text() != text) label->setText(text);
  } else if (auto* box = qobject_cast<QComboBox*>(&live)) {
    // Blocking signals keeps the copied index from reaching the change handlers as if the user had
    // picked it.
    const QSignalBlocker quiet(box);
    box->setCurrentIndex(qobject_cast<const QComboBox*>(&fresh)->currentIndex());
  } else if (auto* check = qobject_cast<QCheckBox*>(&live)) {
    const QSignalBlocker quiet(check);
    check->setChecked(qobject_cast<const QCheckBox*>(&fresh)->isChecked());
  } else if (auto* field = qobject_cast<QLineEdit*>(&live)) {
    // What the user is typing wins over what the model held.
    const QString text = qobject_cast<const QLineEdit*>(&fresh)->text();
    if (!field->hasFocus() && !field->isModified() && field->text() != text) field->setText(text);
  }
  if (ownsChildren(live)) return;
  const QList<QWidget*> a = inTree(live), b = inTree(fresh);
  for (qsizetype i = 0; i < a.size(); ++i) take(*a[i], *b[i], false);
}

bool takesFocus(const QWidget& widget, const QWidget& root) {
  return widget.focusPolicy() & Qt::TabFocus && widget.isEnabled() && widget.isVisibleTo(&root);
}

QString identityOf(const QWidget& widget) {
  // The identity is the object name if there is one, else the button title, else the live key. A
  // widget with none of these has an empty identity and can be found only by its path.
  if (!widget.objectName().isEmpty()) return "name:" + widget.objectName();
  if (const auto* button = qobject_cast<const QAbstractButton*>(&widget); button && !button->text().isEmpty()) {
    return "title:" + button->text();
  }
  if (const QVariant key = widget.property(kKey); key.isValid()) return "key:" + key.toString();
  return {};
}

// The one control under `root` that takes focus and has this class and
// identity; null when none or several do.
QWidget* onlyControl(const QWidget& root, const QByteArray& className, const QString& identity) {
  QWidget* found = nullptr;
  for (QWidget* w : root.findChildren<QWidget*>()) {
    if (className != w->metaObject()->className() || !takesFocus(*w, root) || identityOf(*w) != identity) continue;
    if (found != nullptr) return nullptr;
    found = w;
  }
  return found;
}

QWidget* firstFocusable(QWidget& under, const QWidget& root) {
  if (takesFocus(under, root)) return &under;
  for (QWidget* child : inTree(under)) {
    if (QWidget* found = firstFocusable(*child, root)) return found;
  }
  return nullptr;
}

}  // namespace

bool takeOver(QWidget& live, const QWidget& fresh) {
  if (!sameShape(live, fresh)) return false;
  take(live, fresh, true);
  return true;
}

FocusPlace focusPlace(const QWidget& root) {
  FocusPlace place;
  const QWidget* focus = root.window()->focusWidget();
  if (focus == nullptr || !root.isAncestorOf(focus)) return place;
  place.className = focus->metaObject()->className();
  // The identity is kept only if it picks out exactly the focused widget. For example, two rows'
  // buttons sharing a title give no identity.
  if (const QString identity = identityOf(*focus); !identity.isEmpty() &&
                                                    onlyControl(root, place.className, identity) == focus) {
    place.identity = identity;
  }
  // Each step up prepends the widget's index among its parent's inTree children and the count of
  // those children, so path[0] indexes a child of root.
  for (const QWidget* w = focus; w != &root; w = w->parentWidget()) {
    const QList<QWidget*> level = inTree(*w->parentWidget());
    place.path.insert(place.path.begin(), static_cast<int>(level.indexOf(w)));
    place.siblings.insert(place.siblings.begin(), static_cast<int>(level.size()));
  }
  return place;
}

void restoreFocus(QWidget& root, const FocusPlace& place) {
  if (place.empty()) return;
  QWidget* at = &root;
  bool whole = true;
  for (size_t level = 0; level < place.path.size(); ++level) {
    const int index = place.path[level];
    const QList<QWidget*> next = inTree(*at);
    // A -1 index (the focus sat in a widget inTree skips) or a changed sibling count stops the
    // descent, leaving `at` at the deepest level that still matched.
    if (index < 0 || next.size() != place.siblings[level]) {
      whole = false;
      break;
    }
    at = next[index];
  }
  QWidget* target = nullptr;
  // The choices, in order: the widget at the full path if its class matches and it takes focus;
  // then the one control with this class and identity; then the first focusable control under
  // `at`. If all fail and the path broke at root, focus is left alone.
  if (whole && place.className == at->metaObject()->className() && takesFocus(*at, root)) {
    target = at;
  } else if (QWidget* same = place.identity.isEmpty() ? nullptr : onlyControl(root, place.className, place.identity)) {
    target = same;
  } else if (at != &root) {
    target = firstFocusable(*at, root);
  }
  if (target != nullptr) target->setFocus(Qt::OtherFocusReason);
}

}  // namespace lumenrail::LiveUpdate
