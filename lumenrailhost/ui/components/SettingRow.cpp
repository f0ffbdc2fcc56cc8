/*
 * Builds one settings row from nested layouts. A horizontal row holds a stretching left column and
 * an optional right-hand holder for the caller's control. The left column stacks the label, an
 * optional tag chip, and an optional wrapped description. All the widgets are created in the
 * constructor, and the row keeps no state of its own.
 */
#include "ui/components/SettingRow.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/components/TagChip.hpp"
#include "ui/style/KitParts.hpp"

namespace lumenrail {

using HostStyle::Role;

SettingRow::SettingRow(const QString& label, const std::optional<QString>& desc, bool descIsWarning,
                       const std::optional<QString>& tag, QWidget* control, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 13, 16, 13);
  row->setSpacing(16);

  auto* column = new QVBoxLayout();
  column->setSpacing(3);
  auto* head = new QHBoxLayout();
  head->setSpacing(7);
  head->addWidget(new KitLabel(label, HostFont::make(13.5, HostFont::Weight::medium), HostStyle::dynamic(Role::text)));
  if (tag) head->addWidget(new TagChip(*tag));
  head->addStretch(1);
  column->addLayout(head);
  if (desc) {
    auto* description = new KitLabel(keepTailTogether(*desc), HostFont::make(12),
                                     HostStyle::dynamic(descIsWarning ? Role::warn : Role::textDim));
    description->setWordWrap(true);
    column->addWidget(description);
  }
  // The stretch factor of 1 gives the text column all spare width, so the control keeps its own
  // size hint; with no control the column fills the whole row.
  row->addLayout(column, 1);

  if (control) {
    auto* holder = new QVBoxLayout();
    holder->setContentsMargins(0, 1, 0, 0);
    holder->addWidget(control);
    // The trailing stretch keeps the control at the top when a wrapped description makes the row
    // taller than the control.
    holder->addStretch(1);
    row->addLayout(holder);
  }
  row->setAlignment(Qt::AlignTop);
}

}  // namespace lumenrail
