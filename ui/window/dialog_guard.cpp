#include "ui/window/dialog_guard.h"

#include <QMessageBox>

#include "ui/base/log.h"

std::optional<int> DialogGuard::_safe_show_dialog(QMessageBox& box) {
    if (_dialog_active) {
        log_line("[Dialog] Another dialog is already active — skipping.");
        return std::nullopt;
    }
    _dialog_active = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{_dialog_active};
    return box.exec();
}
