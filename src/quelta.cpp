// Device slots, the tty connection and command link, the reader thread with its
// reply handling, and the sample stream decoder.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

using namespace quelta;

DeviceRecord QueltaDev[128];
int32_t SerialIndex = 1;
int32_t TavikDevice = 3;
uint32_t PacketDataLen = 8;
int32_t PacketDataPos = 4;
uint32_t PacketDataLenCommon = 16;

namespace quelta {

SlotRuntime Runtime[kSlotCount];

bool IsOpenHandle(int handle) {
    return InTable(handle) && Runtime[handle].life.load(std::memory_order_acquire) == kOpen;
}

void WriteFrame(int handle, const unsigned char *data, int length) {
    const int fd = QueltaDev[handle].fd;
    std::lock_guard<std::mutex> guard(Runtime[handle].writeLock);
    int done = 0;
    while (done < length) {
        const ssize_t n = write(fd, data + done, static_cast<size_t>(length - done));
        if (n > 0) {
            done += static_cast<int>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else if (!(n < 0 && errno == EINTR)) {
            return;  // the line is gone; the frame cannot be delivered
        }
    }
}

}  // namespace quelta

namespace {

void ReleaseBuffers(DeviceRecord &d) {
    std::free(d.samples);
    d.samples = nullptr;
    std::free(d.outBuf);
    d.outBuf = nullptr;
    std::free(d.fwVersion);
    d.fwVersion = nullptr;
    std::free(d.carryBuf);
    d.carryBuf = nullptr;
}

// Undoes what a failing OpenPort acquired, so the next OpenPort on the slot starts clean.
int FailOpen(DeviceRecord &d, bool closeFd) {
    if (closeFd) close(d.fd);
    ReleaseBuffers(d);
    return -1;
}

}  // namespace

namespace quelta {

// The slot keeps one carry buffer from OpenPort to ClosePort; its contents never
// matter after a reset.
void ResetSlot(int handle) {
    DeviceRecord &d = QueltaDev[handle];
    StoreRelease(d.writePos, 0);
    StoreRelaxed(d.readPos, 0);
    StoreRelease(d.recvCount, uint64_t{0});
    StoreRelaxed(d.readCount, uint64_t{0});
    d.lastRawTime = 0;
    d.timeOffset = 0;
    d.kalmanReset = 1;
    d.disLast = 0.0;
    d.disActive = 0;
    d.disCount = 0;
    d.carryLen = 0;
    if (d.carryBuf == nullptr) d.carryBuf = static_cast<uint8_t *>(std::malloc(kCarrySize));
    d.stageSum = 0.0;
    d.stageMean = 0.0;
    d.stageCount = 6;
    d.filterStartThreshold = 4000000.0;
    StoreRelaxed(d.state, static_cast<uint8_t>(StateAwaitIdentity));
}

}  // namespace quelta

namespace {

// A raw 8N1 line at 921600 baud, the only rate the instrument speaks; a read
// waits for at least one byte, with no timeout.
void ConfigureLine(termios &tio) {
    cfmakeraw(&tio);
    cfsetispeed(&tio, B921600);
    cfsetospeed(&tio, B921600);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~CSIZE;
    tio.c_cflag |= CS8;
    tio.c_cflag &= ~PARENB;
    tio.c_iflag &= ~INPCK;
    tio.c_cflag &= ~CSTOPB;
    tio.c_cc[VTIME] = 0;
    tio.c_cc[VMIN] = 1;
}

void HandleIdentityReply(int handle, const unsigned char *buf, int count) {
    if (buf[0] != CmdIdentify) return;
    DeviceRecord &d = QueltaDev[handle];
    // Bytes the read did not deliver count as zero.
    auto byteAt = [&](int i) -> uint8_t { return i < count ? buf[i] : 0; };
    // The kind switches the packet layout of every device, so only a kind byte
    // that the read delivered counts; a reply cut short leaves kind and layout alone.
    if (count > 58) {
        const int32_t kind = buf[58];
        StoreRelaxed(TavikDevice, kind);
        if (kind == 0) {
            StoreRelaxed(PacketDataLen, PacketDataLenCommon);
            StoreRelaxed(PacketDataPos, int32_t{12});
        }
    }
    // Everything the reply sets is in place before the state says so: a host that
    // sees StateIdentified (acquire) reads the finished version text.
    char text[4] = {static_cast<char>(byteAt(8) + '0'), static_cast<char>(byteAt(9) + '0'),
                    static_cast<char>(byteAt(10) + '0'), '\0'};
    uint32_t packed;
    std::memcpy(&packed, text, sizeof packed);
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(d.fwVersion))
        .store(packed, std::memory_order_relaxed);
    StoreRelease(d.state, static_cast<uint8_t>(StateIdentified));
}

void HandleStartReply(int handle, const unsigned char *buf, int count) {
    DeviceRecord &d = QueltaDev[handle];
    if (count < 2 || buf[0] != CmdStart || buf[1] != LoadRelaxed(d.type)) return;
    StoreRelaxed(d.state, static_cast<uint8_t>(StateStreaming));
    if (count >= 6) {
        const double v = CurSwitchToUA(static_cast<int32_t>(ulByteToU32(buf, 2)));
        const uint32_t stages = std::min<uint32_t>(d.stageCount, 6);
        for (uint32_t i = 0; i < stages; ++i) {
            FilterStage &st = d.stages[i];
            std::fill_n(st.values, std::min<int>(st.window, 300), v);
            st.fill = 20;
        }
    }
    SendData_Ex(handle, CmdStartAck);
}

}  // namespace

