// "config.yaml" on disk: created owner-only at start, broken files reported and left alone,
// saves that replace the file whole or not at all.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "settings/file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::listDirectory;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Runs openConfigFile, saveConfigFile and updateConfigFile against real files in temporary
// directories and checks content, permissions and leftovers after success and failure. Opening
// reports through separate fields: created for a new file, error when creation fails, problem when
// something is there but unusable. Saving and updating return no value on success and the reason
// otherwise. Helpers here change state of the whole process, such as the umask and the file size
// limit, so each change is undone before later tests can see it.
mode_t modeOf(const fs::path& file) {
    struct stat info {};
    // On failure the zeroed struct yields mode 0, and the failed expectation names the file.
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    // Drops the file type bits and keeps the permissions together with the setuid, setgid and
    // sticky bits.
    return info.st_mode & 07777;
}

// Sets the process umask for one scope.
class ScopedUmask {
public:
    // The call sets the new mask and returns the old one in a single step, which is what the
    // destructor puts back.
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// A store with one section; a long ak makes the written file as large as a test needs.
settings::Store oneSection(const std::string& ak) {
    settings::Store store;
    store.set("config.huadong1.ak", ak);
    store.set("config.huadong1.sk", "S");
    return store;
}

TEST(ConfigFile, MissingFileIsCreatedEmptyAndOwnerOnlyWhateverTheUmask) {
    // The mask 0277 is the telling one: it would cut a requested 0600 down to 0400, so passing
    // needs the mode set regardless of the umask.
    for (mode_t mask : {0000, 0022, 0077, 0277}) {
        TempDir dir;
        const fs::path path = dir.path() / "config.yaml";
        settings::ConfigFile opened;
        {
            // The mask applies to the opening call alone and is back to normal before the checks
            // and the second start.
            ScopedUmask umask(mask);
            opened = settings::openConfigFile(path);
        }
        EXPECT_TRUE(opened.created) << mask;
        EXPECT_EQ(opened.error, "");
        EXPECT_FALSE(opened.problem);
        EXPECT_EQ(opened.store.toYaml(), "{}\n");
        // An empty store prints as "{}", yet the new file itself holds no bytes at all.
        EXPECT_EQ(fs::file_size(path), 0u);
        EXPECT_EQ(modeOf(path), 0600u) << "umask " << mask;
        // The second start finds it and says nothing.
        const settings::ConfigFile again = settings::openConfigFile(path);
        EXPECT_FALSE(again.created);
        EXPECT_FALSE(again.problem);
        EXPECT_EQ(again.error, "");
    }
}

TEST(ConfigFile, ExistingFileIsLoaded) {
    TempDir dir;
    const fs::path path = dir.path() / "config.yaml";
    ASSERT_TRUE(writeFile(path, "config:\n  HuaDong1:\n    ak: x\n"));
    const settings::ConfigFile opened = settings::openConfigFile(path);
    EXPECT_FALSE(opened.created);
    EXPECT_FALSE(opened.problem);
    EXPECT_EQ(opened.store.get("config.huadong1.ak"), "x");
}

TEST(ConfigFile, UnusableFileIsReportedByNameAndLeftUnchanged) {
    TempDir dir;
    // Working inside the directory allows a bare relative path, so the messages can be compared
    // without a temporary path in them. Being declared after dir, this object is destroyed before
    // it.
    testsupport::ScopedWorkingDir inDir(dir.path());
    const std::string broken = "config:\n  s: [unclosed\n";
    ASSERT_TRUE(writeFile("config.yaml", broken));
    settings::ConfigFile opened = settings::openConfigFile("config.yaml");
    ASSERT_TRUE(opened.problem);
    // Only the start is compared, since the position and wording that follow come from yaml-cpp.
    EXPECT_TRUE(opened.problem->starts_with("config.yaml is not valid YAML: yaml-cpp: error at line"))
        << *opened.problem;
    EXPECT_FALSE(opened.created);
    EXPECT_EQ(opened.error, "");
    EXPECT_EQ(opened.store.toYaml(), "{}\n");
    EXPECT_EQ(readFile("config.yaml"), broken);

    // This parses as YAML, but a sequence at the top cannot hold settings, so it is refused with a
    // message of its own.
    ASSERT_TRUE(writeFile("config.yaml", "- not\n- a mapping\n"));
    opened = settings::openConfigFile("config.yaml");
    EXPECT_EQ(opened.problem, "config.yaml is not valid YAML: expected a mapping at the top of the document");

    fs::remove("config.yaml");
    // A directory under the file's name exists but cannot be read as a file, which must count as a
    // problem and not as a missing file to create.
    fs::create_directory("config.yaml");
    opened = settings::openConfigFile("config.yaml");
    EXPECT_EQ(opened.problem, "cannot read config.yaml: Is a directory");
    EXPECT_FALSE(opened.created);
    EXPECT_EQ(opened.error, "");
}

TEST(ConfigFile, FileThatCannotBeCreatedGivesTheSystemsErrorText) {
    TempDir dir;
    const settings::ConfigFile opened = settings::openConfigFile(dir.path() / "missing" / "config.yaml");
    EXPECT_EQ(opened.error, std::strerror(ENOENT));
    EXPECT_FALSE(opened.created);
    EXPECT_FALSE(opened.problem);
}

TEST(ConfigFile, SaveReplacesTheWholeFileOwnerOnlyAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path path = dir.path() / "config.yaml";
    // The old text is longer than the new one, so overwriting in place without truncating would
    // leave a tail behind.
    ASSERT_TRUE(writeFile(path, "old: content that is much longer than the new one\n"));
    fs::permissions(path, fs::perms(0644));
    // With no umask and an old mode of 0644, the expected 0600 can come neither from the mask nor
    // from the replaced file.
    ScopedUmask umask(0);
    const settings::Store store = oneSection("A");
    EXPECT_EQ(settings::saveConfigFile(path, store), std::nullopt);
    EXPECT_EQ(readFile(path), store.toYaml());
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"config.yaml"});
}

