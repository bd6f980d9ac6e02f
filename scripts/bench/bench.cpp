// The measurements behind docs/performance.md: a stand-in application on a
// socket of its own, a driver that plays the assistant on each bridge's
// standard streams, and the tables the page shows, printed in its markdown.
// scripts/bench.sh builds and starts it; see there for what it compares.
//
// Both ends are C++ so that neither is what limits a figure. The same
// workloads with the driver straight on the socket, no bridge between, are
// printed last: a bridge's figure close to those says more about the two
// ends than about the bridge.
//
//   bench --work DIR --helper PATH --relay PATH [--rounds N] [--counts N] [--commit NAME]
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t MiB = size_t(1) << 20;
constexpr size_t kLong = 64 * MiB;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

pid_t appPid = -1;
pid_t bridgePid = -1;

[[noreturn]] void fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("bench: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    if (bridgePid > 0) kill(bridgePid, SIGKILL);
    if (appPid > 0) kill(appPid, SIGKILL);
    exit(1);
}

// ---------------------------------------------------------------------------
// The stand-in application. It answers every line that has an "id" among its
// first bytes: with {} as the result, or, when the request's params carry
// "reply":N with N > 0, with a text of N bytes. The id and that member are
// looked for in the first 256 bytes only, so a 64 MiB line costs the
// application one search for its line feed and nothing more. One send per
// read of small replies; a long reply is written straight from one block of
// text that every connection shares, so 64 of 4 MiB are never gathered. Of a
// line only its first bytes are kept: a 64 MiB request is never held.

std::string text;  // made in the application's process only

