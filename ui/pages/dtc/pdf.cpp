/*
 * Finds the PDF for a code or "Wire" under the configured make and shows it in a card laid over
 * another widget. InfoPage reads the make from the configuration at each show_pdf, builds and
 * checks the path, and puts either a new PDFViewer or a "No PDF available" label above its Close
 * button. PDFViewer wraps a QPdfView with page and zoom buttons that act on its own page index and
 * zoom factor. set_paths has to come before show_pdf to affect it. hide_page ends the cycle: it
 * unlocks the sidebar that show_pdf locked and schedules the InfoPage for deletion, so callers
 * should hold it through a QPointer.
 */
#include "ui/pages/dtc/pdf.h"

#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPdfDocument>
#include <QPdfPageNavigator>
#include <QPdfView>
#include <QPointF>
#include <QPushButton>
#include <QScroller>
#include <QScrollerProperties>
#include <QVBoxLayout>
#include <utility>

#include "common/json_text.h"
#include "ui/base/log.h"
#include "ui/window/sidebar.h"
#include "ui/window/ui_loader_page.h"

namespace {

// White card in the middle of the dimmed overlay.
constexpr char PDF_CARD_QSS[] = R"(
QFrame#pdfCard {
    background-color: white;
    border-radius: 16px;
    padding: 10px;
}
)";

// "Close" under the document.
constexpr char PDF_CLOSE_BTN_QSS[] = R"(
QPushButton {
    background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1,
        stop: 0 #6dd5ed, stop: 1 #2193b0);
    border: none;
    border-radius: 20px;
    color: white;
    font-weight: bold;
    font-size: 16px;
}
)";

// "No PDF available for ..." in place of the document.
constexpr char PDF_MISSING_LABEL_QSS[] = "color: black; font-weight: bold; font-size: 18px;";

// The document view itself.
constexpr char PDF_VIEW_QSS[] = R"(
QPdfView {
    background: white;
    border-radius: 10px;
}
)";

// Page and zoom buttons under the view.
constexpr char PDF_NAV_BTN_QSS[] = R"(
QPushButton {
    padding: 8px 14px;
    font-weight: bold;
    border-radius: 6px;
    background-color: #e0e0e0;
}
QPushButton:hover {
    background-color: #d0d0d0;
}
)";

// The 20px border radius in PDF_CLOSE_BTN_QSS is half of kCloseHeight, which gives the button its
// round ends; change the two together.
constexpr int kCloseWidth = 120;
constexpr int kCloseHeight = 40;
// The overlay is always this tall, whatever height the card is sized from.
constexpr int kOverlayHeight = 600;
constexpr double kZoomStep = 0.1;
constexpr double kZoomOutFloor = 0.3;
constexpr qreal kScrollDeceleration = 0.05;

// A make is one folder under the documents folder: one plain name, nothing that
// leaves or names another folder, nothing unprintable.
bool is_plain_component(const QString& name) {
    // "." and ".." are refused only as the whole name; a name that merely contains dots, such as
    // "a.b", passes.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        return false;
    }
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c.unicode() == 0 || c.category() == QChar::Other_Control) {
            return false;
        }
    }
    return true;
}

bool is_ascii_letter(QChar c) {
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('z'));
}

// Compares against ASCII bounds because QChar::isDigit would also accept the digits of other
// scripts.
bool is_ascii_digit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// A document name is a trouble code (a letter and four letters or digits) or "Wire".
bool is_document_name(const QString& dtc) {
    if (dtc == QLatin1String("Wire")) {
        return true;
    }
    // "P0420" passes; "P042" and "P04200" fail on length and "00420" on its first character.
    // Lower-case letters are accepted and kept as they are, while "wire" fails because the
    // comparison above is case-sensitive and it has four characters.
    if (dtc.size() != 5 || !is_ascii_letter(dtc[0])) {
        return false;
    }
    // Letters and digits are all that gets through, so neither a slash nor a dot can reach the
    // file name built from this code.
    for (qsizetype i = 1; i < dtc.size(); ++i) {
        if (!is_ascii_letter(dtc[i]) && !is_ascii_digit(dtc[i])) {
            return false;
        }
    }
    return true;
}

