// The start-up benchmark's reference: a minimal Qt program that shows a window, reads a project
// file's dossier XML (the file's last block) with tinyxml2 and shows one tree item for the root and for every element
// below it, expanded, as the program's dossier tree does. It writes "shown <items>\n" to the
// descriptor it is given once the tree has been filled and painted, then ends.
//   bench_StartupReference <project.PRD> <descriptor>
#include <QApplication>
#include <QMainWindow>
#include <QPainter>
#include <QPixmap>
#include <QTreeWidget>
#include <QWindow>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tinyxml2.h>

namespace {

std::string ReadWhole(const char* path)
{
    std::string bytes;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    char chunk[1 << 16];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        bytes.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return bytes;
}

QIcon MakeIcon(Qt::GlobalColor color)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.fillRect(2, 2, 12, 12, color);
    return QIcon(pixmap);
}

QString Label(const tinyxml2::XMLElement* e)
{
    const char* text = e->Attribute("FileName");
    if (!text)
        text = e->Attribute("name");
    return QString::fromUtf8(text ? text : e->Name());
}

}   // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const int report = std::atoi(argv[2]);
    QApplication app(argc, argv);
    QMainWindow window;
    auto* tree = new QTreeWidget(&window);
    tree->setHeaderHidden(true);
    window.setCentralWidget(tree);
    window.resize(1500, 900);
    window.show();
    while (!window.windowHandle() || !window.windowHandle()->isExposed())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    const std::string bytes = ReadWhole(argv[1]);
    // The dossier is the file's last block: its declaration, then "<root>".
    const std::size_t rootAt = bytes.find("<root");
    const std::size_t xml = rootAt == std::string::npos ? rootAt : bytes.rfind("<?", rootAt);
    tinyxml2::XMLDocument doc;
    if (xml == std::string::npos || doc.Parse(bytes.data() + xml, bytes.size() - xml) != tinyxml2::XML_SUCCESS) {
        std::fprintf(stderr, "%s: no dossier XML that parses (%s)\n", argv[1], doc.ErrorStr());
        return 1;
    }

    const QIcon folder = MakeIcon(Qt::darkYellow), document = MakeIcon(Qt::red);
    const tinyxml2::XMLElement* root = doc.RootElement();
    auto* top = new QTreeWidgetItem(QStringList(QString::fromUtf8(root->Name())));
    top->setIcon(0, folder);
    long items = 1;
    struct Frame {
        const tinyxml2::XMLElement* element;
        QTreeWidgetItem* item;
    };
    std::vector<Frame> stack{{root, top}};
    while (!stack.empty()) {
        const Frame f = stack.back();
        stack.pop_back();
        for (const tinyxml2::XMLElement* c = f.element->FirstChildElement(); c; c = c->NextSiblingElement()) {
            auto* item = new QTreeWidgetItem(f.item, QStringList(Label(c)));
            item->setIcon(0, std::strcmp(c->Name(), "_Document") == 0 ? document : folder);
            ++items;
            if (c->FirstChildElement())
                stack.push_back({c, item});
        }
    }
    tree->addTopLevelItem(top);
    tree->expandAll();
    tree->scrollToTop();
    QCoreApplication::processEvents();

    char line[64];
    const int n = std::snprintf(line, sizeof line, "shown %ld\n", items);
    (void)!::write(report, line, static_cast<std::size_t>(n));
    ::_exit(0);
}
