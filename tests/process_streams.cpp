// The helper's standard streams as assistants hand them over: pipes or one
// socket pair per stream, blocking or shared non-blocking with a parent, and
// an assistant that leaves while the application has stopped reading. Every
// test runs with both kinds of stream; one more gives the helper a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "harness.h"

namespace {

using namespace std::chrono;

// Reads `fd` a little at a time, pausing between reads, until `lines` line
// feeds have arrived (0: until the end of the stream) or the deadline passes.
std::string readSlowly(int fd, size_t chunk, milliseconds pause, size_t lines, milliseconds timeout)
{
    auto deadline = steady_clock::now() + timeout;
    std::string text;
    size_t feeds = 0;
    while (lines == 0 || feeds < lines) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) break;
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, int(left)) <= 0) continue;
        std::string buffer(chunk, '\0');
        ssize_t n = read(fd, buffer.data(), chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.resize(size_t(n));
        feeds += size_t(std::count(buffer.begin(), buffer.end(), '\n'));
        text += buffer;
        std::this_thread::sleep_for(pause);
    }
    return text;
}

class StandardStreams : public testing::TestWithParam<StreamKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, StandardStreams, testing::Values(StreamKind::pipes, StreamKind::socketPairs),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

TEST_P(StandardStreams, EndOfInputEndsTheHelper)
{
    for (bool finalFeed : {true, false}) {
        SCOPED_TRACE(finalFeed ? "with final line feed" : "without final line feed");
        Sandbox sandbox;
        Helper helper(sandbox, Streams{GetParam()});
        helper.send(requestLine("1", "ping") + "\n" + requestLine("2", "ping") + (finalFeed ? "\n" : ""));
        helper.closeInput();
        auto lines = helper.readLines(2);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(idOf(lines[1]), "2");
        EXPECT_EQ(helper.waitExit(), 0);
        EXPECT_TRUE(helper.quietFor(50));
        EXPECT_EQ(helper.stderrText(), "");
    }
}

TEST_P(StandardStreams, ClosedStandardOutputEndsTheHelper)
{
    Sandbox sandbox;
    Helper helper(sandbox, Streams{GetParam()});
    close(helper.out);
    helper.out = -1;
    helper.sendLine(requestLine("1", "ping"));
    EXPECT_EQ(helper.waitExit(), 0);
}

// A full stdout is waited for, also when a parent shares it non-blocking:
// there a full pipe or socket refuses a write with EAGAIN, which is no
// reason to stop answering.
TEST_P(StandardStreams, FullStandardOutputLosesNoReply)
{
    const size_t total = 5000;
    std::string requests;
    for (size_t i = 0; i < total; i++) requests += requestLine(std::to_string(i), "ping") + "\n";
    for (bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
        Sandbox sandbox;
        Helper helper(sandbox, Streams{GetParam(), nonBlocking});
        std::atomic<bool> sent{false};
        std::thread sender([&] { sent = helper.send(requests, 30000); });
        std::string replies = readSlowly(helper.out, 1024, milliseconds(2), total, seconds(30));
        sender.join();
        EXPECT_TRUE(sent);
        size_t count = 0;
        for (size_t start = 0, feed; (feed = replies.find('\n', start)) != std::string::npos; start = feed + 1) {
            ASSERT_EQ(idOf(replies.substr(start, feed - start)), std::to_string(count)) << "reply " << count;
            count++;
        }
        EXPECT_EQ(count, total);
        helper.closeInput();
        EXPECT_EQ(helper.waitExit(), 0);
    }
}

