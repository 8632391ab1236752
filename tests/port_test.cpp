// The tty connection, the command link, the reader thread's replies and the
// control commands, with a pseudo-terminal standing in for the instrument.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include "internal.h"
#include "pty_fixture.h"
#include "quelta.h"
#include "wire.h"

using namespace std::chrono_literals;
using testutil::Frame;
using testutil::FrameValid;
using testutil::IdentityReply;
using testutil::LinkState;
using testutil::Open;
using testutil::Pty;
using testutil::StartReply;
using testutil::WaitFor;

namespace {

// Builds the frame a command should put on the line: the code in byte 0, the arguments from byte 1
// on, the rest zero. SendBinSum runs last because it derives bytes 62 and 63 from what is already
// in the frame.
Frame FrameWith(uint8_t code, std::initializer_list<uint8_t> args = {}) {
    Frame f{};
    f[0] = code;
    int i = 1;
    for (uint8_t a : args) f[i++] = a;
    SendBinSum(f.data());
    return f;
}

// Reads a slot's fields the way the library's own host calls do: under the
// slot's lock, which the reader thread holds while it handles a read.
template <class Fn>
auto Inspect(int h, Fn fn) {
    std::lock_guard<std::mutex> guard(quelta::Runtime[h].lock);
    // The auto return type makes the result a copy, built before the guard lets go of the lock. fn
    // must not call a library function that takes the same lock, such as SetType or
    // GetCurrentLast, because std::mutex is not recursive.
    return fn(QueltaDev[h]);
}

// Reads the sample counter without the slot lock. The field is a plain integer that may advance on
// another thread while a test looks at it, so it is loaded through atomic_ref.
uint64_t Received(int h) {
    return std::atomic_ref<uint64_t>(QueltaDev[h].recvCount).load(std::memory_order_acquire);
}

// Init runs before each test, and tests that expect their first open to return handle 1 rely on
// it.
class PortTest : public ::testing::Test {
  protected:
    void SetUp() override { Init(); }