TEST(ConfigFile, FailedSaveKeepsTheOldFileAndRemovesTheTemporaryOne) {
    TempDir dir;
    const fs::path path = dir.path() / "config.yaml";
    const std::string saved = oneSection("saved").toYaml();
    ASSERT_TRUE(writeFile(path, saved));

    // A file size limit makes the write fail part-way, as a full disk would.
    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
    // again afterwards.
    struct rlimit small = previous;
    small.rlim_cur = 16;
    // By default this signal ends the process. Ignored, it lets the write fail with EFBIG instead,
    // which the save can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is only stored here and checked once the limit is lifted, because the limit
    // applies to every file the process writes, test output included.
    const auto error = settings::saveConfigFile(path, oneSection(std::string(100, 'x')));
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(error, std::strerror(EFBIG));
    EXPECT_EQ(readFile(path), saved);
    EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"config.yaml"});
}

TEST(ConfigFile, SaveThatCannotReplaceOrCreateReportsTheReason) {
    TempDir dir;
    // The target is a directory that holds a file: the rename fails, nothing else is left.
    fs::create_directories(dir.path() / "config.yaml" / "inside");
    // A regular file cannot be renamed over a directory, hence EISDIR.
    EXPECT_EQ(settings::saveConfigFile(dir.path() / "config.yaml", oneSection("A")),
              std::strerror(EISDIR));
    EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"config.yaml"});
    // No directory to hold the temporary file.
    EXPECT_EQ(settings::saveConfigFile(dir.path() / "missing" / "config.yaml", oneSection("A")),
              std::strerror(ENOENT));
}

// Holds an exclusive lock on a directory, as a run saving there does.
class DirectoryLock {
public:
    // A flock belongs to the open file description, so a separate open of the same directory is
    // shut out even within this process.
    explicit DirectoryLock(const fs::path& directory) : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY)) {
        // If the open failed, the descriptor is -1 and this expectation fails too.
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    // Closing the only descriptor releases the lock.
    ~DirectoryLock() { ::close(fd_); }

private:
    int fd_;
};

TEST(ConfigFile, UpdateWaitsForAnotherRunsLockAndGivesUpAfterItsPatience) {
    TempDir dir;
    const std::string path = (dir.path() / "config.yaml").string();
    ASSERT_TRUE(writeFile(path, "config: {}\n"));
    const auto addSection = [](settings::Store& store) { store.set("config.s.ak", "A"); };
    {
        DirectoryLock held(dir.path());
        // The lock is held by this very thread until the scope ends, so waiting without a limit
        // would never return.
        const auto error = settings::updateConfigFile(path, addSection, std::chrono::milliseconds(200));
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, "another run kept the directory " + dir.path().string() + "/ locked for more than 200 ms; " +
                              path + " was left as it was");
        EXPECT_EQ(readFile(path), "config: {}\n");
    }
    // With the lock gone the same edit succeeds using the default patience.
    EXPECT_EQ(settings::updateConfigFile(path, addSection), std::nullopt);
    EXPECT_EQ(readFile(path), "config:\n    s:\n        ak: A\n");
}

TEST(ConfigFile, UpdateReadsTheFileAsItIsNowAndNeverRewritesWhatWouldChange) {
    TempDir dir;
    const std::string path = (dir.path() / "config.yaml").string();
    // Another run saved since start-up: its section stays.
    ASSERT_TRUE(writeFile(path, "config:\n    other:\n        ak: B\n"));
    // The edit is applied to what is on disk at this moment, so the section saved by the other run
    // survives beside the new one.
    EXPECT_EQ(settings::updateConfigFile(path, [](settings::Store& store) { store.set("config.s.ak", "A"); }),
              std::nullopt);
    EXPECT_EQ(readFile(path), "config:\n    other:\n        ak: B\n    s:\n        ak: A\n");

    // Both files contain the byte 0xFF, which never occurs in UTF-8, once in a value and once in a
    // key. In the message the key's byte is escaped as \xFF.
    const struct {
        std::string file;
        std::string message;
    } unwritable[] = {
        {"config:\n    other:\n        ak: B\xff\n", "the value of config.other.ak is not valid UTF-8"},
        {"config:\n    k\xff:\n        ak: B\n", "the key config.k\\xFF is not valid UTF-8"},
    };
    for (const auto& c : unwritable) {
        ASSERT_TRUE(writeFile(path, c.file));
        EXPECT_EQ(settings::updateConfigFile(path, [](settings::Store& store) { store.set("config.s.ak", "A"); }),
                  c.message + " in " + path);
        // The edit touched another section, yet the whole update is refused and the file keeps its
        // exact bytes.
        EXPECT_EQ(readFile(path), c.file);
    }
}

}  // namespace
