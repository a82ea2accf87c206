/*
 * Passes event text from publishers to the workers that write it to connections, through one
 * buffer per client. A worker gets its client from subscribe, loops on take, and calls unsubscribe
 * before the socket is closed. Where both locks are needed, the stream's is taken before the
 * client's. The thread in run compares the source's version with the last one sent and publishes
 * the state document when they differ. Ending sets flags that wake the workers, then shuts down
 * the sockets of clients still listed after the grace.
 */
#include "event_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace {

// How long close() lets the streams' workers write their last chunk before it cuts the
// connections still open (a worker blocked on a stalled reader would otherwise wait out the
// server's write time-out).
constexpr std::chrono::milliseconds kCloseGrace{200};

}  // namespace

// A drop sets both flags, so dropped_ is tested first. An ended stream is reported as such even
// with text left in its buffer.
EventStream::Client::Take EventStream::Client::take(std::string& out, std::chrono::milliseconds idle) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, idle, [this] { return ended_ || !buffer_.empty(); })) return Take::Idle;
    if (dropped_) return Take::Dropped;
    if (ended_) return Take::Ended;
    // Without the clear, the caller's old text would be swapped into the buffer and sent again.
    out.clear();
    out.swap(buffer_);
    return Take::Text;
}

bool EventStream::Client::readerGone() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket_ < 0 || released_) return false;
    // POLLRDHUP has to be asked for, while POLLHUP and POLLERR are reported unasked; the zero
    // time-out means this never waits.
    pollfd entry{socket_, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void EventStream::Client::push(const std::string& text, std::size_t limit) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return;
        if (buffer_.size() + text.size() <= limit) {
            buffer_ += text;
        } else {
            ended_ = true;
            dropped_ = true;
            // Swapping with a temporary gives the memory back, which clear() need not do.
            std::string().swap(buffer_);
            if (socket_ >= 0 && !released_) ::shutdown(socket_, SHUT_RDWR);
        }
    }
    ready_.notify_one();
}

void EventStream::Client::end(bool cut) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        if (cut && socket_ >= 0 && !released_) ::shutdown(socket_, SHUT_RDWR);
    }
    ready_.notify_one();
}

EventStream::EventStream(Source source, Settings settings)
    : source_(std::move(source)), settings_(settings) {}

EventStream::~EventStream() { close(); }

EventStream::Client* EventStream::subscribe(const std::string& initial, int socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || clients_.size() >= settings_.max_clients) return nullptr;
    auto client = std::make_unique<Client>();
    // No client lock is needed, as no other thread can reach the client before it is in the list.
    client->buffer_ = initial;
    client->socket_ = socket;
    clients_.push_back(std::move(client));
    startThreadLocked();
    return clients_.back().get();
}

void EventStream::unsubscribe(Client* client) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = clients_.begin(); it != clients_.end(); ++it) {
            if (it->get() != client) continue;
            {
                // From here on the socket may be closed and its number reused.
                std::lock_guard<std::mutex> client_lock(client->mutex_);
                client->released_ = true;
            }
            clients_.erase(it);
            break;
        }
    }
    // run and endAllLocked can both wait on wake_, so notify_one could miss the one waiting for an
    // empty list.
    wake_.notify_all();
}

void EventStream::publish(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The held stream lock keeps unsubscribe from destroying a client during its push.
    for (const auto& client : clients_) client->push(text, settings_.buffer_bytes);
}

void EventStream::stateChanged() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_dirty_ = true;
    }
    wake_.notify_all();
}

// The wait releases the lock, which unsubscribe needs to empty the list.
void EventStream::endAllLocked(std::unique_lock<std::mutex>& lock) {
    for (const auto& client : clients_) client->end(false);
    wake_.notify_all();
    // Workers end their streams with the closing chunk; any still writing after the grace is cut.
    wake_.wait_for(lock, kCloseGrace, [this] { return clients_.empty(); });
    for (const auto& client : clients_) client->end(true);
}

void EventStream::endAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    endAllLocked(lock);
}

void EventStream::close() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    endAllLocked(lock);
    // Moved out under the lock, so a second close finds nothing to join. The lock is released
    // before the join because run needs it to see closed_ and return.
    std::thread thread = std::move(thread_);
    lock.unlock();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

std::size_t EventStream::clients() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_.size();
}

std::string EventStream::format(const std::string& event, const std::string& id, const std::string& data) {
    std::string text;
    text.reserve(event.size() + id.size() + data.size() + 24);
    text += "event: ";
    text += event;
    text += '\n';
    if (!id.empty()) {
        text += "id: ";
        text += id;
        text += '\n';
    }
    text += "data: ";
    text += data;
    text += "\n\n";
    return text;
}

void EventStream::startThreadLocked() {
    if (!thread_.joinable()) thread_ = std::thread(&EventStream::run, this);
}

void EventStream::run() {
    using Clock = std::chrono::steady_clock;
    // Nothing sent yet: the first round sends the state, whatever its version.
    bool sent = false;
    std::uint64_t sent_version = 0;
    Clock::time_point last_state = Clock::now() - settings_.state_interval;
    Clock::time_point last_comment = Clock::now();

    std::unique_lock<std::mutex> lock(mutex_);
    while (!closed_) {
        // The version is also looked at on every round, for changes nobody announced (a camera
        // that went off line).
        const bool announced =
            wake_.wait_for(lock, settings_.state_interval, [this] { return closed_ || state_dirty_; });
        if (closed_) break;
        // With the default settings and a document sent at 1000 ms, a change announced at 1010
        // waits until 1250, the later of 1250 and 1040; one announced at 1400 waits until 1430.
        Clock::time_point earliest = last_state + settings_.state_interval;
        if (announced) earliest = std::max(earliest, Clock::now() + settings_.state_settle);
        if (Clock::now() < earliest) {
            wake_.wait_until(lock, earliest, [this] { return closed_; });
            if (closed_) break;
        }
        // Cleared before the version is read, so a change during the build sets it again and gets
        // another round.
        state_dirty_ = false;
        const bool followed = !clients_.empty();
        lock.unlock();

        const Clock::time_point now = Clock::now();
        if (followed) {
            try {
                const std::uint64_t version = source_.version();
                if (!sent || version != sent_version) {
                    publish(format("state", "", source_.state()));
                    sent = true;
                    // Noted after the publish, so when the build throws the versions still differ
                    // and the next round tries again.
                    sent_version = version;
                    last_state = now;
                }
            } catch (const std::exception&) {
                // A document that cannot be built now is sent on the next change.
            }
        }
        if (now - last_comment >= settings_.keepalive) {
            publish(": keep-alive\n\n");
            last_comment = now;
        }
        lock.lock();
    }
}