// Runs the traced, stopped `pid` until one of its polls returns with an
// event, takes one byte from `fd` then, and lets it go once its next read
// has returned; false when that did not happen within the deadline.
bool takeByteBetweenPollAndRead(pid_t pid, int fd)
{
    auto deadline = steady_clock::now() + seconds(5);
    uint64_t lastCall = 0;
    bool took = false;
    while (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) == 0) {
        int status = 0;
        while (waitpid(pid, &status, WNOHANG | __WALL) == 0) {
            if (steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(microseconds(100));
        }
        if (!WIFSTOPPED(status)) return false;
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) continue;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) lastCall = info.entry.nr;
        if (info.op != PTRACE_SYSCALL_INFO_EXIT) continue;
        bool polled = lastCall == SYS_ppoll || lastCall == SYS_restart_syscall;
#ifdef SYS_poll
        polled = polled || lastCall == SYS_poll;
#endif
        char byte;
        if (!took && polled && info.exit.rval > 0) {
            if (read(fd, &byte, 1) != 1) return false;
            took = true;
        } else if (took && lastCall == SYS_read) {
            return ptrace(PTRACE_DETACH, pid, nullptr, nullptr) == 0;
        }
    }
    return false;
}

// A parent sharing stdin non-blocking may take bytes that poll announced to
// the helper; its read then finds nothing (EAGAIN), which is not the end of
// input. The test plays that parent, and traces the helper to take an empty
// line (which the helper would skip) exactly between its poll and its read.
TEST_P(StandardStreams, NonBlockingInputThatFindsNothingIsNotTheEnd)
{
    Sandbox sandbox;
    Helper helper(sandbox, Streams{GetParam(), true, true});
    ASSERT_EQ(ptrace(PTRACE_SEIZE, helper.pid, nullptr, PTRACE_O_TRACESYSGOOD), 0) << strerror(errno);
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, helper.pid, nullptr, nullptr), 0) << strerror(errno);
    int status = 0;
    ASSERT_EQ(waitpid(helper.pid, &status, __WALL), helper.pid);
    ASSERT_TRUE(helper.send("\n"));
    ASSERT_TRUE(takeByteBetweenPollAndRead(helper.pid, helper.sharedIn));
    helper.sendLine(requestLine("1", "ping"));
    EXPECT_EQ(idOf(helper.readLine().value_or("<none>")), "1");
}

// An assistant that sends a batch and closes its end while the application
// reads nothing has gone: the helper must not outlive it. One that reads
// slowly still gets the whole batch before the helper ends. An assistant
// that sends more than the helper reads ahead is held back, and then leaves
// outright (a closed pipe or socket) or only ends its input (a half-closed
// socket); either shows as a hang-up that poll reports.
TEST_P(StandardStreams, BatchToAnApplicationThatReadsSlowlyOrNotAtAll)
{
    struct Case {
        std::string name;
        size_t readSize;  // bytes the application reads at a time; 0: never reads
        size_t batchSize;
        bool allTaken;    // the helper takes the whole batch, so the send completes
        bool leaves;      // the assistant closes its end outright, else it ends its input only
        milliseconds sendWithin;
        milliseconds exitWithin;
    };
    // 512 KiB is well beyond what the socket buffer holds, so that writes to
    // the application wait; 5 MiB is beyond the helper's 4 MiB of read-ahead
    // as well.
    const std::vector<Case> cases = {
        {"application reads nothing", 0, 512u << 10, true, false, seconds(15), seconds(5)},
        {"application reads 8 KiB every 50 ms", 8192, 512u << 10, true, false, seconds(15), seconds(20)},
        {"application reads nothing, assistant sends past the read-ahead and leaves", 0, 5u << 20, false, true,
         seconds(3), seconds(5)},
        {"application reads nothing, assistant sends past the read-ahead and ends its input", 0, 5u << 20, false,
         false, seconds(3), seconds(5)},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::string batch;
        for (int i = 0; batch.size() < test.batchSize; i++)
            batch += requestLine(std::to_string(i), "tools/call", R"({"name":"x","arguments":{"text":")" +
                                                                      std::string(1000, 'a') + R"("}})") + "\n";
        Connected c(Streams{GetParam()});
        ASSERT_TRUE(c.connection);
        std::string received;
        std::thread reader([&] {
            if (test.readSize > 0) received = readSlowly(c.connection->fd, test.readSize, milliseconds(50), 0, seconds(30));
        });
        bool sent = c.helper.send(batch, int(test.sendWithin.count()));
        if (test.leaves) {
            close(c.helper.in);
            c.helper.in = -1;
        } else {
            c.helper.closeInput();
        }
        auto status = c.helper.waitExit(int(test.exitWithin.count()));
        if (c.helper.pid > 0) kill(c.helper.pid, SIGKILL);  // still running: lets the reader see the end
        reader.join();
        EXPECT_EQ(sent, test.allTaken);
        EXPECT_EQ(status, 0);
        // The waiting requests stay unanswered, as at any end of input.
        EXPECT_TRUE(c.helper.quietFor(100));
        if (test.readSize > 0) {
            EXPECT_TRUE(received == batch) << received.size() << " of " << batch.size() << " bytes";
        }
    }
}

