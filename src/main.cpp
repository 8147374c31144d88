// Start-up: find or create "config.yaml", load it, then dispatch the command line.

#include <cstdio>
#include <iostream>

#include "cmd/root.h"
#include "settings/file.h"

int main(int argc, char** argv) {
    auto opened = settings::openConfigFile(cmd::configFileName);
    if (!opened.error.empty()) {
        std::cerr << opened.error << '\n';
        return 2;
    }
    if (opened.created) {
        std::cout << "config.yaml 文件已创建\n";
    }
    cmd::settingsTree() = std::move(opened.store);
    cmd::configProblem() = std::move(opened.problem);
    cmd::Execute(argc, argv);
    std::cout.flush();
    return 0;
}