// writev that goes on after a partial write, which a full socket gives.
bool writeAll(int fd, std::vector<iovec> parts)
{
    size_t at = 0;
    while (at < parts.size()) {
        ssize_t n = writev(fd, parts.data() + at, int(std::min<size_t>(parts.size() - at, IOV_MAX)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t done = size_t(n);
        while (at < parts.size() && done >= parts[at].iov_len) done -= parts[at++].iov_len;
        if (at < parts.size()) {
            parts[at].iov_base = static_cast<char*>(parts[at].iov_base) + done;
            parts[at].iov_len -= done;
        }
    }
    return true;
}

void serve(int conn)
{
    std::vector<char> in(MiB);
    std::string head;  // the first bytes of the line under way
    std::string out;
    for (;;) {
        ssize_t n = recv(conn, in.data(), in.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (const char *p = in.data(), *end = p + n; p < end;) {
            const char* feed = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
            size_t length = size_t((feed ? feed : end) - p);
            // A line whole in this read is looked at where it lies.
            std::string_view line(p, std::min<size_t>(length, 256));
            if (!head.empty() || !feed) {
                if (head.size() < 256) head.append(p, std::min(length, 256 - head.size()));
                line = head;
            }
            if (!feed) break;
            p = feed + 1;
            size_t at = line.find("\"id\":");
            size_t idEnd = at == std::string_view::npos ? at : line.find_first_of(",}", at);
            if (idEnd == std::string_view::npos) {
                head.clear();
                continue;
            }
            std::string id(line.substr(at + 5, idEnd - at - 5));
            size_t size = 0;
            if (size_t r = line.find("\"reply\":"); r != std::string_view::npos)
                std::from_chars(line.data() + r + 8, line.data() + line.size(), size);
            size = std::min(size, text.size());
            head.clear();
            if (size == 0) {
                out.append("{\"jsonrpc\":\"2.0\",\"id\":").append(id).append(",\"result\":{}}\n");
                continue;
            }
            out.append("{\"jsonrpc\":\"2.0\",\"id\":").append(id).append(",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"");
            static const char close[] = "\"}]}}\n";
            if (!writeAll(conn, {{out.data(), out.size()}, {text.data(), size}, {const_cast<char*>(close), sizeof close - 1}}))
                goto done;
            out.clear();
        }
        if (!out.empty()) {
            if (!writeAll(conn, {{out.data(), out.size()}})) break;
            out.clear();
        }
    }
done:
    close(conn);
}

[[noreturn]] void runApplication(const std::string& path)
{
    signal(SIGPIPE, SIG_IGN);
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(server, 64) != 0)
        fail("application: cannot listen on %s: %s", path.c_str(), strerror(errno));
    for (;;) {
        int conn = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        std::thread(serve, conn).detach();
    }
}

// ---------------------------------------------------------------------------
// The driver's side of one bridge: its standard input and output, our ends
// non-blocking, so that every wait is a poll with the run's deadline.

struct Bridge {
    std::string name;
    std::vector<std::string> command;  // empty: the driver on the socket itself
};

std::string workDir, socketPath;

struct Session {
    pid_t pid = -1;
    int in = -1, out = -1;  // we write to in, read from out
    std::vector<char> buffer = std::vector<char>(MiB);
    std::string what;       // for messages

    ~Session()
    {
        if (in >= 0) close(in);
        if (out >= 0 && out != in) close(out);
    }
};

void nonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void start(Session& s, const Bridge& bridge, const std::vector<std::string>& prefix = {})
{
    s.what = bridge.name;
    if (bridge.command.empty()) {
        int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fail("cannot connect to %s: %s", socketPath.c_str(), strerror(errno));
        nonBlocking(sock);
        s.in = s.out = sock;
        return;
    }
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) fail("pipe: %s", strerror(errno));
    std::string log = workDir + "/" + bridge.name + ".stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> words = prefix;
    words.insert(words.end(), bridge.command.begin(), bridge.command.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&s.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        fail("cannot start %s", argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    bridgePid = s.pid;
    close(toChild[0]);
    close(fromChild[1]);
    s.in = toChild[1];
    s.out = fromChild[0];
    nonBlocking(s.in);
    nonBlocking(s.out);
}

// Writes `payload` while reading until `lines` line feeds came back.
void exchange(Session& s, std::string_view payload, size_t lines, Clock::time_point deadline, const char* workload)
{
    size_t written = 0, seen = 0;
    while (seen < lines) {
        pollfd fds[2];
        int count = 0;
        if (written < payload.size()) fds[count++] = {s.in, POLLOUT, 0};
        fds[count++] = {s.out, POLLIN, 0};
        if (s.in == s.out && count == 2) fds[0].events |= POLLIN, count = 1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) fail("%s: %s: %zu of %zu replies within the time allowed", s.what.c_str(), workload, seen, lines);
        int ready = poll(fds, nfds_t(count), int(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) fail("poll: %s", strerror(errno));
        if (ready <= 0) continue;
        if (written < payload.size() && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(s.in, payload.data() + written, payload.size() - written);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                fail("%s: %s: write: %s", s.what.c_str(), workload, strerror(errno));
            if (n > 0) written += size_t(n);
        }
        if (fds[count - 1].revents & (POLLIN | POLLERR | POLLHUP)) {
            ssize_t n = read(s.out, s.buffer.data(), s.buffer.size());
            if (n == 0) fail("%s: %s: ended after %zu of %zu replies", s.what.c_str(), workload, seen, lines);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                fail("%s: %s: read: %s", s.what.c_str(), workload, strerror(errno));
            for (const char *p = s.buffer.data(), *end = p + std::max<ssize_t>(n, 0);
                 (p = static_cast<const char*>(memchr(p, '\n', size_t(end - p)))); ++p)
                ++seen;
        }
    }
    if (written < payload.size()) fail("%s: %s: replies came before the requests were written", s.what.c_str(), workload);
}

// The number after `key` in /proc/<pid>/status, in MiB.
double statusMiB(pid_t pid, const char* key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return strtod(line.c_str() + strlen(key), nullptr) / 1024;
    fail("no %s in /proc/%d/status", key, int(pid));
}

struct Ending {
    std::optional<double> exitSeconds;  // none: still running at the deadline
    double cpuSeconds = 0;
};

// Closes the bridge's input and waits for it to exit, up to `patience`; one
// that does not is ended with SIGTERM (then SIGKILL), which still lets
// valgrind write its counts.
Ending finish(Session& s, double patience)
{
    Ending ending;
    if (s.pid < 0) {
        shutdown(s.in, SHUT_RDWR);
        return ending;
    }
    close(s.in);
    if (s.out == s.in) s.out = -1;
    s.in = -1;
    auto closed = Clock::now();
    int pidfd = int(syscall(SYS_pidfd_open, s.pid, 0));
    auto waitFor = [&](double limit) {
        auto until = Clock::now() + std::chrono::duration<double>(limit);
        int status;
        rusage usage{};
        for (;;) {
            pid_t done = wait4(s.pid, &status, WNOHANG, &usage);
            if (done == s.pid) {
                ending.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                                    double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            if (pidfd >= 0) {
                pollfd fd{pidfd, POLLIN, 0};
                poll(&fd, 1, int(std::max<long long>(1, left / 1000)));
            } else {
                usleep(useconds_t(std::min<long long>(left, 200)));
            }
        }
    };
    if (waitFor(patience)) {
        ending.exitSeconds = seconds(Clock::now() - closed);
    } else {
        kill(s.pid, SIGTERM);
        if (!waitFor(10)) {
            kill(s.pid, SIGKILL);
            if (!waitFor(10)) fail("%s: does not end even on SIGKILL", s.what.c_str());
        }
    }
    if (pidfd >= 0) close(pidfd);
    bridgePid = -1;
    s.pid = -1;
    return ending;
}

// ---------------------------------------------------------------------------
// The workloads' lines, made once. Ids repeat from one workload to the next,
// which is fine: every reply is in before the next workload starts.

std::string request(long id, size_t length, size_t reply)
{
    std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                       ",\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"reply\":" + std::to_string(reply) +
                       ",\"arguments\":{\"text\":\"";
    const char tail[] = "\"}}}\n";
    size_t pad = length > line.size() + sizeof tail - 1 ? length - line.size() - (sizeof tail - 1) : 0;
    line.append(pad, 'x').append(tail);
    return line;
}

std::string requests(size_t count, size_t length, size_t reply)
{
    std::string all;
    all.reserve(count * length);
    for (size_t i = 0; i < count; ++i) all += request(long(i + 1), length, reply);
    return all;
}

const std::string initialize =
    "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
    "\"capabilities\":{},\"clientInfo\":{\"name\":\"bench\",\"version\":\"1\"}}}\n";

constexpr int kRoundTrips = 2000;
constexpr size_t kPipelined = 100000, kBulk = 64, kMid = 640, kMidLength = 100 << 10;
constexpr size_t kBulkReply = 4 * MiB;

struct Lines {
    std::vector<std::string> single;  // the round trips
    std::string pipelined, bulk, mid, longReply, longRequest;
};

Lines lines;

// One round for one bridge: every workload in one process, so that memory
// and CPU time are those of a whole session. Start-up, memory and exit are
// left out when the driver is on the socket itself.
using Figures = std::map<std::string, double>;

Figures runRound(const Bridge& bridge)
{
    Figures f;
    Session s;
    auto began = Clock::now();
    auto deadline = began + std::chrono::seconds(120);
    start(s, bridge);
    exchange(s, initialize, 1, deadline, "initialize");
    if (s.pid > 0) f["start-up"] = seconds(Clock::now() - began);

    std::vector<double> trips;
    for (auto& line : lines.single) {
        auto t = Clock::now();
        exchange(s, line, 1, deadline, "round trip");
        trips.push_back(seconds(Clock::now() - t));
    }
    std::sort(trips.begin(), trips.end());
    f["round trip p50"] = trips[trips.size() / 2];
    f["round trip p99"] = trips[trips.size() * 99 / 100];
    if (s.pid > 0) f["idle memory"] = statusMiB(s.pid, "VmRSS:");

    auto timed = [&](std::string_view payload, size_t replies, const char* workload) {
        auto t = Clock::now();
        exchange(s, payload, replies, deadline, workload);
        return seconds(Clock::now() - t);
    };
    f["pipelined"] = double(kPipelined) / timed(lines.pipelined, kPipelined, "pipelined");
    f["bulk"] = double(kBulk * kBulkReply) / MiB / timed(lines.bulk, kBulk, "4 MiB replies");
    f["mid"] = double(kMid * kMidLength) / MiB / timed(lines.mid, kMid, "100 KiB requests");
    f["long reply"] = timed(lines.longReply, 1, "64 MiB reply");
    f["long request"] = timed(lines.longRequest, 1, "64 MiB request");
    if (s.pid > 0) f["peak memory"] = statusMiB(s.pid, "VmHWM:");

    Ending ending = finish(s, 2);
    if (bridge.command.empty()) return f;
    f["cpu"] = ending.cpuSeconds;
    f["exit"] = ending.exitSeconds ? *ending.exitSeconds : INFINITY;
    return f;
}

// ---------------------------------------------------------------------------
// Instruction counts under callgrind: one workload of `amount`, and nothing
// else, in a fresh bridge; the instructions of the whole process.

struct Counted {
    const char* name;
    double small, large, unit;  // amounts, and how much of the per-figure work one amount is
    std::string (*payload)(size_t amount);
    size_t (*replies)(size_t amount);
};

double countInstructions(const Bridge& bridge, const Counted& what, double amount, int run)
{
    std::string out = workDir + "/callgrind." + bridge.name + "." + std::to_string(run);
    std::vector<std::string> prefix = {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out};
    Session s;
    start(s, bridge, prefix);
    std::string payload = what.payload(size_t(amount));
    exchange(s, payload, what.replies(size_t(amount)), Clock::now() + std::chrono::seconds(300), what.name);
    finish(s, 2);
    std::ifstream file(out);
    std::string line;
    double total = -1;
    while (std::getline(file, line))
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) total = strtod(line.c_str() + line.find(':') + 1, nullptr);
    if (total < 0) fail("%s: no instruction count in %s", bridge.name.c_str(), out.c_str());
    unlink(out.c_str());
    return total;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Three significant digits, and thousands separated by commas from 1,000 on.
std::string number(double v)
{
    char text[64];
    if (v >= 1000) {
        std::string digits = std::to_string((long long)std::llround(v)), grouped;
        for (size_t i = 0; i < digits.size(); ++i) {
            if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
            grouped += digits[i];
        }
        return grouped;
    }
    int decimals = v > 0 ? std::max(0, 2 - int(std::floor(std::log10(v)))) : 0;
    // Rounding can carry into the next decade (9.996 to "10.00").
    snprintf(text, sizeof text, "%.*f", decimals, v);
    if (decimals > 0 && strtod(text, nullptr) >= std::pow(10.0, 3 - decimals)) snprintf(text, sizeof text, "%.*f", decimals - 1, v);
    return text;
}

std::string ratio(double ours, double theirs)
{
    double r = ours / theirs;
    char text[64];
    snprintf(text, sizeof text, r < 10 ? "%.2f" : r < 100 ? "%.1f" : "%.0f", r);
    return std::string("(×") + text + ")";
}

std::string arg(int argc, char** argv, const char* name, const char* otherwise)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], name) == 0) return argv[i + 1];
    if (!otherwise) fail("%s is required", name);
    return otherwise;
}

}  // namespace

