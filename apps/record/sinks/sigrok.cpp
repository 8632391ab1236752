#include "sigrok.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace record {

static_assert(std::endian::native == std::endian::little,
              "the data entries hold little-endian floats, written as they are in memory");

namespace {

// The libsigrok release whose layout of an analog-only capture the files follow;
// readers take no notice of it.
constexpr char kSigrokVersion[] = "0.5.2";
constexpr std::size_t kMaxChannelName = 64;
// Deflate level of the data entries: noise in float mantissas hardly packs,
// and a faster level keeps finish() short after a long run.
constexpr zip_uint32_t kDeflateLevel = 1;

bool validChannelName(const std::string &name) {
    if (name.empty() || name.size() > kMaxChannelName) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '+';
        if (!ok) return false;
    }
    return true;
}

// One line of text for a metadata comment: nothing outside printable ASCII.
std::string printable(const std::string &s) {
    std::string out = s;
    for (char &c : out) {
        if (c < 0x20 || c > 0x7e) c = '?';
    }
    return out;
}

// As libsigrok writes rates: the largest of GHz, MHz, kHz that divides the rate.
std::string rateText(std::uint64_t hz) {
    if (hz % 1000000000 == 0) return std::to_string(hz / 1000000000) + " GHz";
    if (hz % 1000000 == 0) return std::to_string(hz / 1000000) + " MHz";
    if (hz % 1000 == 0) return std::to_string(hz / 1000) + " kHz";
    return std::to_string(hz) + " Hz";
}

std::string number(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

struct ZipDiscard {
    void operator()(zip_t *z) const { zip_discard(z); }
};

// The first line of a spool.
constexpr char kSpoolMagic[] = "quelta-record sigrok spool 1\n";
constexpr std::size_t kMaxLabel = 256;  // of a metadata comment, so that the header fits

std::string spoolOf(const std::string &path) {
    return path + ".spool";
}

std::string cut(const std::string &s) {
    return s.size() <= kMaxLabel ? s : s.substr(0, kMaxLabel) + "...";
}

// Writes all of size bytes at offset; false with errno set when they do not go.
bool writeAll(int fd, const void *data, std::size_t size, off_t offset) {
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// Counts a step in QuitSignal::steps while it lives.
class StepUnderWay {
  public:
    explicit StepUnderWay(std::atomic<int> *steps) : steps_(steps) {
        if (steps_ != nullptr) steps_->fetch_add(1);
    }
    ~StepUnderWay() {
        if (steps_ != nullptr) steps_->fetch_sub(1);
    }
    StepUnderWay(const StepUnderWay &) = delete;
    StepUnderWay &operator=(const StepUnderWay &) = delete;

  private:
    std::atomic<int> *steps_;
};

// A build that was killed (a run, or --recover) leaves libzip's temporary
// archive beside the target: target.XXXXXX, a zip without its end record. The
// next build of the same archive removes it; a whole archive of such a name
// (a copy someone made) stays.
void removeUnfinishedBuilds(const std::string &target) {
    namespace fs = std::filesystem;
    const fs::path t(target);
    const std::string prefix = t.filename().string() + ".";
    std::error_code ec;
    const fs::path dir = t.has_parent_path() ? t.parent_path() : fs::path(".");
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            continue;
        std::error_code fec;
        if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
        const UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) continue;
        char head[4] = {};
        const ssize_t got = ::pread(fd.get(), head, sizeof head, 0);
        if (got > 0 && std::memcmp(head, "PK\3\4", static_cast<std::size_t>(got)) != 0) continue;
        // The end of central directory record: 22 bytes and a comment of at most 64 KiB.
        const off_t tail = std::min<off_t>(st.st_size, 22 + 65535);
        std::string last(static_cast<std::size_t>(tail), '\0');
        if (::pread(fd.get(), last.data(), last.size(), st.st_size - tail) != tail) continue;
        if (last.find("PK\5\6") != std::string::npos) continue;
        ::unlink(it->path().c_str());
    }
}

// The archive, and its name in its directory, on the disk before the spool
// that could build it again goes. Throws std::runtime_error.
void syncToDisk(const std::string &target) {
    const UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw std::runtime_error(std::strerror(errno));
    const std::filesystem::path dir = std::filesystem::path(target).parent_path();
    const UniqueFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A directory that cannot be synced (some file systems refuse) is as far as it goes.
    if (d.get() >= 0 && ::fsync(d.get()) != 0 && errno != EINVAL && errno != EROFS)
        throw std::runtime_error(std::strerror(errno));
}