namespace quelta {

void HandleRead(int handle, const unsigned char *buf, int count) {
    if (count <= 0) return;
    switch (LoadRelaxed(QueltaDev[handle].state)) {
        case StateAwaitIdentity:
            HandleIdentityReply(handle, buf, count);
            break;
        case StateIdentified:
        case StateStarting:
        case StateStopped:
            HandleStartReply(handle, buf, count);
            break;
        case StateStreaming:
            DataHandleEx(handle, buf, count);
            break;
        default:
            break;  // StateIdle and unknown states drop the read
    }
}

void FlushInput(int handle) {
    tcflush(QueltaDev[handle].fd, TCIFLUSH);
    Runtime[handle].flushes.fetch_add(1, std::memory_order_release);
}

}  // namespace quelta

void DevReset(int handle) {
    if (!IsOpenHandle(handle)) return;
    std::lock_guard<std::mutex> guard(Runtime[handle].lock);
    ResetSlot(handle);
}

void SendBinSum(unsigned char *frame) {
    frame[62] = 0x45;
    frame[63] = 0;
    for (int i = 0; i < 63; ++i) frame[63] = static_cast<unsigned char>(frame[63] + frame[i]);
}

int SendData(int handle, const unsigned char *data, int length) {
    if (!InTable(handle) || Runtime[handle].life.load(std::memory_order_acquire) == kClosed)
        return -1;
    const DeviceRecord &d = QueltaDev[handle];
    if (d.fd <= 0 || d.isOpen == 0) return -1;
    if (data != nullptr && length > 0) WriteFrame(handle, data, length);
    return 0;
}

int SendData_Ex(int handle, unsigned char code) {
    if (!InTable(handle) || Runtime[handle].life.load(std::memory_order_acquire) == kClosed)
        return -1;
    if (QueltaDev[handle].isOpen == 0) return -1;
    unsigned char frame[kFrameSize] = {};
    frame[0] = code;
    SendBinSum(frame);
    WriteFrame(handle, frame, kFrameSize);
    return 0;
}

