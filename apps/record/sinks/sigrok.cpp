#include "sigrok.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "signals.hpp"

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

}  // namespace

// The values of the full chunks, in a file of their own beside the output.
// Where /proc is there the name is removed at once and libzip reads the file
// through /proc/self/fd; otherwise the name goes with the spool.
struct SigrokSink::Spool {
    int fd = -1;
    std::string name;      // still in the directory when not empty
    std::string readPath;  // what libzip opens

    ~Spool() {
        if (fd >= 0) ::close(fd);
        if (!name.empty()) ::unlink(name.c_str());
    }
};

SigrokSink::SigrokSink(std::string path, Options options)
    : path_(std::move(path)), target_(path_), options_(std::move(options)) {
    if (!validChannelName(options_.channel))
        throw std::invalid_argument("sigrok channel name \"" + options_.channel +
                                    "\": use 1 to 64 of A-Z a-z 0-9 _ - . +");
    if (options_.chunkSamples == 0) throw std::invalid_argument("sigrok chunk size 0");
    rate_ = sampleRate(info_.tick);

    parts_.push_back(path_);
    openPart();
}

SigrokSink::~SigrokSink() = default;

std::string SigrokSink::partName(const std::string &path, std::uint64_t part) {
    const std::filesystem::path p(path);
    std::filesystem::path name = p.stem();
    name += "-" + std::to_string(part);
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
    const fs::path target(target_);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string name = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) fail(std::strerror(errno));
    spool_ = std::make_unique<Spool>();
    spool_->fd = fd;
    spool_->name = name;
    const std::string viaProc = "/proc/self/fd/" + std::to_string(fd);
    const int probe = ::open(viaProc.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        ::close(probe);
        ::unlink(name.c_str());
        spool_->name.clear();
        spool_->readPath = viaProc;
    } else {
        spool_->readPath = name;
    }
    chunk_.reserve(options_.chunkSamples);
}

void SigrokSink::lineLost() {
    if (!error_.empty()) throw OutputError(error_);
    // The instrument is away, so building the archive now holds up no sample.
    if (havePair_) finish();
}

void SigrokSink::resumed(const LineGap &gap) {
    if (!error_.empty()) throw OutputError(error_);
    if (finished_) gap_ = gap;
}

// The first pair after a gap, in a part that was finished: the next part.
void SigrokSink::nextPart() {
    parts_.push_back(partName(path_, parts_.size() + 1));
    finished_ = false;
    havePair_ = false;
    spooledChunks_ = 0;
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
    const auto *p = reinterpret_cast<const char *>(chunk_.data());
    std::size_t left = chunk_.size() * sizeof(float);
    while (left > 0) {
        const ssize_t n = ::write(spool_->fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(n < 0 ? std::strerror(errno) : "write error");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ++spooledChunks_;
    chunk_.clear();
}

std::string SigrokSink::metadata() const {
    std::string m;
    m += "# quelta-record " QUELTA_RECORD_VERSION;
    if (begun_) {
        m += " of " + printable(info_.label);
        if (!info_.firmware.empty()) m += ", firmware " + printable(info_.firmware);
        if (!info_.startedAt.empty()) m += ", started " + printable(info_.startedAt);
    }
    m += "\n# " + options_.channel + ": current in microamperes, one value per " +
         number(info_.tick) + " s device time unit";
    if (havePair_) m += ", the first at device time " + number(firstTime_);
    if (gap_)
        m += "\n# part " + std::to_string(parts_.size()) + " of the recording: the line went at " +
             printable(gap_->wentAt) + " and the instrument streamed again at " +
             printable(gap_->backAt) + ", after device time " + number(gap_->lastTime) +
             " of the part before";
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

    int code = 0;
    std::unique_ptr<zip_t, ZipDiscard> zip(
        zip_open(target_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!zip) {
        zip_error_t e;
        zip_error_init_with_code(&e, code);
        const std::string reason = zip_error_strerror(&e);
        zip_error_fini(&e);
        fail(reason);
    }
    auto zipFail = [&] { fail(zip_strerror(zip.get())); };

    // Buffers libzip reads at zip_close: they live until then.
    static constexpr char kVersion[] = "2";
    const std::string meta = metadata();
    auto addBuffer = [&](const char *name, const void *data, std::size_t size) {
        zip_source_t *src = zip_source_buffer(zip.get(), data, size, 0);
        if (src == nullptr) zipFail();
        const zip_int64_t index = zip_file_add(zip.get(), name, src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(src);
            zipFail();
        }
        return static_cast<zip_uint64_t>(index);
    };
    addBuffer("version", kVersion, sizeof kVersion - 1);
    addBuffer("metadata", meta.data(), meta.size());

    const std::uint64_t chunkBytes = options_.chunkSamples * sizeof(float);
    std::uint64_t entry = 0;
    auto entryName = [&] { return "analog-1-1-" + std::to_string(++entry); };
    for (std::uint64_t i = 0; i < spooledChunks_; ++i) {
        const std::string name = entryName();
        zip_source_t *src = zip_source_file(zip.get(), spool_->readPath.c_str(), i * chunkBytes,
                                            static_cast<zip_int64_t>(chunkBytes));
        if (src == nullptr) zipFail();
        const zip_int64_t index = zip_file_add(zip.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(src);
            zipFail();
        }
        if (zip_set_file_compression(zip.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                     kDeflateLevel) < 0)
            zipFail();
    }
    // The last, partial chunk straight from memory; an empty one when there
    // are no values at all, which the readers take without a warning.
    if (!chunk_.empty() || spooledChunks_ == 0) {
        const std::string name = entryName();
        const zip_uint64_t index =
            addBuffer(name.c_str(), chunk_.data(), chunk_.size() * sizeof(float));
        if (zip_set_file_compression(zip.get(), index, ZIP_CM_DEFLATE, kDeflateLevel) < 0)
            zipFail();
    }

    // Building the archive takes a while for a long recording: a second Ctrl-C
    // meanwhile has libzip give up, removing the half-made archive, and then
    // quits.
    {
        const CancellableStep step;
        zip_register_cancel_callback_with_state(
            zip.get(), [](zip_t *, void *) { return quitAsked() ? 1 : 0; }, nullptr, nullptr);
        const int closed = zip_close(zip.get());
        if (closed != 0 && quitAsked()) {
            zip.reset();  // discards what it made
            quitNow();
        }
        if (closed != 0) zipFail();
        if (quitAsked()) quitNow();
    }
    zip.release();
    finished_ = true;
    spool_.reset();
    chunk_ = {};
}

void SigrokSink::fail(const std::string &reason) {
    if (error_.empty()) error_ = "cannot write " + path_ + ": " + reason;
    throw OutputError(error_);
}

}  // namespace record