// Builds the archive at target from the values the spool holds after its
// header, chunkSamples values to a data entry, and has libzip rename it into
// place. Throws std::runtime_error with libzip's reason.
void buildArchive(const std::string &target, const std::string &spool, const std::string &meta,
                  std::uint64_t values, std::size_t chunkSamples, QuitSignal quit) {
    int code = 0;
    std::unique_ptr<zip_t, ZipDiscard> zip(
        zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!zip) {
        zip_error_t e;
        zip_error_init_with_code(&e, code);
        const std::string reason = zip_error_strerror(&e);
        zip_error_fini(&e);
        throw std::runtime_error(reason);
    }
    auto zipFail = [&] { throw std::runtime_error(zip_strerror(zip.get())); };
    auto add = [&](const std::string &name, zip_source_t *src, bool deflate) {
        if (src == nullptr) zipFail();
        const zip_int64_t index = zip_file_add(zip.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(src);
            zipFail();
        }
        if (deflate && zip_set_file_compression(zip.get(), static_cast<zip_uint64_t>(index),
                                                ZIP_CM_DEFLATE, kDeflateLevel) < 0)
            zipFail();
    };
    // Buffers libzip reads at zip_close: they live until then.
    static constexpr char kVersion[] = "2";
    add("version", zip_source_buffer(zip.get(), kVersion, sizeof kVersion - 1, 0), false);
    add("metadata", zip_source_buffer(zip.get(), meta.data(), meta.size(), 0), false);
    // An empty data entry when there are no values at all, which the readers
    // take without a warning.
    if (values == 0) add("analog-1-1-1", zip_source_buffer(zip.get(), nullptr, 0, 0), true);
    std::uint64_t entry = 0;
    for (std::uint64_t done = 0; done < values; done += chunkSamples) {
        const std::uint64_t n = std::min<std::uint64_t>(chunkSamples, values - done);
        add("analog-1-1-" + std::to_string(++entry),
            zip_source_file(zip.get(), spool.c_str(),
                            SigrokSink::kSpoolHeader + done * sizeof(float),
                            static_cast<zip_int64_t>(n * sizeof(float))),
            true);
    }

    // Building the archive takes a while for a long recording: a second Ctrl-C
    // meanwhile has libzip give up, removing the half-made archive, and then
    // quits.
    const StepUnderWay step(quit.steps);
    zip_register_cancel_callback_with_state(
        zip.get(),
        [](zip_t *, void *q) { return static_cast<const QuitSignal *>(q)->wanted() ? 1 : 0; },
        nullptr, &quit);
    const int closed = zip_close(zip.get());
    if (closed != 0 && quit.wanted()) {
        zip.reset();  // discards what it made
        quit.quit();
    }
    if (closed != 0) zipFail();
    static_cast<void>(zip.release());  // zip_close freed it
    if (quit.wanted()) quit.quit();
}

}  // namespace

SigrokSink::SigrokSink(std::string path, Options options, QuitSignal quit)
    : path_(std::move(path)), target_(path_), options_(std::move(options)), quit_(quit) {
    if (!validChannelName(options_.channel))
        throw std::invalid_argument("sigrok channel name \"" + options_.channel +
                                    "\": use 1 to 64 of A-Z a-z 0-9 _ - . +");
    if (options_.chunkSamples == 0) throw std::invalid_argument("sigrok chunk size 0");
    rate_ = sampleRate(info_.tick);

    parts_.push_back(path_);
    openPart();
}

std::vector<PartNote> SigrokSink::parts() const {
    std::vector<PartNote> out;
    // The parts before the last were finished when the line went.
    for (const std::string &name : parts_) out.push_back({name, true});
    out.back().written = finished_ && error_.empty();
    return out;
}

std::string SigrokSink::partName(const std::string &path, std::uint64_t part) {
    const std::filesystem::path p(path);
    std::filesystem::path name = p.stem();
    name += "-";
    name += std::to_string(part);
    name += p.extension();
    return (p.parent_path() / name).string();
}

