#pragma once

// DTC document viewer: InfoPage, a dimmed overlay with a white card over the page
// it covers, showing a PDFViewer for "<docs>/<make>/<code>.pdf" or "Wire.pdf".

#include <QPointer>
#include <QString>
#include <QWidget>
#include <string>

#include "ui/base/paths.h"

class QFrame;
class QLabel;
class QPdfDocument;
class QPdfView;
class QPushButton;
class QVBoxLayout;
class Ui_Form;

class PDFViewer : public QWidget {
    Q_OBJECT
public:
    explicit PDFViewer(const QString& path, QWidget* parent = nullptr);

    void update_page();
    void next_page();
    void prev_page();
    void zoom_in();
    void zoom_out();

    int current_page = 0;
    double zoom_factor = 1.0;
    QPdfDocument* document = nullptr;
    QPdfView* view = nullptr;
    QPushButton* prev_button = nullptr;      // "◀ Previous"
    QPushButton* next_button = nullptr;      // "Next ▶"
    QPushButton* zoom_out_button = nullptr;  // "Zoom -"
    QPushButton* zoom_in_button = nullptr;   // "Zoom +"
};

class InfoPage : public QWidget {
    Q_OBJECT
public:
    explicit InfoPage(QWidget* parent = nullptr, int width = 1024, int height = 600,
                      const QString& background = QStringLiteral("rgba(0, 0, 0, 180)"));

    // Where the configuration (for the make) and the document folders are.
    void set_paths(std::string config_path, std::string docs_dir);

    void attach_to(QWidget* parent_widget);
    // Locks the sidebar and shows the document of dtc (a code or "Wire").
    void show_pdf(Ui_Form& ui, const QString& dtc);
    void hide_page();

    // What the card shows now: the viewer, or the label of a missing document.
    PDFViewer* shown_viewer() const;
    QLabel* shown_missing_label() const;
    QPushButton* close_btn() const { return close_button; }
    QFrame* card_frame() const { return card; }

protected:
    bool eventFilter(QObject* obj, QEvent* event) override;

private:
    // The document of dtc for the configured make, or empty when there is none or the
    // make or the code could name anything but one file in one make's folder.
    QString document_path(const QString& dtc) const;

    std::string config_path = CONFIG_PATH;
    std::string docs_dir = DTC_DOCS_DIR;
    Ui_Form* shown_ui = nullptr;
    QPointer<QWidget> covered;
    QFrame* card = nullptr;
    QVBoxLayout* card_layout = nullptr;
    QPushButton* close_button = nullptr;
    QPointer<PDFViewer> viewer;
    QPointer<QLabel> missing_label;
};
