/*
 * Writes the recordings of one or more instruments into a store file from a background thread.
 * StoreFile's methods copy their arguments into an Event and queue it under a lock. The thread
 * takes the whole queue about every 500 ms, or at once on drain or stop, applies the events in
 * order and commits them as one transaction. Pairs gather into groups, and groups go into blocks
 * and summaries. An error on the thread ends it and is thrown from later calls. When the last
 * attached writer finishes or detaches, the thread makes a final commit and ends.
 */
#include "writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "codec.hpp"
#include "summary.hpp"

namespace record::store {

namespace {

using namespace std::chrono_literals;

// Well inside the second a crash may cost.
constexpr auto kCommitEvery = 500ms;
// A block of a stream that never leaves one bucket still ends.
constexpr std::size_t kMaxBlockGroups = 1 << 16;

// Always six digits of fraction, so these times sort as text: 1500000 microseconds after the epoch
// become 1970-01-01T00:00:01.500000Z.
std::string utcNow() {
    const auto now = std::chrono::system_clock::now();
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t s = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(us % 1000000));
    return text;
}

// One struct serves all kinds; an event fills kind, id and the fields its kind needs, and apply
// reads no others. For Pairs, pairs holds two values for each entry of ends.
struct Event {
    enum Kind { Begin, Pairs, Gap, Counts, Clock, Finish } kind = Pairs;
    int id = 1;
    InstrumentInfo info;
    std::vector<double> pairs;
    std::vector<unsigned char> ends;
    GapInfo gap;
    CountsInfo counts;
    ClockPoint clock;
    std::string state, reason;
};

// One instrument as the file's thread writes it.
struct Track {
    BlockEncoder blocks;
    Summaries summaries;
    std::vector<double> group;  // the pairs of the sample in progress
    // Numbers the blocks of this instrument and, with its id, forms their primary key.
    std::int64_t seq = 0;
    // The kFirstLevel bucket of the block being built; it means something only while blocks is not
    // empty.
    std::int64_t blockBucket = 0;
    // counts is the latest state, written to the instrument's row at each commit; saved is what
    // last went into the counts table.
    CountsInfo counts, saved;
    double lastTime = 0;
    bool finished = false;
};

std::mutex gFilesLock;
// Weak pointers, so the map does not keep a file open after its last user lets go. An expired
// entry stays until open replaces it.
std::map<std::string, std::weak_ptr<StoreFile>> gFiles;

}  // namespace