int OpenPort(const char *path) {
    if (path == nullptr) return -1;
    const size_t len = std::strlen(path);
    if (len > 15) {
        perror("Port name too long.\n");
        return -1;
    }
    const int s = SerialIndex;
    if (!InTable(s)) {
        std::fprintf(stderr,
                     "quelta: cannot open %s: all 127 device handles of this process are in use\n",
                     path);
        return -1;
    }
    DeviceRecord &d = QueltaDev[s];
    SlotRuntime &rt = Runtime[s];

    d.samples = static_cast<Sample *>(std::malloc(sizeof(Sample) * kRingSize));
    d.outBuf = static_cast<double *>(std::malloc(4 * sizeof(double)));
    d.fwVersion = static_cast<char *>(std::malloc(4));
    if (d.samples == nullptr || d.outBuf == nullptr || d.fwVersion == nullptr)
        return FailOpen(d, false);
    std::memset(d.fwVersion, 0, 4);  // empty text until the identity reply
    std::memcpy(d.portName, path, len + 1);
    d.baudRate = 921600;
    {
        std::lock_guard<std::mutex> guard(rt.lock);
        ResetSlot(s);
    }
    if (d.carryBuf == nullptr) return FailOpen(d, false);

    d.fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (d.fd <= 0) {
        std::printf("Port(%s) open Fail.\n", path);
        std::fflush(stdout);
        return FailOpen(d, d.fd == 0);
    }
    d.isOpen = 1;
    if (fcntl(d.fd, F_SETFL, 0) < 0) {
        perror("Fcntl F_SETFL Error!\n");
        return FailOpen(d, true);
    }
    termios tio;
    if (tcgetattr(d.fd, &tio) != 0) {
        perror("tcgetattr error!\n");
        return FailOpen(d, true);
    }
    ConfigureLine(tio);
    tcflush(d.fd, TCIFLUSH);
    if (tcsetattr(d.fd, TCSANOW, &tio) != 0) {
        perror("tcsetattr Error!\n");
        return FailOpen(d, true);
    }

    rt.wakeFd = eventfd(0, EFD_CLOEXEC);
    rt.stop.store(false, std::memory_order_relaxed);
    rt.lineGone.store(false, std::memory_order_relaxed);
    const int created = rt.wakeFd < 0
                            ? EAGAIN
                            : pthread_create(&rt.thread, nullptr, fun_thread,
                                             reinterpret_cast<void *>(static_cast<intptr_t>(s)));
    if (created != 0) {
        errno = created;
        perror("pthread_create Error!\n");
        if (rt.wakeFd >= 0) close(rt.wakeFd);
        rt.wakeFd = -1;
        return FailOpen(d, true);
    }
    rt.hasThread = true;
    rt.life.store(kOpen, std::memory_order_release);
    SendData_Ex(s, CmdIdentify);
    SerialIndex = s + 1;
    return s;
}

int ClosePort(int handle) {
    if (!IsOpenHandle(handle)) return -1;
    DeviceRecord &d = QueltaDev[handle];
    SlotRuntime &rt = Runtime[handle];
    rt.life.store(kClosed, std::memory_order_release);
    if (rt.hasThread) {
        rt.stop.store(true, std::memory_order_release);
        const uint64_t one = 1;
        ssize_t ignored = write(rt.wakeFd, &one, sizeof one);
        (void)ignored;
        pthread_join(rt.thread, nullptr);
        rt.hasThread = false;
        close(rt.wakeFd);
        rt.wakeFd = -1;
    }
    ReleaseBuffers(d);
    close(d.fd);
    return handle;
}

void *fun_thread(void *arg) {
    const int handle = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    if (!InTable(handle)) return nullptr;
    char name[16];
    std::snprintf(name, sizeof name, "quelta-rd%d", handle);
    pthread_setname_np(pthread_self(), name);
    while (!Runtime[handle].stop.load(std::memory_order_acquire)) SerialPort_DataReceived(handle);
    return nullptr;
}

void SerialPort_DataReceived(int handle) {
    if (!InTable(handle)) return;
    DeviceRecord &d = QueltaDev[handle];
    SlotRuntime &rt = Runtime[handle];

    // Sleep until bytes arrive or ClosePort wakes us; a device that has gone
    // away is not read again, so the thread waits for ClosePort alone.
    const uint32_t flushesBefore = rt.flushes.load(std::memory_order_acquire);
    pollfd fds[2] = {{rt.wakeFd, POLLIN, 0}, {d.fd, POLLIN, 0}};
    const nfds_t nfds = rt.lineGone.load(std::memory_order_relaxed) ? 1 : 2;
    if (poll(fds, nfds, -1) <= 0 || (fds[0].revents & POLLIN) != 0 || nfds == 1) return;

    // The read blocks, and only ClosePort's wake-up ends the thread, so it reads
    // only bytes that are there. The bytes poll saw are still there unless
    // StartSample or StopSample discarded the input since, under this lock; only
    // then is the queue asked. A line that hung up is read at once; the read
    // fails without blocking.
    std::lock_guard<std::mutex> guard(rt.lock);
    int queued = 0;
    if ((fds[1].revents & (POLLHUP | POLLERR)) == 0 &&
        rt.flushes.load(std::memory_order_relaxed) != flushesBefore &&
        ioctl(d.fd, FIONREAD, &queued) == 0 && queued <= 0)
        return;
    unsigned char buf[kReadSize];
    const ssize_t n = read(d.fd, buf, sizeof buf);
    if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        rt.lineGone.store(true, std::memory_order_relaxed);  // hang-up or a dead device
        return;
    }
    HandleRead(handle, buf, static_cast<int>(n));
}

