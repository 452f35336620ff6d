// The DTC document viewer: which file a make and a code open, the names that must
// never reach the file system, the overlay over the page and its sidebar lock, the
// page and zoom buttons. Screenshots go to <build>/tests/ui/screenshots.
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPageSize>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfPageNavigator>
#include <QPdfView>
#include <QPdfWriter>
#include <QPushButton>
#include <QScrollBar>
#include <QScroller>
#include <QScrollerProperties>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QtTest>
#include <memory>

#include "ui/pages/dtc/pdf.h"
#include "ui/window/ui_loader_page.h"
#include "ui_test_support.h"

namespace {

// Upper limit for the waits below. They return as soon as their condition holds, so the full time
// is spent only on a failure.
constexpr int kDeadlineMs = 10000;

// The documents the station ships with, beside this test in the source tree.
QString shipped_docs() {
    // __FILE__ is fixed when the test is compiled, so the source tree must still be in place when
    // it runs.
    return QFileInfo(QStringLiteral(__FILE__))
        .absoluteDir()
        .absoluteFilePath(QStringLiteral("../../configs/dtc"));
}

bool copy_file(const QString& from, const QString& to) {
    // QFile::copy does not overwrite, so an existing target has to go first. The result is ignored
    // because the target is usually not there.
    QFile::remove(to);
    return QFile::copy(from, to);
}

// A document of `pages` pages, each with its number in large print.
bool write_pdf(const QString& path, int pages) {
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A4));
    // At 72 dpi one drawing unit is one point, so the 500 by 200 rectangle spans most of an A4
    // page's width. At a higher resolution it would shrink to a corner.
    writer.setResolution(72);
    // Declared after the writer and so destroyed before it, also on the early returns: a painter
    // must not outlive the device it paints on.
    QPainter painter;
    if (!painter.begin(&writer)) {
        return false;
    }
    QFont font = painter.font();
    font.setPointSize(48);
    painter.setFont(font);
    for (int i = 0; i < pages; ++i) {
        // The first page exists once painting begins, so three pages need only two newPage calls.
        if (i > 0 && !writer.newPage()) {
            return false;
        }
        painter.drawText(QRect(0, 0, 500, 200), Qt::AlignCenter,
                         QStringLiteral("Page %1").arg(i + 1));
    }
    // Ending the painter completes the file, which has to happen before a viewer opens it.
    return painter.end();
}

QString page_text(QPdfDocument& document, int page) {
    // Runs of spaces and line breaks become single spaces, so comparisons depend on the words and
    // not on the layout.
    return document.getAllText(page).text().simplified();
}

