// The command life on one connection, with real octets on a socketpair and
// injected time: direct execute and select before operate, every refusal and
// timeout path, link loss, replies that answer nothing we sent, and clock
// synchronisation and counter interrogation periods.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "IEC104MasterPlugin.h"
#include "LinkFixture.h"
#include "config/CommandTagConfig.h"
#include "iec104/CommandTracker.h"
#include "iec104/Cp56Time2a.h"
#include "iec104/Cp56TimeBase.h"
#include "support/LoopbackPorts.h"

namespace {

using Submit = CommandTracker::Submit;
const char* const GI = "64 01 06 00 01 00 00 00 00 14";

class CommandLife : public LinkFixture {
protected:
    void SetUp() override { build(ControlConfig{}); }

    // Connection RTU1, CA 1: tag "brk" (status IOA 1001, single command on
    // 1001, direct execute, timeout 5 s), "sbo" (double command on 1101,
    // select before operate, QU 1), "set" (float setpoint on 2001, time tag).
    void build(const ControlConfig& control, TimeBase timeBase = TimeBase::LocalStandard) {
        Logger::shutdown();
        drainLogQueue();
        if (h) h.reset();
        tags = std::make_shared<TagManager>();
        tracker = std::make_shared<CommandTracker>("RTU1", 1);
        addCommandTag("brk", 1001, {45, 1001, 0, false, 5});
        addCommandTag("sbo", 1102, {46, 1101, 1, true, 15});
        addCommandTag("set", 2001, {63, 2001, 0, false, 15});
        MasterInfo info;
        info.name = "RTU1";
        info.ipAddress = "127.0.0.1";
        info.port = 2404;
        info.tagManager = tags;
        info.giInterval = 60;
        info.slaveAddress = 1;
        info.commands = tracker;
        info.control = control;
        info.settings.timeBase = timeBase;
        h = std::make_unique<ClientHandler>(std::move(info));
        connectPair();
        startDataTransfer(T0);
    }

    void addCommandTag(const char* name, uint32_t ioa, CommandTagConfig c) {
        auto tag = std::make_unique<TagConfig>(name, TagType::DO, ioa, 1, false, false);
        tag->commandType = c.typeId;
        TagConfig* const added = tag.get();
        ASSERT_TRUE(tags->addTag(std::move(tag)));
        slots.push_back(tracker->add(name, c, static_cast<int32_t>(added->index)));
    }

    // A new TCP connection whose STARTDT con arrives at `now`; what it sends
    // (the GI, a clock synchronisation) is taken off the wire.
    void startDataTransfer(SteadyTime now) {
        A::onConnected(*h, now);
        rxSeq = 0;
        A::sendActFrame(*h, 0x07, now);  // STARTDT act, which the con answers
        feed("68 04 0B 00 00 00", now);
        startWire = wire(now);
        drainLogQueue();
    }

    // Sends what is queued, as the connection thread's drain does, and
    // returns the ASDUs that reached the outstation's end, one per string.
    std::vector<std::string> wire(SteadyTime now) {
        auto& q = A::txQueue(*h);
        while (!q.empty() && !closed()) {
            A::sendIFrame(*h, q.front(), now);
            q.pop();
        }
        std::vector<std::string> asdus;
        const std::vector<uint8_t> octets = hexBytes(sent());
        for (std::size_t pos = 0; pos + 6 <= octets.size(); pos += octets[pos + 1] + 2u) {
            if ((octets[pos + 2] & 1) == 0)
                asdus.push_back(toHex({octets.begin() + pos + 6, octets.begin() + pos + 2 + octets[pos + 1]}));
        }
        return asdus;
    }

    // One I-frame from the outstation with the next N(S) and our V(S) as N(R).
    void reply(const std::string& asdu, SteadyTime now) {
        const std::vector<uint8_t> a = hexBytes(asdu);
        const uint16_t ns = static_cast<uint16_t>(rxSeq++ << 1);
        const uint16_t nr = static_cast<uint16_t>(A::sendSeq(*h) << 1);
        char head[64];
        std::snprintf(head, sizeof head, "68 %02X %02X %02X %02X %02X ", static_cast<unsigned>(a.size() + 4),
                      ns & 0xFF, ns >> 8, nr & 0xFF, nr >> 8);
        feed(head + asdu, now);
    }

    // An S-frame acknowledging everything we sent.
    void ack(SteadyTime now) {
        const uint16_t nr = static_cast<uint16_t>(A::sendSeq(*h) << 1);
        char frame[32];
        std::snprintf(frame, sizeof frame, "68 04 01 00 %02X %02X", nr & 0xFF, nr >> 8);
        feed(frame, now);
    }

    Submit submit(std::size_t tag, double value, SteadyTime now) {
        return tracker->submit(slots[tag], value, now, std::chrono::system_clock::now());
    }
    CommandState state(std::size_t tag) {
        CommandTracker::Status s;
        EXPECT_TRUE(tracker->status(slots[tag], s));
        return s.state;
    }
    CommandTracker::Status status(std::size_t tag) {
        CommandTracker::Status s;
        EXPECT_TRUE(tracker->status(slots[tag], s));
        return s;
    }

