// Start-up: find or create "config.yaml", load it, then dispatch the command line.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "settings/file.h"

// Exits with 2 when the configuration cannot be opened, otherwise with the command's own status.
int main(int argc, char** argv) {
    cmd::RunContext context;
    auto opened = settings::openConfigFile(context.configPath);
    if (!opened.error.empty()) {
        std::cerr << opened.error << '\n';
        return 2;
    }
    if (opened.created) {
        std::cout << "config.yaml 文件已创建\n";
    }
    context.settings = std::move(opened.store);
    // Unlike an error, a problem does not end the program here; it travels on to the command.
    context.configProblem = std::move(opened.problem);
    // Skips argv[0], the program's name.
    const int status = cmd::Execute(context, std::vector<std::string>(argv + 1, argv + argc));
    std::cout.flush();
    return status;
}