    // Brings a device to StateStreaming through a start reply.
    void Stream(Pty &pty, int h, int32_t initialWord = 0x800000 | 2500) {
        ASSERT_EQ(StartSample(h), 0);
        // The start frame is taken off the line before the reply goes out, so the next frame read
        // is the acknowledge. The identify frame must have been read earlier, or it would turn up
        // here and fail the check for CmdStart.
        auto start = pty.readFrames(1, 2s);
        ASSERT_EQ(start.size(), 1u);
        ASSERT_EQ(start[0][0], CmdStart);
        // The reply has to carry the type the device is set to, as one with another type is
        // ignored. The default word seeds 2.5 uA, on the scale by which 400000 gives 400.0 uA.
        pty.write(StartReply(QueltaDev[h].type, initialWord));
        auto ack = pty.readFrames(1, 2s);
        ASSERT_EQ(ack.size(), 1u);
        EXPECT_EQ(ack[0], FrameWith(CmdStartAck));
        // There is no WaitFor here: once the acknowledge is on the line, the state must already be
        // StateStreaming.
        EXPECT_EQ(LinkState(h), StateStreaming);
    }
};

// Each failure prints its text and leaves its cause in errno.
TEST_F(PortTest, FailuresReportTheirTextOnTheirStream) {
    // Cleared so that EINVAL can only come from the call below.
    errno = 0;
    EXPECT_EQ(OpenPort(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenPort("/dev/abcdefghijklm"), -1);  // 16 characters
    EXPECT_EQ(errno, ENAMETOOLONG);
    // This is the form perror gives to a message that itself ends in a newline: the cause follows
    // on a second line, after the colon.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Port name too long.\n: " + std::string(std::strerror(ENAMETOOLONG)) + "\n");

    // A port that cannot be opened is reported on stdout, unlike the failures around it, and the
    // text does not name the cause; only errno does.
    testing::internal::CaptureStdout();
    EXPECT_EQ(OpenPort("/nonexistent/x"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Port(/nonexistent/x) open Fail.\n");

    // A regular file opens but is no terminal, so OpenPort fails only after it holds a descriptor.
    // The errno checked below must therefore survive its cleanup. The name has 14 characters,
    // within the limit of 15.
    char file[] = "/tmp/qltXXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenPort(file), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tcgetattr error!\n: " + std::string(std::strerror(ENOTTY)) + "\n");
    unlink(file);
    close(fd);
    // Four opens have failed by now, and the next handle to be given out is still 1.
    EXPECT_EQ(SerialIndex, 1);
    EXPECT_EQ(QueltaDev[1].samples, nullptr);  // what the failures acquired is released

    Pty pty;
    EXPECT_EQ(OpenPort(pty.path().c_str()), 1);  // the failures used up no handle
    Pty second;
    EXPECT_EQ(OpenPort(second.path().c_str()), 2);
    EXPECT_EQ(ClosePort(1), 1);
    EXPECT_EQ(ClosePort(2), 2);
}

TEST_F(PortTest, ConfiguresARawLineAndSendsOneIdentify) {
    Pty pty;
    // OpenPort takes at most 15 characters, so a longer pty name would make the rest of this test
    // fail for an unrelated reason.
    ASSERT_LE(pty.path().size(), 15u);
    // An earlier program left flow control on: with it a write can stall for ever.
    termios before;
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
    before.c_cflag |= CRTSCTS;
    before.c_iflag |= IXON | IXOFF | IXANY;
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &before), 0);
    const int h = OpenPort(pty.path().c_str());
    ASSERT_EQ(h, 1);
    EXPECT_STREQ(QueltaDev[h].portName, pty.path().c_str());
    EXPECT_EQ(QueltaDev[h].baudRate, 921600u);
    EXPECT_EQ(LinkState(h), StateAwaitIdentity);
    EXPECT_STREQ(GetFwVersion(h), "");

    termios tio;
    // Terminal settings belong to the tty and not to one descriptor, so the fixture's own
    // descriptor shows what OpenPort has set.
    ASSERT_EQ(tcgetattr(pty.slave(), &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B921600));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B921600));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (INPCK | ICRNL | IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    // Non-blocking (the reader reads only what poll saw, and another reader of
    // the tty cannot make it block), and not inherited by the host's children.
    EXPECT_NE(fcntl(QueltaDev[h].fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(QueltaDev[h].fd, F_GETFD) & FD_CLOEXEC, 0);

    // Asking for two frames and getting one shows that identify is sent once; the call waits up to
    // 300 ms for a second.
    const auto frames = pty.readFrames(2, 300ms);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][0], CmdIdentify);
    EXPECT_EQ(frames[0][62], 0x45);
    // Bytes 0 to 61 add up to 2, and 2 + 0x45 = 0x47.
    EXPECT_EQ(frames[0][63], 0x47);
    EXPECT_EQ(ClosePort(h), h);
}

TEST_F(PortTest, FrameChecksumKeepsEightBits) {
    Frame f{};
    f[0] = 0x60;
    f[1] = 0x60;  // bytes 0..61 add up to 0xC0
    // The sum takes in byte 62 as well: 0xC0 + 0x45 = 0x105, of which byte 63 keeps 0x05.
    SendBinSum(f.data());
    EXPECT_EQ(f[62], 0x45);
    EXPECT_EQ(f[63], 0x05);
    EXPECT_EQ(FrameWith(CmdStartAck)[63], 0x49);
    EXPECT_EQ(FrameWith(CmdStop)[63], 0x4A);
    // The arguments count too: 0x45 + 1 + 0 + 2 = 0x48, and the command code adds the remaining
    // 0x0B.
    EXPECT_EQ(FrameWith(CmdType, {1, 0, 2})[63], 0x53);
}

// A kind byte with the process-wide packet length and data position expected once the reply that
// carries it has been handled.
struct IdentityCase {
    uint8_t kind;
    uint32_t len;
    int32_t pos;
};

