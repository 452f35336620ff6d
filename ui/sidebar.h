// The sidebar gate. Ui_Form::sidebar_enabled is the gate itself; these are the only
// functions that open and close the sidebar, so every overlay locks it the same way.
#pragma once

class Ui_Form;

// Sets or clears the enabled flag of every sidebar item (the list itself is untouched).
void set_sidebar_items_enabled(Ui_Form& ui, bool enabled);
// Overlays: every item, the list and the settings button disabled, the gate closed.
void lock_sidebar(Ui_Form& ui);
// Undoes lock_sidebar: items, list and settings button enabled, the gate open.
void unlock_sidebar(Ui_Form& ui);
