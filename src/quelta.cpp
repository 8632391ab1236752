// Device slots, the tty connection and command link, the reader thread with its
// reply handling, and the sample stream decoder.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// A process-wide layout is two exported values; an identity reply rewrites
// both under this lock, and a decoder that has no layout of its own reads both
// under it, so it never sees a length of one layout with the position of the other.
std::mutex LayoutLock;

bool IsOpenHandle(int handle) {
    return InTable(handle) &&
           (Runtime[handle].gate.load(std::memory_order_acquire) & kGateOpen) != 0;
}

bool WriteFrame(int handle, const unsigned char *data, int length) {
    SlotRuntime &rt = Runtime[handle];
    const int fd = QueltaDev[handle].fd;
    std::lock_guard<std::mutex> guard(rt.writeLock);
    using Clock = std::chrono::steady_clock;
    auto lastProgress = Clock::now();
    int done = 0;
    while (done < length) {
        const ssize_t n = write(fd, data + done, static_cast<size_t>(length - done));
        if (n > 0) {
            done += static_cast<int>(n);
            lastProgress = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) break;  // the line is gone
        // No room: wait for it, but not for ever and not past ClosePort.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            lastProgress + std::chrono::milliseconds(kWriteStallMs) - Clock::now());
        if (left.count() <= 0) break;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {rt.wakeFd, POLLIN, 0}};
        if (poll(fds, rt.wakeFd >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1) > 0 &&
            (fds[1].revents & POLLIN) != 0)
            break;
    }
    if (done == length) return true;
    rt.writeFailures.fetch_add(1, std::memory_order_relaxed);
    return false;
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

// Undoes what a failing OpenPort acquired, so that the slot holds no descriptor
// that is not its own and the next OpenPort on it starts clean; errno is left
// at the cause, for the host.
int FailOpen(DeviceRecord &d, SlotRuntime &rt, bool closeFd, int cause) {
    if (closeFd) close(d.fd);
    d.fd = -1;
    d.isOpen = 0;
    CloseWakeFds(rt);
    ReleaseBuffers(d);
    errno = cause;
    return -1;
}

void ReportInUse(const char *path) {
    std::fprintf(stderr, "quelta: cannot open %s: the port is in use by another program\n", path);
}

// Numbers the closes, so that a reused handle is the one closed longest ago.
// ClosePort may run on several threads at once, for different devices.
std::atomic<uint64_t> CloseCounter{0};

// The slot for the next OpenPort: SerialIndex while unused slots remain, then
// the one closed longest ago; 0 when every slot is open.
int PickSlot() {
    if (InTable(SerialIndex)) return SerialIndex;
    int best = 0;
    for (int s = 1; s < kSlotCount; ++s) {
        const SlotRuntime &rt = Runtime[s];
        // The gate first: a ClosePort clears closedAt before it closes the gate.
        if ((rt.gate.load(std::memory_order_seq_cst) & kGateOpen) != 0) continue;
        const uint64_t closed = rt.closedAt.load(std::memory_order_seq_cst);
        if (closed == 0) continue;
        if (best == 0 || closed < Runtime[best].closedAt.load(std::memory_order_relaxed)) best = s;
    }
    return best;
}

}  // namespace

namespace quelta {

// The slot keeps one carry buffer from OpenPort to ClosePort; its contents never
// matter after a reset.
void ResetSlot(int handle) {
    DeviceRecord &d = QueltaDev[handle];
    SlotRuntime &rt = Runtime[handle];
    StoreRelease(d.writePos, 0);
    StoreRelaxed(d.readPos, 0);
    StoreRelease(d.recvCount, uint64_t{0});
    StoreRelaxed(d.readCount, uint64_t{0});
    rt.claimed.store(0, std::memory_order_relaxed);
    rt.lost.store(0, std::memory_order_relaxed);
    rt.bytesDiscarded.store(0, std::memory_order_relaxed);
    rt.expansion = Expansion{};
    rt.nextAlone = true;
    rt.pendingPairs.store(0, std::memory_order_relaxed);
    PublishStamp(rt, ArrivalStamp{});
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
    LineOwnerChanged(Runtime[handle]);  // not streaming: the device's own reader reads
}

}  // namespace quelta

