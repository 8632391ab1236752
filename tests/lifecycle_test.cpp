// A device's life across threads and at the edges of the line: calls racing
// ClosePort, failed opens, a second program on the port, stalled and failed
// writes, a host that starts at once, handles handed out again. Interleavings
// are provoked by parking a thread on the slot lock, which the reader thread
// holds while it handles a read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "pty_fixture.h"
#include "quelta.h"
#include "wake_budget_mode.h"
#include "wire.h"

using namespace std::chrono_literals;
using testutil::Bytes;
using testutil::Frame;
using testutil::IdentityReply;
using testutil::LinkState;
using testutil::Open;
using testutil::Pty;
using testutil::StartReply;
using testutil::Status;
using testutil::WaitFor;

namespace {

// Runs fn on a thread of its own; Done() tells whether it has returned.
template <class R>
class Call {
  public:
    explicit Call(std::function<R()> fn) : future_(std::async(std::launch::async, std::move(fn))) {}
    bool Done(std::chrono::milliseconds wait = 0ms) {
        return future_.wait_for(wait) == std::future_status::ready;
    }
    // The result; a call that does not return in time fails the test process,
    // which could not end with the thread still inside the library.
    R Get(std::chrono::milliseconds timeout = 3000ms) {
        if (!Done(timeout)) {
            ADD_FAILURE() << "the call did not return";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        return future_.get();
    }

  private:
    std::future<R> future_;
};

class Lifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        Init();
        SetDisChargeEnable(0);
    }
    static uint32_t Users(int h) { return quelta::Runtime[h].gate.load() & quelta::kGateUsers; }
};