    std::shared_ptr<CommandTracker> tracker;
    std::vector<uint32_t> slots;
    std::vector<std::string> startWire;
    uint16_t rxSeq = 0;
};

using Wire = std::vector<std::string>;

// The lines that end with `tail`.
int countEndingWith(const std::vector<std::string>& lines, const std::string& tail) {
    int n = 0;
    for (const std::string& l : lines) n += l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    return n;
}

TEST_F(CommandLife, DirectExecuteConfirmedAndTerminated) {
    EXPECT_EQ(startWire, Wire{GI});
    ASSERT_EQ(submit(0, 1, T0), Submit::Queued);
    EXPECT_EQ(state(0), CommandState::Queued);
    EXPECT_EQ(wire(T0), Wire{"2D 01 06 00 01 00 E9 03 00 01"});

    reply("2D 01 07 00 01 00 E9 03 00 01", T0 + ms(20));
    EXPECT_EQ(state(0), CommandState::Confirmed);
    EXPECT_EQ(status(0).cause, 7);
    // Once confirmed nothing is pending: a new command may go.
    reply("2D 01 0A 00 01 00 E9 03 00 01", T0 + ms(40));
    EXPECT_EQ(state(0), CommandState::Terminated);
    EXPECT_EQ(status(0).cause, 10);
    EXPECT_EQ(status(0).value, 1.0);
    EXPECT_EQ(wire(T0 + ms(40)), Wire{});

    // The replies never reach the status tag on the same address.
    EXPECT_EQ(tags->getTagByIOA(1001)->timestamp.load(), 0);
    const auto lines = drainLogQueue();
    EXPECT_EQ(countContaining(lines, "INFO [RTU1] Command brk (C_SC_NA_1 IOA 1001) value 1: execute queued"), 1);
    EXPECT_EQ(countContaining(lines, "INFO [RTU1] Command brk (C_SC_NA_1 IOA 1001) value 1: confirmed"), 1);
    EXPECT_EQ(countContaining(lines, "INFO [RTU1] Command brk (C_SC_NA_1 IOA 1001) value 1: terminated"), 1);
    EXPECT_EQ(countContaining(lines, "Tag Not Found"), 0);
}

TEST_F(CommandLife, SelectBeforeOperate) {
    ASSERT_EQ(submit(1, 2, T0), Submit::Queued);
    // Select: DCO on, QU 1, S/E 1.
    EXPECT_EQ(wire(T0), Wire{"2E 01 06 00 01 00 4D 04 00 86"});
    EXPECT_EQ(submit(1, 2, T0), Submit::Pending);

    reply("2E 01 07 00 01 00 4D 04 00 86", T0 + ms(10));
    EXPECT_EQ(state(1), CommandState::Selected);
    // The execute follows at once: the same command with S/E 0.
    EXPECT_EQ(wire(T0 + ms(10)), Wire{"2E 01 06 00 01 00 4D 04 00 06"});
    EXPECT_EQ(submit(1, 2, T0 + ms(10)), Submit::Pending);

    reply("2E 01 07 00 01 00 4D 04 00 06", T0 + ms(20));
    EXPECT_EQ(state(1), CommandState::Confirmed);
    reply("2E 01 0A 00 01 00 4D 04 00 06", T0 + ms(30));
    EXPECT_EQ(state(1), CommandState::Terminated);
    EXPECT_EQ(wire(T0 + ms(30)), Wire{});
    const auto lines = drainLogQueue();
    for (const char* step : {"select queued", "selected", "execute queued", "confirmed", "terminated"})
        EXPECT_EQ(countContaining(lines, std::string("INFO [RTU1] Command sbo (C_DC_NA_1 IOA 1101) value 2: ") + step),
                  1)
            << step;
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> replies;  // in order, 10 ms apart
    Wire wireAfter;                    // what we send after the select
    CommandState end;
    uint8_t cause;
    bool negative;
};

TEST_F(CommandLife, RefusalsOfSelectAndExecute) {
    const RefusalCase cases[] = {
        {"select refused", {"2E 01 47 00 01 00 4D 04 00 86"}, {}, CommandState::Refused, 7, true},
        {"execute refused",
         {"2E 01 07 00 01 00 4D 04 00 86", "2E 01 47 00 01 00 4D 04 00 06"},
         {"2E 01 06 00 01 00 4D 04 00 06"},
         CommandState::Refused,
         7,
         true},
        {"unknown address", {"2E 01 6F 00 01 00 4D 04 00 86"}, {}, CommandState::Refused, 47, true},
        {"unknown type without P/N", {"2E 01 2C 00 01 00 4D 04 00 86"}, {}, CommandState::Refused, 44, false},
        {"unknown cause", {"2E 01 2D 00 01 00 4D 04 00 86"}, {}, CommandState::Refused, 45, false},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        build(ControlConfig{});
        ASSERT_EQ(submit(1, 2, T0), Submit::Queued);
        ASSERT_EQ(wire(T0), Wire{"2E 01 06 00 01 00 4D 04 00 86"});
        Wire after;
        SteadyTime t = T0;
        for (const std::string& r : c.replies) {
            t += ms(10);
            reply(r, t);
            for (const std::string& a : wire(t)) after.push_back(a);
        }
        EXPECT_EQ(after, c.wireAfter);
        EXPECT_EQ(state(1), c.end);
        EXPECT_EQ(status(1).cause, c.cause);
        EXPECT_EQ(status(1).negative, c.negative);
        // Ended: the next command may go, and a late repeat of the reply
        // changes nothing and sends nothing.
        reply(c.replies.back(), t + ms(10));
        EXPECT_EQ(state(1), c.end);
        EXPECT_EQ(wire(t + ms(10)), Wire{});
        EXPECT_EQ(submit(1, 1, t + ms(20)), Submit::Queued);
    }
}

TEST_F(CommandLife, TimeoutsCountFromTheMomentEachFrameWasQueued) {
    // Direct execute, timeout 5 s: pending at exactly 5 s, timed out just after.
    ASSERT_EQ(submit(0, 0, T0), Submit::Queued);
    Wire all = wire(T0);
    // The connection wakes for it: the deadline is the first instant past 5 s.
    EXPECT_EQ(tracker->nextDeadline(), T0 + s(5) + SteadyTime::duration(1));
    A::wakeFd(*h) = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    EXPECT_EQ(A::pollTimeoutMs(*h, T0 + s(4)), 1001);  // 1 s and 1 ns, rounded up
    A::processTimers(*h, T0 + s(5));
    EXPECT_EQ(state(0), CommandState::Queued);
    A::processTimers(*h, T0 + s(5) + ms(1));
    // It had left: whether the outstation executed it is not known.
    EXPECT_EQ(state(0), CommandState::OutcomeUnknown);
    // A confirmation after the timeout is absorbed as the late reply it is.
    reply("2D 01 07 00 01 00 E9 03 00 00", T0 + s(6));
    EXPECT_EQ(state(0), CommandState::OutcomeUnknown);
    EXPECT_EQ(countContaining(drainLogQueue(), "WARN [RTU1] Command brk (C_SC_NA_1 IOA 1001): late reply (cause 7) of "
                                               "an ended command, absorbed"),
              1);

    // Select confirmed at 10 s; the execute's 15 s run from there.
    ASSERT_EQ(submit(1, 1, T0 + s(7)), Submit::Queued);
    for (const std::string& a : wire(T0 + s(7))) all.push_back(a);
    reply("2E 01 07 00 01 00 4D 04 00 85", T0 + s(10));
    EXPECT_EQ(state(1), CommandState::Selected);
    for (const std::string& a : wire(T0 + s(10))) all.push_back(a);
    ack(T0 + s(24));
    A::processTimers(*h, T0 + s(25));
    EXPECT_EQ(state(1), CommandState::Selected);
    A::processTimers(*h, T0 + s(25) + ms(1));
    EXPECT_EQ(state(1), CommandState::OutcomeUnknown);
    EXPECT_FALSE(closed());
    for (const std::string& a : wire(T0 + s(26))) all.push_back(a);
    EXPECT_EQ(all, (Wire{"2D 01 06 00 01 00 E9 03 00 00", "2E 01 06 00 01 00 4D 04 00 85",
                         "2E 01 06 00 01 00 4D 04 00 05"}));
}

TEST_F(CommandLife, TimedOutWhileStillQueuedIsNeverSent) {
    // Behind a full send window a command can wait in the queue; once its
    // timeout has passed it must not go out any more.
    ASSERT_EQ(submit(0, 1, T0), Submit::Queued);
    A::GISendFuc(*h);
    ASSERT_EQ(A::txQueue(*h).size(), 2u);
    A::lastRxTime(*h) = T0 + s(5);
    A::processTimers(*h, T0 + s(5) + ms(1));
    EXPECT_EQ(state(0), CommandState::TimedOut);
    EXPECT_EQ(countContaining(drainLogQueue(), "value 1: timed out, never sent"), 1);
    EXPECT_EQ(wire(T0 + s(6)), Wire{GI});
}

TEST_F(CommandLife, NoExecuteWithoutItsSelectConfirmed) {
    // A select that times out is never executed, also when its confirmation
    // comes late; an ACTCON without S/E does not confirm a select.
    ASSERT_EQ(submit(1, 2, T0), Submit::Queued);
    EXPECT_EQ(wire(T0), Wire{"2E 01 06 00 01 00 4D 04 00 86"});
    reply("2E 01 07 00 01 00 4D 04 00 06", T0 + ms(10));
    EXPECT_EQ(state(1), CommandState::Queued);
    A::processTimers(*h, T0 + s(16));
    EXPECT_EQ(state(1), CommandState::TimedOut);
    reply("2E 01 07 00 01 00 4D 04 00 86", T0 + s(17));
    EXPECT_EQ(state(1), CommandState::TimedOut);
    EXPECT_EQ(wire(T0 + s(17)), Wire{});
}

TEST_F(CommandLife, RepliesForOtherAddressesMatchNothing) {
    ASSERT_EQ(submit(0, 1, T0), Submit::Queued);
    wire(T0);
    reply("2D 01 07 00 01 00 EA 03 00 01", T0 + ms(1));  // IOA 1002
    reply("2E 01 07 00 01 00 E9 03 00 01", T0 + ms(2));  // double command on 1001
    reply("2D 01 07 00 02 00 E9 03 00 01", T0 + ms(3));  // common address 2
    // The element a reply mirrors differs: value, qualifier, S/E.
    reply("2D 01 07 00 01 00 E9 03 00 00", T0 + ms(3));  // off
    reply("2D 01 07 00 01 00 E9 03 00 05", T0 + ms(3));  // QU 1
    reply("2D 01 07 00 01 00 E9 03 00 81", T0 + ms(3));  // S/E set
    EXPECT_EQ(state(0), CommandState::Queued);
    const auto lines = drainLogQueue();
    EXPECT_EQ(countContaining(lines, "WARN [RTU1] Unexpected command reply"), 5);
    EXPECT_EQ(countContaining(lines, "Wrong Common Address : 2 (expected 1) for Type ID: 45"), 1);
    reply("2D 01 07 00 01 00 E9 03 00 01", T0 + ms(4));
    EXPECT_EQ(state(0), CommandState::Confirmed);
}

struct LateCase {
    const char* name;
    double first, second;     // the command that times out, the next one
    const char* late;         // the first one's reply, after its end
    const char* own;          // the second one's reply
    CommandState end;
};

TEST_F(CommandLife, ALateReplyOfAnEndedCommandAnswersNotTheNextOne) {
    // Direct execute, 5 s: the first command times out after it left; its
    // confirmation comes while the next command on the tag is pending.
    const LateCase cases[] = {
        {"other value, refused", 1, 0, "2D 01 07 00 01 00 E9 03 00 01", "2D 01 47 00 01 00 E9 03 00 00",
         CommandState::Refused},
        {"same value, confirmed", 1, 1, "2D 01 07 00 01 00 E9 03 00 01", "2D 01 07 00 01 00 E9 03 00 01",
         CommandState::Confirmed},
    };
    for (const LateCase& c : cases) {
        SCOPED_TRACE(c.name);
        build(ControlConfig{});
        ASSERT_EQ(submit(0, c.first, T0), Submit::Queued);
        wire(T0);
        ack(T0 + ms(1));
        A::processTimers(*h, T0 + s(5) + ms(1));
        ASSERT_EQ(state(0), CommandState::OutcomeUnknown);
        ASSERT_EQ(submit(0, c.second, T0 + s(6)), Submit::Queued);
        wire(T0 + s(6));
        drainLogQueue();
        reply(c.late, T0 + s(7));
        EXPECT_EQ(state(0), CommandState::Queued);
        EXPECT_EQ(countContaining(drainLogQueue(), "WARN [RTU1] Command brk (C_SC_NA_1 IOA 1001): late reply (cause 7) "
                                                   "of an ended command, absorbed"),
                  1);
        reply(c.own, T0 + s(7) + ms(1));
        EXPECT_EQ(state(0), c.end);
        EXPECT_EQ(status(0).value, c.second);
    }
}

TEST_F(CommandLife, ALateSelectConfirmationReleasesNoOtherExecute) {
    // Select before operate, 15 s: select #1 times out; its confirmation
    // comes while select #2 is pending. Only #2's own confirmation sends
    // #2's execute.
    const struct {
        const char* name;
        double first, second;
        const char* late;
        const char* own;
        const char* execute;
    } cases[] = {
        {"other value", 2, 1, "2E 01 07 00 01 00 4D 04 00 86", "2E 01 07 00 01 00 4D 04 00 85",
         "2E 01 06 00 01 00 4D 04 00 05"},
        {"same value", 2, 2, "2E 01 07 00 01 00 4D 04 00 86", "2E 01 07 00 01 00 4D 04 00 86",
         "2E 01 06 00 01 00 4D 04 00 06"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build(ControlConfig{});
        ASSERT_EQ(submit(1, c.first, T0), Submit::Queued);
        wire(T0);
        ack(T0 + ms(1));
        A::lastRxTime(*h) = T0 + s(15);
        A::processTimers(*h, T0 + s(15) + ms(1));
        ASSERT_EQ(state(1), CommandState::TimedOut);
        ASSERT_EQ(submit(1, c.second, T0 + s(16)), Submit::Queued);
        wire(T0 + s(16));
        reply(c.late, T0 + s(17));
        EXPECT_EQ(state(1), CommandState::Queued);
        EXPECT_EQ(wire(T0 + s(17)), Wire{});
        reply(c.own, T0 + s(17) + ms(1));
        EXPECT_EQ(state(1), CommandState::Selected);
        EXPECT_EQ(wire(T0 + s(17) + ms(1)), Wire{c.execute});
    }
}

TEST_F(CommandLife, AReplyWithTheTestBitAnswersNoCommand) {
    ASSERT_EQ(submit(0, 1, T0), Submit::Queued);
    ASSERT_EQ(submit(1, 2, T0), Submit::Queued);
    wire(T0);
    reply("2D 01 87 00 01 00 E9 03 00 01", T0 + ms(1));
    reply("2E 01 87 00 01 00 4D 04 00 86", T0 + ms(2));
    EXPECT_EQ(state(0), CommandState::Queued);
    EXPECT_EQ(state(1), CommandState::Queued);
    EXPECT_EQ(wire(T0 + ms(2)), Wire{});
    const auto lines = drainLogQueue();
    EXPECT_EQ(countContaining(lines, "WARN [RTU1] Command reply with the test bit set: C_SC_NA_1 IOA 1001 cause 7, not "
                                     "an answer to a command sent, dropped"),
              1);
    EXPECT_EQ(countContaining(lines, "WARN [RTU1] Command reply with the test bit set: C_DC_NA_1 IOA 1101 cause 7 "
                                     "select, not an answer to a command sent, dropped"),
              1);
    reply("2D 01 07 00 01 00 E9 03 00 01", T0 + ms(3));
    EXPECT_EQ(state(0), CommandState::Confirmed);
}

enum class Ending { Timeout, LinkLoss, DriverStop };

struct EndCase {
    const char* name;
    std::size_t tag;  // 0: direct execute of value 1, 1: select of value 1
    bool sent;        // the frame left before the end
    Ending how;
    CommandState end;
    const char* line;  // the end of the last line
};

TEST_F(CommandLife, NeverSentAndOutcomeUnknownAreTold) {
    const EndCase cases[] = {
        {"execute queued, link lost", 0, false, Ending::LinkLoss, CommandState::Cancelled, "cancelled by link loss"},
        {"execute sent, link lost", 0, true, Ending::LinkLoss, CommandState::OutcomeUnknown,
         "outcome unknown: the link was lost after the execute was sent"},
        {"execute queued, driver stopped", 0, false, Ending::DriverStop, CommandState::Cancelled,
         "cancelled by driver stop"},
        {"execute sent, driver stopped", 0, true, Ending::DriverStop, CommandState::OutcomeUnknown,
         "outcome unknown: the driver stopped after the execute was sent"},
        {"execute queued, timed out", 0, false, Ending::Timeout, CommandState::TimedOut, "timed out, never sent"},
        {"execute sent, timed out", 0, true, Ending::Timeout, CommandState::OutcomeUnknown,
         "outcome unknown: timed out after the execute was sent"},
        // A select alone operates nothing.
        {"select sent, link lost", 1, true, Ending::LinkLoss, CommandState::Cancelled, "cancelled by link loss"},
        {"select sent, timed out", 1, true, Ending::Timeout, CommandState::TimedOut, "value 1: timed out"},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        build(ControlConfig{});
        ASSERT_EQ(submit(c.tag, 1, T0), Submit::Queued);
        if (c.sent) {
            ASSERT_EQ(wire(T0).size(), 1u);
        }
        ack(T0 + ms(1));
        drainLogQueue();
        switch (c.how) {
            case Ending::Timeout:
                A::lastRxTime(*h) = T0 + s(16);
                A::processTimers(*h, T0 + s(16));
                break;
            case Ending::LinkLoss:
            case Ending::DriverStop:
                A::running(*h) = c.how == Ending::LinkLoss;
                A::disconnectSocket(*h);
                A::running(*h) = false;
                break;
        }
        EXPECT_EQ(state(c.tag), c.end);
        EXPECT_EQ(countEndingWith(drainLogQueue(), c.line), 1);
        // Never sent later.
        EXPECT_TRUE(A::txQueue(*h).empty());
    }
}

TEST_F(CommandLife, RefusedBeforeAnythingIsQueued) {
    EXPECT_EQ(submit(0, 2, T0), Submit::InvalidValue);
    EXPECT_EQ(submit(1, 0, T0), Submit::InvalidValue);
    EXPECT_EQ(submit(2, std::numeric_limits<double>::infinity(), T0), Submit::InvalidValue);
    EXPECT_EQ(tracker->submit(99, 1, T0, std::chrono::system_clock::now()), Submit::NoSuchSlot);
    ASSERT_EQ(submit(0, 1, T0), Submit::Queued);
    EXPECT_EQ(submit(0, 1, T0), Submit::Pending);
    EXPECT_EQ(wire(T0), Wire{"2D 01 06 00 01 00 E9 03 00 01"});
    EXPECT_EQ(state(1), CommandState::None);
    // STOPDT con ends data transfer: refused until it starts again.
    A::sendActFrame(*h, 0x13, T0 + ms(1));  // STOPDT act, which the con answers
    feed("68 04 23 00 00 00", T0 + ms(1));
    EXPECT_EQ(state(0), CommandState::OutcomeUnknown);
    EXPECT_EQ(submit(1, 1, T0 + ms(2)), Submit::NotInDataTransfer);
    EXPECT_EQ(wire(T0 + ms(2)), Wire{});
}

TEST_F(CommandLife, LinkLossEndsPendingCommandsAndNothingIsSentLater) {
    A::running(*h) = true;  // a running driver: the close is a link loss, not a stop
    ASSERT_EQ(submit(0, 1, T0), Submit::Queued);        // execute sent ...
    ASSERT_EQ(submit(1, 2, T0), Submit::Queued);        // select still in the send queue
    A::sendIFrame(*h, A::txQueue(*h).front(), T0);  // (the first frame goes out)
    A::txQueue(*h).pop();
    A::GISendFuc(*h);                                   // a GI waits behind them
    ASSERT_EQ(A::txQueue(*h).size(), 2u);

    A::disconnectSocket(*h);
    EXPECT_EQ(state(0), CommandState::OutcomeUnknown);
    EXPECT_EQ(state(1), CommandState::Cancelled);
    // The command frame left in the queue is gone; the GI stays.
    ASSERT_EQ(A::txQueue(*h).size(), 1u);
    EXPECT_EQ(toHex(A::frontAsdu(*h)), GI);
    EXPECT_EQ(submit(2, 1.5, T0 + ms(1)), Submit::NotInDataTransfer);
    const auto lines = drainLogQueue();
    EXPECT_EQ(countContaining(lines, "value 2: cancelled by link loss"), 1);
    EXPECT_EQ(countContaining(lines, "value 1: outcome unknown: the link was lost after the execute was sent"), 1);

    // A new connection: a select confirmation arriving on it executes nothing.
    A::txQueue(*h).clear();
    connectPair();
    startDataTransfer(T0 + s(6));
    reply("2E 01 07 00 01 00 4D 04 00 86", T0 + s(6) + ms(1));
    EXPECT_EQ(state(1), CommandState::Cancelled);
    EXPECT_EQ(wire(T0 + s(7)), Wire{});
    ASSERT_EQ(submit(0, 0, T0 + s(7)), Submit::Queued);
    EXPECT_EQ(wire(T0 + s(7)), Wire{"2D 01 06 00 01 00 E9 03 00 00"});
}

TEST_F(CommandLife, FloatSetpointWithTimeTag) {
    setenv("TZ", "UTC", 1);
    tzset();
    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(submit(2, -12.5, T0), Submit::Queued);
    const auto after = std::chrono::system_clock::now();
    const Wire w = wire(T0);
    ASSERT_EQ(w.size(), 1u);
    const std::vector<uint8_t> a = hexBytes(w[0]);
    ASSERT_EQ(a.size(), 21u);
    EXPECT_EQ(toHex({a.begin(), a.begin() + 14}), "3F 01 06 00 01 00 D1 07 00 00 00 48 C1 00");
    // The time tag is the moment the command was queued (and the moment it
    // leaves, when it waits: TimeTagsAreStampedWhenSent).
    const auto t = cp56Time2aToTimePoint(a.data() + 14);
    EXPECT_GE(t, std::chrono::time_point_cast<std::chrono::milliseconds>(before));
    EXPECT_LE(t, after);
}

TEST_F(CommandLife, ClockSyncAndCounterInterrogationPeriods) {
    ControlConfig control;
    control.clockSync = true;
    control.clockSyncInterval = 60;
    control.counterInterrogation = true;
    control.counterInterval = 300;
    control.counterQualifier = 5;
    build(control);
    // Data transfer starts: the GI, then the clock synchronisation.
    ASSERT_EQ(startWire.size(), 2u);
    EXPECT_EQ(startWire[0], GI);
    EXPECT_EQ(startWire[1].substr(0, 26), "67 01 06 00 01 00 00 00 00");
    EXPECT_EQ(hexBytes(startWire[1]).size(), 16u);

    // Each period is measured from the moment the last one was sent; the
    // link is kept quiet and acknowledged so only these two timers act.
    std::vector<std::pair<int, std::string>> sentAt;
    for (int second = 1; second <= 600; ++second) {
        const SteadyTime now = T0 + s(second);
        A::iFramePending(*h) = false;
        A::lastRxTime(*h) = now;
        A::lastGiTime(*h) = now;
        A::processTimers(*h, now - ms(1));
        A::processTimers(*h, now);
        for (const std::string& a : wire(now)) sentAt.emplace_back(second, a.substr(0, 2));
    }
    const std::vector<std::pair<int, std::string>> expected = {
        {60, "67"}, {120, "67"}, {180, "67"}, {240, "67"}, {300, "67"}, {300, "65"},
        {360, "67"}, {420, "67"}, {480, "67"}, {540, "67"}, {600, "67"}, {600, "65"}};
    EXPECT_EQ(sentAt, expected);

    drainLogQueue();
    reply("67 01 07 00 01 00 00 00 00 00 00 00 00 01 01 18", T0 + s(601));
    reply("67 01 47 00 01 00 00 00 00 00 00 00 00 01 01 18", T0 + s(601));
    reply("65 01 07 00 01 00 00 00 00 05", T0 + s(601));
    reply("65 01 0A 00 01 00 00 00 00 05", T0 + s(601));
    reply("65 01 47 00 01 00 00 00 00 05", T0 + s(601));
    const auto lines = drainLogQueue();
    EXPECT_EQ(countContaining(lines, "INFO [RTU1] Clock synchronisation confirmed"), 1);
    EXPECT_EQ(countContaining(lines, "WARN [RTU1] Clock synchronisation refused (cause 7, negative)"), 1);
    EXPECT_EQ(countContaining(lines, "INFO [RTU1] Counter interrogation confirmed"), 1);
    EXPECT_EQ(countContaining(lines, "INFO [RTU1] Counter interrogation terminated"), 1);
    EXPECT_EQ(countContaining(lines, "WARN [RTU1] Counter interrogation refused (cause 7, negative)"), 1);
    EXPECT_EQ(countContaining(lines, "P/N bit set"), 0);
}

TEST_F(CommandLife, TimeTagsAreStampedWhenSent) {
    // Five hours west of UTC, no summer time: a tag written in the wrong time base is hours off.
    setenv("TZ", "EST5", 1);
    tzset();
    const struct {
        const char* name;
        std::size_t octets;
        TimeBase base;
    } cases[] = {{"time-tagged setpoint", 21, TimeBase::LocalStandard},
                 {"clock synchronisation", 16, TimeBase::LocalStandard},
                 {"time-tagged setpoint in UTC", 21, TimeBase::Utc},
                 {"clock synchronisation in UTC", 16, TimeBase::Utc}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlConfig control;
        control.clockSync = true;
        control.clockSyncInterval = 60;
        build(control, c.base);
        // The send window is full: what is queued now waits for an acknowledgement.
        A::sendSeq(*h) = static_cast<uint16_t>(A::ackSeq(*h) + ApciCodec::SEND_WINDOW_K);
        const SteadyTime now = T0 + s(60);
        if (c.octets == 21) {
            ASSERT_EQ(submit(2, -12.5, now), Submit::Queued);
        } else {
            A::iFramePending(*h) = false;
            A::lastRxTime(*h) = now;
            A::lastGiTime(*h) = now;
            A::processTimers(*h, now);
        }
        ASSERT_EQ(A::txQueue(*h).size(), 1u);
        A::sendQueuedFrames(*h, now);
        ASSERT_EQ(A::txQueue(*h).size(), 1u);
        // The clock moves on past the moment it was queued.
        const auto queuedBy = std::chrono::system_clock::now();
        while (std::chrono::system_clock::now() < queuedBy + ms(3)) {
        }
        const auto released = std::chrono::system_clock::now();
        ack(now + ms(1));
        A::sendQueuedFrames(*h, now + ms(1));
        const auto after = std::chrono::system_clock::now();
        const Wire w = wire(now + ms(1));
        ASSERT_EQ(w.size(), 1u);
        const std::vector<uint8_t> a = hexBytes(w[0]);
        ASSERT_EQ(a.size(), c.octets);
        const auto t = cp56Time2aToTimePoint(a.data() + a.size() - 7, c.base);
        EXPECT_GE(t, std::chrono::time_point_cast<std::chrono::milliseconds>(released));
        EXPECT_LE(t, after);
    }
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST_F(CommandLife, ClockSyncAndCounterRepliesAnswerOnlyWhatWasSent) {
    ControlConfig control;
    control.clockSync = true;
    control.clockSyncInterval = 0;
    control.counterInterrogation = true;
    control.counterInterval = 300;
    build(control);
    ASSERT_EQ(startWire.size(), 2u);  // the GI and one clock synchronisation
    const SteadyTime now = T0 + s(300);
    A::iFramePending(*h) = false;
    A::lastRxTime(*h) = now;
    A::lastGiTime(*h) = now;
    A::processTimers(*h, now);
    ASSERT_EQ(wire(now), Wire{"65 01 06 00 01 00 00 00 00 05"});
    drainLogQueue();
    reply("67 01 47 00 01 00 00 00 00 00 00 00 00 01 01 18", now);  // refused
    reply("67 01 07 00 01 00 00 00 00 00 00 00 00 01 01 18", now);  // answers nothing
    reply("65 01 0A 00 01 00 00 00 00 05", now);                    // before its confirmation
    reply("65 01 87 00 01 00 00 00 00 05", now);                    // test bit
    reply("65 01 07 00 01 00 00 00 00 05", now);
    reply("65 01 0A 00 01 00 00 00 00 05", now);
    reply("65 01 0A 00 01 00 00 00 00 05", now);                    // a second termination
    reply("65 01 07 00 01 00 00 00 00 05", now);                    // a second confirmation
    const auto lines = drainLogQueue();
    EXPECT_EQ(countContaining(lines, "WARN [RTU1] Clock synchronisation refused (cause 7, negative)"), 1);
    EXPECT_EQ(countContaining(lines, "Clock synchronisation confirmed"), 0);
    EXPECT_EQ(countContaining(lines, "WARN [RTU1] Unexpected clock synchronisation reply: cause 7, none pending, dropped"),
              1);
    EXPECT_EQ(countContaining(lines, "INFO [RTU1] Counter interrogation confirmed"), 1);
    EXPECT_EQ(countContaining(lines, "INFO [RTU1] Counter interrogation terminated"), 1);
    EXPECT_EQ(countContaining(lines, "WARN [RTU1] Unexpected counter interrogation reply: cause 10, none pending, dropped"),
              2);
    EXPECT_EQ(countContaining(lines, "WARN [RTU1] Unexpected counter interrogation reply: cause 7, none pending, dropped"),
              1);
    EXPECT_EQ(countContaining(lines, "WARN [RTU1] Unexpected counter interrogation reply: cause 7 test, not an answer "
                                     "to one sent, dropped"),
              1);
}

TEST(CommandSocket, NoDelayOnlyOnAConnectionWithCommandTags) {
    // A file without command tags keeps its socket as it always was.
    for (const bool commands : {false, true}) {
        SCOPED_TRACE(commands);
        MasterInfo info;
        info.name = "RTU1";
        info.ipAddress = "127.0.0.1";
        info.port = refusedPort();
        info.tagManager = std::make_shared<TagManager>();
        info.slaveAddress = 1;
        if (commands) info.commands = std::make_shared<CommandTracker>("RTU1", 1);
        ClientHandler h(std::move(info));
        ASSERT_TRUE(ClientHandlerTestAccess::connectSocket(h));
        int noDelay = -1;
        socklen_t length = sizeof noDelay;
        ASSERT_EQ(getsockopt(ClientHandlerTestAccess::sock(h), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        EXPECT_EQ(noDelay != 0, commands);
        ClientHandlerTestAccess::disconnectSocket(h);
    }
}

TEST_F(CommandLife, IntervalZeroSynchronisesOnlyWhenDataTransferStarts) {
    ControlConfig control;
    control.clockSync = true;
    control.clockSyncInterval = 0;
    build(control);
    ASSERT_EQ(startWire.size(), 2u);
    for (int second = 1; second <= 100; ++second) {
        A::iFramePending(*h) = false;
        A::lastRxTime(*h) = T0 + s(second);
        A::lastGiTime(*h) = T0 + s(second);
        A::processTimers(*h, T0 + s(second));
    }
    EXPECT_EQ(wire(T0 + s(100)), Wire{});
    // Every new data transfer synchronises again.
    connectPair();
    startDataTransfer(T0 + s(101));
    ASSERT_EQ(startWire.size(), 2u);
    EXPECT_EQ(startWire[1].substr(0, 2), "67");
}

}  // namespace

// With the event stream open, every step of a command is one record, in the
// order the steps happened: what a host's event list shows.
TEST_F(CommandLife, EveryStepIsOneRecordOfTheEventStream) {
    ASSERT_GT(iec104_events_open(1024), 0);
    IEC104EventCursor cursor{sizeof cursor, 0, 0, 0};
    ASSERT_EQ(iec104_events_cursor(&cursor, IEC104_EVENTS_FROM_NEXT), 0);
    ASSERT_EQ(submit(1, 2, T0), Submit::Queued);
    wire(T0);
    reply("2E 01 07 00 01 00 4D 04 00 86", T0 + ms(10));  // select confirmed
    wire(T0 + ms(10));
    reply("2E 01 07 00 01 00 4D 04 00 06", T0 + ms(20));  // execute confirmed
    reply("2E 01 0A 00 01 00 4D 04 00 06", T0 + ms(30));  // terminated
    ASSERT_EQ(submit(0, 1, T0 + ms(40)), Submit::Queued);
    wire(T0 + ms(40));
    reply("2D 01 47 00 01 00 E9 03 00 01", T0 + ms(50));  // refused
    IEC104Event got[16];
    got[0].size = sizeof(IEC104Event);
    const int n = iec104_events_read(&cursor, got, 16);
    iec104_events_close();
    const struct {
        std::size_t tag;
        int code;
        uint8_t cot;
        uint8_t negative;
    } want[] = {{1, IEC104_COMMAND_QUEUED, 0, 0},    {1, IEC104_COMMAND_SELECTED, 7, 0},
                {1, IEC104_COMMAND_CONFIRMED, 7, 0}, {1, IEC104_COMMAND_TERMINATED, 10, 0},
                {0, IEC104_COMMAND_QUEUED, 0, 0},    {0, IEC104_COMMAND_REFUSED, 7, 1}};
    ASSERT_EQ(n, static_cast<int>(std::size(want)));
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const auto& w = want[i];
        const IEC104Event& e = got[i];
        EXPECT_EQ(e.kind, IEC104_EVENT_COMMAND);
        EXPECT_EQ(e.code, w.code);
        EXPECT_EQ(e.cot, w.cot);
        EXPECT_EQ(e.negative, w.negative);
        EXPECT_EQ(e.host_index, static_cast<int32_t>(tags->getTagByIOA(w.tag == 1 ? 1102 : 1001)->index));
        EXPECT_EQ(e.ioa, w.tag == 1 ? 1101u : 1001u);
        EXPECT_EQ(e.type_id, w.tag == 1 ? 46 : 45);
        EXPECT_EQ(e.value, w.tag == 1 ? 2.0 : 1.0);
        EXPECT_GT(e.arrival_ms, 0);
    }
}
