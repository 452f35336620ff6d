#pragma once

// At most one guarded modal message box at a time. A box runs a nested event loop,
// so messages and timers go on meanwhile; a second box asked for then is skipped.

#include <optional>

class QMessageBox;

class DialogGuard {
public:
    // Runs box modally unless another guarded box is open; returns its result,
    // or nothing when it was skipped (the caller then acts as if declined).
    std::optional<int> _safe_show_dialog(QMessageBox& box);
    bool dialog_active() const { return _dialog_active; }

private:
    bool _dialog_active = false;
};
