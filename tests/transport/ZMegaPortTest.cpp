/*
 * Checks the port's pool of buckets and the per-kind lists that datagrams are filed into. A filler
 * takes a bucket with getEmtpyBucket, which reuses a pooled bucket or creates one. It fills the
 * addresses and buffer and hands the bucket to fillRTPBucket or fillSIPBucket, which lists it by
 * payload type or as signalling, or drops it back to the pool. Consumers take buckets with
 * getRTPBucket or getSIPBucket and must return each one with returnEmptyBucket. The pool is
 * balanced whenever empty buckets equal created ones, and destruction checks that. The wait calls
 * block until a fill of their kind or a wake event, and /proc readings show which threads were
 * actually woken.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZInstance.h"
#include "ZMegaPort.h"
#include "ZPortable.h"
#include "ZRTP.h"
#include "ZTestRelay.h"
#include "ZTestSupport.h"

using namespace transporttest;

namespace {

// Builds a 12-byte RTP header: 0x80 marks version 2, byte 1 is the payload type, and bytes 2-3
// hold the sequence big-endian (258 gives 0x01 0x02). The timestamp and SSRC stay zero, and the
// payload follows, 16 bytes in all by default.
std::string rtpPacket(int payloadType, int sequence, const std::string& payload = "data") {
    std::string packet(12, '\0');
    packet[0] = static_cast<char>(0x80);
    packet[1] = static_cast<char>(payloadType);
    packet[2] = static_cast<char>(sequence >> 8);
    packet[3] = static_cast<char>(sequence);
    return packet + payload;
}

// What a filer does with a received buffer: RTP by type, everything else to signalling.
void file(ZMegaPort& port, const std::string& buffer, const std::wstring& from = L"10.0.0.2:5000") {
    ZMegaPortBucket* bucket = port.getEmtpyBucket();
    bucket->to = L"10.0.0.1:4000";
    bucket->from = from;
    bucket->buffer = buffer;
    // ZIsRTP decides the list. The short 11-byte buffer that starts with 0x80 ends up in
    // signalling.
    if (ZIsRTP(buffer))
        port.fillRTPBucket(bucket);
    else
        port.fillSIPBucket(bucket);
}

// Takes every bucket of the list, returning each to the pool; their buffers in order.
std::vector<std::string> drainRTP(ZMegaPort& port, int payloadType) {
    std::vector<std::string> buffers;
    // The loop stops when the list is empty and the getter returns null.
    while (ZMegaPortBucket* bucket = port.getRTPBucket(static_cast<std::uint8_t>(payloadType))) {
        buffers.push_back(bucket->buffer);
        port.returnEmptyBucket(bucket);
    }
    return buffers;
}

std::vector<std::string> drainSIP(ZMegaPort& port) {
    std::vector<std::string> buffers;
    while (ZMegaPortBucket* bucket = port.getSIPBucket()) {
        buffers.push_back(bucket->buffer);
        port.returnEmptyBucket(bucket);
    }
    return buffers;
}

// A thread's count of voluntary context switches: how often it went to
// sleep, and so, for a thread parked in one wait, how often it was woken.
long wakeUpsOf(long tid) {
    // The thread's status file is read. If it or the line is missing, the result is -1.
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

// Whether the thread is asleep (in a wait) right now.
bool isSleeping(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state follows the last ')', because the command name in parentheses may itself hold ')'
    // or spaces. For "pid (name) S ..." the state is at paren + 2.
    const std::size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
}

const wchar_t* const kUnsupportedType =
    L"WARNING Attempting to fill RTP bucket for unsupported payload type #";

}  // namespace

// Rows share one port. Every list is drained for each row, so a packet filed into the wrong list
// also fails. A sender report is filed with audio. Types 5 and 255 are dropped with one warning.
// The short buffer, text and an empty datagram go to signalling.
TEST(ZMegaPort, FilesEachPacketInTheListOfItsKindAndKeepsThePoolAccounted) {
    struct Row {
        const char* what;
        std::string buffer;
        int list;  // an RTP payload type, 0 for signalling, -1 for dropped
    };
    const std::vector<Row> rows = {
        {"audio", rtpPacket(ZRTP_AUDIO, 1), ZRTP_AUDIO},
        {"video", rtpPacket(ZRTP_VIDEO, 2), ZRTP_VIDEO},
        {"file transfer", rtpPacket(ZRTP_FILE, 3), ZRTP_FILE},
        {"screen", rtpPacket(ZRTP_SCREEN, 4), ZRTP_SCREEN},
        {"sender report", rtpPacket(ZRTCP_SENDER_REPORT, 5), ZRTP_AUDIO},
        {"type 5", rtpPacket(5, 6), -1},
        {"type 255", rtpPacket(255, 7), -1},
        {"11 bytes starting 0x80", std::string("\x80\x01", 2) + std::string(9, 'x'), 0},
        {"a text message", "PING / HTTP/1.1\r\nCSeq: 7\r\n\r\n", 0},
        {"an empty datagram", "", 0},
    };
    std::unique_ptr<ZMegaPort> portOwner(ZSAFENEW(ZMegaPort, L"me@zandrel"));
    ZMegaPort& port = *portOwner;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ZLogCapture log;
        file(port, row.buffer);
        std::vector<std::string> expected{row.buffer};
        for (const int type : {ZRTP_AUDIO, ZRTP_VIDEO, ZRTP_FILE, ZRTP_SCREEN})
            EXPECT_EQ(drainRTP(port, type), type == row.list ? expected : std::vector<std::string>());
        if (row.list == -1) {
            // A dropped type must not be listed under its own number either.
            EXPECT_TRUE(drainRTP(port, static_cast<unsigned char>(row.buffer[1])).empty());
        }
        EXPECT_EQ(drainSIP(port), row.list == 0 ? expected : std::vector<std::string>());
        EXPECT_EQ(log.count(kUnsupportedType), row.list == -1 ? 1 : 0);
        // After each row the pool is whole again: the consumer returned the bucket, or the port
        // did on a drop.
        EXPECT_EQ(port.getNumEmptyBuckets(), port.getNumBucketsCreated());
    }
    // One bucket served every row: nothing leaked out of the pool.
    EXPECT_EQ(port.getNumBucketsCreated(), 1);
}

TEST(ZMegaPort, DropsAnUnsupportedTypeWithItsNumberAndTheBucketReturnsToThePool) {
    std::unique_ptr<ZMegaPort> portOwner(ZSAFENEW(ZMegaPort, L"me@zandrel"));
    ZMegaPort& port = *portOwner;
    // Keeping one bucket out makes the pool count show the return: 2 created and 1 empty, so 1 + 1
    // == 2.
    ZMegaPortBucket* held = port.getEmtpyBucket();  // a consumer's bucket, still in use
    ZLogCapture log;
    file(port, rtpPacket(5, 1));
    ASSERT_EQ(log.lines().size(), 1u);
    // The whole line: the method in brackets, the port's name in parentheses, and the type number.
    EXPECT_NE(log.lines()[0].find(L"[ZMegaPort::fillRTPBucket] (me@zandrel) WARNING Attempting to fill RTP bucket "
                                  L"for unsupported payload type #5, ignoring.\n"),
              std::wstring::npos)
        << ZToUTF8(log.lines()[0]);
    EXPECT_EQ(port.getNumEmptyBuckets() + 1, port.getNumBucketsCreated());
    // Handing the bucket back keeps the destructor's pool check quiet.
    port.returnEmptyBucket(held);
}

TEST(ZMegaPort, RefusesAMalformedRTPBufferAndReturnsItsBucket) {
    // An empty name is logged as "(unknown)".
    std::unique_ptr<ZMegaPort> portOwner(ZSAFENEW(ZMegaPort, L""));
    ZMegaPort& port = *portOwner;
    ZLogCapture log;
    ZMegaPortBucket* bucket = port.getEmtpyBucket();
    // 11 bytes are shorter than the RTP header. The call skips ZIsRTP, so fillRTPBucket itself
    // must refuse the buffer.
    bucket->buffer = std::string("\x80\x01", 2) + std::string(9, 'x');
    port.fillRTPBucket(bucket);
    EXPECT_EQ(log.count(L"((unknown)) WARNING Trying to fill bucket with malformed RTP buffer; ignoring.\n"), 1);
    EXPECT_EQ(port.getNumEmptyBuckets(), 1);
    EXPECT_EQ(port.getRTPBucket(ZRTP_AUDIO), nullptr);
}

// Buckets are neither cleared on return nor on reuse, so a filler must set every field it relies
// on.
TEST(ZMegaPort, ReusesReturnedBucketsWithTheirOldContentsAndGrowsOnlyWhenThePoolIsEmpty) {
    std::unique_ptr<ZMegaPort> portOwner(ZSAFENEW(ZMegaPort, L"me"));
    ZMegaPort& port = *portOwner;
    ZMegaPortBucket* a = port.getEmtpyBucket();
    ZMegaPortBucket* b = port.getEmtpyBucket();
    EXPECT_NE(a, b);
    EXPECT_TRUE(a->to.empty() && a->from.empty() && a->buffer.empty());
    a->buffer = "old";
    port.returnEmptyBucket(a);
    ZMegaPortBucket* again = port.getEmtpyBucket();
    EXPECT_EQ(again, a);
    EXPECT_EQ(again->buffer, "old");
    // The reused bucket did not add to the count: 2 were created for the 3 takes.
    EXPECT_EQ(port.getNumBucketsCreated(), 2);
    port.returnEmptyBucket(again);
    port.returnEmptyBucket(b);
}

TEST(ZMegaPort, ThreeFillsBeforeAWaitWakeItOnceAndAreTakenInArrivalOrder) {
    std::unique_ptr<ZMegaPort> portOwner(ZSAFENEW(ZMegaPort, L"me"));
    ZMegaPort& port = *portOwner;
    for (int i = 0; i < 3; ++i) file(port, rtpPacket(ZRTP_VIDEO, i));
    // 60000000 µs is a minute. The fills have already signalled, so the wait does not block.
    port.waitForRTPBucket(60000000, ZRTP_VIDEO);  // signalled: returns at once
    const std::vector<std::string> taken = drainRTP(port, ZRTP_VIDEO);
    ASSERT_EQ(taken.size(), 3u);
    // Buckets come back in the order they were filed, sequence 0, 1, 2.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(taken[static_cast<std::size_t>(i)], rtpPacket(ZRTP_VIDEO, i));
    EXPECT_EQ(port.getRTPBucket(ZRTP_VIDEO), nullptr);
}

TEST(ZMegaPort, AFillFromAnotherThreadWakesAWaitingConsumer) {
    struct Case {
        const char* what;
        int fillType;  // 0: signalling
        void (*wait)(ZMegaPort&);
    };
    // The filler may run before or after the wait starts, and either way the wait must end. The
    // last row shows that a listed type beside one without a list still wakes.
    const Case cases[] = {
        {"signalling", 0, [](ZMegaPort& p) { p.waitForSIPBucket(60000000); }},
        {"screen", ZRTP_SCREEN, [](ZMegaPort& p) { p.waitForRTPBucket(60000000, ZRTP_SCREEN); }},
        {"either of file and screen", ZRTP_FILE,
         [](ZMegaPort& p) { p.waitForRTPBucket(60000000, ZRTP_SCREEN, ZRTP_FILE); }},
        {"audio beside a type without list", ZRTP_AUDIO,
         [](ZMegaPort& p) { p.waitForRTPBucket(60000000, ZRTP_AUDIO, 9); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ZMegaPort> portOwner(ZSAFENEW(ZMegaPort, L"me"));
        ZMegaPort& port = *portOwner;
        const std::int64_t start = ZTimeNow();
        std::thread filler([&] {
            file(port, c.fillType ? rtpPacket(c.fillType, 1) : std::string("PING / HTTP/1.1\r\n\r\n"));
        });
        c.wait(port);
        filler.join();
        // Woken by the fill, long before the minute the wait allows.
        EXPECT_LT(ZTimeNow() - start, 30000000);
        if (c.fillType)
            EXPECT_EQ(drainRTP(port, c.fillType).size(), 1u);
        else
            EXPECT_EQ(drainSIP(port).size(), 1u);
    }
}

TEST(ZMegaPort, WaitingOnTypesWithoutAListWarnsAndSleepsTheWholeTimeOut) {
    std::unique_ptr<ZMegaPort> portOwner(ZSAFENEW(ZMegaPort, L"me"));
    ZMegaPort& port = *portOwner;
    // The audio fill leaves the port's event signalled, yet the waits below still run their whole
    // 20000 µs (20 ms).
    file(port, rtpPacket(ZRTP_AUDIO, 1));  // a signalled event must not shorten these waits
    {
        ZLogCapture log;
        const std::int64_t start = ZTimeNow();
        port.waitForRTPBucket(20000, 9);
        EXPECT_GE(ZTimeNow() - start, 20000);
        EXPECT_EQ(log.count(L"(me) WARNING Trying to wait on unsupported RTP payload type #9, ignoring.\n"), 1);
    }
    {
        ZLogCapture log;
        const std::int64_t start = ZTimeNow();
        // Two types without a list give one warning naming both.
        port.waitForRTPBucket(20000, 9, 200);
        EXPECT_GE(ZTimeNow() - start, 20000);
        EXPECT_EQ(log.count(L"(me) WARNING Trying to wait on unsupported RTP payload types #9 and #200, ignoring.\n"),
                  1);
    }
    // The waits did not take the audio packet.
    EXPECT_EQ(drainRTP(port, ZRTP_AUDIO).size(), 1u);
}

TEST(ZMegaPort, AWaitBelowOneMillisecondOnlyPolls) {
    std::unique_ptr<ZMegaPort> portOwner(ZSAFENEW(ZMegaPort, L"me"));
    ZMegaPort& port = *portOwner;
    ZLogCapture log;
    // 999 µs, just under a millisecond, gives a poll with no wait and logs nothing, and so does 0.
    port.waitForSIPBucket(999);
    port.waitForRTPBucket(999, ZRTP_AUDIO);
    port.waitForRTPBucket(0, ZRTP_AUDIO, ZRTP_VIDEO);
    EXPECT_TRUE(log.lines().empty());
}

TEST(ZMegaPort, BadWaitArgumentsStopTheProgramWithTheCheckText) {
    std::unique_ptr<ZMegaPort> portOwner(ZSAFENEW(ZMegaPort, L"me"));
    ZMegaPort& port = *portOwner;
    struct Case {
        void (*call)(ZMegaPort&);
        const wchar_t* text;
    };
    // Timeouts must be 0 or more, and payload types within 0..255. Port and socket pointers must
    // not be null. The test abort hook makes each failure throw ZTestAbort after logging the
    // check's text.
    const Case cases[] = {
        {[](ZMegaPort& p) { p.waitForSIPBucket(-1); }, L"(timeout >= 0)"},
        {[](ZMegaPort& p) { p.waitForRTPBucket(-1, 1); }, L"(timeout >= 0)"},
        {[](ZMegaPort& p) { p.waitForRTPBucket(0, 256); }, L"(ZWITHIN( 0, payloadType, 255 ))"},
        {[](ZMegaPort& p) { p.waitForRTPBucket(0, -1); }, L"(ZWITHIN( 0, payloadType, 255 ))"},
        {[](ZMegaPort& p) { p.waitForRTPBucket(0, 1, 256); },
         L"(ZWITHIN( 0, payloadTypeA, 255 ) && ZWITHIN( 0, payloadTypeB, 255 ))"},
        {[](ZMegaPort& p) { p.setUDPPort(nullptr); }, L"(udpPort)"},
        {[](ZMegaPort& p) { p.setTCPSocket(nullptr, L"1.2.3.4:5"); }, L"(tcpSocket)"},
    };
    for (const Case& c : cases) {
        ZLogCapture log;
        EXPECT_ZABORT(c.call(port));
        EXPECT_EQ(log.count(L"ERROR: Precondition failed, aborting. " + std::wstring(c.text) + L"\n"), 1)
            << ZToUTF8(c.text);
    }
}

TEST(ZMegaPort, ResetEmptiesTheListsIntoThePoolAndADestructionAfterItIsQuiet) {
    ZLogCapture log;
    {
        std::unique_ptr<ZMegaPort> portOwner(ZSAFENEW(ZMegaPort, L"me"));
        ZMegaPort& port = *portOwner;
        for (const int type : {ZRTP_AUDIO, ZRTP_VIDEO, ZRTP_FILE, ZRTP_SCREEN}) file(port, rtpPacket(type, 1));
        file(port, "PING / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(port.getNumBucketsCreated(), 5);
        port.reset();
        EXPECT_EQ(port.getNumEmptyBuckets(), 5);
        EXPECT_EQ(port.getSIPBucket(), nullptr);
        EXPECT_EQ(port.getLocalHost(), L"0.0.0.0:0");
        EXPECT_EQ(port.getGlobalHost(), L"0.0.0.0:0");
    }
    // All 5 buckets were in the pool, so destruction logs nothing.
    EXPECT_TRUE(log.lines().empty());
}

TEST(ZMegaPort, ADestructionWhileAConsumerHoldsABucketWarnsOfTheMissingBucket) {
    ZMegaPortBucket* held = nullptr;
    ZLogCapture log;
    {
        std::unique_ptr<ZMegaPort> portOwner(ZSAFENEW(ZMegaPort, L"me"));
        ZMegaPort& port = *portOwner;
        // The bucket is never returned, so destruction finds 1 created bucket and 0 empty ones.
        held = port.getEmtpyBucket();
    }
    EXPECT_EQ(log.count(L"WARNING: Assertion failed. (_numBucketsCreated == (int)_emptyBucketList.size( ))\n"), 1);
    // Once the port is gone, the held bucket is the test's to free.
    delete held;
}

TEST(ZMegaPort, AMessageOnAWatchedQueueEndsItsConsumersWaitAndTheWaitClearsIt) {
    ZTempDir dir;
    ZInstance store(ZFromUTF8(dir.file("settings.ini")));
    std::unique_ptr<ZMegaPort> portOwner(ZSAFENEW(ZMegaPort, L"me"));
    ZMegaPort& port = *portOwner;
    // Ties the store's queues to a wake event that consumers can pass to their waits.
    ZMegaPortQueueWake wake(&store, &port);
    wake.watch(L"Screen_commandQueue");
    wake.watch(L"Buddy_commandQueue");
    struct Case {
        const char* what;
        void (*wait)(ZMegaPort&, ZMegaPortEvent*);
    };
    const Case cases[] = {
        {"signalling", [](ZMegaPort& p, ZMegaPortEvent* w) { p.waitForSIPBucket(600000000, w); }},
        {"one type", [](ZMegaPort& p, ZMegaPortEvent* w) { p.waitForRTPBucket(600000000, ZRTP_SCREEN, w); }},
        {"two types", [](ZMegaPort& p, ZMegaPortEvent* w) { p.waitForRTPBucket(600000000, ZRTP_AUDIO, ZRTP_VIDEO, w); }},
    };
    for (const Case& c : cases) {
        // "SCREEN_commandQueue" wakes a watcher of "Screen_commandQueue", so watched names match
        // regardless of letter case.
        for (const wchar_t* queue : {L"SCREEN_commandQueue", L"Buddy_commandQueue"}) {
            SCOPED_TRACE(c.what);
            // Posted while the consumer waits: the wait ends then, long before its ten minutes.
            std::atomic<long> consumerThread{0};
            std::promise<void> waitEnded;
            std::future<void> ended = waitEnded.get_future();
            std::thread consumer([&] {
                consumerThread = syscall(SYS_gettid);
                c.wait(port, wake.event());
                waitEnded.set_value();
            });
            bool waiting = false;
            // Polls for up to about 5 s, 1 ms at a time, until the consumer sleeps, so the enqueue
            // lands during its wait.
            for (int i = 0; i < 5000 && !waiting; ++i) {
                waiting = consumerThread && isSleeping(consumerThread);
                if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_TRUE(waiting);
            store.enqueue(queue, "command");
            const bool woken = ended.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
            // A wake-up that did not come is given by hand, so that the test ends.
            if (!woken) port.signalWake(wake.event());
            consumer.join();
            EXPECT_TRUE(woken);
            // Posted before the wait: it returns at once (the wake-up is set
            // already; without it the wait would take its ten minutes), and
            // clears the wake-up.
            store.enqueue(queue, "command");
            ASSERT_TRUE(wake.event()->signalled);
            c.wait(port, wake.event());
            EXPECT_FALSE(wake.event()->signalled);
        }
    }
    // Other queues, and a queue no longer watched, leave it alone.
    wake.unwatch(L"Buddy_commandQueue");
    store.enqueue(L"Other_commandQueue", "command");
    store.enqueue(L"Buddy_commandQueue", "command");
    EXPECT_FALSE(wake.event()->signalled);
    // Each of the 3 cases enqueued on "SCREEN_commandQueue" twice, giving 6 items, and they all
    // count under "Screen_commandQueue".
    EXPECT_EQ(store.length(L"Screen_commandQueue"), 6u);
}

TEST(ZMegaPort, AFilledBucketWakesOnlyTheConsumerOfItsKind) {
    std::unique_ptr<ZMegaPort> portOwner(ZSAFENEW(ZMegaPort, L"me"));
    ZMegaPort& port = *portOwner;
    ZMegaPortEvent stop;
    std::atomic<long> screenThread{0};
    std::thread screen([&] {
        screenThread = syscall(SYS_gettid);
        // The stop event lets the test end this ten-minute wait.
        port.waitForRTPBucket(600000000, ZRTP_SCREEN, &stop);
    });
    while (!screenThread || !isSleeping(screenThread)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long before = wakeUpsOf(screenThread);
    constexpr int kDatagrams = 200;
    for (int i = 0; i < kDatagrams; ++i) {
        file(port, rtpPacket(ZRTP_FILE, i));
        // A zero timeout only polls, so the file list is drained right after each fill.
        port.waitForRTPBucket(0, ZRTP_FILE);
        EXPECT_EQ(drainRTP(port, ZRTP_FILE).size(), 1u);
        std::this_thread::yield();
    }
    // A few wake-ups are the machine's own doing; one per datagram is ours.
    EXPECT_LT(wakeUpsOf(screenThread) - before, kDatagrams / 10);
    port.signalWake(&stop);
    screen.join();
}
