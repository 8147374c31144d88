// ravix-docgen: writes the manual pages, the shell completion files and the command reference
// of ravix and ravix-local from the programs' own declarations, so they never drift apart.
//
//   ravix-docgen [--version VERSION] [--doc-dir DIR] OUTPUT_DIR
//
// OUTPUT_DIR receives man1/*.1.gz, completions/{ravix,_ravix,ravix.fish} and commands.md.

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "docgen/completion.h"
#include "docgen/man.h"
#include "docgen/markdown.h"
#include "docgen/model.h"
#include "docgen/tree.h"

namespace {

namespace fs = std::filesystem;

// Writes the text byte for byte, replacing what the path held, and reports a failure itself, so
// the caller only has to remember that something went wrong.
bool writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes what is still buffered, so a failure that shows only then, such as a full
    // disk, is seen by the test below.
    out.close();
    if (!out) std::cerr << "ravix-docgen: cannot write " << path.string() << '\n';
    return static_cast<bool>(out);
}

// gzip at the highest level, with no name and no time stamp in the header, so the same page
// always gives the same bytes.
bool writeGzip(const fs::path& path, const std::string& text) {
    gzFile file = gzopen(path.c_str(), "wb9");
    // gzwrite returns the count of uncompressed bytes it took and 0 on an error, hence the
    // comparison with the full size.
    bool written = file != nullptr && gzwrite(file, text.data(), static_cast<unsigned>(text.size())) ==
                                          static_cast<int>(text.size());
    // gzclose writes out the remaining compressed data and the trailer, so its result counts too.
    // It runs even after a failed gzwrite, because it also frees the handle.
    if (file != nullptr && gzclose(file) != Z_OK) written = false;
    if (!written) std::cerr << "ravix-docgen: cannot write " << path.string() << '\n';
    return written;
}

// Returns the exit status for a wrong command line, 2, which main keeps apart from the 1 of a
// failed run.
int usage() {
    std::cerr << "usage: ravix-docgen [--version VERSION] [--doc-dir DIR] OUTPUT_DIR\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    docgen::PageContext context{"unknown", "/usr/share/doc/ravix"};
    std::string outputDir;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The argument after an option is its value whatever it looks like. An option in last
        // place has none, fails both this test and the next, and ends in usage().
        if ((args[i] == "--version" || args[i] == "--doc-dir") && i + 1 < args.size()) {
            (args[i] == "--version" ? context.version : context.docDir) = args[i + 1];
            ++i;
        } else if (outputDir.empty() && !args[i].starts_with("-")) {
            outputDir = args[i];
        } else {
            return usage();
        }
    }
    if (outputDir.empty()) return usage();

    // Both programs are described before anything is created, so a help text that cannot be read
    // leaves the output directory untouched.
    const docgen::CommandDoc root = docgen::describe(docgen::ravixRoot());
    const auto local = docgen::describeLocal(docgen::localHelpText());
    if (!local) {
        std::cerr << "ravix-docgen: ravix-local's help text no longer has a usage line and a flag table\n";
        return 1;
    }

    const fs::path out(outputDir);
    std::error_code error;
    fs::create_directories(out / "man1", error);
    fs::create_directories(out / "completions", error);
    if (error) {
        std::cerr << "ravix-docgen: cannot create " << outputDir << ": " << error.message() << '\n';
        return 1;
    }
    bool ok = writeGzip(out / "man1" / (root.pageName() + ".1.gz"), docgen::ravixPage(root, context));
    for (const docgen::CommandDoc& group : root.commands) {
        // Only a command with commands below it gets a page of its own here.
        if (group.commands.empty()) continue;
        // &= always evaluates its right side, so one failed file does not keep the later ones from
        // being written, and each failure prints its own message.
        ok &= writeGzip(out / "man1" / (group.pageName() + ".1.gz"), docgen::groupPage(root, group, context));
    }
    ok &= writeGzip(out / "man1" / "ravix-local.1.gz", docgen::localPage(*local, context));
    ok &= writeFile(out / "completions" / "ravix", docgen::bashCompletion(root));
    ok &= writeFile(out / "completions" / "_ravix", docgen::zshCompletion(root));
    ok &= writeFile(out / "completions" / "ravix.fish", docgen::fishCompletion(root));
    ok &= writeFile(out / "commands.md", docgen::commandReference(root));
    return ok ? 0 : 1;
}