// A call parked inside the library keeps ClosePort waiting: nothing it uses is
// freed and the descriptor is not closed (and given to another file) under it.
TEST_F(Lifecycle, ClosePortWaitsForTheCallsInside) {
    struct Case {
        const char *name;
        std::function<void(int)> call;
    };
    const Case cases[] = {
        {"SetType", [](int h) { SetType(h, 1); }},
        {"StartSample", [](int h) { StartSample(h); }},
        {"StopSample", [](int h) { StopSample(h); }},
        {"GetCurrentLast", [](int h) { GetCurrentLast(h); }},
        {"DevReset", [](int h) { DevReset(h); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        const int h = Open(pty);
        const int fd = QueltaDev[h].fd;
        std::unique_lock<std::mutex> reading(quelta::Runtime[h].lock);
        Call<int> inside([&] {
            c.call(h);
            return 0;
        });
        ASSERT_TRUE(WaitFor([&] { return Users(h) > 0; }));
        ASSERT_FALSE(inside.Done(50ms)) << "the call does not wait for the slot lock";
        Call<int> closing([h] { return ClosePort(h); });
        EXPECT_FALSE(closing.Done(100ms)) << "ClosePort returned while a call was inside";
        // Were the descriptor closed now, this file would get its number.
        char name[] = "/tmp/quelta-lifecycle-XXXXXX";
        const int file = mkstemp(name);
        ASSERT_GE(file, 0);
        unlink(name);
        reading.unlock();
        EXPECT_EQ(inside.Get(), 0);
        EXPECT_EQ(closing.Get(), h);
        struct stat st;
        ASSERT_EQ(fstat(file, &st), 0);
        EXPECT_EQ(st.st_size, 0) << "a frame went into the file that got descriptor " << fd;
        close(file);
        EXPECT_EQ(Users(h), 0u);
    }
}

TEST_F(Lifecycle, AFailedOpenLeavesNoDescriptorToWriteTo) {
    char name[] = "/tmp/qnXXXXXX";  // a short path: OpenPort takes at most 15 characters
    const int made = mkstemp(name);
    ASSERT_GE(made, 0);
    close(made);
    const int s = SerialIndex;
    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenPort(name), -1);  // opens, but is not a terminal
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(SerialIndex, s);
    EXPECT_LT(QueltaDev[s].fd, 0);
    EXPECT_EQ(QueltaDev[s].isOpen, 0);
    // Another file now has the descriptor number the failed open had.
    const int other = open(name, O_RDWR);
    ASSERT_GE(other, 0);
    const unsigned char frame[64] = {CmdStop};
    EXPECT_EQ(SendData(s, frame, 64), -1);
    EXPECT_EQ(SendData_Ex(s, CmdStop), -1);
    Call<int> reader([s] {
        fun_thread(reinterpret_cast<void *>(static_cast<intptr_t>(s)));
        SerialPort_DataReceived(s);
        return 0;
    });
    EXPECT_EQ(reader.Get(), 0);  // both return at once on a slot that is not open
    struct stat st;
    ASSERT_EQ(fstat(other, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    close(other);
    unlink(name);
}

// A start reply that the reader handles while StopSample runs cannot leave the
// device streaming, nor acknowledge after the stop.
TEST_F(Lifecycle, StopSampleIsOrderedWithTheReadersStartReply) {
    Pty pty;
    const int h = Open(pty);
    ASSERT_EQ(StartSample(h), 0);
    ASSERT_EQ(pty.readFrames(1, 2s).size(), 1u);
    std::unique_lock<std::mutex> reading(quelta::Runtime[h].lock);
    Call<int> stop([h] { return StopSample(h); });
    ASSERT_FALSE(stop.Done(100ms));
    EXPECT_EQ(LinkState(h), StateStarting);  // not stopped behind the reader's back
    const Bytes reply = StartReply(QueltaDev[h].type, 0x800000 | 2500);
    quelta::HandleRead(h, reply.data(), static_cast<int>(reply.size()));
    reading.unlock();
    EXPECT_EQ(stop.Get(), 0);
    EXPECT_EQ(LinkState(h), StateStopped);
    const auto frames = pty.readFrames(2, 2s);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][0], CmdStartAck);
    EXPECT_EQ(frames[1][0], CmdStop);

    // What the line still brings after the stop (the stream's tail, a reply the
    // stop overtook) starts nothing, though it begins like a start reply.
    pty.write(reply);
    pty.write(testutil::Packet(8, 0x00000103 | (QueltaDev[h].type << 8), 0x000200));
    EXPECT_TRUE(pty.readFrames(1, 300ms).empty()) << "acknowledged a start after the stop";
    EXPECT_EQ(LinkState(h), StateStopped);
    EXPECT_EQ(ClosePort(h), h);
}

TEST_F(Lifecycle, GetCurrentWithoutACountIsRefused) {
    Pty pty;
    const int h = Open(pty);
    EXPECT_EQ(GetCurrent(h, nullptr), nullptr);
    EXPECT_EQ(ClosePort(h), h);
}

// Bytes that poll saw and another reader of the tty took leave the reader
// nothing to read: it returns at once instead of blocking with the slot lock.
TEST_F(Lifecycle, AnotherReaderOfTheTtyCannotStallTheDevice) {
    Pty pty;
    const int h = Open(pty);
    // The fixture's own descriptor of the tty, opened before ours: another program.
    const int thief = pty.slave();
    fcntl(thief, F_SETFL, fcntl(thief, F_GETFL) | O_NONBLOCK);
    std::unique_lock<std::mutex> reading(quelta::Runtime[h].lock);
    const uint8_t byte = 0x42;
    pty.write(std::span(&byte, 1));
    std::this_thread::sleep_for(50ms);  // the reader's poll has seen the byte
    uint8_t got = 0;
    ASSERT_TRUE(WaitFor([&] { return read(thief, &got, 1) == 1; }));
    reading.unlock();
    std::this_thread::sleep_for(50ms);  // the reader has found nothing to read
    Call<int> start([h] { return StartSample(h); });
    EXPECT_EQ(start.Get(), 0);
    Call<int> closing([h] { return ClosePort(h); });
    EXPECT_EQ(closing.Get(), h);
}

// Opens path as the user nobody (where this process may become it) or as
// ourselves; the errno of a failed open, 0 when it opened.
int OpenAsUnprivileged(const std::string &path) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0) {
            const passwd *nobody = getpwnam("nobody");
            if (nobody == nullptr || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
                _exit(200);
        }
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 201;
}