// The order of the cases matters, because Init does not run between them and the layout values
// outlive a device. Kind 3 has to come first, while the layout is still 8 and 4; kind 5 comes
// after kind 0 and expects 16 and 12 to have stayed.
TEST_F(PortTest, IdentityReplySetsVersionKindAndLayout) {
    for (const IdentityCase c :
         {IdentityCase{3, 8, 4}, IdentityCase{0, 16, 12}, IdentityCase{5, 16, 12}}) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        Pty pty;
        const int h = Open(pty);
        const char *before = GetFwVersion(h);
        pty.write(IdentityReply(1, 0, c.kind == 5 ? 10 : 3, c.kind));
        ASSERT_TRUE(WaitFor([&] { return LinkState(h) == StateIdentified; }));
        // The version is filled in where it stood, so a pointer fetched before the reply shows the
        // new text.
        EXPECT_EQ(GetFwVersion(h), before);
        // A version number becomes a character by adding it to '0', with no limit at 9: 10 gives
        // ':', the character after '9'.
        EXPECT_STREQ(GetFwVersion(h), c.kind == 5 ? "10:" : "103");
        EXPECT_EQ(TavikDevice, c.kind);
        EXPECT_EQ(PacketDataLen, c.len);  // kind 0 switches it for good
        EXPECT_EQ(PacketDataPos, c.pos);

        pty.write(IdentityReply(9, 9, 9, 7));  // a second reply is not taken
        // Nothing signals that a reply was ignored, so the test gives the reader a fixed time to
        // handle it.
        std::this_thread::sleep_for(50ms);
        EXPECT_STREQ(GetFwVersion(h), c.kind == 5 ? "10:" : "103");
        EXPECT_EQ(ClosePort(h), h);
    }
}

TEST_F(PortTest, ShortIdentityReplyGivesDefinedDigitsAndKeepsTheLayout) {
    Pty pty;
    const int h = Open(pty);
    // The reply ends with byte 8, the first version number. The two that did not arrive count as
    // 0, which makes the version "400".
    const std::vector<uint8_t> shortReply = {0x02, 0, 0, 0, 0, 0, 0, 0, 4};
    pty.write(shortReply);
    ASSERT_TRUE(WaitFor([&] { return LinkState(h) == StateIdentified; }));
    EXPECT_STREQ(GetFwVersion(h), "400");
    EXPECT_EQ(TavikDevice, 3);  // the kind byte was not delivered
    EXPECT_EQ(PacketDataLen, 8u);
    EXPECT_EQ(ClosePort(h), h);
}

TEST_F(PortTest, StartRepliesAndTheLinkStates) {
    Pty pty;
    const int h = Open(pty);
    // Type 1 is set so that the reply with type 0 further down is a mismatch.
    ASSERT_EQ(SetType(h, 1), 0);
    ASSERT_EQ(pty.readFrames(1, 2s).size(), 1u);

    ASSERT_EQ(StartSample(h), 0);
    const auto start = pty.readFrames(1, 2s);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_TRUE(FrameValid(start[0]));
    EXPECT_EQ(start[0][0], CmdStart);
    EXPECT_EQ(start[0][1], 1);
    EXPECT_EQ(start[0][2], 0);
    EXPECT_EQ(LinkState(h), StateStarting);

    pty.write(StartReply(0, 5));  // wrong type
    // The start code alone, cut off before the type. Neither this nor the mismatch may end the
    // wait for a start, since the correct reply below must still be taken.
    pty.write(std::vector<uint8_t>{0x03});
    EXPECT_TRUE(pty.readFrames(1, 200ms).empty());
    EXPECT_EQ(LinkState(h), StateStarting);

    pty.write(StartReply(1, 0x800000 | 400000));  // 400.0 uA seeds the stages
    EXPECT_EQ(pty.readFrames(1, 2s)[0], FrameWith(CmdStartAck));
    EXPECT_EQ(LinkState(h), StateStreaming);
    // Both ends of each window are checked, as the first value has to fill the window and not just
    // one entry.
    Inspect(h, [](DeviceRecord &d) {
        for (const FilterStage &st : d.stages) {
            EXPECT_EQ(st.fill, 20u);
            EXPECT_EQ(st.values[0], 400.0);
            EXPECT_EQ(st.values[st.window - 1], 400.0);
        }
    });

    EXPECT_EQ(StopSample(h), 0);
    EXPECT_EQ(pty.readFrames(1, 2s)[0], FrameWith(CmdStop));
    EXPECT_EQ(LinkState(h), StateStopped);
    // After the stop a start reply starts nothing: only StartSample does.
    pty.write(StartReply(1, 0, 2));
    EXPECT_TRUE(pty.readFrames(1, 300ms).empty());
    EXPECT_EQ(LinkState(h), StateStopped);
    // The late reply must not have seeded the stages again either, so the value from the first run
    // is still there.
    EXPECT_EQ(Inspect(h, [](DeviceRecord &d) { return d.stages[0].values[0]; }), 400.0);
    EXPECT_EQ(ClosePort(h), h);
}

