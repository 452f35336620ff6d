#include "ui/settings/settings_overlay.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <exception>
#include <string>

#include "ui/base/log.h"
#include "ui/window/loading.h"
#include "ui/window/sidebar.h"
#include "ui/window/styles.h"

namespace {

constexpr int kReshowDelayMs = 100;
constexpr int kCountdownTickMs = 1000;

// The one settings overlay of the program (GUI thread only).
struct OverlayState {
    QPointer<LoadingWindow> loading_overlay;
    bool loading_active = false;
    QPointer<QTimer> countdown;  // 1 s, repeating
    QPointer<QTimer> auto_hide;  // single shot
    QString message;
    int seconds_left = 0;
};

OverlayState& overlay_state() {
    static OverlayState state;
    return state;
}

// Timers live as long as the application object, found there by their names.
QTimer* ensure_timer(QPointer<QTimer>& slot, bool single_shot, const char* name) {
    if (!slot) {
        slot = new QTimer(QCoreApplication::instance());
        slot->setSingleShot(single_shot);
        slot->setObjectName(QString::fromLatin1(name));
    }
    return slot.data();
}

void remove_overlay(OverlayState& st) {
    if (st.loading_overlay) {
        LoadingWindow* old = st.loading_overlay.data();
        old->hide_page();
        old->detach();
        old->deleteLater();
    }
    st.loading_overlay = nullptr;
}

QString countdown_text(const QString& message, int seconds) {
    return message + QString(" (%1s)").arg(seconds, 2, 10, QChar('0'));
}

// Removes the overlay shown before and stops and disconnects both timers, so that only
// the new showing counts.
void reset_previous(OverlayState& st) {
    try {
        remove_overlay(st);
    } catch (const std::exception& e) {
        log_line(std::string("[SettingsPage] ⚠️ Cleanup of old loader failed: ") + e.what());
    }
    for (QTimer* timer : {ensure_timer(st.countdown, false, kCountdownTimerName),
                          ensure_timer(st.auto_hide, true, kAutoHideTimerName)}) {
        timer->stop();
        QObject::disconnect(timer, nullptr, nullptr, nullptr);
    }
}

// A new overlay attached to page with message + " (s)", shown again a moment later in case
// the page was raised over it meanwhile (nothing then when no overlay is up).
void attach_overlay(OverlayState& st, QWidget* page, const QString& message) {
    auto* overlay =
        new LoadingWindow(kPageOverlayWidth, kPageOverlayHeight, kPageOverlayBackground);
    st.loading_overlay = overlay;
    st.message = message;
    overlay->attach_to(page);
    overlay->set_message(message + " (s)");
    QTimer::singleShot(kReshowDelayMs, st.countdown.data(), [] {
        OverlayState& s = overlay_state();
        if (s.loading_active && s.loading_overlay) {
            s.loading_overlay->raise();
            s.loading_overlay->show();
        }
    });
}

// Counts the whole seconds of timeout down once a second in the overlay's text.
void start_countdown(OverlayState& st, int timeout) {
    QTimer* countdown = st.countdown.data();
    st.seconds_left = timeout / 1000;
    QObject::connect(countdown, &QTimer::timeout, countdown, [countdown] {
        OverlayState& s = overlay_state();
        --s.seconds_left;
        if (s.seconds_left >= 0 && s.loading_overlay) {
            s.loading_overlay->set_message(countdown_text(s.message, s.seconds_left));
        } else {
            countdown->stop();
        }
    });
    countdown->start(kCountdownTickMs);
}

void start_auto_hide(OverlayState& st, QWidget* page, Ui_Form& ui, int timeout) {
    QTimer* auto_hide = st.auto_hide.data();
    QPointer<QWidget> page_ref(page);
    Ui_Form* ui_ref = &ui;
    QObject::connect(auto_hide, &QTimer::timeout, auto_hide,
                     [page_ref, ui_ref] { S_hide_loading(page_ref.data(), *ui_ref, true); });
    auto_hide->start(timeout);
}

}  // namespace

void S_show_loading(QWidget* page, Ui_Form& ui, const QString& message, int timeout) {
    OverlayState& st = overlay_state();
    try {
        lock_sidebar(ui);
        reset_previous(st);
        if (page == nullptr) {
            log_line("[SettingsPage] ⚠️ Page invalid (possibly deleted).");
            return;
        }
        attach_overlay(st, page, message);
        st.loading_active = true;
        page->setEnabled(false);
        log_line("[SettingsPage] 🔄 Loading started: '" + message.toStdString() + "'");
        start_countdown(st, timeout);
        if (timeout > 0) {
            start_auto_hide(st, page, ui, timeout);
        }
    } catch (const std::exception& e) {
        log_line(std::string("[SettingsPage] ❌ Failed to start loading: ") + e.what());
    }
}

void S_hide_loading(QWidget* page, Ui_Form& ui, bool from_timer) {
    OverlayState& st = overlay_state();
    unlock_sidebar(ui);
    if (st.auto_hide) {
        st.auto_hide->stop();
    }
    if (st.countdown) {
        st.countdown->stop();
    }
    try {
        remove_overlay(st);
    } catch (const std::exception& e) {
        log_line(std::string("[SettingsPage] ⚠️ Error hiding loader: ") + e.what());
    }
    st.loading_active = false;
    if (page != nullptr) {
        page->setEnabled(true);
    } else {
        log_line("[SettingsPage] ⚠️ Page already deleted or not active.");
    }
    log_line(from_timer ? "[SettingsPage] ⏱ Auto-hidden after timeout."
                        : "[SettingsPage] ✅ Loading animation stopped manually.");
}

LoadingWindow* settings_overlay() {
    return overlay_state().loading_overlay.data();
}

bool settings_overlay_active() {
    return overlay_state().loading_active;
}