// The code as it may appear in one console line: control characters (a newline from a
// crafted message) would split or forge lines, so they become U+FFFD.
std::string printable(const QString& text) {
    // Works on a copy and replaces one character by one, so the length stays the same and the
    // caller's text is untouched.
    QString out = text;
    for (QChar& c : out) {
        if (c.unicode() == 0 || c.category() == QChar::Other_Control) {
            c = QChar::ReplacementCharacter;
        }
    }
    return out.toStdString();
}

// "can_port"."Engine_type" of the configuration, or an empty string after logging why not.
QString read_make(const std::string& config_path) {
    std::string error;
    const std::optional<ojson> config = read_json_file(config_path, &error);
    if (!config) {
        log_line("⚠️ Error loading config: " + error);
        return {};
    }
    const auto port = config->find("can_port");
    // The order of these tests matters: port may be dereferenced only once it is known not to be
    // end().
    if (!config->is_object() || port == config->end() || !port->is_object()) {
        log_line("⚠️ Error loading config: no \"can_port\" object in " + config_path);
        return {};
    }
    const auto make = port->find("Engine_type");
    if (make == port->end() || !make->is_string() || make->get<std::string>().empty()) {
        log_line("⚠️ Error loading config: \"can_port\".\"Engine_type\" missing or empty in " +
                 config_path);
        return {};
    }
    return QString::fromStdString(make->get<std::string>());
}

}  // namespace

// Both children are owned by this widget. A failed load is logged but does not stop construction:
// the buttons still appear, and the page methods do nothing because the page count is 0.
PDFViewer::PDFViewer(const QString& path, QWidget* parent)
    : QWidget(parent), document(new QPdfDocument(this)), view(new QPdfView(this)) {
    const QPdfDocument::Error error = document->load(path);
    if (error != QPdfDocument::Error::None) {
        log_line("[PDFViewer] Cannot load " + path.toStdString() + ": error " +
                 std::to_string(static_cast<int>(error)));
    }

    view->setDocument(document);
    // QPdfView applies the zoom factor only in Custom mode; the fit modes compute their own.
    view->setZoomMode(QPdfView::ZoomMode::Custom);
    view->setZoomFactor(zoom_factor);
    view->setPageMode(QPdfView::PageMode::MultiPage);
    view->setStyleSheet(PDF_VIEW_QSS);

    // A finger drag on the page scrolls it and keeps gliding after release.
    QScroller::grabGesture(view->viewport(), QScroller::LeftMouseButtonGesture);
    QScroller* scroller = QScroller::scroller(view->viewport());
    // scrollerProperties returns a copy, so the changed metric takes effect only when it is set
    // back on the scroller.
    QScrollerProperties properties = scroller->scrollerProperties();
    properties.setScrollMetric(QScrollerProperties::DecelerationFactor, kScrollDeceleration);
    scroller->setScrollerProperties(properties);

    auto make_button = [this](const QString& text, const char* name) {
        auto* button = new QPushButton(text, this);
        button->setObjectName(QLatin1String(name));
        button->setStyleSheet(PDF_NAV_BTN_QSS);
        return button;
    };
    prev_button = make_button(QStringLiteral("◀ Previous"), "btnPdfPrev");
    next_button = make_button(QStringLiteral("Next ▶"), "btnPdfNext");
    zoom_out_button = make_button(QStringLiteral("Zoom -"), "btnPdfZoomOut");
    zoom_in_button = make_button(QStringLiteral("Zoom +"), "btnPdfZoomIn");
    connect(prev_button, &QPushButton::clicked, this, &PDFViewer::prev_page);
    connect(next_button, &QPushButton::clicked, this, &PDFViewer::next_page);
    connect(zoom_out_button, &QPushButton::clicked, this, &PDFViewer::zoom_out);
    connect(zoom_in_button, &QPushButton::clicked, this, &PDFViewer::zoom_in);

    auto* layout = new QVBoxLayout(this);
    // The stretch of 1 gives the view all spare height; the button row keeps its natural size.
    layout->addWidget(view, 1);
    auto* controls = new QHBoxLayout();
    controls->setAlignment(Qt::AlignCenter);
    controls->addWidget(prev_button);
    controls->addWidget(next_button);
    controls->addWidget(zoom_out_button);
    controls->addWidget(zoom_in_button);
    layout->addLayout(controls);

    update_page();
}

