#pragma once

// The login page's on-screen keyboard: four rows of character keys and a row of Shift,
// Space and backspace. A key press leaves as keyPressed(text); the keyboard never types
// into a field itself.

#include <QList>
#include <QString>
#include <QWidget>

class QGridLayout;
class QPushButton;

class VirtualKeyboard : public QWidget {
    Q_OBJECT
public:
    explicit VirtualKeyboard(QWidget* parent = nullptr);

    // Flips shift mode and redraws: every key is deleted and the grid filled anew with the
    // labels of the new mode.
    void toggle_shift();

    // The keys now in the grid, in the order they were laid out (row by row).
    QList<QPushButton*> keys() const;

    bool shift_on = false;

signals:
    // A character key's label as shown, " " for Space, "BACKSPACE" for the backspace key.
    void keyPressed(const QString& text);

private:
    void fill_keys();
    QPushButton* add_key(const QString& label, int row, int column, int column_span = 1);

    QGridLayout* grid = nullptr;
};