class StoreFile::Impl {
  public:
    // Takes the lock, empties the file, creates the schema and starts the thread, in that order.
    // The destructor does not run if this throws, so each failing path closes fd_ itself.
    Impl(const std::string &path, const std::string &writer, std::optional<std::uint64_t> part)
        : path_(path) {
        // O_TRUNC is left out on purpose of order: until the lock below is held, the contents may
        // belong to a recorder that is still writing.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0)
            throw StoreError("cannot write " + path + ": " + std::strerror(errno) +
                             "; check the folder and its permissions");
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            // close may change errno, so it is kept first.
            const int e = errno;
            ::close(fd_);
            if (e == EWOULDBLOCK)
                throw BusyStore(path +
                                ": another recorder is writing this store; give another name, or "
                                "stop that recorder first");
            throw StoreError("cannot lock " + path + ": " + std::strerror(e));
        }
        // A store of that name is replaced whole, with the log a crash left of it.
        if (::ftruncate(fd_, 0) != 0) {
            const int e = errno;
            ::close(fd_);
            throw StoreError("cannot write " + path + ": " + std::strerror(e));
        }
        ::unlink((path + "-wal").c_str());
        ::unlink((path + "-shm").c_str());
        try {
            db_ = std::make_unique<Database>(path, true);
            db_->createSchema();
            Statement meta = db_->prepare("INSERT INTO meta (key, value) VALUES (?, ?)");
            meta.bind(1, std::string_view("format"))
                .bind(2, std::string_view(std::to_string(kFormatVersion)))
                .run();
            meta.bind(1, std::string_view("writer")).bind(2, std::string_view(writer)).run();
            meta.bind(1, std::string_view("created_at")).bind(2, std::string_view(utcNow())).run();
            if (part)
                meta.bind(1, std::string_view("part"))
                    .bind(2, std::string_view(std::to_string(*part)))
                    .run();
        } catch (...) {
            // meta is already destroyed when the handler runs, so the connection can close, and it
            // does so before fd_, as in the destructor.
            db_.reset();
            ::close(fd_);
            throw;
        }
        // Started last, since the thread uses db_ and its tables at once.
        thread_ = std::thread([this] { loop(); });
    }

    ~Impl() {
        // Joins the thread first; until then it may be using the statements and the connection
        // that are released below.
        stop();
        // Statements first: a connection with one left does not close, and
        // leaves its log behind.
        insertBlock_.reset();
        insertSummary_.reset();
        insertCounts_.reset();
        insertClock_.reset();
        updateCounts_.reset();
        db_.reset();
        // Only after SQLite let go of the file: closing a descriptor of it
        // drops the process's POSIX locks on it, SQLite's too.
        ::close(fd_);
    }

    void push(Event &&e) {
        const std::lock_guard<std::mutex> g(lock_);
        throwIfFailed();
        // Joins new pairs to the last queued event if that holds pairs of the same instrument.
        // Looking no further back than the tail keeps the order against gaps, counts and other
        // instruments. The thread is not woken; it takes the queue at its next turn.
        if (e.kind == Event::Pairs && !queue_.empty() && queue_.back().kind == Event::Pairs &&
            queue_.back().id == e.id) {
            Event &last = queue_.back();
            last.pairs.insert(last.pairs.end(), e.pairs.begin(), e.pairs.end());
            last.ends.insert(last.ends.end(), e.ends.begin(), e.ends.end());
            return;
        }
        queue_.push_back(std::move(e));
    }

    void attach() {
        const std::lock_guard<std::mutex> g(lock_);
        ++active_;
    }

    // Leaves without queueing an end, so an instrument that was never finished keeps the store
    // from being marked closed. Unlike finish, it does not throw an error of the thread.
    void detach() {
        bool last = false;
        {
            const std::lock_guard<std::mutex> g(lock_);
            last = --active_ <= 0;
        }
        // Called after the lock is released, because stop takes the same lock and the thread needs
        // it to end.
        if (last) stop();
    }

    // Queues the instrument's end; the last one waits for the file to close.
    void finish(Event &&e) {
        bool last = false;
        {
            const std::lock_guard<std::mutex> g(lock_);
            throwIfFailed();
            queue_.push_back(std::move(e));
            // The end is queued and the writer counted off under one lock, so the event is in the
            // queue before the last writer can set stopping_.
            last = --active_ <= 0;
        }
        if (last) {
            stop();
            // The thread has been joined, so an error of the final commit is visible by now and
            // reaches the caller.
            const std::lock_guard<std::mutex> g(lock_);
            if (!error_.empty()) throw StoreError(error_);
        }
    }

    const std::string &path() const { return path_; }

    // Waits until the thread has taken the queue, which happens before that batch is applied and
    // committed. An error or a stop also ends the wait, and then this throws.
    void drain() {
        std::unique_lock<std::mutex> g(lock_);
        draining_ = true;
        wake_.notify_all();
        taken_.wait(g, [this] { return queue_.empty() || !error_.empty() || stopping_; });
        throwIfFailed();
    }

  private:
    // Call with lock_ held. A stored error comes before the message about a closed store, as it
    // tells the cause.
    void throwIfFailed() const {
        if (!error_.empty()) throw StoreError(error_);
        if (stopping_) throw StoreError(path_ + ": the store was closed already");
    }

    // May be called again: after the first join the thread is no longer joinable. Never call it
    // with lock_ held.
    void stop() {
        {
            const std::lock_guard<std::mutex> g(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void loop() {
        for (;;) {
            std::deque<Event> events;
            bool last = false;
            {
                std::unique_lock<std::mutex> g(lock_);
                wake_.wait_for(g, kCommitEvery, [this] { return stopping_ || draining_; });
                draining_ = false;
                // Swapping keeps the lock short, so callers can go on queueing while the disk is
                // written.
                events.swap(queue_);
                // Read under the same lock as the swap. Once stopping_ is set, push and finish
                // throw, so no event can follow the batch marked last.
                last = stopping_;
            }
            taken_.notify_all();
            try {
                commit(events, last);
            } catch (const std::exception &e) {
                // The thread ends here and takes no more events. Waking taken_ frees a drain that
                // would otherwise wait for a queue nobody empties.
                const std::lock_guard<std::mutex> g(lock_);
                error_ = e.what();
                taken_.notify_all();
                return;
            }
            if (last) return;
        }
    }

    // Everything since the last commit lands together, so a reader sees blocks, summaries and
    // counts that agree.
    void commit(std::deque<Event> &events, bool last) {
        db_->exec("BEGIN");
        for (Event &e : events) apply(e);
        for (auto &[id, track] : tracks_) {
            // Each commit ends the block in progress, so finished groups do not wait in memory
            // beyond one turn. A group without its end mark stays in track.group for a later
            // batch.
            writeBlock(id, track);
            writeSummaries(id, track);
            Statement &s = statement(updateCounts_,
                                     "UPDATE instruments SET samples = ?, lost = ?, discarded = ? "
                                     "WHERE id = ?");
            s.bind(1, static_cast<std::int64_t>(track.counts.samples))
                .bind(2, static_cast<std::int64_t>(track.counts.lost))
                .bind(3, static_cast<std::int64_t>(track.counts.discarded))
                .bind(4, static_cast<std::int64_t>(id))
                .run();
        }
        // A store that no instrument wrote to is not marked closed, nor is one where any
        // instrument lacks its Finish event.
        bool clean = last && !tracks_.empty();
        for (const auto &[id, track] : tracks_) clean &= track.finished;
        if (clean)
            db_->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('closed_at', ?)")
                .bind(1, std::string_view(utcNow()))
                .run();
        db_->exec("COMMIT");
        // A checkpoint cannot run inside a transaction, so it follows COMMIT. TRUNCATE copies the
        // log into the database file and cuts the log to zero length.
        if (clean) db_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }

    Statement &statement(std::unique_ptr<Statement> &s, std::string_view sql) {
        // Prepared at first use and kept, so a slot must always be passed the same SQL: later
        // texts are ignored.
        if (!s) s = std::make_unique<Statement>(db_->handle(), sql, path_);
        return *s;
    }

    void apply(Event &e) {
        // The first event of an id creates its Track.
        Track &track = tracks_[e.id];
        switch (e.kind) {
            case Event::Begin: {
                const InstrumentInfo &i = e.info;
                // Replacing a row with the same id sets its counts and end columns back to their
                // defaults; the commit then writes the track's counts again.
                db_->prepare(
                       "INSERT OR REPLACE INTO instruments (id, port, tty, label, firmware, "
                       "serial, "
                       "tick, settings, started_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
                    .bind(1, static_cast<std::int64_t>(i.id))
                    .bind(2, std::string_view(i.port))
                    .bind(3, std::string_view(i.tty))
                    .bind(4, std::string_view(i.label))
                    .bind(5, std::string_view(i.firmware))
                    .bind(6, i.serial)
                    .bind(7, i.tick)
                    .bind(8, std::string_view(i.settings))
                    .bind(9, i.startedAt.empty() ? std::optional<std::string>()
                                                 : std::optional<std::string>(i.startedAt))
                    .run();
                break;
            }
            case Event::Pairs:
                // A group may be spread over several events, since track.group lives on between
                // them. Marks 0, 0, 1 make one group of three pairs, six values.
                for (std::size_t i = 0; i < e.ends.size(); ++i) {
                    track.group.push_back(e.pairs[2 * i]);
                    track.group.push_back(e.pairs[2 * i + 1]);
                    if (e.ends[i] != 0) endGroup(e.id, track, false);
                }
                break;
            case Event::Gap:
                // Order matters: the cut-off group goes into the block, the block is written, and
                // only then does the encoder forget the previous pair, so the next block starts
                // afresh after the gap.
                endGroup(e.id, track, true);
                writeBlock(e.id, track);
                track.blocks.forgetPrevious();
                db_->prepare(
                       "INSERT INTO gaps (instrument, last_time, next_time, went_at, "
                       "back_at, seconds) VALUES (?, ?, ?, ?, ?, ?)")
                    .bind(1, static_cast<std::int64_t>(e.id))
                    .bind(2, e.gap.lastTime)
                    .bind(3, e.gap.nextTime)
                    .bind(4, std::string_view(e.gap.wentAt))
                    .bind(5, e.gap.backAt.empty() ? std::optional<std::string>()
                                                  : std::optional<std::string>(e.gap.backAt))
                    .bind(6, e.gap.seconds)
                    .run();
                break;
            case Event::Counts:
                track.counts = e.counts;
                // A row is added when lost or discarded changes, not for samples alone: samples
                // going from 1000 to 2000 adds none, lost going from 0 to 5 adds one.
                if (e.counts.lost != track.saved.lost ||
                    e.counts.discarded != track.saved.discarded) {
                    statement(insertCounts_,
                              "INSERT INTO counts (instrument, time, samples, lost, discarded) "
                              "VALUES (?, ?, ?, ?, ?)")
                        .bind(1, static_cast<std::int64_t>(e.id))
                        .bind(2, track.lastTime)
                        .bind(3, static_cast<std::int64_t>(e.counts.samples))
                        .bind(4, static_cast<std::int64_t>(e.counts.lost))
                        .bind(5, static_cast<std::int64_t>(e.counts.discarded))
                        .run();
                    track.saved = e.counts;
                }
                break;
            case Event::Clock:
                statement(
                    insertClock_,
                    "INSERT INTO clock (instrument, time, utc_ns, mono_ns) VALUES (?, ?, ?, ?)")
                    .bind(1, static_cast<std::int64_t>(e.id))
                    .bind(2, e.clock.time)
                    .bind(3, e.clock.utcNs)
                    .bind(4, e.clock.monoNs)
                    .run();
                break;
            case Event::Finish:
                // A group still without its end mark is stored as cut off, so its pairs are kept
                // but no sample is counted for it in the summaries.
                endGroup(e.id, track, true);
                writeBlock(e.id, track);
                db_->prepare(
                       "UPDATE instruments SET ended_at = ?, end_state = ?, end_reason = ? "
                       "WHERE id = ?")
                    .bind(1, std::string_view(utcNow()))
                    .bind(2, std::string_view(e.state))
                    .bind(3, std::string_view(e.reason))
                    .bind(4, static_cast<std::int64_t>(e.id))
                    .run();
                track.finished = true;
                break;
        }
    }

    // The sample in progress is whole (or, open, cut off): into the block,
    // and its pairs into the summaries.
    void endGroup(int id, Track &track, bool open) {
        // Gap and Finish call this whether or not a group is in progress.
        if (track.group.empty()) return;
        // Times and currents alternate, so the last time is the second value from the end.
        const double last = track.group[track.group.size() - 2];
        const std::int64_t bucket = bucketOf(last, kFirstLevel);
        // A group goes into one block whole, placed by its last time. With last times 65000 and
        // then 66000 the buckets are 0 and 1, so the first block is written before the second
        // group is added. The limit of 65536 groups ends a block within one bucket.
        if (!track.blocks.empty() &&
            (bucket != track.blockBucket || track.blocks.groups() >= kMaxBlockGroups))
            writeBlock(id, track);
        if (track.blocks.empty()) track.blockBucket = bucket;
        track.blocks.add(track.group, open);
        // The group's last pair is its sample's own, unless the group was cut off.
        for (std::size_t i = 0; i < track.group.size(); i += 2)
            track.summaries.add(track.group[i], track.group[i + 1],
                                !open && i + 2 == track.group.size());
        track.lastTime = last;
        track.group.clear();
    }

    void writeBlock(int id, Track &track) {
        // Returning here also keeps seq free of holes, as a number is used up only when there is a
        // block to insert.
        if (track.blocks.empty()) return;
        const EncodedBlock b = track.blocks.take();
        Statement &s = statement(
            insertBlock_,
            "INSERT INTO blocks (instrument, seq, first_time, last_time, groups, pairs, "
            "base_time, base_code, prev_time, prev_current, data) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?)");
        s.bind(1, static_cast<std::int64_t>(id))
            .bind(2, track.seq++)
            .bind(3, b.head.firstTime)
            .bind(4, b.head.lastTime)
            .bind(5, static_cast<std::int64_t>(b.head.groups))
            .bind(6, static_cast<std::int64_t>(b.head.pairs))
            .bind(7, b.head.baseTime)
            .bind(8, b.head.baseCode);
        // Both columns are set or both are NULL; the reader tests prev_time alone.
        if (b.head.prev)
            s.bind(9, b.head.prev->time).bind(10, b.head.prev->current);
        else
            s.bindNull(9).bindNull(10);
        s.bind(11, std::span<const unsigned char>(b.data)).run();
    }

    // Open buckets are stored at every commit with their totals so far, and each later version
    // replaces the row. A closed bucket is written once more, with its final totals over any
    // partial ones.
    void writeSummaries(int id, Track &track) {
        Statement &s = statement(
            insertSummary_,
            "INSERT OR REPLACE INTO summaries (instrument, level, bucket, "
            "count, min, max, sum, sum_squares, samples) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        const auto put = [&](const SummaryRow &row) {
            s.bind(1, static_cast<std::int64_t>(id))
                .bind(2, static_cast<std::int64_t>(row.level))
                .bind(3, row.bucket)
                .bind(4, static_cast<std::int64_t>(row.r.count))
                .bind(5, row.r.min)
                .bind(6, row.r.max)
                .bind(7, row.r.sum)
                .bind(8, row.r.sumSquares)
                .bind(9, static_cast<std::int64_t>(row.r.samples))
                .run();
        };
        for (const SummaryRow &row : track.summaries.takeClosed()) put(row);
        for (const SummaryRow &row : track.summaries.openRows()) put(row);
    }

    // The cached statements refer to this string, so it is declared before them and outlives them.
    std::string path_;
    // Holds the flock that keeps other recorders out for as long as it is open.
    int fd_ = -1;
    std::unique_ptr<Database> db_;
    std::unique_ptr<Statement> insertBlock_, insertSummary_, insertCounts_, insertClock_,
        updateCounts_;
    std::map<int, Track> tracks_;  // the file's thread's own

    // Guards queue_, active_, stopping_, draining_ and error_. The connection, the statements and
    // tracks_ need no lock, since the thread alone uses them while it runs.
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable taken_;  // the thread took the queue
    std::deque<Event> queue_;
    int active_ = 0;  // writers attached and not finished
    bool stopping_ = false;
    bool draining_ = false;  // drain() waits: take the queue now
    std::string error_;
    std::thread thread_;
};

std::shared_ptr<StoreFile> StoreFile::open(const std::string &path, const std::string &writer,
                                           std::optional<std::uint64_t> part) {
    // Different spellings of one path share a key: run/../a.db and a.db are the same. Symbolic
    // links are not resolved.
    const std::string key = std::filesystem::absolute(path).lexically_normal().string();
    // Held while Impl is built, so two threads opening one path get the same file instead of the
    // second failing on the first one's flock.
    const std::lock_guard<std::mutex> g(gFilesLock);
    // A file that is already open is shared as it is; writer and part are then not used.
    if (auto it = gFiles.find(key); it != gFiles.end())
        if (std::shared_ptr<StoreFile> file = it->second.lock()) return file;
    std::shared_ptr<StoreFile> file(new StoreFile(std::make_unique<Impl>(path, writer, part)));
    gFiles[key] = file;
    return file;
}

StoreFile::StoreFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr must be able to destroy it.
StoreFile::~StoreFile() = default;

void StoreFile::attach() {
    impl_->attach();
}

void StoreFile::detach() {
    impl_->detach();
}

void StoreFile::begin(const InstrumentInfo &info) {
    Event e;
    e.kind = Event::Begin;
    e.id = info.id;
    e.info = info;
    impl_->push(std::move(e));
}

// Both spans are copied, so the caller may reuse its buffers on return. pairs must hold two values
// for each entry of ends, since apply indexes it by them.
void StoreFile::pairs(int id, std::span<const double> pairs, std::span<const unsigned char> ends) {
    Event e;
    e.kind = Event::Pairs;
    e.id = id;
    e.pairs.assign(pairs.begin(), pairs.end());
    e.ends.assign(ends.begin(), ends.end());
    impl_->push(std::move(e));
}

void StoreFile::gap(int id, const GapInfo &gap) {
    Event e;
    e.kind = Event::Gap;
    e.id = id;
    e.gap = gap;
    impl_->push(std::move(e));
}

void StoreFile::counts(int id, const CountsInfo &c) {
    Event e;
    e.kind = Event::Counts;
    e.id = id;
    e.counts = c;
    impl_->push(std::move(e));
}

void StoreFile::clock(int id, const ClockPoint &p) {
    Event e;
    e.kind = Event::Clock;
    e.id = id;
    e.clock = p;
    impl_->push(std::move(e));
}

void StoreFile::finish(int id, const std::string &state, const std::string &reason) {
    Event e;
    e.kind = Event::Finish;
    e.id = id;
    e.state = state;
    e.reason = reason;
    // Goes through Impl::finish instead of push, so the last writer blocks until the final commit
    // is done and gets its error, if there was one.
    impl_->finish(std::move(e));
}

void StoreFile::drain() {
    impl_->drain();
}

const std::string &StoreFile::path() const {
    return impl_->path();
}

}  // namespace record::store