// Shows the top of current_page. The index is zero-based, and callers change it before calling
// here.
void PDFViewer::update_page() {
    // A document that did not load has no page to jump to.
    if (current_page < 0 || current_page >= document->pageCount()) {
        return;
    }
    view->pageNavigator()->jump(current_page, QPointF(0, 0));
}

void PDFViewer::next_page() {
    // With three pages the index stops at 2. With no pages the test is 0 < -1, so the index stays
    // at 0.
    if (current_page < document->pageCount() - 1) {
        ++current_page;
        update_page();
    }
}

void PDFViewer::prev_page() {
    if (current_page > 0) {
        --current_page;
        update_page();
    }
}

void PDFViewer::zoom_in() {
    // There is no upper limit here: from 1.0, three presses give about 1.3.
    zoom_factor += kZoomStep;
    view->setZoomMode(QPdfView::ZoomMode::Custom);
    view->setZoomFactor(zoom_factor);
}

void PDFViewer::zoom_out() {
    // The floor is compared with the factor before the step, not with the result.
    if (zoom_factor > kZoomOutFloor) {
        zoom_factor -= kZoomStep;
        view->setZoomMode(QPdfView::ZoomMode::Custom);
        view->setZoomFactor(zoom_factor);
    }
}

InfoPage::InfoPage(QWidget* parent, int width, int height, const QString& background)
    : QWidget(parent, Qt::Widget) {
    // A QWidget subclass paints a style sheet background only with this attribute; without it the
    // dimming would not show.
    setAttribute(Qt::WA_StyledBackground);
    resize(width, kOverlayHeight);
    // The InfoPage selector keeps the translucent background off the card and the buttons inside.
    setStyleSheet(
        QStringLiteral("InfoPage { background-color: %1; border: none; }").arg(background));

    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    layout->setContentsMargins(0, 0, 0, 10);

    card = new QFrame(this);
    card->setObjectName(QStringLiteral("pdfCard"));
    // The card size is fixed here and does not follow later resizes of the overlay. The defaults
    // of 1024 and 600 give 819 by 540, the fraction being cut off.
    card->setFixedSize(static_cast<int>(width * 0.8), static_cast<int>(height * 0.9));
    card->setStyleSheet(PDF_CARD_QSS);
    layout->addWidget(card);

    card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(0, 10, 0, 10);
    card_layout->setSpacing(10);

    close_button = new QPushButton(QStringLiteral("Close"), card);
    close_button->setObjectName(QStringLiteral("btnPdfClose"));
    close_button->setFixedSize(kCloseWidth, kCloseHeight);
    close_button->setStyleSheet(PDF_CLOSE_BTN_QSS);
    connect(close_button, &QPushButton::clicked, this, &InfoPage::hide_page);
    // Close is the first item in the layout; show_pdf inserts its content at index 0, which pushes
    // the button below it.
    card_layout->addWidget(close_button, 0, Qt::AlignHCenter);
}

// Nothing is read here; the new paths count from the next show_pdf, and a document already on
// display stays.
void InfoPage::set_paths(std::string config_path_, std::string docs_dir_) {
    config_path = std::move(config_path_);
    docs_dir = std::move(docs_dir_);
}

PDFViewer* InfoPage::shown_viewer() const {
    return viewer.data();
}

