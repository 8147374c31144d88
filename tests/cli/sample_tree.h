/*
 * Builds a command hierarchy in its constructor and records what a dispatch ran in it. The
 * runnable commands share one handler, which stores the command and its words in `ran` and
 * `positional`, so a test dispatches on `root` and then reads those two members. While `ran` is
 * null, no handler of the tree has run.
 */
#pragma once
// A small command tree for the framework's tests: two groups with persistent flags, leaves with
// text, integer and boolean flags, required marks, and a local flag hiding an inherited one.

#include <string>
#include <vector>

#include "cli/command.h"

namespace clitest {

struct SampleTree {
    // `root`, `project` and `log` get no handler and serve as groups; the other four are runnable.
    cli::Command root, project, createProject, list, logUnit, log, search;
    // The command whose handler ran last, and the positional words it received.
    cli::Command* ran = nullptr;
    std::vector<std::string> positional;

    SampleTree() {
        // Captures `this`, so the handlers write into this very object and must not outlive it.
        const auto record = [this](cli::Command& command, const std::vector<std::string>& args) {
            ran = &command;
            positional = args;
        };
        root.use = "ravix";
        root.shortText = "Test tool";
        // The trailing blanks and line break are there for the help tests, which expect them
        // trimmed.
        root.longText = "A test tool.  \n";

        project.use = "project";
        project.shortText = "Projects";
        createProject.use = "createProject";
        createProject.shortText = "Create a project";
        createProject.example = "ravix project createProject --name=<string>";
        createProject.run = record;
        cli::FlagSet& own = createProject.localFlags();
        own.addText("name", 'n', "", "project name");
        own.addText("description", 'd', "", "description");
        // A shorthand of 0 means the flag has only its long name.
        own.addInt64("count", 0, 10, "how many");
        own.addBool("full", 'f', true, "full text");
        own.addBool("verbose", 'v', false, "verbose");
        own.addText("format", 0, "json", "output format");
        createProject.markRequired("name");
        createProject.markRequired("description");
        list.use = "list";
        list.shortText = "List projects";
        list.run = record;
        list.localFlags().addInt64("page", 'p', -1, "page number");
        project.addCommand(createProject);
        project.addCommand(list);
        project.persistentFlags().addText("ak", 'a', "", "access_id");
        project.persistentFlags().addText("config", 'c', "", "section of config.yaml");

        logUnit.use = "logUnit";
        logUnit.shortText = "Log units";
        logUnit.run = record;
        logUnit.localFlags().addText("unit", 'u', "", "unit id");

        log.use = "log";
        log.shortText = "Logs";
        search.use = "search";
        search.shortText = "Search logs";
        search.run = record;
        // Shares its name with the persistent flag of `log` but has no shorthand, so `-c` is
        // unknown on `search`.
        search.localFlags().addText("config", 0, "huadong1", "section name");
        search.localFlags().addBool("reverse", 'r', false, "newest first");
        log.addCommand(search);
        log.persistentFlags().addText("ak", 'a', "", "access_id");
        log.persistentFlags().addText("config", 'c', "", "section of config.yaml");

        // Registration order differs from name order on purpose.
        root.addCommand(project);
        root.addCommand(logUnit);
        root.addCommand(log);
    }
    // A copy's handlers would still point at the original tree and record their runs there.
    SampleTree(const SampleTree&) = delete;
    SampleTree& operator=(const SampleTree&) = delete;
};

}  // namespace clitest