int main(int argc, char** argv)
{
    workDir = arg(argc, argv, "--work", nullptr);
    std::string helper = arg(argc, argv, "--helper", nullptr), relay = arg(argc, argv, "--relay", nullptr);
    int rounds = atoi(arg(argc, argv, "--rounds", "5").c_str());
    int counts = atoi(arg(argc, argv, "--counts", "3").c_str());
    if (rounds < 1 || counts < 0) fail("--rounds must be 1 or more, --counts 0 or more");
    socketPath = workDir + "/Pelno/ai.sock";
    signal(SIGPIPE, SIG_IGN);

    // The application is forked before the driver makes its lines, so it
    // shares none of their pages; it ends with the driver, however that ends.
    appPid = fork();
    if (appPid < 0) fail("fork: %s", strerror(errno));
    if (appPid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        text.assign(kLong, 'x');
        runApplication(socketPath);
    }
    for (int i = 0; i < 100 && access(socketPath.c_str(), F_OK) != 0; ++i) usleep(20000);
    if (access(socketPath.c_str(), F_OK) != 0) fail("the application did not listen within 2 s");

    for (int i = 0; i < kRoundTrips; ++i) lines.single.push_back(request(i + 1, 150, 0));
    lines.pipelined = requests(kPipelined, 150, 0);
    lines.bulk = requests(kBulk, 150, kBulkReply);
    lines.mid = requests(kMid, kMidLength, 0);
    lines.longReply = request(1, 150, kLong);
    lines.longRequest = request(1, kLong, 0);

    // The helper finds the socket under $XDG_DATA_HOME; the peers are given it.
    setenv("XDG_DATA_HOME", workDir.c_str(), 1);
    const std::vector<Bridge> bridges = {
        {"PelnoMCP", {helper}},
        {"socat", {"socat", "STDIO", "UNIX-CONNECT:" + socketPath}},
        {"nc -U", {"nc.openbsd", "-U", socketPath}},
        {"relay", {relay, socketPath}},
    };
    const Bridge direct{"driver on the socket", {}};
    // A markdown table's head: `first` over the rows' labels, a column a bridge.
    auto printHead = [&](const char* first) {
        printf("| %s |", first);
        for (auto& b : bridges) printf(" %s |", b.name.c_str());
        printf("\n|---|");
        for (size_t i = 0; i < bridges.size(); ++i) printf("---|");
        printf("\n");
    };

    time_t now = time(nullptr);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%d", localtime(&now));
    double load = 0;
    if (FILE* f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf", &load) != 1) load = 0;
        fclose(f);
    }
    // The cores this run may use, as nproc counts them.
    cpu_set_t allowed;
    long cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : sysconf(_SC_NPROCESSORS_ONLN);
    std::string cpu = "?";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    printf("%ld cores (nproc), %s, %s, helper at %s, load average %.2f at the start; %d rounds, instruction counts the "
           "median of %d\n\n",
           cores, cpu.c_str(), date, arg(argc, argv, "--commit", "?").c_str(), load, rounds, counts);
    fflush(stdout);

    auto began = Clock::now();
    std::map<std::string, std::map<std::string, std::vector<double>>> all;  // bridge, figure: one per round
    for (int r = 0; r < rounds; ++r) {
        // Each round starts one bridge later, so none is always first
        // after the driver on the socket.
        for (size_t i = 0; i < bridges.size(); ++i) {
            const Bridge& b = bridges[(i + size_t(r)) % bridges.size()];
            for (auto& [key, value] : runRound(b)) all[b.name][key].push_back(value);
        }
        for (auto& [key, value] : runRound(direct)) all[direct.name][key].push_back(value);
        fprintf(stderr, "round %d of %d done, %.0f s\n", r + 1, rounds, seconds(Clock::now() - began));
        fflush(stderr);
    }
    auto med = [&](const std::string& bridge, const std::string& key) { return median(all[bridge][key]); };

    // Instruction counts: the same workload, a small and a large amount; the
    // difference over the extra work, so start-up and ending drop out.
    static const Counted counted[] = {
        {"pipelined round trip (150 B request and its reply)", 20000, 60000, 1,
         [](size_t n) { return requests(n, 150, 0); }, [](size_t n) { return n; }},
        {"MiB of 4 MiB reply lines", 8, 24, 4,
         [](size_t n) { return requests(n, 150, kBulkReply); }, [](size_t n) { return n; }},
        {"MiB of one long reply line", 16, 64, 1,
         [](size_t n) { return request(1, 150, n * MiB); }, [](size_t) { return size_t(1); }},
        {"MiB of one long request line", 16, 64, 1,
         [](size_t n) { return request(1, n * MiB, 0); }, [](size_t) { return size_t(1); }},
        {"MiB of pipelined 100 KiB request lines", 160, 640, double(kMidLength) / MiB,
         [](size_t n) { return requests(n, kMidLength, 0); }, [](size_t n) { return n; }},
    };
    std::map<std::string, std::map<std::string, double>> instructions;  // bridge, row
    for (auto& what : counted)
        for (auto& b : bridges) {
            if (counts == 0) break;
            std::vector<double> each;
            for (int c = 0; c < counts; ++c) {
                double small = countInstructions(b, what, what.small, c);
                double large = countInstructions(b, what, what.large, c);
                each.push_back((large - small) / ((what.large - what.small) * what.unit));
            }
            instructions[b.name][what.name] = median(each);
            fprintf(stderr, "counted %s, %s: %.4g (%.4g to %.4g), %.0f s\n", b.name.c_str(), what.name, median(each),
                    *std::min_element(each.begin(), each.end()), *std::max_element(each.begin(), each.end()),
                    seconds(Clock::now() - began));
        }

    if (counts > 0) {
        printf("Instructions: in parentheses, the helper's count divided by the peer's (lower is better).\n\n");
        printHead("per");
        for (auto& what : counted) {
            bool perMiB = what.unit != 1 || strncmp(what.name, "MiB", 3) == 0;
            auto shown = [&](double v) { return perMiB ? number(v / 1e6) + " M" : number(v); };
            double ours = instructions[bridges[0].name][what.name];
            printf("| %s | %s |", what.name, shown(ours).c_str());
            for (size_t i = 1; i < bridges.size(); ++i) {
                double theirs = instructions[bridges[i].name][what.name];
                printf(" %s %s |", shown(theirs).c_str(), ratio(ours, theirs).c_str());
            }
            printf("\n");
        }
        printf("\n");
    }

    struct Row {
        const char* key;
        const char* label;
        double scale;
    };
    static const Row rows[] = {
        {"start-up", "start-up: start to first reply, ms (lower is better)", 1e3},
        {"round trip p50", "round trip, median, µs (lower is better)", 1e6},
        {"round trip p99", "round trip, 99th percentile, µs (lower is better)", 1e6},
        {"pipelined", "pipelined requests, msg/s (higher is better)", 1},
        {"bulk", "4 MiB replies, MiB/s (higher is better)", 1},
        {"mid", "pipelined 100 KiB request lines, MiB/s (higher is better)", 1},
        {"long reply", "one 64 MiB reply line, s (lower is better)", 1},
        {"long request", "one 64 MiB request line, s (lower is better)", 1},
        {"idle memory", "memory after start-up and the round trips, MiB (lower is better)", 1},
        {"peak memory", "peak memory, MiB (lower is better)", 1},
        {"cpu", "CPU time, user and system, whole run, s (lower is better)", 1},
        {"exit", "end of input to exit, ms (lower is better)", 1e3},
    };
    printf("Wall times: median of %d rounds; in parentheses, the helper's figure divided by the peer's.\n\n", rounds);
    printHead("figure");
    for (auto& row : rows) {
        double ours = med(bridges[0].name, row.key) * row.scale;
        auto shown = [](double v) { return std::isinf(v) ? std::string("does not exit") : number(v); };
        printf("| %s | %s |", row.label, shown(ours).c_str());
        for (size_t i = 1; i < bridges.size(); ++i) {
            double theirs = med(bridges[i].name, row.key) * row.scale;
            if (std::isinf(theirs) || std::isinf(ours)) printf(" %s |", shown(theirs).c_str());
            else printf(" %s %s |", shown(theirs).c_str(), ratio(ours, theirs).c_str());
        }
        printf("\n");
    }

    printf("\nThe driver and the application alone, the driver on the socket (median of %d rounds): "
           "round trip %s µs (99th percentile %s µs), pipelined %s msg/s, 4 MiB replies %s MiB/s, "
           "100 KiB request lines %s MiB/s, one 64 MiB reply line %s s, one 64 MiB request line %s s.\n",
           rounds, number(med(direct.name, "round trip p50") * 1e6).c_str(),
           number(med(direct.name, "round trip p99") * 1e6).c_str(), number(med(direct.name, "pipelined")).c_str(),
           number(med(direct.name, "bulk")).c_str(), number(med(direct.name, "mid")).c_str(),
           number(med(direct.name, "long reply")).c_str(), number(med(direct.name, "long request")).c_str());
    fprintf(stderr, "done in %.0f s\n", seconds(Clock::now() - began));
    kill(appPid, SIGKILL);
    waitpid(appPid, nullptr, 0);
    return 0;
}