namespace {

// A raw 8N1 line at 921600 baud, the only rate the instrument speaks. Whatever
// an earlier program left set that could stall the link goes: hardware and
// software flow control are off.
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
    tio.c_cflag &= ~CRTSCTS;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VTIME] = 0;
    tio.c_cc[VMIN] = 1;
}

// An identity reply is one frame long; a start reply may follow it in the same read.
constexpr int kIdentityReplySize = 64;

void HandleIdentityReply(int handle, const unsigned char *buf, int count) {
    if (buf[0] != CmdIdentify) return;
    DeviceRecord &d = QueltaDev[handle];
    // Bytes the read did not deliver count as zero.
    auto byteAt = [&](int i) -> uint8_t { return i < count ? buf[i] : 0; };
    // Only a kind byte that the read delivered counts; a reply cut short leaves
    // the kind and the layouts alone.
    if (count > 58) {
        const int32_t kind = buf[58];
        {
            std::lock_guard<std::mutex> guard(LayoutLock);
            StoreRelaxed(TavikDevice, kind);
            if (kind == 0) {
                StoreRelaxed(PacketDataLen, PacketDataLenCommon);
                StoreRelaxed(PacketDataPos, int32_t{12});
            }
        }
        // This device decodes with the layout its own kind chose, whatever
        // another device of the process reported.
        Runtime[handle].layout.store(kind == 0 ? kLayout16 : kLayout8, std::memory_order_relaxed);
    }
    // Everything the reply sets is in place before the state says so: a host that
    // sees StateIdentified (acquire) reads the finished version text.
    char text[4] = {static_cast<char>(byteAt(8) + '0'), static_cast<char>(byteAt(9) + '0'),
                    static_cast<char>(byteAt(10) + '0'), '\0'};
    uint32_t packed;
    std::memcpy(&packed, text, sizeof packed);
    if (d.fwVersion != nullptr)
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

// A host that starts at once after OpenPort has its CmdStart answered right
// behind the identity reply, which then arrives in StateStarting: it is taken
// (version text and layout) as long as the device has not identified itself,
// and a start reply behind it in the same read is handled as a read of its own.
void HandleStartingRead(int handle, const unsigned char *buf, int count) {
    DeviceRecord &d = QueltaDev[handle];
    const bool identified = Runtime[handle].layout.load(std::memory_order_relaxed) != 0;
    if (buf[0] != CmdIdentify || identified) {
        HandleStartReply(handle, buf, count);
        return;
    }
    HandleIdentityReply(handle, buf, count);
    StoreRelaxed(d.state, static_cast<uint8_t>(StateStarting));
    if (count > kIdentityReplySize)
        HandleStartReply(handle, buf + kIdentityReplySize, count - kIdentityReplySize);
}

}  // namespace

namespace quelta {

void HandleRead(int handle, const unsigned char *buf, int count) {
    if (count <= 0) return;
    switch (LoadRelaxed(QueltaDev[handle].state)) {
        case StateAwaitIdentity:
            HandleIdentityReply(handle, buf, count);
            break;
        case StateStarting:
            HandleStartingRead(handle, buf, count);
            break;
        case StateIdentified:
            HandleStartReply(handle, buf, count);
            break;
        case StateStopped:
            // The host stopped: what still comes is the tail of the stream (or
            // the answer to a start the stop overtook). Bytes of it that begin
            // like a start reply must not start the instrument again.
            break;
        case StateStreaming:
            DataHandleEx(handle, buf, count);
            break;
        default:
            break;  // StateIdle and unknown states drop the read
    }
}

}  // namespace quelta

void DevReset(int handle) {
    SlotUse use(handle);
    if (!use) return;
    std::lock_guard<std::mutex> guard(Runtime[handle].lock);
    ResetSlot(handle);
}

