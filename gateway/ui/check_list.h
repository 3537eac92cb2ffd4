// A list of rows with a check box each and report-style columns, for the Add Items dialog.
#pragma once
#include <QStringList>
#include <QTableWidget>
#include <string>
#include <vector>

class CCheckListCtrl : public QTableWidget {
 public:
  explicit CCheckListCtrl(QWidget *parent = nullptr);

  // Inserts the columns of a description list (headings.h), each in front of the ones before
  // it. Always true here: a column cannot fail to insert.
  bool SetHeadings(const std::string &text);
  // Inserts a row at pos (past the end: appended) with the first text and further texts in
  // the next columns; returns the row's index.
  int AddRow(int pos, const QString &first, const QStringList &further = {});
  void SetCheckBoxes(bool on);
  void SetGridLines(bool on) { setShowGrid(on); }
  bool IsChecked(int row) const;
  void SetChecked(int row, bool on);
  void SetAllChecked(bool on);
  // The first texts of the rows added, in order of adding.
  const QStringList &AddedTexts() const { return m_texts; }

 private:
  bool m_checkBoxes = false;
  QStringList m_texts;
};
