#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Fans Server-Sent Events text out to the open streams. Each stream has a buffer of its own:
// publishing only appends to buffers, so a slow or stalled reader never holds up the publisher
// (the journal, the engine) or the other streams; a reader whose buffer fills is dropped.
// A thread of its own sends the state document when it changed and a comment every
// `keepalive` to keep proxies from closing idle streams.
class EventStream {
public:
    struct Settings {
        std::size_t max_clients = 32;                         // streams open at once
        std::size_t buffer_bytes = 1 << 20;                   // unsent text per stream before it is dropped
        std::chrono::milliseconds state_interval{250};        // at most four state events a second
        // Wait after a change before the state document is built: the change's journal entry
        // goes out to every stream first, without the document's build competing for the CPU,
        // and a burst of changes (a dart, then its game message) makes one document.
        std::chrono::milliseconds state_settle{30};
        std::chrono::milliseconds keepalive{15000};           // comment line on a quiet stream
    };

    // What the stream's thread asks for; called without any lock of the stream held.
    struct Source {
        // A number that changes whenever the state document changed.
        std::function<std::uint64_t()> version;
        // The state document, serialised.
        std::function<std::string()> state;
    };

    // One open stream. The HTTP worker that serves it takes text with `take` and writes it.
    class Client {
    public:
        enum class Take { Text, Idle, Ended, Dropped };

        // Waits until there is text (moved into `out`), the stream ended (closed), it was
        // dropped, or `idle` passed without any of these (Idle), so the caller can look whether
        // the reader is still there.
        Take take(std::string& out, std::chrono::milliseconds idle = std::chrono::hours(1));
        // Whether the reader closed its side of the connection; false when the socket is unknown.
        bool readerGone();

    private:
        friend class EventStream;
        // Appends, or drops the client when the buffer would exceed `limit`.
        void push(const std::string& text, std::size_t limit);
        void end(bool dropped);

        // Guards every field below.
        std::mutex mutex_;
        std::condition_variable ready_;
        std::string buffer_;
        bool ended_ = false;
        bool dropped_ = false;
        // The connection's socket, shut down on drop or close so a worker blocked writing to a
        // stalled reader returns at once instead of after the write time-out; -1 when unknown.
        int socket_ = -1;
        bool released_ = false;
    };

    EventStream(Source source, Settings settings);
    explicit EventStream(Source source) : EventStream(std::move(source), Settings()) {}
    ~EventStream();

    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // A new stream starting with `initial`; nullptr when max_clients are open or the stream is
    // closed. `socket` is the connection's descriptor or -1. The caller calls `unsubscribe` once
    // it has stopped using the client and before the connection's socket is closed.
    Client* subscribe(const std::string& initial, int socket);
    void unsubscribe(Client* client);

    // Appends `text` to every open stream.
    void publish(const std::string& text);
    // The state document changed; the stream's thread sends it within state_interval.
    void stateChanged();
    // Ends every open stream; new ones may follow.
    void endAll();
    // Ends every stream and refuses new ones; joins the thread. Idempotent.
    void close();

    std::size_t clients() const;

    // SSE text of one event; `data` must not contain line breaks (compact JSON does not).
    static std::string format(const std::string& event, const std::string& id, const std::string& data);

private:
    void run();
    void startThreadLocked();
    // Ends the open streams: lets their workers send the closing chunk, then cuts the rest.
    void endAllLocked(std::unique_lock<std::mutex>& lock);

    const Source source_;
    const Settings settings_;

    // Guards clients_, closed_, state_dirty_ and thread_.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::list<std::unique_ptr<Client>> clients_;
    bool closed_ = false;
    bool state_dirty_ = false;
    // Started with the first stream, so a service nobody follows runs no extra thread.
    std::thread thread_;
};