void SendBinSum(unsigned char *frame) {
    frame[62] = 0x45;
    frame[63] = 0;
    for (int i = 0; i < 63; ++i) frame[63] = static_cast<unsigned char>(frame[63] + frame[i]);
}

int SendData(int handle, const unsigned char *data, int length) {
    SlotUse use(handle);
    if (!use) return -1;
    const DeviceRecord &d = QueltaDev[handle];
    if (d.fd <= 0 || d.isOpen == 0) return -1;
    if (data == nullptr || length <= 0) return 0;
    return WriteFrame(handle, data, length) ? 0 : -1;
}

int SendData_Ex(int handle, unsigned char code) {
    SlotUse use(handle);
    if (!use) return -1;
    if (QueltaDev[handle].isOpen == 0) return -1;
    unsigned char frame[kFrameSize] = {};
    frame[0] = code;
    SendBinSum(frame);
    return WriteFrame(handle, frame, kFrameSize) ? 0 : -1;
}

int OpenPort(const char *path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const size_t len = std::strlen(path);
    if (len > 15) {
        errno = ENAMETOOLONG;
        perror("Port name too long.\n");
        errno = ENAMETOOLONG;
        return -1;
    }
    const int s = PickSlot();
    if (s == 0) {
        std::fprintf(stderr,
                     "quelta: cannot open %s: all 127 device handles of this process are in use\n",
                     path);
        errno = EMFILE;
        return -1;
    }
    DeviceRecord &d = QueltaDev[s];
    SlotRuntime &rt = Runtime[s];
    // A slot handed out before starts as a fresh one would.
    if (rt.closedAt.load(std::memory_order_relaxed) != 0) d = DeviceRecord{};
    rt.stop.store(false, std::memory_order_relaxed);
    rt.lineGone.store(false, std::memory_order_relaxed);
    rt.lineError.store(0, std::memory_order_relaxed);
    rt.layout.store(0, std::memory_order_relaxed);
    rt.writeFailures.store(0, std::memory_order_relaxed);
    rt.readyWanted.store(false, std::memory_order_relaxed);
    rt.readyState.store(kReadyClear, std::memory_order_relaxed);
    ApplyDefaultBudget(rt);

    d.samples = static_cast<Sample *>(std::malloc(sizeof(Sample) * kRingSize));
    d.outBuf = static_cast<double *>(std::malloc(4 * sizeof(double)));
    d.fwVersion = static_cast<char *>(std::malloc(4));
    if (d.samples == nullptr || d.outBuf == nullptr || d.fwVersion == nullptr)
        return FailOpen(d, rt, false, ENOMEM);
    std::memset(d.fwVersion, 0, 4);  // empty text until the identity reply
    std::memcpy(d.portName, path, len + 1);
    d.baudRate = 921600;
    {
        std::lock_guard<std::mutex> guard(rt.lock);
        ResetSlot(s);
    }
    if (d.carryBuf == nullptr) return FailOpen(d, rt, false, ENOMEM);

    // The descriptor stays non-blocking: the reader reads only after poll, and a
    // read that finds nothing (another program took the bytes) returns at once.
    d.fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (d.fd <= 0) {
        const int err = errno;
        std::printf("Port(%s) open Fail.\n", path);
        std::fflush(stdout);
        if (err == EBUSY) ReportInUse(path);
        return FailOpen(d, rt, d.fd == 0, err);
    }
    d.isOpen = 1;
    // The port is ours alone: a cooperating program that locks it sees it busy,
    // and TIOCEXCL refuses further opens (except by root) until we close it.
    if (flock(d.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            ReportInUse(path);
            return FailOpen(d, rt, true, EBUSY);  // as TIOCEXCL refuses a second opener
        }
    }
    ioctl(d.fd, TIOCEXCL);
    if (fcntl(d.fd, F_SETFL, O_NONBLOCK) < 0) {
        const int err = errno;
        perror("Fcntl F_SETFL Error!\n");
        return FailOpen(d, rt, true, err);
    }
    termios tio;
    if (tcgetattr(d.fd, &tio) != 0) {
        const int err = errno;
        perror("tcgetattr error!\n");
        return FailOpen(d, rt, true, err);
    }
    ConfigureLine(tio);
    tcflush(d.fd, TCIFLUSH);
    if (tcsetattr(d.fd, TCSANOW, &tio) != 0) {
        const int err = errno;
        perror("tcsetattr Error!\n");
        return FailOpen(d, rt, true, err);
    }

    const int wakeError = OpenWakeFds(rt) ? 0 : errno;
    // The gate opens before the reader starts: the reader runs while its slot is
    // open. Nobody else knows the handle yet.
    rt.gate.fetch_or(kGateOpen, std::memory_order_release);
    const int created = wakeError != 0
                            ? wakeError
                            : pthread_create(&rt.thread, nullptr, fun_thread,
                                             reinterpret_cast<void *>(static_cast<intptr_t>(s)));
    if (created != 0) {
        rt.gate.fetch_and(~kGateOpen, std::memory_order_release);
        errno = created;
        perror("pthread_create Error!\n");
        return FailOpen(d, rt, true, created);
    }
    rt.hasThread = true;
    if (BudgetOn(rt)) BudgetChanged(s);
    SendData_Ex(s, CmdIdentify);
    if (s == SerialIndex) SerialIndex = s + 1;
    return s;
}