// An assistant that sends far more than Pelno takes: the helper reads its
// input ahead no more than 4 MiB past the line in hand, and is otherwise
// held back as a full pipe holds a writer back, so its memory stays small
// however much is sent; once the burst is over it gives back what the
// burst made it take, without waiting for another line to arrive.
TEST_P(StandardStreams, MemoryStaysBoundedWhilePelnoReadsSlowlyAndIsGivenBack)
{
    const size_t total = underSanitizer ? size_t(16) << 20 : size_t(48) << 20;
    const size_t bound = 24 << 20, afterwards = 16 << 20;
    const std::string head = R"({"jsonrpc":"2.0","id":)";
    std::string stream;
    size_t count = 0;
    while (stream.size() < total) stream += head + std::to_string(count++) + R"(,"method":"ping"})" "\n";

    Connected c(Streams{GetParam()});
    ASSERT_TRUE(c.connection);
    std::atomic<bool> sent{false}, slow{true}, stop{false};
    std::atomic<size_t> delivered{0}, answered{0};
    std::atomic<bool> inOrder{true};
    std::thread writer([&] { sent = c.helper.send(stream, 120000); });
    // Pelno reads 64 KiB every 20 ms while `slow`, then as fast as it can,
    // answering every request as it reads it.
    std::thread app([&] {
        std::string pending;
        size_t next = 0;
        while (!stop && delivered < count) {
            pollfd ready{c.connection->fd, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            char buffer[65536];
            ssize_t n = read(c.connection->fd, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, size_t(n));
            std::string replies;
            size_t start = 0, feed;
            while ((feed = pending.find('\n', start)) != std::string::npos) {
                std::string_view line(pending.data() + start, feed - start);
                std::string_view id = line.substr(head.size(), line.find(',', head.size()) - head.size());
                if (line.rfind(head, 0) != 0 || id != std::to_string(next)) inOrder = false;
                next++;
                replies += head;
                replies += id;
                replies += ",\"result\":{}}\n";
                start = feed + 1;
            }
            pending.erase(0, start);
            if (!c.connection->send(replies)) break;
            delivered = next;
            if (slow) std::this_thread::sleep_for(milliseconds(20));
        }
    });
    std::thread assistant([&] {
        auto deadline = steady_clock::now() + seconds(120);
        while (answered < count && steady_clock::now() < deadline) {
            pollfd ready{c.helper.out, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            char buffer[65536];
            ssize_t n = read(c.helper.out, buffer, sizeof buffer);
            if (n <= 0) break;
            answered += size_t(std::count(buffer, buffer + n, '\n'));
        }
    });

    // The largest resident size seen while the burst goes on: 3 s of slow
    // reading, then until every line has been delivered and answered.
    size_t largest = 0;
    auto slowUntil = steady_clock::now() + seconds(3), deadline = steady_clock::now() + seconds(120);
    while ((delivered < count || answered < count) && steady_clock::now() < deadline) {
        if (steady_clock::now() > slowUntil) slow = false;
        largest = std::max(largest, residentBytes(c.helper.pid).value_or(0));
        std::this_thread::sleep_for(milliseconds(10));
    }
    slow = false;
    writer.join();
    stop = true;
    app.join();
    assistant.join();
    EXPECT_TRUE(sent) << "the assistant could not send everything";
    EXPECT_EQ(delivered.load(), count) << "lines Pelno received";
    EXPECT_TRUE(inOrder) << "Pelno received lines changed or out of order";
    EXPECT_EQ(answered.load(), count) << "answers the assistant received";
    if (!underSanitizer) {
        EXPECT_LT(largest, bound) << "resident bytes at most while " << total << " bytes were sent";
        // Now nothing arrives on either side and the connection stays.
        size_t now = 0;
        auto settled = steady_clock::now() + seconds(2);
        while ((now = residentBytes(c.helper.pid).value_or(0)) >= afterwards && steady_clock::now() < settled)
            std::this_thread::sleep_for(milliseconds(20));
        EXPECT_LT(now, afterwards) << "resident bytes 2 s after the burst";
    }
    c.helper.closeInput();
    EXPECT_EQ(c.helper.waitExit(), 0);
}

// A text of `size` bytes that no shifted, dropped or repeated run of bytes
// leaves the same: numbers counting up, with two-byte characters among them.
std::string countingText(size_t size)
{
    std::string text;
    text.reserve(size + 16);
    for (size_t i = 0; text.size() < size; i++) text += std::to_string(i) + (i % 7 == 0 ? "\xc3\xa9 " : " ");
    text.resize(size);
    // A two-byte character cut in half at the end would be repaired, not kept.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) != 0) text.pop_back();
    return text;
}

// One long line either way, or one of each, goes through byte for byte, and
// the memory it took is given back within a few seconds of the last one,
// while nothing arrives on either side and the connection stays: a block
// kept warm for the next long line does not stay for good.
TEST(LongLines, PassByteForByteAndTheirMemoryIsGivenBack)
{
    const size_t size = underSanitizer ? size_t(24) << 20 : size_t(40) << 20;
    const size_t afterwards = 8 << 20;
    enum Step { reply, request };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        StreamKind kind = StreamKind::pipes;
        bool inPauses = false;  // the assistant writes its request a MiB at a time, pausing in between
    };
    const Case cases[] = {
        {"a reply line", {reply}},
        {"a request line", {request}},
        {"a reply, a request, a reply", {reply, request, reply}},
        {"a request line written in pauses", {request}, StreamKind::pipes, true},
        {"a reply and a request over socket pairs", {reply, request}, StreamKind::socketPairs},
    };
    const std::string text = countingText(size);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Streams streams;
        streams.kind = test.kind;
        Connected c(streams);
        ASSERT_TRUE(c.connection);
        ASSERT_TRUE(c.helper.sendLine(requestLine("0", "ping")));
        ASSERT_TRUE(c.connection->readLine());
        ASSERT_TRUE(c.connection->sendLine(R"({"jsonrpc":"2.0","id":0,"result":{}})"));
        ASSERT_TRUE(c.helper.readLine());
        size_t before = residentBytes(c.helper.pid).value_or(0);
        int id = 1;
        for (Step step : test.steps) {
            std::string number = std::to_string(id++);
            if (step == reply) {
                ASSERT_TRUE(c.helper.sendLine(requestLine(number, "tools/call")));
                ASSERT_TRUE(c.connection->readLine());
                std::string line = R"({"jsonrpc":"2.0","id":)" + number + R"(,"result":{"content":[{"type":"text","text":")" +
                                   text + R"("}]}})";
                ASSERT_TRUE(c.connection->sendLine(line));
                auto copied = c.helper.readLine(60000);
                ASSERT_TRUE(copied) << "no reply line";
                EXPECT_TRUE(*copied == line) << "the reply line changed on its way, " << copied->size() << " bytes";
            } else {
                std::string line = requestLine(number, "tools/call", R"({"name":"echo","arguments":{"text":")" + text + R"("}})");
                std::string bytes = line + "\n";
                for (size_t at = 0, part = test.inPauses ? 1 << 20 : bytes.size(); at < bytes.size(); at += part) {
                    ASSERT_TRUE(c.helper.send(bytes.substr(at, part), 60000));
                    if (test.inPauses) std::this_thread::sleep_for(milliseconds(2));
                }
                auto forwarded = c.connection->readLine(60000);
                ASSERT_TRUE(forwarded) << "no request line";
                EXPECT_TRUE(*forwarded == line) << "the request line changed on its way, " << forwarded->size() << " bytes";
                ASSERT_TRUE(c.connection->sendLine(R"({"jsonrpc":"2.0","id":)" + number + R"(,"result":{}})"));
                ASSERT_TRUE(c.helper.readLine());
            }
        }
        if (!underSanitizer) {
            size_t now = 0;
            auto deadline = steady_clock::now() + seconds(5);
            while ((now = residentBytes(c.helper.pid).value_or(0)) >= before + afterwards && steady_clock::now() < deadline)
                std::this_thread::sleep_for(milliseconds(20));
            EXPECT_LT(now, before + afterwards) << "resident bytes 5 s after the last long line, " << before << " before";
        }
        c.helper.closeInput();
        EXPECT_EQ(c.helper.waitExit(), 0);
    }
}