TEST_F(Lifecycle, APortIsForOneOpenerAtATime) {
    Pty pty;
    chmod(pty.path().c_str(), 0666);  // so that an unprivileged user could open it
    const int h = Open(pty);
    // A second opener in this process (the lock binds root too) fails at once.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(OpenPort(pty.path().c_str()), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(pty.path()), std::string::npos) << err;
    EXPECT_NE(err.find("in use"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // An unprivileged program cannot open the port at all while we hold it.
    const int opened = OpenAsUnprivileged(pty.path());
    ASSERT_NE(opened, 200) << "could not become an unprivileged user";
    EXPECT_EQ(opened, EBUSY);
    // The first opener is untouched: its line still works.
    pty.write(IdentityReply(1, 0, 3, 3));
    EXPECT_TRUE(WaitFor([&] { return LinkState(h) == StateIdentified; }));
    EXPECT_EQ(ClosePort(h), h);
    // Once closed, the port is free again.
    EXPECT_EQ(OpenAsUnprivileged(pty.path()), 0);
    const int again = Open(pty);
    EXPECT_EQ(ClosePort(again), again);
}

// Fills the pty's output towards the instrument until a write would block.
void FillLine(const Pty &pty) {
    const int fd = pty.slave();  // a descriptor of the tty of its own
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::vector<uint8_t> junk(4096, 0xEE);
    // The kernel takes a small write where a large one no longer fits, and moves
    // what was written on a little later: fill down to single bytes until a
    // pause brings no more room.
    for (bool progress = true; progress;) {
        progress = false;
        for (size_t chunk : {4096, 64, 1})
            while (write(fd, junk.data(), chunk) > 0) progress = true;
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
        std::this_thread::sleep_for(50ms);
    }
}

TEST_F(Lifecycle, AFrameThatCannotBeWrittenIsAFailure) {
    Pty pty;
    const int h = Open(pty);
    // A line that takes nothing: the command gives up after about a second.
    FillLine(pty);
    const auto t0 = std::chrono::steady_clock::now();
    Call<int> stalled([h] { return SetMode(h, 1); });
    EXPECT_EQ(stalled.Get(5s), -1);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GT(took, 500ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(QueltaDev[h].mode, 1);  // the setting stands, as when a send is refused
    EXPECT_EQ(Status(h).writeFailures, 1u);
    // ClosePort does not wait out a stalled write.
    Call<int> stopping([h] { return StopSample(h); });
    ASSERT_FALSE(stopping.Done(100ms));
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(Call<int>([h] { return ClosePort(h); }).Get(), h);
    EXPECT_EQ(stopping.Get(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 500ms);

    // A line that is gone fails at once.
    Pty gone;
    const int g = Open(gone);
    gone.hangUp();
    ASSERT_TRUE(WaitFor([&] { return Status(g).lineGone == 1; }));
    const auto t2 = std::chrono::steady_clock::now();
    EXPECT_EQ(SetVoltage(g, 5), -1);
    EXPECT_EQ(StartSample(g), -1);
    EXPECT_EQ(StopSample(g), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t2, 500ms);
    EXPECT_EQ(ClosePort(g), g);
}

// Streams `packets` to a device and checks what it stored.
void ExpectStored(int h, const Pty &pty, uint32_t L, uint32_t packets) {
    Bytes stream;
    for (uint32_t i = 0; i < packets; ++i) {
        const Bytes p = testutil::Packet(L, 100 + i, 10 + i);
        stream.insert(stream.end(), p.begin(), p.end());
    }
    pty.write(stream);
    ASSERT_TRUE(WaitFor([&] { return quelta::LoadAcquire(QueltaDev[h].recvCount) >= packets; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(quelta::LoadAcquire(QueltaDev[h].recvCount), static_cast<uint64_t>(packets));
    for (uint32_t i = 0; i < packets; ++i) {
        EXPECT_EQ(QueltaDev[h].samples[i].time, 100u + i);
        EXPECT_EQ(QueltaDev[h].samples[i].raw, static_cast<int32_t>(10 + i));
    }
}

// Brings an identified device to StateStreaming.
void Stream(Pty &pty, int h) {
    ASSERT_EQ(StartSample(h), 0);
    ASSERT_EQ(pty.readFrames(1, 2s).size(), 1u);
    pty.write(StartReply(QueltaDev[h].type, 0x800000 | 2500));
    ASSERT_EQ(pty.readFrames(1, 2s).size(), 1u);
    ASSERT_EQ(LinkState(h), StateStreaming);
}

TEST_F(Lifecycle, EachDeviceDecodesWithItsOwnPacketLayout) {
    Pty eight, sixteen;
    const int a = Open(eight);
    const int b = Open(sixteen);
    eight.write(IdentityReply(1, 0, 3, 3));
    ASSERT_TRUE(WaitFor([&] { return LinkState(a) == StateIdentified; }));
    sixteen.write(IdentityReply(1, 0, 3, 0));
    ASSERT_TRUE(WaitFor([&] { return LinkState(b) == StateIdentified; }));
    EXPECT_EQ(PacketDataLen, 16u);  // the process-wide values as before, for hosts that read them
    EXPECT_EQ(PacketDataPos, 12);
    EXPECT_EQ(TavikDevice, 0);
    Stream(eight, a);
    Stream(sixteen, b);
    ExpectStored(a, eight, 8, 300);
    ExpectStored(b, sixteen, 16, 300);
    EXPECT_EQ(Status(a).bytesDiscarded, 0u);
    EXPECT_EQ(ClosePort(a), a);
    EXPECT_EQ(ClosePort(b), b);
}

// A host that starts at once after OpenPort gets its start answered behind the
// identity reply; both are taken, in one read or in two.
TEST_F(Lifecycle, AnEarlyStartStillStreams) {
    for (bool oneRead : {true, false}) {
        SCOPED_TRACE(oneRead ? "one read" : "two reads");
        Pty pty;
        const int h = OpenPort(pty.path().c_str());
        ASSERT_GT(h, 0);
        ASSERT_EQ(StartSample(h), 0);
        ASSERT_EQ(pty.readFrames(2, 2s).size(), 2u);  // CmdIdentify, CmdStart
        const Bytes identity = IdentityReply(1, 0, 4, 0);
        const Bytes start = StartReply(QueltaDev[h].type, 0x800000 | 2500);
        if (oneRead) {
            Bytes both = identity;
            both.insert(both.end(), start.begin(), start.end());
            pty.write(both);
        } else {
            pty.write(identity);
            // Looked at under the slot lock, as the reader writes it under the lock.
            ASSERT_TRUE(WaitFor([&] {
                std::lock_guard<std::mutex> guard(quelta::Runtime[h].lock);
                return std::string(GetFwVersion(h)) == "104";
            }));
            EXPECT_EQ(LinkState(h), StateStarting);
            pty.write(start);
        }
        const auto ack = pty.readFrames(1, 2s);
        ASSERT_EQ(ack.size(), 1u);
        EXPECT_EQ(ack[0][0], CmdStartAck);
        EXPECT_EQ(LinkState(h), StateStreaming);
        EXPECT_STREQ(GetFwVersion(h), "104");
        ExpectStored(h, pty, 16, 50);  // the layout of kind 0
        EXPECT_EQ(ClosePort(h), h);
    }
}

TEST_F(Lifecycle, HandlesAreHandedOutAgainOnceAllWereUsed) {
    std::vector<std::unique_ptr<Pty>> ptys;
    for (int i = 1; i <= 127; ++i) {
        ptys.push_back(std::make_unique<Pty>());
        ASSERT_EQ(OpenPort(ptys.back()->path().c_str()), i);
    }
    // Every handle in use: one line that says so.
    Pty extra;
    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenPort(extra.path().c_str()), -1);
    EXPECT_EQ(errno, EMFILE);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("127"), std::string::npos);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(SerialIndex, 128);
    // The slot closed longest ago comes back first, as a fresh device.
    SetVoltage(40, 9);
    for (int h : {40, 7, 90}) ASSERT_EQ(ClosePort(h), h);
    EXPECT_EQ(OpenPort(extra.path().c_str()), 40);
    EXPECT_EQ(QueltaDev[40].voltage, 0);
    EXPECT_EQ(LinkState(40), StateAwaitIdentity);
    Pty more;
    EXPECT_EQ(OpenPort(more.path().c_str()), 7);
    for (int i = 1; i <= 127; ++i) {
        if (i == 90) continue;
        ASSERT_EQ(ClosePort(i), i);
    }
    // A long-running host that reconnects again and again never runs out.
    for (int round = 0; round < 300; ++round) {
        const int h = OpenPort(extra.path().c_str());
        ASSERT_GT(h, 0) << "round " << round;
        ASSERT_EQ(ClosePort(h), h);
    }

    // A slot whose ClosePort is under way (a call inside keeps it waiting) is
    // not handed out again, though it was the one closed longest ago before.
    const int h = OpenPort(extra.path().c_str());
    ASSERT_GT(h, 0);
    std::unique_lock<std::mutex> reading(quelta::Runtime[h].lock);
    Call<int> inside([h] { return SetType(h, 1); });
    ASSERT_TRUE(WaitFor([&] { return Users(h) > 0; }));
    Call<int> closing([h] { return ClosePort(h); });
    ASSERT_TRUE(WaitFor([&] { return (quelta::Runtime[h].gate.load() & quelta::kGateOpen) == 0; }));
    Call<int> opening([&] { return OpenPort(more.path().c_str()); });
    const int next = opening.Get();
    EXPECT_GT(next, 0);
    EXPECT_NE(next, h) << "a slot being closed was handed out";
    reading.unlock();
    inside.Get();
    EXPECT_EQ(closing.Get(), h);
    if (next > 0 && next != h) {
        EXPECT_EQ(ClosePort(next), next);
    }

    // Devices closed on several threads at once.
    std::vector<std::unique_ptr<Pty>> lines;
    std::vector<int> handles;
    for (int i = 0; i < 4; ++i) {
        lines.push_back(std::make_unique<Pty>());
        handles.push_back(OpenPort(lines.back()->path().c_str()));
        ASSERT_GT(handles.back(), 0);
    }
    std::vector<std::unique_ptr<Call<int>>> closes;
    for (int hc : handles)
        closes.push_back(std::make_unique<Call<int>>([hc] { return ClosePort(hc); }));
    for (size_t i = 0; i < handles.size(); ++i) EXPECT_EQ(closes[i]->Get(), handles[i]);
}

}  // namespace