QLabel* InfoPage::shown_missing_label() const {
    return missing_label.data();
}

// Covers parent_widget completely and follows its size from then on. A null parent changes
// nothing, and calling again with another widget moves the overlay there.
void InfoPage::attach_to(QWidget* parent_widget) {
    if (parent_widget == nullptr) {
        return;
    }
    if (covered && covered != parent_widget) {
        // Without this the widget covered before would keep sending its events to this filter.
        covered->removeEventFilter(this);
    }
    setParent(parent_widget, Qt::Widget | Qt::FramelessWindowHint);
    resize(parent_widget->size());
    move(0, 0);
    raise();
    covered = parent_widget;
    parent_widget->installEventFilter(this);
    // setParent hides a widget, so it has to be shown again even if it was visible before.
    show();
}

bool InfoPage::eventFilter(QObject* obj, QEvent* event) {
    if (covered && obj == covered.data() && event->type() == QEvent::Resize) {
        resize(covered->size());
    }
    // The base class returns false, so the covered widget still handles its own resize.
    return QWidget::eventFilter(obj, event);
}

// For make "abc" and code "P0420" the result is docs_dir + "/abc/P0420.pdf". The make is read from
// the configuration on each call, so a changed make applies without a restart.
QString InfoPage::document_path(const QString& dtc) const {
    const QString make = read_make(config_path);
    if (make.isEmpty() || !is_plain_component(make) || !is_document_name(dtc)) {
        return {};
    }
    const QString path = QString::fromStdString(docs_dir) + QLatin1Char('/') + make +
                         QLatin1Char('/') + dtc + QStringLiteral(".pdf");
    // isFile is false for a directory of that name as well as for a missing path, and both end in
    // the "No PDF available" label.
    return QFileInfo(path).isFile() ? path : QString();
}

void InfoPage::show_pdf(Ui_Form& ui, const QString& dtc) {
    // Only the address is kept, so ui must live until hide_page has used it to unlock the sidebar.
    shown_ui = &ui;
    lock_sidebar(ui);

    // Old content is deleted at once and its QPointer turns null, so the card holds either one
    // viewer or one label, and the shown_ getters never return a deleted widget.
    if (viewer) {
        card_layout->removeWidget(viewer);
        delete viewer.data();
    }
    if (missing_label) {
        card_layout->removeWidget(missing_label);
        delete missing_label.data();
    }

    const QString path = document_path(dtc);
    if (path.isEmpty()) {
        log_line("⚠️ PDF not found for " + printable(dtc));
        missing_label = new QLabel(card);
        // The code comes from a message: never let it be read as markup.
        missing_label->setTextFormat(Qt::PlainText);
        missing_label->setText(QStringLiteral("No PDF available for ") + dtc);
        missing_label->setAlignment(Qt::AlignCenter);
        missing_label->setStyleSheet(PDF_MISSING_LABEL_QSS);
        card_layout->insertWidget(0, missing_label);
        show();
        return;
    }

    viewer = new PDFViewer(path, card);
    // The stretch lets the viewer take the height that the Close button leaves.
    card_layout->insertWidget(0, viewer, 1);
    show();
}

// Ends the overlay for good if show_pdf has run; otherwise it only hides it and the object can be
// used again.
void InfoPage::hide_page() {
    // A second call before the deferred deletion also lands here, because shown_ui is cleared
    // below, so the sidebar is unlocked only once.
    if (shown_ui == nullptr) {
        hide();
        return;
    }
    unlock_sidebar(*shown_ui);
    if (covered) {
        covered->removeEventFilter(this);
    }
    covered = nullptr;
    hide();
    // Deletion waits for the event loop because this slot runs inside the clicked signal of
    // close_button, a descendant of this widget; deleting here would destroy the button while it
    // is still emitting.
    deleteLater();
    // Detaches the overlay at once, so the covered widget no longer has it as a child while
    // deletion is pending.
    setParent(nullptr);
    shown_ui = nullptr;
}