// Something other than white and the view's own grey has been painted: a page is rendered.
bool has_dark_pixel(const QImage& image) {
    // Every second pixel in both directions is enough to find text and quarters the work, which
    // matters because callers repeat this while waiting.
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            // qGray runs from 0 for black to 255 for white; below 100 counts as ink.
            if (qGray(image.pixel(x, y)) < 100) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// Each test gets a fresh folder, window and log from init. The config file names the make, docs()
// has one folder per make, and open() puts an overlay on page_4 that ends up with either a viewer
// or the not-found label. The checks then read the overlay, the sidebar state and the log. QObject
// has to stay the first base class, as moc requires.
class TestPdfViewer : public QObject, public WindowFixture<> {
    Q_OBJECT

private:
    // Becomes null by itself when the overlay is deleted. Tests can wait for that moment, and
    // cleanup never deletes an overlay twice.
    QPointer<InfoPage> overlay;

    // The documents lie two levels inside the temporary folder, so a path that climbs out of docs
    // still ends within that folder.
    QString docs() const { return dir->filePath(QStringLiteral("root/docs")); }
    QString config() const { return dir->filePath(QStringLiteral("root/config.json")); }

    // The make is pasted into the JSON text without escaping, so callers pass it in JSON form. A
    // plain quote in it would break the file.
    void write_config(const std::string& make) {
        QVERIFY(write_text(config(),
                           "{\"can_port\": {\"BR\": 500000, \"Engine_type\": \"" + make + "\"}}"));
    }

    // A new overlay on page_4 showing dtc, as the DTC page opens one.
    InfoPage* open(const QString& dtc) {
        auto* page = new InfoPage();
        // The paths have to be set before show_pdf, which looks up the make and the document there
        // and then.
        page->set_paths(config().toStdString(), docs().toStdString());
        page->attach_to(ui->page_4);
        page->show_pdf(*ui, dtc);
        // Remembered so that cleanup can delete the overlay when a test stops early.
        overlay = page;
        return page;
    }

    // init sets sidebar_enabled to true, so a false here shows that opening the overlay changed
    // it. A failed QVERIFY leaves only this helper; the calling test goes on to its next line.
    void check_locked() {
        QVERIFY(!ui->listWidget->isEnabled());
        QVERIFY(!ui->btnSetting->isEnabled());
        QVERIFY(!ui->sidebar_enabled);
    }

    // The state after a failed lookup: label instead of viewer, with the overlay still visible and
    // the sidebar still locked, so "Close" remains the way out.
    void check_not_found(InfoPage* page, const QString& dtc) {
        QVERIFY(page->shown_viewer() == nullptr);
        // Has to come before the comparison, which reads through the pointer.
        QVERIFY(page->shown_missing_label() != nullptr);
        QCOMPARE(page->shown_missing_label()->text(),
                 QStringLiteral("No PDF available for ") + dtc);
        // The accessor could be null while a viewer widget is still in the card, so the children
        // are searched too.
        QVERIFY(page->card_frame()->findChildren<PDFViewer*>().isEmpty());
        QVERIFY(page->isVisible());
        check_locked();
    }

private slots:
    // Runs before each test, and before each row of a data-driven one.
    void init() {
        QVERIFY(make_dir());
        // Two makes with the same file names: opening the wrong folder would still find a file,
        // and only its content gives that away.
        for (const char* make : {"Maruti", "Jeep"}) {
            const QString folder = docs() + QLatin1Char('/') + QLatin1String(make);
            QVERIFY(QDir().mkpath(folder));
            for (const char* name : {"P0301", "Wire"}) {
                const QString file = QLatin1String(name) + QStringLiteral(".pdf");
                QVERIFY(copy_file(shipped_docs() + QLatin1Char('/') + QLatin1String(make) +
                                      QLatin1Char('/') + file,
                                  folder + QLatin1Char('/') + file));
            }
        }
        write_config("Maruti");

        make_window();
        // The overlay is a child of page_4, so it can be visible only while this page is the
        // current one.
        ui->stackedWidget->setCurrentWidget(ui->page_4);
        ui->sidebar_enabled = true;
        QVERIFY(show_window());
        // Comes last, so that lines written while the window is set up stay out of the counts.
        capture_log();
    }

    void cleanup() {
        log.reset();
        // Deleted before the window, because the overlay was given the window's ui. Deleting null
        // does nothing, so a test that already closed its overlay needs no special case.
        delete overlay.data();
        drop_window();
    }

    // The card over page_4: the document of the configured make and the code, above "Close".
    void make_and_code_open_their_document() {
        InfoPage* page = open(QStringLiteral("P0301"));
        PDFViewer* viewer = page->shown_viewer();
        QVERIFY(viewer != nullptr);
        // Ready right after open(), with no waiting: the document is loaded before show_pdf
        // returns.
        QCOMPARE(viewer->document->status(), QPdfDocument::Status::Ready);

        QPdfDocument maruti;
        QCOMPARE(maruti.load(shipped_docs() + QStringLiteral("/Maruti/P0301.pdf")),
                 QPdfDocument::Error::None);
        QPdfDocument jeep;
        QCOMPARE(jeep.load(shipped_docs() + QStringLiteral("/Jeep/P0301.pdf")),
                 QPdfDocument::Error::None);
        // Makes sure the comparison below can tell the makes apart. With equal texts, opening the
        // Jeep file would pass unnoticed.
        QVERIFY(page_text(maruti, 0) != page_text(jeep, 0));
        QCOMPARE(viewer->document->pageCount(), maruti.pageCount());
        QCOMPARE(page_text(*viewer->document, 0), page_text(maruti, 0));

        // The overlay covers the page; the card and its button as laid out.
        QCOMPARE(page->parentWidget(), ui->page_4);
        QVERIFY(!page->isWindow());
        // rect() starts at 0,0, so this checks position and size together.
        QCOMPARE(page->geometry(), ui->page_4->rect());
        QCOMPARE(page->card_frame()->size(), QSize(819, 540));
        QCOMPARE(page->close_btn()->text(), QStringLiteral("Close"));
        QCOMPARE(page->close_btn()->size(), QSize(120, 40));
        auto* card_layout = qobject_cast<QVBoxLayout*>(page->card_frame()->layout());
        QVERIFY(card_layout != nullptr);
        // The viewer and the button and nothing else; the count is checked again after the second
        // document.
        QCOMPARE(card_layout->count(), 2);
        QCOMPARE(card_layout->itemAt(0)->widget(), viewer);
        QCOMPARE(card_layout->itemAt(1)->widget(), page->close_btn());
        check_locked();

        // The view: one scrolling column, zoom 1.0, kinetic drag on its viewport.
        QCOMPARE(viewer->view->pageMode(), QPdfView::PageMode::MultiPage);
        QCOMPARE(viewer->view->zoomMode(), QPdfView::ZoomMode::Custom);
        QCOMPARE(viewer->view->zoomFactor(), 1.0);
        // Asked first, because QScroller::scroller() creates a scroller when there is none and
        // would hide a missing one.
        QVERIFY(QScroller::hasScroller(viewer->view->viewport()));
        QCOMPARE(QScroller::scroller(viewer->view->viewport())
                     ->scrollerProperties()
                     .scrollMetric(QScrollerProperties::DecelerationFactor)
                     .toDouble(),
                 0.05);
        QStringList buttons;
        for (QPushButton* b : {viewer->prev_button, viewer->next_button, viewer->zoom_out_button,
                               viewer->zoom_in_button}) {
            buttons << b->text();
        }
        QCOMPARE(buttons, QStringList({QStringLiteral("◀ Previous"), QStringLiteral("Next ▶"),
                                       QStringLiteral("Zoom -"), QStringLiteral("Zoom +")}));

        // Showing another document replaces the viewer instead of stacking a second one.
        page->show_pdf(*ui, QStringLiteral("Wire"));
        // Counted without a turn of the event loop, so the old viewer must have left the card by
        // the time show_pdf returns. From here on the old pointer is only compared, never read
        // through.
        QCOMPARE(page->card_frame()->findChildren<PDFViewer*>().size(), 1);
        QVERIFY(page->shown_viewer() != viewer);
        QCOMPARE(card_layout->count(), 2);
    }

    // A code without a document: the label, then "Close" unlocks and removes the overlay.
    void missing_document_shows_label_and_close_unlocks() {
        // The code has the right form but no file, so this is the plain missing case and not a
        // refused name.
        InfoPage* page = open(QStringLiteral("P0999"));
        check_not_found(page, QStringLiteral("P0999"));
        QCOMPARE(log->count("⚠️ PDF not found for P0999"), 1);
        auto* card_layout = page->card_frame()->layout();
        // The label takes the layout place that the viewer has when a document is found.
        QCOMPARE(card_layout->itemAt(0)->widget(), page->shown_missing_label());
        QCOMPARE(page->shown_missing_label()->alignment(), Qt::AlignCenter);

        // The unlocking and hiding are checked straight after the click, so they must happen
        // within it. Only the deletion may come later.
        QTest::mouseClick(page->close_btn(), Qt::LeftButton);
        QVERIFY(ui->listWidget->isEnabled());
        QVERIFY(ui->btnSetting->isEnabled());
        QVERIFY(ui->sidebar_enabled);
        QVERIFY(!page->isVisible());
        // The overlay is deleted once events are processed, so this waits for the QPointer to
        // clear. The plain pointer page must not be used after this line.
        QTRY_VERIFY_WITH_TIMEOUT(overlay.isNull(), kDeadlineMs);
        // The page no longer has a child covering it.
        QVERIFY(ui->page_4->findChildren<InfoPage*>().isEmpty());
        ui->page_4->resize(500, 400);  // no filter of a deleted overlay is called
    }

    // Names that would point outside one make's folder never open a file, even when
    // the file they point at exists.
    void path_like_names_are_refused_data() {
        // Each bait is relative to root, where the name would lead if it were joined unchecked.
        // From root/docs/Maruti the code ../../etc/passwd climbs to root/etc/passwd.pdf, and the
        // make ".." turns root/docs/../P0301.pdf into root/P0301.pdf.
        QTest::addColumn<QString>("make");
        QTest::addColumn<QString>("dtc");
        QTest::addColumn<QString>("bait");  // what an unchecked path would open
        QTest::newRow("code climbs out") << "Maruti"
                                         << "../../etc/passwd"
                                         << "etc/passwd.pdf";
        QTest::newRow("code through a folder") << "Maruti"
                                               << "P0301/../x"
                                               << "docs/Maruti/x.pdf";
        QTest::newRow("empty code") << "Maruti"
                                    << ""
                                    << "docs/Maruti/.pdf";
        QTest::newRow("code too short") << "Maruti"
                                        << "P030"
                                        << "docs/Maruti/P030.pdf";
        // Four characters and a newline make five, the length of a real code, so a check of the
        // length alone would let this one pass.
        QTest::newRow("code with newline") << "Maruti"
                                           << "P030\n"
                                           << "docs/Maruti/P030\n.pdf";
        QTest::newRow("make is parent") << ".."
                                        << "P0301"
                                        << "P0301.pdf";
        QTest::newRow("make is two folders") << "a/b"
                                             << "P0301"
                                             << "docs/a/b/P0301.pdf";
        QTest::newRow("make is dot") << "."
                                     << "P0301"
                                     << "docs/P0301.pdf";
        // The config gets the JSON escape, which the parser turns into the control character; the
        // bait's folder name holds that character itself.
        QTest::newRow("make with control") << "Mar\\u0001uti"
                                           << "P0301"
                                           << "docs/Mar\001uti/P0301.pdf";
    }
    void path_like_names_are_refused() {
        QFETCH(QString, make);
        QFETCH(QString, dtc);
        QFETCH(QString, bait);
        const QString bait_path = dir->filePath(QStringLiteral("root/") + bait);
        // The copy does not create folders, so the bait's folder has to exist first.
        QVERIFY(QDir().mkpath(QFileInfo(bait_path).absolutePath()));
        // The system resolves P0301/../x only if P0301 is a real folder. Without it that row would
        // fail to open for the wrong reason.
        QVERIFY(QDir().mkpath(docs() + QStringLiteral("/Maruti/P0301")));
        // The bait is a real PDF, so a name that slipped through would show a viewer and fail the
        // check.
        QVERIFY(copy_file(shipped_docs() + QStringLiteral("/Maruti/P0301.pdf"), bait_path));
        write_config(make.toStdString());

        InfoPage* page = open(dtc);
        check_not_found(page, dtc);
        // The console line stays one line whatever the code holds.
        QString logged = dtc;
        // The console line shows U+FFFD in place of the newline, while the label, checked just
        // above, keeps the code as given.
        logged.replace(QLatin1Char('\n'), QChar::ReplacementCharacter);
        QCOMPARE(log->count("⚠️ PDF not found for " + logged.toStdString()), 1);
        // A refused make is reported only as a missing document; the config itself was read
        // without error.
        QCOMPARE(log->count("Error loading config"), 0);
    }

    // No usable make: the reason on the console and the not-found label.
    void config_without_make_data() {
        QTest::addColumn<QString>("text");  // config.json, or <none> for no file
        // An empty reason means that the wording is not checked, as for a missing file or broken
        // JSON. The other rows expect the name of the key that is absent or unusable.
        QTest::addColumn<QString>("reason");
        QTest::newRow("no file") << "<none>"
                                 << "";
        QTest::newRow("not json") << "{\"can_port\": "
                                  << "";
        QTest::newRow("no can_port") << "{\"show_dtc\": {}}"
                                     << "can_port";
        QTest::newRow("no make") << "{\"can_port\": {\"BR\": 500000}}"
                                 << "Engine_type";
        QTest::newRow("empty make") << "{\"can_port\": {\"Engine_type\": \"\"}}"
                                    << "Engine_type";
        QTest::newRow("make not text") << "{\"can_port\": {\"Engine_type\": 7}}"
                                       << "Engine_type";
    }
    void config_without_make() {
        QFETCH(QString, text);
        QFETCH(QString, reason);
        QFile::remove(config());
        if (text != QStringLiteral("<none>")) {
            QVERIFY(write_text(config(), text.toStdString()));
        }
        InfoPage* page = open(QStringLiteral("P0301"));
        check_not_found(page, QStringLiteral("P0301"));
        // Two lines are expected for one attempt: the config problem here, and the missing
        // document further down.
        QCOMPARE(log->count("⚠️ Error loading config: "), 1);
        if (!reason.isEmpty()) {
            QCOMPARE(log->count(reason.toStdString()), 1);
        }
        QCOMPARE(log->count("⚠️ PDF not found for P0301"), 1);
    }

    // Only a regular file is a document.
    void folder_named_like_document_is_not_found() {
        // The name has the form of a valid document, so a test for mere existence would accept
        // this folder.
        QVERIFY(QDir().mkpath(docs() + QStringLiteral("/Maruti/P0420.pdf")));
        check_not_found(open(QStringLiteral("P0420")), QStringLiteral("P0420"));
    }

    // The wiring diagram has one page: the page buttons have nowhere to go.
    void one_page_document_buttons_do_nothing() {
        PDFViewer* viewer = open(QStringLiteral("Wire"))->shown_viewer();
        QVERIFY(viewer != nullptr);
        QCOMPARE(viewer->document->pageCount(), 1);
        // Page 0 is both the first and the last, so both directions hit their end at once. Going
        // next again afterwards shows that the refused steps left nothing behind.
        for (QPushButton* b : {viewer->next_button, viewer->prev_button, viewer->next_button}) {
            QTest::mouseClick(b, Qt::LeftButton);
            QCOMPARE(viewer->current_page, 0);
            QCOMPARE(viewer->view->pageNavigator()->currentPage(), 0);
        }
    }

    // Pages move one at a time between the first and the last, and the view follows.
    void multi_page_document_moves_current_page() {
        // Written before open(), since the lookup happens there. No shipped file is copied under
        // this name.
        QVERIFY(write_pdf(docs() + QStringLiteral("/Maruti/P0171.pdf"), 3));
        PDFViewer* viewer = open(QStringLiteral("P0171"))->shown_viewer();
        QVERIFY(viewer != nullptr);
        QCOMPARE(viewer->document->pageCount(), 3);
        QScrollBar* bar = viewer->view->verticalScrollBar();
        // The scroll range appears only once the view has laid out its pages. Clicking earlier
        // could leave the bar at 0 and make the comparisons below meaningless.
        QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 0, kDeadlineMs);

        // Each entry holds the button and the page expected after it. The first and last steps
        // press against page 0, and the fourth against page 2, the last of three.
        const struct {
            QPushButton* button;
            int page;
        } steps[] = {{viewer->prev_button, 0}, {viewer->next_button, 1}, {viewer->next_button, 2},
                     {viewer->next_button, 2}, {viewer->prev_button, 1}, {viewer->prev_button, 0},
                     {viewer->prev_button, 0}};
        int previous_value = bar->value();
        int previous_page = 0;
        for (const auto& step : steps) {
            QTest::mouseClick(step.button, Qt::LeftButton);
            QCOMPARE(viewer->current_page, step.page);
            QCOMPARE(viewer->view->pageNavigator()->currentPage(), step.page);
            // The page number changes at once, but the scroll bar may follow later, hence the
            // waits. A step that stays on its page makes no claim about the bar.
            if (step.page > previous_page) {
                QTRY_VERIFY_WITH_TIMEOUT(bar->value() > previous_value, kDeadlineMs);
            } else if (step.page < previous_page) {
                QTRY_VERIFY_WITH_TIMEOUT(bar->value() < previous_value, kDeadlineMs);
            }
            // Read after the wait, so the next step compares with a position that this step has
            // already moved.
            previous_value = bar->value();
            previous_page = step.page;
        }
    }

    // "Zoom -" from 1.0 takes eight steps to about 0.2 and then stops; "Zoom +" has no top.
    void zoom_out_stops_at_lower_bound() {
        PDFViewer* viewer = open(QStringLiteral("P0301"))->shown_viewer();
        QVERIFY(viewer != nullptr);
        int changes = 0;
        // Two presses more than the eight that count: after press 8 the total must stay at 8
        // through presses 9 and 10.
        for (int press = 1; press <= 10; ++press) {
            const double before = viewer->zoom_factor;
            QTest::mouseClick(viewer->zoom_out_button, Qt::LeftButton);
            // An exact comparison is right here, because a refused press must leave the factor
            // untouched and not merely close.
            changes += viewer->zoom_factor != before ? 1 : 0;
            QCOMPARE(viewer->view->zoomFactor(), viewer->zoom_factor);
            QCOMPARE(changes, std::min(press, 8));
        }
        // Repeated steps of 0.1 gather binary rounding errors, so the result is near 0.2 but need
        // not equal it.
        QVERIFY(qAbs(viewer->zoom_factor - 0.2) < 1e-9);
        for (int press = 0; press < 30; ++press) {
            QTest::mouseClick(viewer->zoom_in_button, Qt::LeftButton);
        }
        // Thirty steps up from 0.2: 0.2 + 30 * 0.1 = 3.2.
        QVERIFY(qAbs(viewer->zoom_factor - 3.2) < 1e-9);
        QCOMPARE(viewer->view->zoomFactor(), viewer->zoom_factor);
        QCOMPARE(viewer->view->zoomMode(), QPdfView::ZoomMode::Custom);
    }

    // The overlay keeps the size of the page it covers.
    void overlay_follows_covered_page() {
        // A window of its own in place of page_4, so that no surrounding layout interferes with
        // the sizes set here.
        QWidget page;
        page.resize(700, 500);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        auto* info = new InfoPage();
        overlay = info;
        info->set_paths(config().toStdString(), docs().toStdString());
        // The overlay's own size before it is attached. It differs from the page's 700 by 500, so
        // the next check shows that attach_to changed it.
        QCOMPARE(info->size(), QSize(1024, 600));
        info->attach_to(&page);
        QCOMPARE(info->geometry(), QRect(0, 0, 700, 500));
        info->show_pdf(*ui, QStringLiteral("P0301"));
        // One size larger and one smaller than the start, so following is checked in both
        // directions.
        for (const QSize size : {QSize(881, 580), QSize(640, 480)}) {
            page.resize(size);
            QTRY_COMPARE_WITH_TIMEOUT(info->size(), size, kDeadlineMs);
            QCOMPARE(info->pos(), QPoint(0, 0));
        }
        info->hide_page();
        // As after "Close", the deletion comes with the event loop, and info must not be used once
        // it has happened.
        QTRY_VERIFY_WITH_TIMEOUT(overlay.isNull(), kDeadlineMs);
        page.resize(300, 300);  // the filter is gone with the overlay
    }

    // A file that is not a PDF: an empty view, no pages, buttons without effect.
    void invalid_document_has_no_pages() {
        // The name is valid and the file is a regular one, so the lookup succeeds and only loading
        // fails. That is why a viewer appears here and not the not-found label.
        QVERIFY(write_text(docs() + QStringLiteral("/Maruti/P0700.pdf"), "not a PDF\n"));
        PDFViewer* viewer = open(QStringLiteral("P0700"))->shown_viewer();
        QVERIFY(viewer != nullptr);
        QCOMPARE(viewer->document->pageCount(), 0);
        QCOMPARE(viewer->document->status(), QPdfDocument::Status::Error);
        QCOMPARE(log->count("[PDFViewer] Cannot load"), 1);
        // With no pages there is neither a next nor a previous one, so current_page has to stay at
        // 0 and never become 1 or negative.
        for (QPushButton* b : {viewer->next_button, viewer->prev_button, viewer->zoom_out_button,
                               viewer->zoom_in_button, viewer->next_button}) {
            QTest::mouseClick(b, Qt::LeftButton);
            QCOMPARE(viewer->current_page, 0);
        }
        // Shows that has_dark_pixel stays false for an empty view, which the wait in the
        // screenshot test relies on.
        QVERIFY(!has_dark_pixel(viewer->view->viewport()->grab().toImage()));
    }

    // The document over the DTC page of the real window, once the view has drawn it.
    void screenshot_document_over_dtc_page() {
        PDFViewer* viewer = open(QStringLiteral("P0301"))->shown_viewer();
        QVERIFY(viewer != nullptr);
        // Pages are drawn after the viewer opens, so the view is grabbed again and again until ink
        // shows. A screenshot taken at once could show an empty page.
        QTRY_VERIFY_WITH_TIMEOUT(has_dark_pixel(viewer->view->viewport()->grab().toImage()),
                                 kDeadlineMs);
        QVERIFY(save_screenshot(window.get(), QStringLiteral("dtc_document.png")));
    }
};

// The moc file is included after the class because a Q_OBJECT class defined in a .cpp file needs
// its generated code in the same translation unit.
STATION_TEST_MAIN(TestPdfViewer)
#include "test_pdf_viewer.moc"
