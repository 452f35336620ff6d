#include "ui/settings/keyboard_widget.h"

#include <QGridLayout>
#include <QLayoutItem>
#include <QPushButton>
#include <QSizePolicy>
#include <array>

#include "ui/window/styles.h"

namespace {

// Character keys, row by row from column 0; rows 2 and 3 are left-aligned.
constexpr std::array<const char*, 4> kKeyRows = {"1234567890", "qwertyuiop", "asdfghjkl",
                                                 "zxcvbnm"};

// What a digit key shows in shift mode.
struct ShiftedDigit {
    char digit;
    char symbol;
};
constexpr std::array<ShiftedDigit, 10> kShiftMap = {{{'1', '!'},
                                                     {'2', '@'},
                                                     {'3', '#'},
                                                     {'4', '$'},
                                                     {'5', '%'},
                                                     {'6', '^'},
                                                     {'7', '&'},
                                                     {'8', '*'},
                                                     {'9', '('},
                                                     {'0', ')'}}};

// Bottom row: Shift over columns 0-1, Space over 2-7, backspace over 8-9.
constexpr int kBottomRow = 4;
constexpr int kShiftColumn = 0;
constexpr int kShiftSpan = 2;
constexpr int kSpaceColumn = 2;
constexpr int kSpaceSpan = 6;
constexpr int kBackspaceColumn = 8;
constexpr int kBackspaceSpan = 2;

QString shown_label(char key, bool shift_on) {
    if (!shift_on) {
        return QString(QLatin1Char(key));
    }
    for (const ShiftedDigit& entry : kShiftMap) {
        if (entry.digit == key) {
            return QString(QLatin1Char(entry.symbol));
        }
    }
    return QString(QLatin1Char(key)).toUpper();
}

}  // namespace

VirtualKeyboard::VirtualKeyboard(QWidget* parent) : QWidget(parent) {
    setObjectName("virtual_keyboard");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    grid = new QGridLayout(this);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(8);
    grid->setContentsMargins(10, 10, 10, 10);
    fill_keys();
}

void VirtualKeyboard::toggle_shift() {
    shift_on = !shift_on;
    // The shift key is usually the one being clicked: its deletion waits until its click
    // has been handled.
    while (QLayoutItem* item = grid->takeAt(0)) {
        if (QWidget* key = item->widget()) {
            key->hide();
            key->deleteLater();
        }
        delete item;
    }
    fill_keys();
}

QList<QPushButton*> VirtualKeyboard::keys() const {
    QList<QPushButton*> out;
    for (int i = 0; i < grid->count(); ++i) {
        if (auto* key = qobject_cast<QPushButton*>(grid->itemAt(i)->widget())) {
            out << key;
        }
    }
    return out;
}

void VirtualKeyboard::fill_keys() {
    for (int row = 0; row < static_cast<int>(kKeyRows.size()); ++row) {
        const char* keys_of_row = kKeyRows[static_cast<std::size_t>(row)];
        for (int column = 0; keys_of_row[column] != '\0'; ++column) {
            const QString label = shown_label(keys_of_row[column], shift_on);
            connect(add_key(label, row, column), &QPushButton::clicked, this,
                    [this, label] { emit keyPressed(label); });
        }
    }
    connect(add_key(shift_on ? QStringLiteral("Shift▲") : QStringLiteral("Shift"), kBottomRow,
                    kShiftColumn, kShiftSpan),
            &QPushButton::clicked, this, &VirtualKeyboard::toggle_shift);
    connect(add_key(QStringLiteral("Space"), kBottomRow, kSpaceColumn, kSpaceSpan),
            &QPushButton::clicked, this, [this] { emit keyPressed(QStringLiteral(" ")); });
    connect(add_key(QStringLiteral("⌫"), kBottomRow, kBackspaceColumn, kBackspaceSpan),
            &QPushButton::clicked, this, [this] { emit keyPressed(QStringLiteral("BACKSPACE")); });
}

QPushButton* VirtualKeyboard::add_key(const QString& label, int row, int column, int column_span) {
    // A button text takes "&" as a mnemonic mark: "&&" shows one.
    auto* key =
        new QPushButton(QString(label).replace(QLatin1Char('&'), QStringLiteral("&&")), this);
    key->setStyleSheet(KEYBOARD_KEY_QSS);
    key->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // A touch on a key leaves the focus, and so the cursor, in the field being typed into.
    key->setFocusPolicy(Qt::NoFocus);
    grid->addWidget(key, row, column, 1, column_span);
    // Shown now, not only at the layout's next pass, when the keyboard is on screen already.
    if (isVisible()) {
        key->show();
    }
    return key;
}