// The CPU time `pid` has used so far, user and system, in seconds; -1 when
// /proc cannot say.
double cpuSeconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');  // the command name may hold spaces
    if (end == std::string::npos) return -1;
    std::istringstream fields(text.substr(end + 1));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i < 14 && fields >> field; i++) {
    }
    unsigned long long user = 0, system = 0;
    if (!(fields >> user >> system)) return -1;
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// A terminal as stdin, shared non-blocking: a character device, for which
// macOS's poll answers POLLNVAL at once (PELNO_XNU_POLLNVAL_CHR makes the
// interposed run do so; on Linux's own poll it changes nothing). The helper
// must answer what arrives and must not spin while nothing does.
TEST(TerminalInput, AnsweredWithoutSpinning)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << strerror(errno);
    ASSERT_EQ(grantpt(master), 0) << strerror(errno);
    ASSERT_EQ(unlockpt(master), 0) << strerror(errno);
    const char* name = ptsname(master);
    ASSERT_NE(name, nullptr) << strerror(errno);
    int terminal = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(terminal, 0) << strerror(errno);
    // Raw: lines pass unchanged, and nothing is echoed back.
    termios mode{};
    ASSERT_EQ(tcgetattr(terminal, &mode), 0) << strerror(errno);
    cfmakeraw(&mode);
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0) << strerror(errno);
    Sandbox sandbox;
    Streams streams;
    streams.input = terminal;
    Helper helper(sandbox, {"PELNO_XNU_POLLNVAL_CHR=1"}, std::nullopt, {}, streams);
    close(terminal);
    ASSERT_GT(helper.pid, 0);

    for (const char* id : {"1", "2"}) {
        std::string line = requestLine(id, "ping") + "\n";
        ASSERT_EQ(write(master, line.data(), line.size()), ssize_t(line.size())) << strerror(errno);
        EXPECT_EQ(idOf(helper.readLine().value_or("<none>")), id);
        double before = cpuSeconds(helper.pid);
        std::this_thread::sleep_for(seconds(2));
        double idle = cpuSeconds(helper.pid) - before;
        ASSERT_GE(before, 0);
        EXPECT_LT(idle, 0.2) << "CPU seconds used in 2 s of waiting for input";
    }
    // The terminal going away is the end of input.
    close(master);
    EXPECT_EQ(helper.waitExit(), 0);
}

}  // namespace
