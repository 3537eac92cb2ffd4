/*
 * Builds the Add Items and About dialogs in code, draws the program icon and makes read-only grid
 * cells. In Add Items the constructor fills the list once, the buttons change only ticks, and
 * accept passes the ticked IDs to the callback given at construction. The About box shows the icon
 * that GatewayIcon draws.
 */
#include "gateway_dialogs.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

CAddItemsDlg::CAddItemsDlg(QWidget *parent, const std::vector<std::string> &browsed, MapFn map)
    : QDialog(parent), m_browsed(browsed), m_map(std::move(map)) {
  setWindowTitle("Add Items");
  auto *layout = new QVBoxLayout(this);
  m_list = new CCheckListCtrl(this);
  m_list->SetHeadings("Tag ,320");
  // Set before the rows are added, so that AddRow gives each one its box.
  m_list->SetCheckBoxes(true);
  m_list->SetGridLines(false);
  m_list->horizontalHeader()->setStretchLastSection(true);
  // Rows are appended in the order of m_browsed, so row r stands for m_browsed[r]; accept relies
  // on this.
  for (const auto &id : m_browsed) m_list->AddRow(m_list->rowCount(), QString::fromStdString(id));
  layout->addWidget(m_list, 1);
  auto *buttons = new QHBoxLayout;
  auto *all = new QPushButton("Select All", this);
  auto *none = new QPushButton("Clear All", this);
  auto *ok = new QPushButton("OK", this);
  ok->setDefault(true);
  buttons->addWidget(all);
  buttons->addWidget(none);
  buttons->addStretch(1);
  buttons->addWidget(ok);
  layout->addLayout(buttons);
  connect(all, &QPushButton::clicked, this, [this] { OnSelectAll(); });
  connect(none, &QPushButton::clicked, this, [this] { OnClearAll(); });
  connect(ok, &QPushButton::clicked, this, [this] { accept(); });
  resize(400, 360);
}

void CAddItemsDlg::accept() {
  std::vector<std::string> ticked;
  // The IDs come from m_browsed, not from the cell text, and the second bound keeps the index
  // inside it.
  for (int r = 0; r < m_list->rowCount() && r < static_cast<int>(m_browsed.size()); ++r)
    if (m_list->IsChecked(r)) ticked.push_back(m_browsed[r]);
  // Runs before the dialog closes, and also with an empty list when nothing is ticked.
  if (m_map) m_map(ticked);
  QDialog::accept();
}

CGatewayAboutDlg::CGatewayAboutDlg(const QString &program, QWidget *parent) : CTrayDialog(parent) {
  setWindowTitle("About " + program);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 18, 18, 12);
  layout->setSpacing(16);
  auto *row = new QHBoxLayout;
  row->setSpacing(16);
  auto *icon = new QLabel(this);
  icon->setPixmap(GatewayIcon().pixmap(48, 48));
  row->addWidget(icon, 0, Qt::AlignTop);
  row->addWidget(new QLabel(program + " Version 1.15", this), 1, Qt::AlignVCenter);
  layout->addLayout(row);
  auto *box = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(box);
  setMinimumWidth(300);
  // The window takes the layout's preferred size and cannot be resized by the user.
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

QIcon GatewayIcon() {
  QIcon icon;
  for (int size : {16, 32, 48}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The shapes are laid out on a 32-unit square, so s is 0.5, 1 and 1.5 for the three sizes; the
    // arrow tip at x 27 lands on 13.5 in the smallest.
    const double s = size / 32.0;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1f, 0x4e, 0x8c));
    p.drawRoundedRect(QRectF(1 * s, 1 * s, 30 * s, 30 * s), 5 * s, 5 * s);
    // Two arrows, one each way: values in, writes out.
    p.setBrush(QColor(0xf2, 0xb1, 0x34));
    const QPointF right[] = {{6 * s, 9 * s},   {20 * s, 9 * s},  {20 * s, 5 * s}, {27 * s, 12 * s},
                             {20 * s, 19 * s}, {20 * s, 15 * s}, {6 * s, 15 * s}};
    p.drawPolygon(right, 7);
    p.setBrush(Qt::white);
    const QPointF left[] = {{26 * s, 19 * s}, {12 * s, 19 * s}, {12 * s, 15 * s}, {5 * s, 22 * s},
                            {12 * s, 29 * s}, {12 * s, 25 * s}, {26 * s, 25 * s}};
    p.drawPolygon(left, 7);
    // The painter must let go of the pixmap before it is copied into the icon.
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

QTableWidgetItem *ReadOnlyGridItem(const std::string &text) {
  auto *it = new QTableWidgetItem(QString::fromStdString(text));
  // Without the editable and selectable flags the cell takes neither input nor selection, but is
  // not greyed out.
  it->setFlags(Qt::ItemIsEnabled);
  return it;
}
