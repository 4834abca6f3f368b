// The real dialogs of the export as the user sees them: the two save dialogs and a failure box.
// Each is grabbed into the artifact folder while it is open and then closed.
#include "ExportTestSupport.h"

#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QString>
#include <QTimer>

#include "exchange/ExportFailure.h"
#include "windowservicesui/MessageBoxQt.h"

namespace exporttest {
namespace {

// What an open modal dialog showed, grabbed and then closed by a timer while it runs.
struct Seen {
    QString title;
    QStringList filters;
    QString selectedFilter;
    QString fileName;
    QString suffix;
    QString text;
    bool grabbed = false;
};

// Starts a 20 ms polling timer that must be started before the call that opens the modal, since
// that call blocks in its own event loop and the timer ticks inside it; seen is captured by
// reference, so the caller's local must outlive the dialog, which it does because the opening call
// returns only after the reject below.
void GrabNextModal(const std::string& artifact, Seen& seen)
{
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, artifact, &seen]() {
        QWidget* w = QApplication::activeModalWidget();
        // Ticks before the dialog is shown return here and keep polling, so the grab waits until
        // something is on screen.
        if (!w || !w->isVisible())
            return;
        // Stopping first keeps a later tick from grabbing or rejecting a second time; deleteLater
        // is used because the timer is still running its own slot.
        timer->stop();
        timer->deleteLater();
        seen.title = w->windowTitle();
        if (auto* d = qobject_cast<QFileDialog*>(w)) {
            seen.filters = d->nameFilters();
            seen.selectedFilter = d->selectedNameFilter();
            seen.suffix = d->defaultSuffix();
            // If no child line edit with that object name exists, fileName stays empty and the
            // test's file name check fails.
            if (auto* edit = d->findChild<QLineEdit*>("fileNameEdit"))
                seen.fileName = edit->text();
        }
        if (auto* box = qobject_cast<QMessageBox*>(w))
            seen.text = box->text();
        const std::filesystem::path dir = VELMORA_ARTIFACT_DIR;
        std::filesystem::create_directories(dir);
        // grabbed becomes true only if the image was actually written into the artifact folder.
        seen.grabbed = w->grab().toImage().save(QString::fromStdString((dir / artifact).string()));
        // Rejecting leaves the dialog unanswered, so the blocked call returns with no choice made.
        if (auto* d = qobject_cast<QDialog*>(w))
            d->reject();
    });
    timer->start();
}

class ExportDialogs : public ExportFixture {};

TEST_F(ExportDialogs, SaveDialogOfEachMode)
{
    struct Mode {
        void (*command)();
        const char* artifact;
        const char* title;
        QStringList filters;
        const char* fileName;
        const char* suffix;
    };
    // For each mode, the second filter is the one expected to be preselected, as checked against
    // filters[1] below.
    const Mode modes[] = {
        {ExportXMLCommand,
         "export-save-dialog-xml.png",
         "Выберите имя XML файла для экспорта регистрационного досье",
         {"All (*)", "Extensible Markup Language (*.XML)"},
         "Регистрационное досье.XML",
         "XML"},
        {ExportZIPCommand,
         "export-save-dialog-zip.png",
         "Выберите имя ZIP файла для экспорта регистрационного досье",
         {"All (*)", "формат файла архива (*.ZIP)"},
         "Регистрационное досье.ZIP",
         "ZIP"},
    };
    for (const Mode& m : modes) {
        Seen seen;
        GrabNextModal(m.artifact, seen);
        m.command();   // the dialog is closed unanswered: nothing is exported
        EXPECT_TRUE(seen.grabbed) << m.artifact;
        EXPECT_EQ(seen.title, QString(m.title));
        EXPECT_EQ(seen.filters, m.filters);
        EXPECT_EQ(seen.selectedFilter, m.filters[1]);
        EXPECT_EQ(seen.fileName, QString(m.fileName));
        EXPECT_EQ(seen.suffix, QString(m.suffix));
        // Closing the save dialog unanswered must not start the background job.
        EXPECT_FALSE(_background_thread_active.load());
    }
    // After both modes, the output folder holds no file and no work folder remains.
    EXPECT_TRUE(Names(out).empty());
    EXPECT_TRUE(WorkFolders().empty());
}

TEST_F(ExportDialogs, FailureBoxNamesTheDocument)
{
    // The first text carries a full path containing & and <, with a system reason; the other two
    // pass an empty full path with a fixed reason.
    const std::pair<std::wstring, const char*> boxes[] = {
        {DocumentFailureText("A&B <письмо>.pdf", Utf8ToWide((project / "0001/A&B <письмо>.pdf").string()),
                             SystemText(EISDIR)),
         "export-failure-box.png"},
        {DocumentFailureText("письмо.pdf", {}, kReasonNoCreationDate), "export-failure-no-date.png"},
        {DocumentFailureText("a\\b.pdf", {}, kReasonUnsafeName), "export-failure-unsafe-name.png"},
    };
    for (const auto& [text, artifact] : boxes) {
        Seen seen;
        GrabNextModal(artifact, seen);
        // Blocks until the timer rejects the box; a null owner makes it an unowned box.
        ShowQtMessageBox(nullptr, text, _AppTitle, MB_ICONERROR);
        EXPECT_TRUE(seen.grabbed) << artifact;
        EXPECT_EQ(seen.text, QString::fromStdWString(text));
    }
}

}   // namespace
}   // namespace exporttest