TEST_F(PortTest, CommandFramesAndLimits) {
    Pty pty;
    const int h = Open(pty);
    // One call with its expected result and frame. No frame means that the call is refused and
    // must send nothing.
    struct Step {
        int result;
        std::function<int()> call;
        std::optional<Frame> frame;
    };
    // This global turns up as the third argument of the CmdType frames below.
    SampleModePriority = 2;
    // The steps build on each other. Mode 3 is accepted under type 0 and refused after type -1.
    // Power frames carry the voltage 118 and mode 0xFE set before them, and the start frame
    // carries type 0xFF and mode 0xFE. Limits apply to the signed value, so -1 and -2 pass and
    // travel as 0xFF and 0xFE. SetPower refuses 2 but sends -5 as 0.
    const Step steps[] = {
        {-1, [&] { return SetType(h, 2); }, std::nullopt},
        {0, [&] { return SetType(h, 0); }, FrameWith(CmdType, {0, 0, 2})},
        {0, [&] { return SetMode(h, 3); }, FrameWith(CmdMode, {3})},
        {0, [&] { return SetType(h, -1); }, FrameWith(CmdType, {0xFF, 0, 2})},
        {-1, [&] { return SetMode(h, 3); }, std::nullopt},
        {0, [&] { return SetMode(h, -2); }, FrameWith(CmdMode, {0xFE})},
        {0, [&] { return SetVoltage(h, 118); }, FrameWith(CmdVoltage, {118})},
        {-1, [&] { return SetVoltage(h, 119); }, std::nullopt},
        {-1, [&] { return SetPower(h, 2); }, std::nullopt},
        {0, [&] { return SetPower(h, 1); }, FrameWith(CmdPower, {118, 1, 0xFE})},
        {0, [&] { return SetPower(h, -5); }, FrameWith(CmdPower, {118, 0, 0xFE})},
        {0, [&] { return StartSample(h); }, FrameWith(CmdStart, {0xFF, 0xFE, 0})},
        {0, [&] { return StopSample(h); }, FrameWith(CmdStop)},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(steps[i].call(), steps[i].result);
        // Where no frame is expected the full timeout always passes, so it is kept short.
        const auto got = pty.readFrames(1, steps[i].frame ? 2000ms : 100ms);
        if (!steps[i].frame) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        // Bytes the command does not set may hold anything; compare the ones it does.
        const Frame &want = *steps[i].frame;
        EXPECT_TRUE(FrameValid(got[0]));
        EXPECT_EQ(got[0][0], want[0]);
        if (want[0] != CmdStop) {
            // The number of argument bytes to compare: one for mode and voltage, two for start,
            // three for type and power. The third start byte listed above is not compared.
            const int nargs = want[0] == CmdMode || want[0] == CmdVoltage ? 1
                              : want[0] == CmdStart                       ? 2
                                                                          : 3;
            for (int b = 1; b <= nargs; ++b) EXPECT_EQ(got[0][b], want[b]) << "byte " << b;
        }
    }
    EXPECT_EQ(QueltaDev[h].type, 0xFF);
    EXPECT_EQ(QueltaDev[h].stages[4].window, 20);  // table B
    EXPECT_EQ(QueltaDev[h].mode, 0xFE);
    EXPECT_EQ(QueltaDev[h].voltage, 118);
    EXPECT_EQ(ClosePort(h), h);
}

TEST_F(PortTest, SettingsStandWhenTheSendIsRefused) {
    Pty pty;
    const int h = Open(pty);
    // Only the link is shut: the handle stays valid, so the calls still get as far as changing the
    // settings before the send fails.
    QueltaDev[h].isOpen = 0;  // the link refuses every frame
    EXPECT_EQ(SetType(h, 1), -1);
    EXPECT_EQ(QueltaDev[h].type, 1);
    EXPECT_EQ(QueltaDev[h].filterStartThreshold, 500000.0);
    EXPECT_EQ(SetVoltage(h, 7), -1);
    EXPECT_EQ(QueltaDev[h].voltage, 7);
    EXPECT_EQ(StartSample(h), -1);
    EXPECT_EQ(LinkState(h), StateStarting);
    // StartSample replaces the threshold that SetType chose, even though its frame was refused.
    EXPECT_EQ(QueltaDev[h].filterStartThreshold, 4000000.0);
    EXPECT_EQ(StopSample(h), -1);  // the stop takes effect, but its frame was not sent
    EXPECT_EQ(LinkState(h), StateStopped);
    EXPECT_TRUE(pty.readFrames(1, 100ms).empty());
    QueltaDev[h].isOpen = 1;
    EXPECT_EQ(ClosePort(h), h);
}