// Checks the current part's file and makes its spool.
void SigrokSink::openPart() {
    namespace fs = std::filesystem;
    const std::string &path = parts_.back();
    target_ = path;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (fs::exists(st)) {
        // libzip replaces the file by renaming a new one over it: never over a
        // device or a directory, and through a symbolic link to its target.
        if (!fs::is_regular_file(st)) fail("not a regular file");
        const fs::path real = fs::canonical(path, ec);
        if (ec) fail(ec.message());
        target_ = real.string();
    }
    spoolPath_ = spoolOf(target_);
    // A spool with values is what a run that did not finish recorded: never
    // overwritten. One with its header only holds nothing and is taken over.
    int fd = ::open(spoolPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        struct stat old {};
        if (::stat(spoolPath_.c_str(), &old) != 0 || !S_ISREG(old.st_mode) ||
            static_cast<std::size_t>(old.st_size) > kSpoolHeader)
            fail(spoolPath_ + " holds what a run that did not finish recorded; build its " +
                 "archive with quelta-record --recover " + path + ", or remove it");
        fd = ::open(spoolPath_.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    }
    if (fd < 0) fail(std::strerror(errno));
    spool_.reset(fd);
    try {
        writeHeader();
    } catch (const OutputError &) {
        ::unlink(spoolPath_.c_str());
        throw;
    }
    chunk_.reserve(options_.chunkSamples);
}

SigrokSink::~SigrokSink() {
    if (finished_ || spool_.get() < 0) return;
    if (samples_ == 0) {
        ::unlink(spoolPath_.c_str());
        return;
    }
    // Kept for recover(), with what is still in memory if it goes.
    writeAll(spool_.get(), chunk_.data(), chunk_.size() * sizeof(float),
             static_cast<off_t>(kSpoolHeader + (samples_ - chunk_.size()) * sizeof(float)));
    try {
        writeHeader();
    } catch (const OutputError &) {
        // The values are there; recover() takes the header it had.
    }
}

void SigrokSink::lineLost() {
    if (!error_.empty()) throw OutputError(error_);
    // The instrument is away, so building the archive now holds up no sample.
    if (havePair_) finish();
}

void SigrokSink::resumed(const LineGap &gap) {
    if (!error_.empty()) throw OutputError(error_);
    // The part after the gap, or one that has no pair yet, follows it.
    if (finished_ || !havePair_) gap_ = gap;
}

// The first pair after a gap, in a part that was finished: the next part.
void SigrokSink::nextPart() {
    parts_.push_back(partName(path_, parts_.size() + 1));
    finished_ = false;
    havePair_ = false;
    samples_ = 0;
    gaps_ = {};
    openPart();
}

std::uint64_t SigrokSink::sampleRate(double tick) {
    const double hz = 1.0 / tick;
    if (!(tick > 0) || !std::isfinite(hz) || hz < 0.5 || hz >= 1.8e19)
        throw std::invalid_argument("a tick of " + number(tick) +
                                    " s gives no sample rate of at least 1 Hz");
    const double whole = std::round(hz);
    if (whole < 1 || std::fabs(hz - whole) > 1e-9 * whole)
        throw std::invalid_argument("a tick of " + number(tick) + " s is " + number(hz) +
                                    " Hz; a sigrok session file stores a whole number of Hz");
    return static_cast<std::uint64_t>(whole);
}

void SigrokSink::begin(const RunInfo &info) {
    try {
        rate_ = sampleRate(info.tick);
    } catch (const std::invalid_argument &e) {
        fail(e.what());
    }
    info_ = info;
    begun_ = true;
    writeHeader();
}

void SigrokSink::write(const Batch &batch) {
    if (!error_.empty()) throw OutputError(error_);
    if (batch.size() == 0) return;
    if (finished_) nextPart();
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const double t = batch.time(i);
        const auto v = static_cast<float>(batch.current(i));
        if (!havePair_) {
            havePair_ = true;
            firstTime_ = t;
        } else if (t != lastTime_ + 1) {
            const double step = std::round(t - lastTime_);
            if (step > 1 && step - 1 <= static_cast<double>(options_.maxHeldUnits)) {
                const auto missing = static_cast<std::uint64_t>(step - 1);
                put(lastValue_, missing);
                ++gaps_.held;
                gaps_.heldUnits += missing;
            } else if (step != 1) {
                ++gaps_.joins;
            }
        }
        put(v);
        lastTime_ = t;
        lastValue_ = v;
    }
    if (sync_.due()) syncSpool();
}

void SigrokSink::put(float value) {
    chunk_.push_back(value);
    ++samples_;
    if (chunk_.size() == options_.chunkSamples) spoolChunk();
}

void SigrokSink::put(float value, std::uint64_t count) {
    while (count > 0) {
        const std::size_t room = options_.chunkSamples - chunk_.size();
        const std::size_t n = count < room ? static_cast<std::size_t>(count) : room;
        chunk_.insert(chunk_.end(), n, value);
        samples_ += n;
        count -= n;
        if (chunk_.size() == options_.chunkSamples) spoolChunk();
    }
}

void SigrokSink::spoolChunk() {
    const std::uint64_t spooled = samples_ - chunk_.size();
    if (!writeAll(spool_.get(), chunk_.data(), chunk_.size() * sizeof(float),
                  static_cast<off_t>(kSpoolHeader + spooled * sizeof(float))))
        fail(std::strerror(errno));
    chunk_.clear();
}

