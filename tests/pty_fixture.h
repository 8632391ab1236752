// A pseudo-terminal whose slave side the library opens as an instrument's tty, and
// whose master side the test reads and writes as the instrument.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelta.h"
#include "wait_for.h"

namespace testutil {

using Frame = std::array<uint8_t, 64>;

// Holds both ends of one pseudo-terminal for the length of a test and closes what is still open
// when it is destroyed. Open() opens the slave by its path and consumes the first frame; after
// that readFrames() collects what the library sent, FrameValid() can check it, and write() sends
// bytes the other way. Status() asks the library about the same handle. Copying is deleted because
// two owners would close the same descriptors.
class Pty {
  public:
    Pty() {
        char name[64];
        if (openpty(&master_, &slaveKeep_, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        // Raw mode stops the terminal from echoing, translating or line-buffering bytes, which
        // would corrupt binary frames.
        termios tio;
        tcgetattr(slaveKeep_, &tio);
        cfmakeraw(&tio);
        tcsetattr(slaveKeep_, TCSANOW, &tio);
        path_ = name;
    }
    ~Pty() {
        if (master_ >= 0) close(master_);
        if (slaveKeep_ >= 0) close(slaveKeep_);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    const std::string &path() const { return path_; }
    int master() const { return master_; }
    int slave() const { return slaveKeep_; }

    void write(std::span<const uint8_t> bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) done += static_cast<size_t>(n);
        }
    }

    // Reads exactly n bytes from the master, or fewer if the timeout passes first.
    std::vector<uint8_t> read(size_t n, std::chrono::milliseconds timeout) const {
        std::vector<uint8_t> out;
        // The deadline is fixed once, so each poll waits only for the time left and a slow trickle
        // of bytes can't stretch the timeout.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            uint8_t buf[512];
            // Capped at what is still wanted, so bytes of a following frame stay queued for the
            // next call.
            const ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (r > 0) out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    std::vector<Frame> readFrames(size_t count, std::chrono::milliseconds timeout) const {
        const auto bytes = read(count * 64, timeout);
        // The division drops an incomplete last frame: 150 bytes give 2 frames, and the 22 bytes
        // left over are discarded.
        std::vector<Frame> frames(bytes.size() / 64);
        for (size_t i = 0; i < frames.size(); ++i)
            std::copy_n(bytes.begin() + static_cast<long>(i * 64), 64, frames[i].begin());
        return frames;
    }

    // Simulates an unplug: the master goes away, the slave's reads fail.
    void hangUp() {
        close(master_);
        // With -1 here the destructor won't close a descriptor number that may since belong to
        // something else.
        master_ = -1;
        close(slaveKeep_);
        slaveKeep_ = -1;
    }

  private:
    int master_ = -1;
    int slaveKeep_ = -1;
    std::string path_;
};

// Opens a device on the pty and takes its CmdIdentify frame off the line.
inline int Open(Pty &pty) {
    const int h = OpenPort(pty.path().c_str());
    EXPECT_GT(h, 0);
    EXPECT_EQ(pty.readFrames(1, std::chrono::seconds(2)).size(), 1u);
    return h;
}

inline QueltaStatus Status(int h) {
    QueltaStatus s{};
    s.size = sizeof s;
    EXPECT_EQ(GetDeviceStatus(h, &s), 0);
    return s;
}

inline bool FrameValid(const Frame &f) {
    uint8_t sum = 0;
    // The sum wraps modulo 256 and takes in byte 62 but not byte 63, which holds it. A frame of
    // zeros with 0x45 in byte 62 therefore needs 0x45 in byte 63 too.
    for (int i = 0; i < 63; ++i) sum = static_cast<uint8_t>(sum + f[i]);
    return f[62] == 0x45 && f[63] == sum;
}

inline double ProcessCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace testutil
