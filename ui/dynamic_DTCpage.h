#pragma once

// DTC page module: the ECU presence flag and the teal button look that the
// shell shares with the page.

// ECU presence flag: 0 while an ECU answers, 1 when none does; starts at 0.
// Set by the shell from the "ECU"/"NOECU" status, read before asking for codes.
void set_fi(int value);
int get_fi();
