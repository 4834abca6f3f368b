// Closing while Word previews are made, with the real LibreOffice: the time from the user's last
// answer to the window's going, to the end of its take-down and to the end of the process, and
// the offices the run left behind. Two cases:
//  - import: closing during an import's previews; "Да" to stop the operation, "Да" to save;
//  - saved: quitting a saved project while the conversions of documents just attached run (no
//    question: the time counts from the close request).
// Each round is a process of its own (this program again, with --round), closed once its
// conversions have run for a while. The longest and the median of the rounds are printed.
//   bench_CloseBench [--rounds N] [--docs N] [--settle MS] [--load N]
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QByteArray>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "dossier/Attach.h"
#include "dossier/DossierTree.h"
#include "dossier/ProjectFile.h"
#include "dossier/ProjectState.h"
#include "foundation/Helpers.h"
#include "preview/Commfc.h"
#include "shell/MainCommands.h"
#include "shell/MainWindow.h"
#include "shell/TreePaneWiring.h"
#include "support/Docx.h"
#include "support/Load.h"
#include "tests/support/NewProject.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/FileDialogs.h"
#include "windowservices/Settings.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long long Now()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

std::string Tag(const std::string& name, const std::string& text)
{
    return "<" + name + ">" + text + "</" + name + ">";
}

// An R.022 file of count Word documents in section 01002, each embedded.
std::string ImportFile(int count)
{
    const std::string body = QByteArray::fromStdString(benchdocx::MakeDocx()).toBase64().toStdString();
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<doc:DrugRegistrationDocDossierContentDetails>"
        "<csdo:EDocCode>R.022</csdo:EDocCode><csdo:EDocId>doc-id</csdo:EDocId>"
        "<csdo:EDocDateTime>2024-05-06T07:08:09</csdo:EDocDateTime>"
        "<csdo:UnifiedCountryCode codeListId=\"P.CLS.019\">KZ</csdo:UnifiedCountryCode>"
        "<hcsdo:ApplicationId>app-7</hcsdo:ApplicationId><hcsdo:RegistrationKindCode>02</hcsdo:RegistrationKindCode>";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(100 + i);
        xml += "<hccdo:RegistrationDossierDocDetails>" + Tag("hcsdo:RegistrationFileIndicator", "1") +
               Tag("csdo:DocId", "id-" + n) + Tag("csdo:DocName", "w" + n + ".docx") +
               Tag("hcsdo:DrugRegistrationDocCode", "01002") + Tag("csdo:DocCreationDate", "2024-01-02") +
               "<hcsdo:DocCopyBinaryText mediaTypeCode=\"*.docx\">" + body + "</hcsdo:DocCopyBinaryText>" +
               Tag("hcsdo:SubmissionSequence", "0000") + Tag("hcsdo:OperationAtribute", "new") +
               "</hccdo:RegistrationDossierDocDetails>";
    }
    return xml + "</doc:DrugRegistrationDocDossierContentDetails>\n";
}

class HideWatch : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Hide && !hidden)
            hidden = Now();
        return false;
    }
    std::optional<long long> hidden;
};

// One round, in this process: prints "answer hidden down" (microseconds of the steady clock).
int Round(int argc, char** argv, const std::string& which, int docs, int settleMs)
{
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    const fs::path folder = fs::path(std::getenv("TMPDIR")) / "project";
    fs::create_directories(folder);
    const fs::path xml = folder.parent_path() / "0000.xml";

    MainWindowOptions options;
    auto* window = new MainWindow(options);
    InstallMainCommands(window);
    InstallTreePaneWiring(window);
    window->resize(1400, 900);
    window->show();
    if (!StartNewProjectIn(folder, L"Проект.PRD") || !SaveProject())
        return 2;
    SetFileDialogResponder([xml](const FileDialogRequest&) {
        FileDialogResult result;
        result.accepted = true;
        result.paths = {PathToWide(xml)};
        return result;
    });

    if (which == "import") {
        std::ofstream(xml, std::ios::binary) << ImportFile(docs);
        window->MenuAction(IDM_IMPORT_XML)->trigger();
    } else {
        const HTREEITEM section = TreeView_FindCode(RightTreeView, nullptr, 1001);
        for (int i = 0; i < docs; ++i) {
            const std::string name = "a" + std::to_string(100 + i) + ".docx";
            std::ofstream(folder / name, std::ios::binary) << benchdocx::MakeDocx();
            AddDoc(RightTreeView, section, TreeView_GetNode(RightTreeView, section), 1001,
                   PathToWide(folder / name).c_str(), _curSubSequence.c_str(), L"new", 1, name.c_str(), "2024-03-05");
        }
        if (!SaveProject())
            return 3;
    }

    HideWatch watch;
    window->installEventFilter(&watch);
    long long lastAnswer = 0;
    std::optional<long long> running;
    bool closed = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); box && box->isVisible()) {
            if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
                lastAnswer = Now();
                yes->click();
            }
            return;
        }
        if (closed)
            return;
        // Conversions under way (during an import: while its monitor shows "Прервать").
        const bool converting =
            COMMFC_Pool_GetTasksRunning() > 0 && (which != "import" || !window->BreakButton()->isHidden());
        if (!running) {
            if (converting)
                running = Now();
            return;
        }
        if (Now() - *running < settleMs * 1000LL)
            return;
        closed = true;
        lastAnswer = Now();
        // Outside this timer's own call: the questions come in loops of their own, and this
        // timer answers them.
        QMetaObject::invokeMethod(
            window, [window] { window->close(); }, Qt::QueuedConnection);
    });
    poll.start(5);
    app.exec();
    const long long down = Now();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::printf("%lld %lld %lld\n", lastAnswer, watch.hidden.value_or(-1), down);
    std::fflush(stdout);
    // As the program's own end does.
    if (_background_thread_active || _pool) {
        Persistent_Flush();
        std::_Exit(0);
    }
    return 0;
}

