#include <cstdio>
#include <string>

#include "dossier/ProjectState.h"
#include "foundation/Log.h"

int main(int argc, char** argv)
{
    RegisterProjectFolderTrace();
    TraceText("Velmora start\n");
    std::string project;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            project += ' ';
        project += argv[i];
    }
    std::printf("Velmora: the main window is not built yet, so there is nothing to show.\n");
    if (!project.empty())
        std::printf("Project given: %s (it will be opened once the main window exists).\n", project.c_str());
    TraceText("[EXIT] Normal shutdown \n");
    return 0;
}
