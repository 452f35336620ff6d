#include "ui/window/sidebar.h"

#include <QListWidget>
#include <QPushButton>

#include "ui/window/ui_loader_page.h"

void set_sidebar_items_enabled(Ui_Form& ui, bool enabled) {
    for (int i = 0; i < ui.listWidget->count(); ++i) {
        QListWidgetItem* item = ui.listWidget->item(i);
        item->setFlags(enabled ? item->flags() | Qt::ItemIsEnabled
                               : item->flags() & ~Qt::ItemIsEnabled);
    }
}

void lock_sidebar(Ui_Form& ui) {
    set_sidebar_items_enabled(ui, false);
    ui.listWidget->setEnabled(false);
    ui.sidebar_enabled = false;
    // A press already queued on the button must not get through either.
    ui.btnSetting->setEnabled(false);
    ui.btnSetting->blockSignals(true);
    ui.btnSetting->setFocusPolicy(Qt::NoFocus);
}

void unlock_sidebar(Ui_Form& ui) {
    set_sidebar_items_enabled(ui, true);
    ui.listWidget->setEnabled(true);
    ui.btnSetting->setEnabled(true);
    ui.btnSetting->blockSignals(false);
    ui.sidebar_enabled = true;
}
