// What the helper carries over a self-update (the cut of unread input), how
// it notices an update on disk, and how it strips the application's
// "helper outdated" notice out of what it copies to the assistant.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bridge.h"

namespace {

using namespace std::string_literals;

const std::string notice = R"({"jsonrpc":"2.0","method":"pelno/helperOutdated"})";

TEST(CutInput, KeepsCompleteLinesRepairedAndThePartialAsIs)
{
    struct Row {
        std::string name;
        std::string unread;
        std::vector<std::string> before;
        std::vector<std::string> lines;
        std::optional<std::string> partial;
    };
    const std::vector<Row> rows = {
        {"empty", "", {}, {}, std::nullopt},
        {"whole lines", "a\nb\n", {}, {"a", "b"}, std::nullopt},
        {"lines and a partial", "a\nb\npar", {}, {"a", "b"}, "par"},
        {"only a partial", "par", {}, {}, "par"},
        {"empty lines dropped", "\n\n\na\n\n", {}, {"a"}, std::nullopt},
        {"lone line feed", "\n", {}, {}, std::nullopt},
        // The lines go to a JSON parser and must be valid UTF-8; the partial
        // is continued by bytes still to come, so it must not be touched.
        {"repaired lines, raw partial", "x\xFFy\n\xE2\x82\n\xFFz\xE2\x82", {},
         {"x\xEF\xBF\xBDy", "\xEF\xBF\xBD"}, "\xFFz\xE2\x82"},
        {"raw partial alone", "\xF0\x9F\x98", {}, {}, "\xF0\x9F\x98"},
        {"valid multibyte kept", "\xC3\xA9\n", {}, {"\xC3\xA9"}, std::nullopt},
        {"partial keeps a NUL", "a\n\0b"s, {}, {"a"}, "\0b"s},
        {"appended after earlier lines", "c\nd", {"a", "b"}, {"a", "b", "c"}, "d"},
        {"nothing to append", "", {"a"}, {"a"}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> lines = row.before;
        EXPECT_EQ(cutInput(row.unread, lines), row.partial);
        EXPECT_EQ(lines, row.lines);
    }
}

TEST(RemoveOutdated, TakesOutEveryExactCopyOfTheNotice)
{
    struct Row {
        std::string name;
        std::string chunk;
        bool found;
        std::string rest;  // when found
    };
    const std::vector<Row> rows = {
        {"alone", notice + "\n", true, ""},
        {"among other lines", "a\n" + notice + "\n\nb\n", true, "a\nb\n"},
        {"twice", notice + "\n" + "{\"id\":1}\n" + notice + "\n", true, "{\"id\":1}\n"},
        {"only empty lines besides", "\n\n" + notice + "\n\n", true, ""},
        {"first of many", notice + "\nx\ny\nz\n", true, "x\ny\nz\n"},
        // Anything else is an ordinary line for the assistant.
        {"no notice", "a\n\nb\n", false, ""},
        {"other spacing", R"({"jsonrpc": "2.0", "method": "pelno/helperOutdated"})" "\n", false, ""},
        {"other member order", R"({"method":"pelno/helperOutdated","jsonrpc":"2.0"})" "\n", false, ""},
        {"text after", notice + " x\n", false, ""},
        {"text before", "x" + notice + "\n", false, ""},
        {"carriage return", notice + "\r\n", false, ""},
        {"longer method", R"({"jsonrpc":"2.0","method":"pelno/helperOutdatedX"})" "\n", false, ""},
        {"as a request", R"({"jsonrpc":"2.0","id":1,"method":"pelno/helperOutdated"})" "\n", false, ""},
        {"invalid UTF-8 in the chunk", "\xFF\n" + notice + "\n", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string rest = "untouched";
        EXPECT_EQ(removeOutdated(row.chunk, rest), row.found);
        EXPECT_EQ(rest, row.found ? row.rest : "untouched");
    }
}

// Runs each case against a fresh file standing in for our executable, with
// the globals wasUpdated() reads saved and restored around it.
class SelfUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedPath = selfPath;
        savedStamp = startStamp;
        std::string pattern = ::testing::TempDir() + "pelno-handover-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << strerror(errno);
        dir = pattern;
        path = dir + "/PelnoMCP";
    }
    void TearDown() override
    {
        selfPath = savedPath;
        startStamp = savedStamp;
        unlink(path.c_str());
        unlink((dir + "/other").c_str());
        rmdir(dir.c_str());
    }

    // Writes `content` to `file` (replacing it in place) and sets its mtime.
    static void write(const std::string& file, const std::string& content, timespec mtime)
    {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
        close(fd);
        setTime(file, mtime);
    }
    static void setTime(const std::string& file, timespec mtime)
    {
        timespec times[2] = {mtime, mtime};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << strerror(errno);
    }

    std::string savedPath;
    std::optional<std::string> savedStamp;
    std::string dir, path;
};

const timespec originalTime = {1700000000, 123456789};

TEST_F(SelfUpdate, StampIsInodeMtimeAndSize)
{
    write(path, "abcdef", originalTime);
    struct stat status{};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(fileStamp(path), std::to_string(status.st_ino) + "-1700000000-123456789-6");
    EXPECT_EQ(fileStamp(dir + "/missing"), std::nullopt);
}

TEST_F(SelfUpdate, NoticesChangesThatMeanANewExecutable)
{
    struct Row {
        std::string name;
        bool stampAtStart;  // false: start-up could not stamp the file
        void (*change)(const std::string& path, const std::string& dir);
        bool updated;
    };
    const std::vector<Row> rows = {
        {"unchanged", true, [](const std::string&, const std::string&) {}, false},
        // An installer writes a new file and renames it over the old one; an
        // identical size and mtime leaves only the inode to tell.
        {"renamed over, same size and mtime", true,
         [](const std::string& path, const std::string& dir) {
             write(dir + "/other", "ABCDEF", originalTime);
             ASSERT_EQ(rename((dir + "/other").c_str(), path.c_str()), 0);
         },
         true},
        {"rewritten in place, mtime nanoseconds differ", true,
         [](const std::string& path, const std::string&) {
             int fd = open(path.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(pwrite(fd, "ABCDEF", 6, 0), 6);
             close(fd);
             setTime(path, {originalTime.tv_sec, originalTime.tv_nsec + 1});
         },
         true},
        {"touched", true, [](const std::string& path, const std::string&) { setTime(path, {1800000000, 0}); }, true},
        {"grown", true,
         [](const std::string& path, const std::string&) { write(path, "abcdefg", originalTime); }, true},
        // Permissions alone leave the program as it was.
        {"chmod only", true, [](const std::string& path, const std::string&) { ASSERT_EQ(chmod(path.c_str(), 0700), 0); },
         false},
        // Gone: most likely in the middle of being replaced, not yet new.
        {"missing", true, [](const std::string& path, const std::string&) { ASSERT_EQ(unlink(path.c_str()), 0); },
         false},
        {"no stamp at start, file present", false, [](const std::string&, const std::string&) {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write(path, "abcdef", originalTime);
        selfPath = path;
        startStamp = row.stampAtStart ? fileStamp(path) : std::nullopt;
        ASSERT_EQ(startStamp.has_value(), row.stampAtStart);
        row.change(path, dir);
        EXPECT_EQ(wasUpdated(), row.updated);
    }
}

TEST_F(SelfUpdate, FileBackAfterBeingMissingIsAnUpdate)
{
    write(path, "abcdef", originalTime);
    selfPath = path;
    startStamp = fileStamp(path);
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_FALSE(wasUpdated());
    write(path, "abcdefgh", {1800000000, 5});
    EXPECT_TRUE(wasUpdated());
}

}  // namespace
