/*
 * Builds the command tree once and dispatches a command line on it. Execute links the groups below
 * rootCmd, then dispatchWith publishes the caller's RunContext through a file-wide pointer, so
 * handlers can fetch it with currentRunContext without it being passed to them.
 */
#include "cmd/root.h"

#include <cstdlib>
#include <iostream>
#include <utility>
#include <vector>

#include "cmd/groups.h"

namespace cmd {

cli::Command rootCmd;

namespace {

RunContext* runningContext = nullptr;  // set only while dispatchWith runs

// Makes `context` the running one for its lifetime; the one before comes back after.
class RunningContext {
public:
    // Saving the previous pointer lets a dispatch nested in another restore the outer context.
    explicit RunningContext(RunContext& context) : before_(std::exchange(runningContext, &context)) {}
    ~RunningContext() { runningContext = before_; }
    RunningContext(const RunningContext&) = delete;
    RunningContext& operator=(const RunningContext&) = delete;

private:
    RunContext* before_;
};

}  // namespace

RunContext& currentRunContext() {
    if (runningContext == nullptr) {
        std::cerr << "ravix: internal error: the run context is asked for outside a dispatch\n";
        std::abort();
    }
    return *runningContext;
}

std::optional<std::string> dispatchWith(RunContext& context, cli::Command& root,
                                        const std::vector<std::string>& args) {
    // Must be a named object: an unnamed temporary would be destroyed before the dispatch starts.
    const RunningContext running(context);
    return cli::dispatch(root, args, std::cout, std::cerr);
}

void buildCommandTree() {
    // A repeated Execute must not add the same commands again.
    static bool built = false;
    if (built) {
        return;
    }
    built = true;
    rootCmd.use = "ravix";
    rootCmd.shortText = "Varno Log CLI Tool";
    rootCmd.longText = "A CLI tool to interact with Varno Log Service.";
    addConfigureCommand(rootCmd);
    addDataDownloadGroup(rootCmd);
    addInstanceGroup(rootCmd);
    addLogGroup(rootCmd);
    addLogUnitGroup(rootCmd);
    addProjectGroup(rootCmd);
}

int Execute(RunContext& context, const std::vector<std::string>& args) {
    buildCommandTree();
    if (auto error = dispatchWith(context, rootCmd, args)) {
        std::cout << *error << '\n';
        return 1;
    }
    return 0;
}

}  // namespace cmd
