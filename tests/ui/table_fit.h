// What of a table does not read whole at its present geometry: header sections, text
// cells, wrapped labels and cell widgets. Shared by the widget tests and the end-to-end
// driver, which runs it on the platform the station draws on.
#pragma once

#include <QComboBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QStringList>
#include <QStyle>
#include <QTableWidget>
#include <algorithm>

namespace table_fit {

// Header sections narrower than their text, and columns wider together than the view.
inline void header_cuts(QTableWidget* table, QStringList& cut) {
    const QString name = table->objectName();
    // headerColor: 4 px padding and a 1 px border on each side of the text.
    const int header_padding = 2 * (4 + 1);
    int total = 0;
    for (int c = 0; c < table->columnCount(); ++c) {
        const int width = table->columnWidth(c);
        total += width;
        const QTableWidgetItem* item = table->horizontalHeaderItem(c);
        const int need =
            std::max(QFontMetrics(item->font()).horizontalAdvance(item->text()) + header_padding,
                     table->horizontalHeader()->sectionSizeHint(c));
        if (need > width) {
            cut << QString("%1 header \"%2\": needs %3 px, has %4")
                       .arg(name, item->text())
                       .arg(need)
                       .arg(width);
        }
    }
    if (total > table->viewport()->width()) {
        cut << QString("%1: columns %2 px wide, %3 px shown")
                   .arg(name)
                   .arg(total)
                   .arg(table->viewport()->width());
    }
}

// A text cell whose text is wider than its column.
inline void item_cut(QTableWidget* table, const QTableWidgetItem& item, int width,
                     QStringList& cut) {
    const int cell_margin =
        2 * (table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1);
    const QFont font =
        item.data(Qt::FontRole).isValid() ? item.font().resolve(table->font()) : table->font();
    const int need = QFontMetrics(font).horizontalAdvance(item.text()) + cell_margin;
    if (need > width) {
        cut << QString("%1 cell \"%2\": needs %3 px, has %4")
                   .arg(table->objectName(), item.text())
                   .arg(need)
                   .arg(width);
    }
}

// Wrapped text: every word on one line, every line inside the label.
inline void label_cuts(const QString& name, const QLabel& label, QStringList& cut) {
    const QFontMetrics fm(label.font());
    for (const QString& word : label.text().split(' ', Qt::SkipEmptyParts)) {
        if (fm.horizontalAdvance(word) > label.contentsRect().width()) {
            cut << QString("%1 label word \"%2\" wider than %3 px")
                       .arg(name, word)
                       .arg(label.contentsRect().width());
        }
    }
    if (label.heightForWidth(label.width()) > label.height()) {
        cut << QString("%1 label \"%2\": needs %3 px high, has %4")
                   .arg(name, label.text())
                   .arg(label.heightForWidth(label.width()))
                   .arg(label.height());
    }
}

// The parts of a cell widget that do not fit the cell.
inline void cell_widget_cuts(QTableWidget* table, int r, int c, QWidget* cell, QStringList& cut) {
    const QString name = table->objectName();
    const int width = table->columnWidth(c);
    const int height = table->rowHeight(r);
    // A drop-down list is the cell itself; the others sit in a container.
    QList<QWidget*> parts = cell->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    if (qobject_cast<QComboBox*>(cell) != nullptr || parts.isEmpty()) {
        parts = {cell};
    }
    for (QWidget* part : parts) {
        if (auto* label = qobject_cast<QLabel*>(part)) {
            label_cuts(name, *label, cut);
        } else if (part->sizeHint().width() > width || part->sizeHint().height() > height) {
            cut << QString("%1 row %2 column %3: %4 of %5x%6 in %7x%8")
                       .arg(name)
                       .arg(r)
                       .arg(c)
                       .arg(part->metaObject()->className())
                       .arg(part->sizeHint().width())
                       .arg(part->sizeHint().height())
                       .arg(width)
                       .arg(height);
        }
    }
}

}  // namespace table_fit

// What does not read whole in a table at its present geometry; empty when all fits.
inline QStringList cut_parts(QTableWidget* table) {
    QStringList cut;
    table_fit::header_cuts(table, cut);
    for (int r = 0; r < table->rowCount(); ++r) {
        for (int c = 0; c < table->columnCount(); ++c) {
            if (const QTableWidgetItem* item = table->item(r, c)) {
                table_fit::item_cut(table, *item, table->columnWidth(c), cut);
            }
            if (QWidget* cell = table->cellWidget(r, c)) {
                table_fit::cell_widget_cuts(table, r, c, cell, cut);
            }
        }
    }
    return cut;
}
