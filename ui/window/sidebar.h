// The sidebar gate. Ui_Form::sidebar_enabled is the gate itself. Every overlay (DTC,
// document, settings) locks and unlocks through these, so all lock it the same way; the
// boot sequence opens the sidebar in its own steps (items first, settings button later).
#pragma once

class Ui_Form;

// Sets or clears the enabled flag of every sidebar item (the list itself is untouched).
void set_sidebar_items_enabled(Ui_Form& ui, bool enabled);
// Overlays: every item, the list and the settings button disabled, the gate closed.
void lock_sidebar(Ui_Form& ui);
// Undoes lock_sidebar: items, list and settings button enabled, the gate open.
void unlock_sidebar(Ui_Form& ui);