void DataHandleEx(int handle, const unsigned char *bytes, int count) {
    if (!InTable(handle) || bytes == nullptr || count <= 0) return;
    DeviceRecord &d = QueltaDev[handle];
    if (d.samples == nullptr || d.carryBuf == nullptr) return;
    const uint32_t L = LoadRelaxed(PacketDataLen);
    const int32_t P = LoadRelaxed(PacketDataPos);
    // Layouts that would read outside a packet are not decoded.
    if (L < 5 || L > kCarrySize + 1 || P < 0 || static_cast<uint32_t>(P) + 4 > L) return;
    count = std::min(count, kReadSize);

    unsigned char in[kMaxJoined];
    unsigned char out[kMaxJoined];
    const int carried = std::clamp(d.carryLen, 0, static_cast<int>(L) - 1);
    std::memcpy(in, d.carryBuf, static_cast<size_t>(carried));
    std::memcpy(in + carried, bytes, static_cast<size_t>(count));
    const uint32_t total = static_cast<uint32_t>(carried + count);

    // Take L bytes as a packet where their checksum matches, else drop one byte.
    uint32_t n = 0;
    uint32_t i = 0;
    while (i < total) {
        if (i + L > total) {
            std::memcpy(out + n, in + i, total - i);
            n += total - i;
            break;
        }
        unsigned sum = 0;
        for (uint32_t k = 0; k < L - 1; ++k) sum += in[i + k];
        if ((sum & 0xFF) != in[i + L - 1]) {
            ++i;
            continue;
        }
        std::memcpy(out + n, in + i, L - 1);
        out[n + L - 1] = 0;
        n += L;
        i += L;
    }

    const uint32_t tail = n % L;
    std::memcpy(d.carryBuf, out + n - tail, tail);
    d.carryLen = static_cast<int32_t>(tail);

    // The stream position lives in locals while the read's packets are stored
    // and conditioned, and is published once at the end (release): the host
    // polls the same cache line, and a store per sample would make the two
    // threads trade it for every sample.
    const uint32_t packets = n / L;
    if (packets == 0) return;
    int32_t pos = d.writePos;
    uint64_t received = d.recvCount;
    uint64_t lastRaw = d.lastRawTime;
    uint64_t offset = d.timeOffset;
    for (uint32_t k = 0; k < packets; ++k) {
        if (pos > kRingSize - 1) pos = 0;
        const uint32_t w = ulByteToU32(out, k * L);
        const uint64_t t = w & 0x1FFFFFFFu;
        const uint32_t m = ulByteToU32(out, k * L + static_cast<uint32_t>(P));
        // Negated modulo 2^32: a host-written PacketDataPos may read a field above 2^31.
        int32_t word = static_cast<int32_t>((w & 0x20000000u) != 0 ? 0u - m : m);
        if (pos == 0 && t == 0) word = InvCurSwitchToUA(d.stages[0].values[0]);
        if (t + kWrapTolerance < lastRaw) offset += kTimeWrap;
        lastRaw = t;
        Sample &s = d.samples[pos];
        StoreWord(d, pos, word);
        std::atomic_ref<uint64_t>(s.time).store(t + offset, std::memory_order_relaxed);
        FilterAndSave(handle, pos);
        ++pos;
        ++received;
    }
    d.lastRawTime = lastRaw;
    d.timeOffset = offset;
    StoreRelease(d.writePos, pos);
    StoreRelease(d.recvCount, received);
}
