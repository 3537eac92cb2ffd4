/*
 * Builds a table whose rows can be ticked, on top of QTableWidget. The tick lives in the check
 * state of the cell in column 0, and m_checkBoxes says whether rows have boxes at all. Headings
 * must be set before rows are added, because AddRow fills only columns that exist.
 */
#include "check_list.h"

#include <QHeaderView>
#include <QSignalBlocker>

#include "headings.h"

CCheckListCtrl::CCheckListCtrl(QWidget *parent) : QTableWidget(parent) {
  verticalHeader()->hide();
  // Qt's own minimum would widen narrow columns; a heading's width can be as small as 1.
  horizontalHeader()->setMinimumSectionSize(1);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setWordWrap(false);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
}

bool CCheckListCtrl::SetHeadings(const std::string &text) {
  for (const ColumnHeading &h : ParseHeadings(text)) {
    // Inserting at 0 pushes the earlier columns right, so "A,50;B,60" shows B, then A.
    insertColumn(0);
    auto *item = new QTableWidgetItem(QString::fromStdString(h.title));
    const Qt::Alignment a = h.align == ColumnHeading::kCentre  ? Qt::AlignHCenter
                            : h.align == ColumnHeading::kRight ? Qt::AlignRight
                                                               : Qt::AlignLeft;
    item->setTextAlignment(a | Qt::AlignVCenter);
    setHorizontalHeaderItem(0, item);
    setColumnWidth(0, h.width);
  }
  return true;
}

int CCheckListCtrl::AddRow(int pos, const QString &first, const QStringList &further) {
  if (pos < 0 || pos > rowCount()) pos = rowCount();
  // Keeps itemChanged handlers from running for a row that is only half filled.
  QSignalBlocker block(this);
  insertRow(pos);
  auto *item = new QTableWidgetItem(first);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable |
                 (m_checkBoxes ? Qt::ItemIsUserCheckable : Qt::NoItemFlags));
  if (m_checkBoxes) item->setCheckState(Qt::Unchecked);
  setItem(pos, 0, item);
  // Texts beyond the last column are dropped.
  for (int c = 0; c < further.size() && c + 1 < columnCount(); ++c) {
    auto *cell = new QTableWidgetItem(further[c]);
    cell->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    setItem(pos, c + 1, cell);
  }
  // Kept in order of adding, so an index here matches the row only while rows are appended.
  m_texts.push_back(first);
  return pos;
}

void CCheckListCtrl::SetCheckBoxes(bool on) {
  m_checkBoxes = on;
  QSignalBlocker block(this);
  for (int r = 0; r < rowCount(); ++r) {
    QTableWidgetItem *it = item(r, 0);
    if (!it) continue;
    it->setFlags(on ? it->flags() | Qt::ItemIsUserCheckable
                    : it->flags() & ~Qt::ItemIsUserCheckable);
    // Qt draws a box only where a check state is stored. Setting the state again stores Unchecked
    // in a cell that had none, and the empty QVariant below removes the box.
    if (on)
      it->setCheckState(it->checkState());
    else
      it->setData(Qt::CheckStateRole, QVariant());
  }
}

bool CCheckListCtrl::IsChecked(int row) const {
  const QTableWidgetItem *it = item(row, 0);
  return m_checkBoxes && it && it->checkState() == Qt::Checked;
}

void CCheckListCtrl::SetChecked(int row, bool on) {
  QTableWidgetItem *it = item(row, 0);
  if (m_checkBoxes && it) it->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

void CCheckListCtrl::SetAllChecked(bool on) {
  for (int r = 0; r < rowCount(); ++r) SetChecked(r, on);
}