int ClosePort(int handle) {
    if (!InTable(handle)) return -1;
    DeviceRecord &d = QueltaDev[handle];
    SlotRuntime &rt = Runtime[handle];
    if ((rt.gate.load(std::memory_order_acquire) & kGateOpen) == 0) return -1;
    // Not to be reused while this close is under way; then close the gate:
    // calls that come now see a closed handle.
    const uint64_t closedBefore = rt.closedAt.exchange(0, std::memory_order_seq_cst);
    if ((rt.gate.fetch_and(~kGateOpen, std::memory_order_seq_cst) & kGateOpen) == 0) {
        rt.closedAt.store(closedBefore, std::memory_order_seq_cst);  // closed meanwhile
        return -1;
    }
    // End the reader's poll and any write waiting for room, and wake the hosts
    // that wait for samples; then let every call inside finish.
    rt.stop.store(true, std::memory_order_release);
    WakeReader(rt);
    NotifyHosts(handle);
    WaitGateDrained(rt.gate);
    if (rt.hasThread) {
        pthread_join(rt.thread, nullptr);
        rt.hasThread = false;
    }
    ReleaseBuffers(d);
    ioctl(d.fd, TIOCNXCL);
    close(d.fd);  // also releases the flock
    CloseWakeFds(rt);
    rt.closedAt.store(CloseCounter.fetch_add(1, std::memory_order_relaxed) + 1,
                      std::memory_order_seq_cst);
    if (BudgetOn(rt)) EndCoalescerIfIdle();
    return handle;
}

void *fun_thread(void *arg) {
    const int handle = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    if (!InTable(handle)) return nullptr;
    char name[16];
    std::snprintf(name, sizeof name, "quelta-rd%d", handle);
    pthread_setname_np(pthread_self(), name);
    SlotRuntime &rt = Runtime[handle];
    // A slot that is not open (a failed OpenPort, a call from outside) has no line to read.
    for (;;) {
        // Read before the checks: a budget set or cleared, or a ClosePort, after
        // them changes it, and the sleep below then returns at once.
        const uint32_t gen = rt.budgetGen.load(std::memory_order_seq_cst);
        if (rt.stop.load(std::memory_order_acquire) || !IsOpenHandle(handle)) break;
        // While a budget is set and the slot streams the coalescing reader
        // reads the line; it may have to learn that the slot streams now.
        if (CoalescerReads(rt, QueltaDev[handle])) {
            WakeCoalescer();
            WaitWord(rt.budgetGen, gen, nullptr);
        } else {
            SerialPort_DataReceived(handle);
        }
    }
    return nullptr;
}