// Commands in a row are all delivered, whole and in order, to an instrument that
// has not read any of them yet, and a start acknowledge from the reader thread
// does not cut into them.
TEST_F(PortTest, BackToBackCommandsAllArrive) {
    Pty pty;
    const int h = Open(pty);
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(SetType(h, 0), 0);
        ASSERT_EQ(SetMode(h, 1), 0);
        ASSERT_EQ(SetVoltage(h, 33), 0);
        ASSERT_EQ(SetPower(h, 1), 0);
        // The previous round's StartSample left the device waiting for a start reply, and type 0
        // matches, so the reader can send its acknowledge while this thread is sending commands.
        if (round == 10) pty.write(StartReply(0, 0));  // StateIdentified is not needed
        ASSERT_EQ(StartSample(h), 0);
    }
    // 20 rounds of 5 commands make 100 frames; the 101st leaves room for the acknowledge, which is
    // not required.
    const auto frames = pty.readFrames(101, 3s);
    ASSERT_GE(frames.size(), 100u);
    std::vector<uint8_t> codes;
    for (const Frame &f : frames) {
        EXPECT_TRUE(FrameValid(f));
        // The acknowledge may fall between two commands, so it is left out before the order is
        // checked.
        if (f[0] != CmdStartAck) codes.push_back(f[0]);
    }
    ASSERT_EQ(codes.size(), 100u);
    for (size_t i = 0; i < codes.size(); ++i) {
        const uint8_t want[] = {CmdType, CmdMode, CmdVoltage, CmdPower, CmdStart};
        EXPECT_EQ(codes[i], want[i % 5]) << i;
    }
    EXPECT_EQ(ClosePort(h), h);
}

TEST_F(PortTest, InvalidHandlesTouchNothing) {
    Pty pty;
    const int h = Open(pty);
    Pty other;
    const int closed = Open(other);
    ASSERT_EQ(ClosePort(closed), closed);
    // 0 and -1 lie below the handles and 128 and 1000 above the last one, 127; 77 is in range but
    // was never opened, and the last was opened and closed.
    for (int bad : {0, -1, 128, 1000, 77, closed}) {
        SCOPED_TRACE(bad);
        // A value other than 0, so that the check below proves GetCurrent wrote the count.
        int count = 123;
        EXPECT_EQ(GetCurrent(bad, &count), nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(std::isnan(GetCurrentLast(bad)));
        EXPECT_EQ(GetFwVersion(bad), nullptr);
        EXPECT_EQ(SetType(bad, 0), -1);
        EXPECT_EQ(SetMode(bad, 0), -1);
        EXPECT_EQ(SetVoltage(bad, 0), -1);
        EXPECT_EQ(SetPower(bad, 0), -1);
        EXPECT_EQ(StartSample(bad), -1);
        EXPECT_EQ(StopSample(bad), -1);
        EXPECT_EQ(SendData_Ex(bad, CmdStop), -1);
        EXPECT_EQ(SendData(bad, SendBuf, 64), -1);
        // It returns nothing to check; the test is that the call comes back and leaves the open
        // device alone.
        DevReset(bad);
        EXPECT_EQ(ClosePort(bad), -1);
    }
    EXPECT_EQ(LinkState(h), StateAwaitIdentity);
    EXPECT_TRUE(pty.readFrames(1, 100ms).empty());
    EXPECT_EQ(ClosePort(h), h);
}

TEST_F(PortTest, SecondCloseClosesNoDescriptor) {
    Pty pty;
    const int h = Open(pty);
    const int fd = QueltaDev[h].fd;
    ASSERT_EQ(ClosePort(h), h);
    EXPECT_EQ(QueltaDev[h].samples, nullptr);
    EXPECT_EQ(QueltaDev[h].outBuf, nullptr);
    EXPECT_EQ(QueltaDev[h].fwVersion, nullptr);
    EXPECT_EQ(QueltaDev[h].carryBuf, nullptr);
    // The descriptor number is given to another file; a second close must not close it.
    const int reused = open("/dev/null", O_RDONLY);
    // open returns the lowest free number, which is the one ClosePort has just released. Without
    // that match the second close would prove nothing.
    ASSERT_EQ(reused, fd);
    EXPECT_EQ(ClosePort(h), -1);
    // F_GETFD fails on a closed descriptor, so success shows that the file is still open.
    EXPECT_NE(fcntl(reused, F_GETFD), -1);
    close(reused);
    Pty next;
    EXPECT_EQ(OpenPort(next.path().c_str()), h + 1);  // handles are not reused
    EXPECT_EQ(ClosePort(h + 1), h + 1);
}

// Linux keeps one entry per thread in this directory. Names that begin with a dot are the
// directory's own entries, and the result is 0 if it cannot be opened.
int ThreadCount() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST_F(PortTest, CloseIsPromptOnAQuietLine) {
    {
        Pty warmUp;  // a sanitizer may start a helper thread with the first thread
        ClosePort(Open(warmUp));
    }
    const int threadsBefore = ThreadCount();
    Pty pty;
    const int h = Open(pty);
    EXPECT_GT(ThreadCount(), threadsBefore);
    // CPU time is counted for the whole process, so a reader that polled in a busy loop would use
    // far more than 0.1 s during the 500 ms.
    const double cpu0 = testutil::ProcessCpuSeconds();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(testutil::ProcessCpuSeconds() - cpu0, 0.1);  // the reader sleeps
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ClosePort(h), h);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // Checked without waiting: the reader thread must have ended by the time ClosePort returns.
    EXPECT_EQ(ThreadCount(), threadsBefore);
}

