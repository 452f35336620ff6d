#pragma once

// DTC document viewer: InfoPage, a dimmed overlay with a white card over the page
// it covers, showing a PDFViewer for "<docs>/<make>/<code>.pdf" or "Wire.pdf".

#include <QPointer>
#include <QString>
#include <QWidget>
#include <string>

#include "paths.h"

class QFrame;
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

protected:
    bool eventFilter(QObject* obj, QEvent* event) override;

private:
    std::string config_path = CONFIG_PATH;
    std::string docs_dir = DTC_DOCS_DIR;
    Ui_Form* shown_ui = nullptr;
    QPointer<QWidget> covered;
    QFrame* card = nullptr;
    QVBoxLayout* card_layout = nullptr;
    QPushButton* close_button = nullptr;
    QPointer<PDFViewer> viewer;
};