void quelta::LineGone(int handle, int error) {
    SlotRuntime &rt = Runtime[handle];
    rt.lineError.store(error, std::memory_order_relaxed);
    rt.lineGone.store(true, std::memory_order_release);
    NotifyHosts(handle);
}

void SerialPort_DataReceived(int handle) {
    SlotUse use(handle);
    if (!use) return;
    DeviceRecord &d = QueltaDev[handle];
    SlotRuntime &rt = Runtime[handle];

    // Sleep until bytes arrive or ClosePort wakes us; a line that has gone away
    // is not read again, so the thread then waits for ClosePort alone.
    pollfd fds[2] = {{rt.wakeFd, POLLIN, 0}, {d.fd, POLLIN, 0}};
    const nfds_t nfds = rt.lineGone.load(std::memory_order_relaxed) ? 1 : 2;
    if (poll(fds, nfds, -1) <= 0 || (fds[0].revents & POLLIN) != 0 || nfds == 1) return;

    // A budget set meanwhile: the coalescing reader takes the line from here.
    if (CoalescerReads(rt, d)) return;

    // The descriptor is non-blocking: bytes that poll saw and another reader of
    // the tty took, or that StartSample's flush discarded, leave nothing to read
    // and the read returns at once.
    std::lock_guard<std::mutex> guard(rt.lock);
    unsigned char buf[kReadSize];
    const ssize_t n = read(d.fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        LineGone(handle, n == 0 ? 0 : errno);  // hang-up, or a dead device
        return;
    }
    const uint64_t before = d.recvCount;
    HandleRead(handle, buf, static_cast<int>(n));
    if (d.recvCount != before) NotifyHosts(handle, false);
}

namespace quelta {

// A sequence lock without fences (which ThreadSanitizer cannot follow): each
// field is stored with release, so a reader that sees a field of a newer stamp
// also sees the odd count stored before it; and loaded with acquire, so the
// count's second load comes after the fields'. Plain moves on x86.
void PublishStamp(SlotRuntime &rt, const ArrivalStamp &s) {
    const uint32_t seq = rt.stampSeq.load(std::memory_order_relaxed);
    rt.stampSeq.store(seq + 1, std::memory_order_relaxed);
    rt.stampDevice.store(s.device, std::memory_order_release);
    rt.stampMono.store(s.mono, std::memory_order_release);
    rt.stampReal.store(s.real, std::memory_order_release);
    rt.stamps.store(s.count, std::memory_order_release);
    rt.stampSeq.store(seq + 2, std::memory_order_release);
}

ArrivalStamp ReadStamp(const SlotRuntime &rt) {
    for (;;) {
        const uint32_t before = rt.stampSeq.load(std::memory_order_acquire);
        ArrivalStamp s;
        s.device = rt.stampDevice.load(std::memory_order_acquire);
        s.mono = rt.stampMono.load(std::memory_order_acquire);
        s.real = rt.stampReal.load(std::memory_order_acquire);
        s.count = rt.stamps.load(std::memory_order_acquire);
        if ((before & 1) == 0 && rt.stampSeq.load(std::memory_order_relaxed) == before) return s;
    }
}

PacketScan ScanPackets(const unsigned char *bytes, uint32_t total, uint32_t L, uint32_t *starts) {
    // Counts in locals: the result lives in memory that the byte reads may alias.
    uint32_t packets = 0;
    uint32_t dropped = 0;
    uint32_t i = 0;
    while (i + L <= total) {
        unsigned sum = 0;
        for (uint32_t k = 0; k < L - 1; ++k) sum += bytes[i + k];
        if ((sum & 0xFF) != bytes[i + L - 1]) {
            ++i;
            ++dropped;
            continue;
        }
        starts[packets++] = i;
        i += L;
    }
    return {packets, dropped, i};
}

}  // namespace quelta