// What came so far to the kernel and on its way to the disk, with the
// metadata that goes with it (as OutputFile::sync).
void SigrokSink::syncSpool() {
    spoolChunk();
    writeHeader();
    if (::sync_file_range(spool_.get(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
        fail(std::strerror(errno));
}

void SigrokSink::writeHeader() {
    std::string header = kSpoolMagic + metadata();
    if (header.size() >= kSpoolHeader) fail("the metadata does not fit the spool's header");
    header.resize(kSpoolHeader, '\0');
    if (!writeAll(spool_.get(), header.data(), header.size(), 0)) fail(std::strerror(errno));
}

std::string SigrokSink::metadata() const {
    std::string m;
    m += "# quelta-record " QUELTA_RECORD_VERSION;
    if (begun_) {
        m += " of " + printable(cut(info_.label));
        if (!info_.firmware.empty()) m += ", firmware " + printable(cut(info_.firmware));
        if (!info_.startedAt.empty()) m += ", started " + printable(info_.startedAt);
    }
    m += "\n# " + options_.channel + ": current in microamperes, one value per " +
         number(info_.tick) + " s device time unit";
    if (havePair_) m += ", the first at device time " + number(firstTime_);
    if (gap_)
        m += "\n# after a gap: the line went at " + printable(gap_->wentAt) +
             " and the instrument streamed again at " + printable(gap_->backAt) +
             ", after device time " + number(gap_->lastTime) + " of the part before";
    m += "\n# gaps held at the last value: " + std::to_string(gaps_.held) + " (" +
         std::to_string(gaps_.heldUnits) + " units); jumps joined: " + std::to_string(gaps_.joins) +
         "\n";
    m += "[global]\nsigrok version=";
    m += kSigrokVersion;
    m += "\n\n[device 1]\nsamplerate=" + rateText(rate_) +
         "\ntotal analog=1\nanalog1=" + options_.channel + "\n";
    return m;
}

void SigrokSink::finish() {
    if (!error_.empty()) throw OutputError(error_);
    if (finished_) return;
    spoolChunk();
    try {
        removeUnfinishedBuilds(target_);
        buildArchive(target_, spoolPath_, metadata(), samples_, options_.chunkSamples, quit_);
        syncToDisk(target_);
    } catch (const std::runtime_error &e) {
        fail(e.what());
    }
    finished_ = true;
    spool_.reset();
    ::unlink(spoolPath_.c_str());
    chunk_ = {};
}

std::uint64_t SigrokSink::recover(const std::string &path) {
    const std::string base = path.ends_with(".spool") ? path.substr(0, path.size() - 6) : path;
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string target = base;
    if (fs::exists(fs::symlink_status(base, ec))) {
        const fs::path real = fs::canonical(base, ec);
        if (!ec) target = real.string();
    }
    const std::string spool = spoolOf(target);
    const UniqueFd fd(::open(spool.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        throw std::invalid_argument(spool + ": " + std::strerror(errno) +
                                    "; nothing to recover for " + base);
    std::string header(kSpoolHeader, '\0');
    const ssize_t got = ::pread(fd.get(), header.data(), header.size(), 0);
    const std::size_t end = header.find('\0');
    if (!S_ISREG(st.st_mode) || got != static_cast<ssize_t>(kSpoolHeader) ||
        !header.starts_with(kSpoolMagic) || end == std::string::npos ||
        header.find("\nsamplerate=") > end)
        throw std::invalid_argument(spool + " is not the spool of a sigrok session; nothing to " +
                                    "recover for " + base);
    const std::string meta = "# recovered from " + printable(cut(spool)) +
                             ", which a run that did not finish left\n" +
                             header.substr(sizeof kSpoolMagic - 1, end - (sizeof kSpoolMagic - 1));
    // A value the run was killed in the middle of writing is not one.
    const std::uint64_t values =
        (static_cast<std::uint64_t>(st.st_size) - kSpoolHeader) / sizeof(float);
    try {
        removeUnfinishedBuilds(target);
        buildArchive(target, spool, meta, values, SigrokOptions{}.chunkSamples, {});
        syncToDisk(target);
    } catch (const std::runtime_error &e) {
        throw OutputError("cannot write " + base + ": " + e.what());
    }
    ::unlink(spool.c_str());
    return values;
}

void SigrokSink::fail(const std::string &reason) {
    if (error_.empty()) {
        error_ = "cannot write " + path_ + ": " + reason;
        if (samples_ > 0)
            error_ += "; " + spoolPath_ + " keeps the values recorded: quelta-record --recover " +
                      parts_.back() + " builds the archive once the cause is gone";
    }
    throw OutputError(error_);
}

}  // namespace record
