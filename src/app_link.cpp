// The link to the application: connecting to its socket, launching it, and
// the reader thread that copies its lines to standard output and makes sure
// every forwarded request is answered once when the connection ends.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "bridge.h"
#include "json.h"
#include "opening.h"
#include "utf8.h"
#include "platform.h"
#include "short_copy.h"

namespace {

// Reader and writer stacks are sized here because the default differs: 512 KiB on
// macOS, the stack limit (usually 8 MiB) on Linux. Nothing a reader does
// grows with its input (JSON nesting is tracked off the stack), so 1 MiB
// leaves a wide margin, sanitizer builds included.
const size_t readerStackSize = 1 << 20;

// The application's notice that a newer helper is installed (constant).
const std::string_view outdatedLine = R"({"jsonrpc":"2.0","method":"pelno/helperOutdated"})";

// True when the application's preference lets us launch it.
bool connectionIsOn()
{
    auto identifier = bundleInfoString(pelnoApp, "CFBundleIdentifier");
    return identifier && preferenceIsTrue(*identifier, "AIAssistants.enabled");
}

// Launches the application in the background when allowed, waiting for the
// launching step until `deadline`; false only when the launcher failed.
bool openPelno(std::chrono::steady_clock::time_point deadline)
{
    std::string_view name(pelnoApp);
    name.remove_prefix(std::min(name.size(), name.rfind('/') + 1));
    bool isApp = name.size() > 4 && name.substr(name.size() - 4) == ".app";
    if (!isApp || !connectionIsOn()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return launchApplication(pelnoApp, "--for-assistant", int(std::max<int64_t>(left.count(), 0)));
}

// Starts a thread with a stack of readerStackSize that runs `run(argument)`, joinable
// when `joinable`, detached otherwise; false when it could not be started.
bool startThread(void* (*run)(void*), void* argument, bool joinable, pthread_t& thread)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    bool started = pthread_attr_setdetachstate(&attributes, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED) == 0 &&
                   pthread_attr_setstacksize(&attributes, readerStackSize) == 0 &&
                   pthread_create(&thread, &attributes, run, argument) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

// The writer of one connection: copies to standard output the chunks of
// complete lines its reader hands it, so that the reader receives the next
// lines while one chunk is written. The two take turns with two buffers: at
// most two chunks' worth of lines are in memory.
struct ChunkWriter {
    Mutex mutex;
    std::condition_variable changed;  // a chunk was handed over, written, or the writer is to stop
    Buffer chunk GUARDED_BY(mutex);   // the chunk being written; when idle, the buffer written last
    size_t length GUARDED_BY(mutex) = 0;  // the chunk's bytes at the front of `chunk`; 0 when idle
    bool stopping GUARDED_BY(mutex) = false;
};

// The shortest chunk the reader hands to its writer.
const size_t handedOverChunk = 32 << 10;

// The writer thread: writes each chunk handed over, until told to stop when idle.
void* writeChunks(void* argument)
{
    ChunkWriter& writer = *static_cast<ChunkWriter*>(argument);
    for (;;) {
        std::string_view bytes;
        {
            Guard guard(writer.mutex);
            while (writer.length == 0 && !writer.stopping) writer.mutex.wait(writer.changed);
            if (writer.length == 0) return nullptr;
            bytes = {writer.chunk.data, writer.length};
        }
        // The entries these lines answer left the table before they were
        // handed over; the chunk's buffer is the writer's until it is idle.
        tellAssistant(bytes);
        {
            Guard guard(writer.mutex);
            writer.length = 0;
            // Do not keep the memory of one very long line until the next chunk.
            writer.chunk.size = 0;
            shrinkBuffer(writer.chunk);
        }
        writer.changed.notify_all();
    }
}

// Waits until the writer has written every chunk handed to it.
void waitUntilWritten(ChunkWriter& writer)
{
    Guard guard(writer.mutex);
    while (writer.length != 0) writer.mutex.wait(writer.changed);
}

// Hands the first `length` bytes of `carry`, complete lines, to the writer,
// and leaves in `carry` the bytes after them, in the buffer the writer wrote
// last; false, with nothing changed, when there is no memory for that.
bool handToWriter(ChunkWriter& writer, Buffer& carry, size_t length)
{
    Buffer spare;
    {
        Guard guard(writer.mutex);
        while (writer.length != 0) writer.mutex.wait(writer.changed);
        spare = writer.chunk;  // idle: the buffer is the reader's now
    }
    size_t rest = carry.size - length;
    if (!reserveBuffer(spare, rest + readSize)) return false;
    copyLongBytes(spare.data, carry.data + length, rest);
    spare.size = rest;
    {
        Guard guard(writer.mutex);
        writer.chunk = carry;
        writer.length = length;
    }
    writer.changed.notify_all();
    carry = spare;
    return true;
}

// Copies the chunk of complete lines at the front of `carry` to standard
// output, by the writer when there is one and the chunk lies in `carry`,
// and keeps the rest in `carry`.
void copyChunk(ChunkWriter* writer, Buffer& carry, size_t length, std::string_view chunk)
{
    // A short chunk is written here: handing it over would cost more than
    // the write it lets the reader overlap.
    bool handOver = writer && chunk.data() == carry.data && length >= handedOverChunk;
    if (handOver && handToWriter(*writer, carry, length)) return;
    // Written here, after whatever the writer still holds.
    if (writer) waitUntilWritten(*writer);
    if (!chunk.empty()) tellAssistant(chunk);
    memmove(carry.data, carry.data + length, carry.size - length);
    carry.size -= length;
    if (carry.size < readSize) shrinkBuffer(carry);
}

// The reader thread of one connection; owns and finally closes `fd`.
void readConnection(int fd)
{
    Buffer carry;  // bytes received and not yet copied: an incomplete line at most
    std::vector<std::string> keys;
    std::optional<Message> parsed;
    LineProgress progress;  // of the line that `carry` holds the start of
    std::string filtered, withoutOpening;
    bool outdated = false;
    // Without a writer thread, the reader writes each chunk itself.
    ChunkWriter chunkWriter;
    pthread_t writerThread;
    ChunkWriter* writer = startThread(writeChunks, &chunkWriter, true, writerThread) ? &chunkWriter : nullptr;
    while (!outdated) {
        // Room for one read; lines are parsed where they lie. A buffer that
        // grew ahead of a long line is read into all its room, which takes
        // in one call what the socket holds.
        if (!reserveBuffer(carry, carry.size + readSize)) break;
        ssize_t n = readSome(fd, carry.data + carry.size, carry.capacity - carry.size);
        if (n <= 0) break;
        size_t old = carry.size;
        carry.size += size_t(n);

        std::string_view chunk;
        size_t length = 0;  // the bytes of complete lines at the front of `carry`
        try {
            // The carried bytes hold no line feed: only the new ones are
            // searched, each byte once.
            bool mayBeOutdated = false, answersOpening = false;
            length =
                findAnswered({carry.data, carry.size}, old, progress, keys, parsed, mayBeOutdated, answersOpening);
            if (length == 0) continue;
            chunk = std::string_view(carry.data, length);
            if (answersOpening) {
                removeOpeningAnswer(chunk, withoutOpening);
                chunk = withoutOpening;
            }
            if (mayBeOutdated && removeOutdated(chunk, filtered)) {
                outdated = true;
                chunk = filtered;
            }
        } catch (const std::bad_alloc&) {
            // Without the memory to read these lines we cannot copy them
            // either: their requests would be answered twice. The connection
            // ends instead, and every request still waiting on it, those the
            // lines answer included, gets its gone reply.
            outdated = false;
            break;
        }
        // Their requests leave the table before a byte of the answers is copied.
        if (!chunk.empty()) takeAnswered(keys);
        copyChunk(writer, carry, length, chunk);
    }
    // Every chunk is written before the connection ends: a handover, which
    // follows only then, must not cut one off.
    if (writer) {
        {
            Guard guard(chunkWriter.mutex);
            chunkWriter.stopping = true;
        }
        chunkWriter.changed.notify_all();
        pthread_join(writerThread, nullptr);
        Guard guard(chunkWriter.mutex);
        freeBuffer(chunkWriter.chunk);
    }
    freeBuffer(carry);
    // The application says a newer helper is installed: if our executable
    // has indeed changed, the waiting requests go to the restarted helper.
    endConnection(fd, outdated && wasUpdated());
}

void* readerThread(void* fd)
{
    readConnection(int(reinterpret_cast<intptr_t>(fd)));
    return nullptr;
}

}  // namespace

size_t findAnswered(std::string_view bytes, size_t fresh, LineProgress& progress, std::vector<std::string>& keys,
                    std::optional<Message>& message, bool& mayBeOutdated, bool& answersOpening)
{
    keys.clear();
    std::string repaired;  // allocates only for a line that needs repair
    size_t at = 0, searched = fresh, taken = 0;
    while (auto line = cutLine(bytes.substr(at), searched, progress, message, repaired, taken)) {
        // The notice is ASCII: a line that needed repair is never it.
        mayBeOutdated = mayBeOutdated || *line == outdatedLine;
        if (message && message->isResponse()) {
            if (message->idKey == openingIdKey()) answersOpening = true;
            else keys.push_back(message->idKey);
        }
        at += taken;
    }
    return at;
}

void removeOpeningAnswer(std::string_view chunk, std::string& rest)
{
    rest.clear();
    // Every other line stays byte for byte, empty ones and broken UTF-8
    // included; a line is parsed as findAnswered parsed it, repaired.
    while (!chunk.empty()) {
        size_t length = chunk.find('\n') + 1;  // a chunk ends with a line feed
        std::string_view line = chunk.substr(0, length - 1);
        auto message = parseMessage(isValidUtf8(line) ? std::string(line) : repairUtf8(line));
        if (!message || !message->isResponse() || message->idKey != openingIdKey()) rest += chunk.substr(0, length);
        chunk.remove_prefix(length);
    }
}

bool removeOutdated(std::string_view chunk, std::string& rest)
{
    if (!isValidUtf8(chunk)) return false;
    bool found = false;
    forEachLine(chunk, [&](std::string_view line) { found = found || line == outdatedLine; });
    if (!found) return false;
    rest.clear();
    forEachLine(chunk, [&](std::string_view line) {
        if (line == outdatedLine) return;
        rest += line;
        rest += '\n';
    });
    return true;
}

std::optional<int> connectToPelno()
{
    // socket() then close-on-exec, as macOS has no SOCK_CLOEXEC. The gap is
    // safe: every descriptor is made, and every launch and exec happens, on
    // the main thread, so no child can be started in between.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with at least one terminating zero byte.
    bool fits = socketPath.size() <= sizeof address.sun_path - 1;
    if (fits) memcpy(address.sun_path, socketPath.data(), socketPath.size());
    // The connect must not block: on Linux it waits for as long as the
    // application leaves its queue of new connections full (it hangs and
    // accepts nobody), and we would stop hearing the assistant meanwhile. Not
    // connected at once counts as no application, as a refusal does (macOS
    // refuses such a connect anyway). The reader wants a blocking socket.
    int flags = fcntl(fd, F_GETFL);
    bool connected = fits && flags >= 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 &&
                     fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
                     connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     fcntl(fd, F_SETFL, flags) == 0;
    // Only our own user's application may answer for it: a socket made by
    // anyone else counts as no application at all.
    if (!connected || !peerIsSameUser(fd)) {
        close(fd);
        return std::nullopt;
    }
    return fd;
}

std::optional<int> connectOrOpen(Launch* launch, std::chrono::milliseconds wait)
{
    if (launch) *launch = Launch::none;
    if (auto fd = connectToPelno()) return fd;
    if (!connectionIsOn()) return std::nullopt;
    if (launch) *launch = Launch::failed;
    // The launcher's own run counts against the same wait as the attempts.
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::min(wait, launchWindow);
    // A launcher that failed started nothing that could come to listen.
    if (!openPelno(deadline)) return std::nullopt;
    auto fd = awaitSocket(deadline);
    if (!fd && launch && wait < launchWindow) *launch = Launch::underWay;
    return fd;
}

std::optional<int> awaitSocket(std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(launchPause, left));
        if (auto fd = connectToPelno()) return fd;
    }
}

void startReading(int fd)
{
    pthread_t thread;
    bool started = startThread(readerThread, reinterpret_cast<void*>(intptr_t(fd)), false, thread);
    // Without a reader the connection is useless: end it at once, as if the
    // application had closed it.
    if (!started) endConnection(fd, false);
}