void DataHandleEx(int handle, const unsigned char *bytes, int count) {
    if (!InTable(handle) || bytes == nullptr || count <= 0) return;
    DeviceRecord &d = QueltaDev[handle];
    SlotRuntime &rt = Runtime[handle];
    if (d.samples == nullptr || d.carryBuf == nullptr) return;
    // The read has just returned: this is when its bytes arrived, as near as
    // the host can tell (a late reader only ever makes it later).
    timespec mono{};
    timespec real{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &real);
    uint32_t L;
    int32_t P;
    if (const uint32_t own = rt.layout.load(std::memory_order_relaxed); own != 0) {
        L = own >> 8;
        P = static_cast<int32_t>(own & 0xFF);
    } else {
        std::lock_guard<std::mutex> guard(LayoutLock);
        L = LoadRelaxed(PacketDataLen);
        P = LoadRelaxed(PacketDataPos);
    }
    // Layouts that would read outside a packet are not decoded.
    if (L < kMinPacket || L > kCarrySize + 1 || P < 0 || static_cast<uint32_t>(P) + 4 > L) return;
    count = std::min(count, kReadSize);

    unsigned char in[kMaxJoined];
    const int carried = std::clamp(d.carryLen, 0, static_cast<int>(L) - 1);
    std::memcpy(in, d.carryBuf, static_cast<size_t>(carried));
    std::memcpy(in + carried, bytes, static_cast<size_t>(count));
    const uint32_t total = static_cast<uint32_t>(carried + count);

    uint32_t starts[kMaxJoined / kMinPacket];
    const PacketScan scan = ScanPackets(in, total, L, starts);
    if (scan.dropped != 0) rt.bytesDiscarded.fetch_add(scan.dropped, std::memory_order_relaxed);
    std::memcpy(d.carryBuf, in + scan.tail, total - scan.tail);
    d.carryLen = static_cast<int32_t>(total - scan.tail);
    // The current field is read as a 32-bit word; where its top byte is the
    // checksum, that byte counts as 0.
    const uint32_t fieldMask = static_cast<uint32_t>(P) + 4 == L ? 0x00FFFFFFu : 0xFFFFFFFFu;

    // The stream position lives in locals while the read's packets are stored
    // and conditioned, and is published once at the end (release): the host
    // polls the same cache line, and a store per sample would make the two
    // threads trade it for every sample.
    const uint32_t packets = scan.packets;
    if (packets == 0) return;
    int32_t pos = d.writePos;
    uint64_t received = d.recvCount;
    // The slots about to be rewritten are claimed before the first store, so a
    // consumer that lags by a whole ring sees that the slot it read may be torn.
    rt.claimed.store(received + packets, std::memory_order_relaxed);
    uint64_t lastRaw = d.lastRawTime;
    uint64_t offset = d.timeOffset;
    for (uint32_t k = 0; k < packets; ++k) {
        if (pos > kRingSize - 1) pos = 0;
        const uint32_t w = ulByteToU32(in, starts[k]);
        const uint64_t t = w & 0x1FFFFFFFu;
        const uint32_t m = ulByteToU32(in, starts[k] + static_cast<uint32_t>(P)) & fieldMask;
        // Negated modulo 2^32: a host-written PacketDataPos may read a field above 2^31.
        int32_t word = static_cast<int32_t>((w & 0x20000000u) != 0 ? 0u - m : m);
        if (pos == 0 && t == 0) word = InvCurSwitchToUA(d.stages[0].values[0]);
        if (t + kWrapTolerance < lastRaw) offset += kTimeWrap;
        lastRaw = t;
        StoreWord(d, pos, word);
        StoreTime(d, pos, t + offset);
        FilterAndSave(handle, pos);
        ++pos;
        ++received;
    }
    d.lastRawTime = lastRaw;
    d.timeOffset = offset;
    // Before the samples are published, so that a host that sees them sees
    // the stamp of their read too.
    PublishStamp(rt, {lastRaw + offset, mono.tv_sec * 1000000000LL + mono.tv_nsec,
                      real.tv_sec * 1000000000LL + real.tv_nsec,
                      rt.stamps.load(std::memory_order_relaxed) + 1});
    StoreRelease(d.writePos, pos);
    StoreRelease(d.recvCount, received);
}