TEST_F(PortTest, HangUpStopsTheReaderWithoutSpinning) {
    Pty pty;
    const int h = Open(pty);
    Pty other;
    const int h2 = Open(other);
    Stream(pty, h);
    pty.hangUp();
    // Time for the reader to notice the hang-up before the measurement starts. poll reports a
    // hang-up at once on each call, so a reader that kept polling the dead line would burn close
    // to the full second measured below.
    std::this_thread::sleep_for(100ms);
    const double cpu0 = testutil::ProcessCpuSeconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(testutil::ProcessCpuSeconds() - cpu0, 0.2);
    // The other device still works.
    other.write(IdentityReply(2, 0, 1, 3));
    EXPECT_TRUE(WaitFor([&] { return LinkState(h2) == StateIdentified; }));
    // Closing has to stay quick even though this device's line is already gone.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ClosePort(h), h);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(ClosePort(h2), h2);
}

TEST_F(PortTest, StopThenGetCurrentIsNullUntilTheNextRun) {
    SetDisChargeEnable(0);
    Pty pty;
    const int h = Open(pty);
    Stream(pty, h);
    const uint8_t packet[] = {0x05, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x15};  // time 5, 16 uA
    pty.write(packet);
    int count = 0;
    // The count is in doubles, not samples: one sample gives a time and a current, hence 2.
    ASSERT_TRUE(WaitFor([&] { return GetCurrent(h, &count) != nullptr && count == 2; }));
    // Fetching does not use samples up: the same one comes back on another call.
    EXPECT_EQ(GetCurrent(h, &count)[1], 16.0);
    EXPECT_EQ(GetCurrentLast(h), 16.0);
    EXPECT_EQ(StopSample(h), 0);
    ASSERT_EQ(pty.readFrames(1, 2s)[0][0], CmdStop);
    // The stop hides the sample that was just readable, and the count goes back to 0 with it.
    EXPECT_EQ(GetCurrent(h, &count), nullptr);
    EXPECT_EQ(count, 0);
    pty.write(packet);  // dropped: stopped
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(GetCurrent(h, &count), nullptr);

    for (int run = 0; run < 2; ++run) {  // every run starts again at ring slot 0
        SCOPED_TRACE(run);
        Stream(pty, h);
        EXPECT_EQ(Received(h), 0u);
        // The 16.0 of the run before must be forgotten, not reported as the new run's latest
        // value.
        EXPECT_TRUE(std::isnan(GetCurrentLast(h)));
        pty.write(packet);
        const double *pairs = nullptr;
        // pairs keeps the pointer from the last poll, so the checks below read that result without
        // another call.
        ASSERT_TRUE(WaitFor([&] {
            return (pairs = GetCurrent(h, &count)) != nullptr && count == 2 &&
                   QueltaDev[h].readCount == 1;
        }));
        EXPECT_EQ(pairs[0], 5.0);
        EXPECT_EQ(pairs[1], 16.0);
    }
    EXPECT_EQ(ClosePort(h), h);
}

}  // namespace