// soffice.bin processes whose profile lies in a worker folder of run.
int OfficesOf(pid_t run)
{
    const std::string mark = "office-" + std::to_string(run) + "-";
    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string cmdline{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (cmdline.find("soffice.bin") != std::string::npos && cmdline.find(mark) != std::string::npos)
            ++found;
    }
    return found;
}

struct Figures {
    double hidden = -1, down = -1, end = -1;
    int offices = 0;
    std::size_t leftovers = 0;
};

Figures RunRound(const std::string& which, int docs, int settleMs)
{
    Figures f;
    char tmpl[] = "/tmp/velmora-closebench-XXXXXX";
    if (!::mkdtemp(tmpl))
        return f;
    const fs::path home = tmpl;
    int out[2];
    if (::pipe(out) != 0)
        return f;
    const std::string docsText = std::to_string(docs), settleText = std::to_string(settleMs);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("TMPDIR", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::execl("/proc/self/exe", "bench_CloseBench", "--round", which.c_str(), docsText.c_str(), settleText.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const long long end = Now();
    long long answer = 0, hidden = 0, down = 0;
    if (std::sscanf(text.c_str(), "%lld %lld %lld", &answer, &hidden, &down) == 3 && answer > 0) {
        f.hidden = hidden > 0 ? (hidden - answer) / 1000.0 : -1;
        f.down = (down - answer) / 1000.0;
        f.end = (end - answer) / 1000.0;
    } else {
        std::fprintf(stderr, "round failed (status %d): %s\n", status, text.c_str());
    }
    f.offices = OfficesOf(pid);
    // What its offices and conversions left in its temporary folders: worker folders, temporary copies.
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("office-", 0) == 0 || name.rfind("TMP", 0) == 0 || name.rfind("lu", 0) == 0)
            ++f.leftovers;
    }
    // The offices' sockets, which LibreOffice puts in /tmp whatever TMPDIR says.
    const std::string sockets = "OSL_PIPE_" + std::to_string(::geteuid()) + "_velmora-" + std::to_string(pid) + "-";
    for (const auto& entry : fs::directory_iterator("/tmp"))
        if (entry.path().filename().string().rfind(sockets, 0) == 0)
            ++f.leftovers;
    std::error_code ec;
    fs::remove_all(home, ec);
    return f;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}   // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && std::strcmp(argv[1], "--round") == 0)
        return Round(1, argv, argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    const int load = TakeLoadOption(argc, argv);
    int rounds = 5, docs = 30, settle = 3000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--docs") == 0)
            docs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--settle") == 0)
            settle = std::atoi(argv[i + 1]);
    }
    BusyLoad busy(load);
    std::printf("%d rounds, %d Word documents, closed %d ms after the conversions began, load %d\n", rounds, docs,
                settle, load);
    for (const char* which : {"import", "saved"}) {
        std::vector<double> hidden, down, end;
        int offices = 0;
        std::size_t leftovers = 0;
        for (int r = 0; r < rounds; ++r) {
            const Figures f = RunRound(which, docs, settle);
            std::printf("  %-6s round %d: hidden %.0f ms, taken down %.0f ms, process ended %.0f ms, offices left %d\n",
                        which, r + 1, f.hidden, f.down, f.end, f.offices);
            std::fflush(stdout);
            hidden.push_back(f.hidden);
            down.push_back(f.down);
            end.push_back(f.end);
            offices += f.offices;
            leftovers += f.leftovers;
        }
        std::printf(
            "%-6s from the last answer: hidden max %.0f / median %.0f ms; taken down max %.0f / median %.0f ms; "
            "process ended max %.0f / median %.0f ms; offices left %d, other files left %zu\n",
            which, *std::max_element(hidden.begin(), hidden.end()), Median(hidden),
            *std::max_element(down.begin(), down.end()), Median(down), *std::max_element(end.begin(), end.end()),
            Median(end), offices, leftovers);
    }
    return 0;
}
