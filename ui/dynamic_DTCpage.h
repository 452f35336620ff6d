#pragma once

// DTC page module: the ECU presence flag and the teal button look that the
// shell shares with the page.

// ECU presence flag: 0 while an ECU answers, 1 when none does; starts at 0.
// Set by the shell from the "ECU"/"NOECU" status, read before asking for codes.
void set_fi(int value);
int get_fi();

// White bold 14 px text on a teal vertical gradient.
inline constexpr char btnstyle[] = R"(
QPushButton {
    color: white;
    font-weight: bold;
    font-size: 14px;
    border: 1px solid #006666;
    border-radius: 8px;
    padding: 8px 16px;
    background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1,
        stop: 0 #33b3b3, stop: 0.5 #009999, stop: 1 #006666);
}
QPushButton:hover {
    border: 1px solid #009999;
    background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1,
        stop: 0 #4dd2d2, stop: 0.5 #00b3b3, stop: 1 #008080);
}
QPushButton:pressed {
    border: 1px solid #004c4c;
    padding-left: 10px;
    padding-top: 10px;
    background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1,
        stop: 0 #008080, stop: 0.5 #006666, stop: 1 #004c4c);
}
)";
