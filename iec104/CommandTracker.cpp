/*
 * Carries each command tag of one connection from a host's write to its end. submit checks the
 * value and link and hands the frame to the send queue; onReply matches what comes back against
 * the octets last sent and moves the slot on, while processTimers and dataTransferEnded end what
 * gets no reply. A slot's status is what the host sees; its stage says which reply is expected
 * next. Replies that ended commands may still get are kept as owed and absorbed first. The mutex
 * is held across the sink and unqueue callbacks, so these must not call back into a locking
 * method.
 */
#include "iec104/CommandTracker.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "iec104/CommandAsdu.h"
#include "iec104/EventStream.h"
#include "log/Logger.h"
#include "tags/TagConfig.h"

namespace {

int64_t toMs(CommandTracker::WallTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// These two states are the ones with a running deadline: a pending slot refuses a new command, and
// updateDeadline and processTimers look at no others.
bool pending(CommandState s) { return s == CommandState::Queued || s == CommandState::Selected; }

// Causes 44 to 47 reject the frame itself, so they count as a refusal whatever the P/N bit says.
bool isRefusal(uint8_t cause) {
    return cause >= CommandAsdu::COT_UNKNOWN_TYPE && cause <= CommandAsdu::COT_UNKNOWN_IOA;
}

// Offset of the qualifier octet (S/E in bit 7) after the 9 octets of header
// and address; 0 for the bitstring, which has none.
std::size_t qualifierOffset(uint8_t typeId) {
    // The value comes before the qualifier. A two-octet value at offsets 9 and 10 puts it at 11, a
    // four-octet float at 9 to 12 puts it at 13, and the one-octet commands hold value and
    // qualifier together at 9.
    switch (CommandAsdu::family(typeId)) {
        case CommandAsdu::Family::Single:
        case CommandAsdu::Family::Double:
        case CommandAsdu::Family::Step:
            return 9;
        case CommandAsdu::Family::Normalized:
        case CommandAsdu::Family::Scaled:
            return 11;
        case CommandAsdu::Family::Float:
            return 13;
        default:
            return 0;
    }
}

}  // namespace

const char* commandStateName(CommandState state) {
    switch (state) {
        case CommandState::None: return "none";
        case CommandState::Queued: return "queued";
        case CommandState::Selected: return "selected";
        case CommandState::Confirmed: return "confirmed";
        case CommandState::Terminated: return "terminated";
        case CommandState::Refused: return "refused";
        case CommandState::TimedOut: return "timed out";
        case CommandState::Cancelled: return "cancelled";
        case CommandState::OutcomeUnknown: return "outcome unknown";
    }
    // Reached only with a number outside the enum, so a caller can print the result without a null
    // check.
    return "?";
}

CommandTracker::CommandTracker(std::string name, uint16_t ca) : connectionName(std::move(name)), commonAddress(ca) {}

// One slot is added per entry, in order, so slot i belongs to commandTags[i]. Host threads may see
// the tracker through a tag's owner while later tags are still being added, which is why add takes
// the lock too.
std::shared_ptr<CommandTracker> CommandTracker::forConnection(const MasterConnectionConfig& connection) {
    if (connection.commandTags.empty()) return nullptr;
    auto tracker = std::make_shared<CommandTracker>(connection.name, connection.protocol.slaveAddress);
    for (const CommandTagEntry& e : connection.commandTags) {
        tracker->add(e.tag->name, e.command, static_cast<int32_t>(e.tag->index));
        // The connection's tags share their owner, which carries the life for all of them.
        if (e.tag->owner != nullptr) std::atomic_store(&e.tag->owner->commandTracker, tracker);
    }
    return tracker;
}

// Type and address together make the key: the same address under another type is a different
// command.
bool CommandTracker::hasCommand(uint8_t typeId, uint32_t ioa) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Slot& s : slots)
        if (s.config.typeId == typeId && s.config.ioa == ioa) return true;
    return false;
}

// Does not look for duplicates itself. With two slots of the same type and address, onReply would
// find just the first, so hasCommand has to be asked beforehand. Slots are never removed, so a
// returned index stays valid.
uint32_t CommandTracker::add(const std::string& tagName, const CommandTagConfig& config, int32_t hostIndex) {
    std::lock_guard<std::mutex> lock(mutex);
    Slot slot;
    slot.tagName = tagName;
    slot.hostIndex = hostIndex;
    slot.config = config;
    slot.status.typeId = config.typeId;
    slot.status.ioa = config.ioa;
    slots.push_back(std::move(slot));
    return static_cast<uint32_t>(slots.size() - 1);
}

const char* CommandTracker::reasonText(Submit result) {
    switch (result) {
        case Submit::Queued: return "queued";
        case Submit::NotInDataTransfer: return "link not in data transfer";
        case Submit::Pending: return "a command for the tag is still pending";
        case Submit::InvalidValue: return "value not valid for the command type";
        case Submit::NoSuchSlot: return "not a command tag";
    }
    return "?";
}

// The checks run from the request to the link: a bad value is reported as such even while the link
// is down. A confirmed command that still awaits its termination is not pending, so a new one may
// replace it.
CommandTracker::Submit CommandTracker::submit(uint32_t index, double value, SteadyTime now, WallTime wallNow) {
    std::lock_guard<std::mutex> lock(mutex);
    if (index >= slots.size()) return Submit::NoSuchSlot;
    Slot& slot = slots[index];
    if (!CommandAsdu::valueValid(slot.config.typeId, value)) return Submit::InvalidValue;
    if (!inDataTransfer || !sink) return Submit::NotInDataTransfer;
    if (pending(slot.status.state)) return Submit::Pending;
    // The termination a confirmed command still owes must not end this one.
    if (slot.stage == Stage::AwaitTerm) owe(slot, true, now + std::chrono::seconds(slot.config.timeoutSeconds));
    slot.status.value = value;
    // Cleared before change, which publishes both fields with the event; otherwise the new command
    // would show the last reply of the previous one.
    slot.status.cause = 0;
    slot.status.negative = false;
    if (!queue(slot, slot.config.select, wallNow)) return Submit::InvalidValue;
    // The timeout runs per frame, not per command: with 10 seconds configured, a select may take
    // 10 and the execute that follows another 10.
    slot.deadline = now + std::chrono::seconds(slot.config.timeoutSeconds);
    change(slot, CommandState::Queued, wallNow, slot.config.select ? "select queued" : "execute queued");
    updateDeadline();
    return Submit::Queued;
}

// Encodes the slot's command and hands it to the sink. The value comes from slot.status, so the
// execute after a select carries the value that was selected. When encoding yields 0 octets, stage
// and sent stay as they were and nothing is queued. Callers hold the mutex and have checked that
// sink is set.
bool CommandTracker::queue(Slot& slot, bool select, WallTime wallNow) {
    CommandAsdu::Command c{};
    c.typeId = slot.config.typeId;
    c.commonAddress = commonAddress;
    c.ioa = slot.config.ioa;
    c.value = slot.status.value;
    c.qualifier = slot.config.qualifier;
    c.select = select;
    c.time = wallNow;
    c.timeBase = timeBase;
    uint8_t asdu[CommandAsdu::MAX_OCTETS];
    const std::size_t n = CommandAsdu::encode(c, asdu);
    if (n == 0) return false;
    slot.stage = select ? Stage::Select : Stage::Execute;
    // Just the element after the 9 octets of header and address is kept, up to and including its
    // qualifier. A time tag lies behind it and takes no part in matching replies.
    slot.sent.length = static_cast<uint8_t>(CommandAsdu::elementOctets(c.typeId));
    std::memcpy(slot.sent.octets, asdu + 9, slot.sent.length);
    sink(asdu, n);
    return true;
}

bool CommandTracker::Element::matches(const uint8_t* p) const { return std::memcmp(octets, p, length) == 0; }

// Remembers the frame last sent as one whose reply may still arrive until the given time. Entries
// stay in order of sending, oldest first, which absorbLate relies on.
void CommandTracker::owe(Slot& s, bool termination, SteadyTime until) {
    if (s.owedCount == MAX_OWED) {
        // The oldest is the least likely still to come.
        for (std::size_t i = 1; i < MAX_OWED; ++i) s.owed[i - 1] = s.owed[i];
        --s.owedCount;
    }
    s.owed[s.owedCount++] = Owed{s.sent, termination, until};
}

// Example: an execute timed out and its confirmation is owed. A late positive confirmation turns
// the entry into an owed termination with the same expiry; the termination then removes it. A
// refusal, a negative reply or the confirmation of a select removes the entry at once, since
// nothing more follows.
bool CommandTracker::absorbLate(Slot& s, const uint8_t* element, uint8_t cause, bool negative, SteadyTime now,
                                WallTime received) {
    // Expired entries go first, so that they cannot swallow the reply to a newer command with the
    // same value. The index stays put after a removal because the next entry has moved into its
    // place.
    for (std::size_t i = 0; i < s.owedCount;) {
        if (s.owed[i].until < now) {
            for (std::size_t j = i + 1; j < s.owedCount; ++j) s.owed[j - 1] = s.owed[j];
            --s.owedCount;
            continue;
        }
        ++i;
    }
    for (std::size_t i = 0; i < s.owedCount; ++i) {
        Owed& o = s.owed[i];
        const bool fits = o.termination ? cause == CommandAsdu::COT_ACTIVATION_TERM
                                        : cause == CommandAsdu::COT_ACTIVATION_CON || isRefusal(cause);
        if (!fits || !o.element.matches(element)) continue;
        // The last octet of the stored element is the qualifier, with S/E in bit 7; types without
        // a select have no such bit there.
        const bool select = CommandAsdu::hasSelect(s.config.typeId) &&
                            (o.element.octets[o.element.length - 1] & 0x80) != 0;
        Logger::logAt(Logger::WARN, received,
                      "[%s] Command %s (%s IOA %u): late reply (cause %d%s%s) of an ended command, absorbed",
                      connectionName.c_str(), s.tagName.c_str(), CommandAsdu::mnemonic(s.config.typeId),
                      s.config.ioa, cause, negative ? " negative" : "", select ? " select" : "");
        if (!o.termination && !select && cause == CommandAsdu::COT_ACTIVATION_CON && !negative) {
            // A confirmed execute may still be terminated.
            o.termination = true;
        } else {
            for (std::size_t j = i + 1; j < s.owedCount; ++j) s.owed[j - 1] = s.owed[j];
            --s.owedCount;
        }
        return true;
    }
    return false;
}

// Copies the whole status under the lock, so state, value and cause belong together. An unknown
// index leaves `out` untouched.
bool CommandTracker::status(uint32_t index, Status& out) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (index >= slots.size()) return false;
    out = slots[index].status;
    return true;
}

void CommandTracker::setEventConnection(int32_t connectionIndex) {
    std::lock_guard<std::mutex> lock(mutex);
    eventConnection = connectionIndex;
}

void CommandTracker::setTimeBase(TimeBase base) {
    std::lock_guard<std::mutex> lock(mutex);
    timeBase = base;
}

void CommandTracker::attach(Sink s, Unqueue u) {
    std::lock_guard<std::mutex> lock(mutex);
    sink = std::move(s);
    unqueue = std::move(u);
}

// Slots are left alone here. Call dataTransferEnded first: it needs unqueue to tell a frame still
// waiting from one that has left.
void CommandTracker::detach() {
    std::lock_guard<std::mutex> lock(mutex);
    sink = nullptr;
    unqueue = nullptr;
    inDataTransfer = false;
}

// submit needs both this flag and an attached sink, so attaching alone does not yet let commands
// through.
void CommandTracker::dataTransferStarted() {
    std::lock_guard<std::mutex> lock(mutex);
    inDataTransfer = true;
}

// Clearing the flag under the lock means a submit either got its frame in before the loop below,
// and is ended by it, or is turned away.
void CommandTracker::dataTransferEnded(WallTime wallNow, End why) {
    std::lock_guard<std::mutex> lock(mutex);
    inDataTransfer = false;
    const bool stop = why == End::DriverStop;
    for (Slot& s : slots) {
        // Replies of this data transfer can no longer come.
        s.owedCount = 0;
        if (pending(s.status.state)) {
            // A frame still in the send queue never left: it is taken out here.
            const bool neverSent = unqueue && unqueue(s.config.typeId, s.config.ioa);
            if (!neverSent && s.stage == Stage::Execute)
                change(s, CommandState::OutcomeUnknown, wallNow,
                       stop ? "outcome unknown: the driver stopped after the execute was sent"
                            : "outcome unknown: the link was lost after the execute was sent");
            else
                change(s, CommandState::Cancelled, wallNow, stop ? "cancelled by driver stop" : "cancelled by link loss");
        } else if (s.stage == Stage::AwaitTerm) {
            // Confirmed stays confirmed; its termination can no longer come.
            s.stage = Stage::Idle;
        }
    }
    updateDeadline();
}

// Callers hold the mutex, and set status.cause and status.negative beforehand, since the event
// carries them. They also read the stage beforehand, because an end state resets it here.
void CommandTracker::change(Slot& s, CommandState state, WallTime when, const char* step) {
    s.status.state = state;
    s.status.changedAtMs = toMs(when);
    // Confirmed is spared because its slot goes on to wait in AwaitTerm; the other end states
    // expect no further reply.
    if (!pending(state) && state != CommandState::Confirmed) s.stage = Stage::Idle;
    Logger::logAt(Logger::INFO, when, "[%s] Command %s (%s IOA %u) value %.10g: %s", connectionName.c_str(),
                  s.tagName.c_str(), CommandAsdu::mnemonic(s.config.typeId), s.config.ioa, s.status.value, step);
    if (g_eventStream.isOpen()) {
        // The same step in the sequence of events, in its place among the values.
        IEC104Event e{};
        e.kind = IEC104_EVENT_COMMAND;
        e.code = static_cast<uint8_t>(state);
        e.type_id = s.config.typeId;
        e.cot = s.status.cause;
        e.negative = s.status.negative ? 1 : 0;
        e.host_index = s.hostIndex;
        e.connection = eventConnection;
        e.ioa = s.config.ioa;
        e.value = s.status.value;
        e.arrival_ms = s.status.changedAtMs;
        g_eventStream.publish(&e, 1);
    }
}

void CommandTracker::onReply(const uint8_t* asdu, std::size_t length, SteadyTime now, WallTime received) {
    const char* name = connectionName.c_str();
    const uint8_t typeId = asdu[0];
    const std::size_t elementLength = CommandAsdu::elementOctets(typeId);
    const std::size_t qOffset = qualifierOffset(typeId);
    // The element must be complete before it is compared: a one-octet element needs at least 10
    // octets. The low 7 bits of the second octet count the objects, and zero means there is no
    // element at all.
    if (length < 9 + elementLength || (asdu[1] & 0x7F) == 0) {
        Logger::logAt(Logger::WARN, received, "[%s] Command reply of type %d too short (%zu octets), dropped", name,
                      typeId, length);
        return;
    }
    // The octet packs three things: 0x47, for example, is cause 7 with the negative bit set and
    // the test bit clear.
    const uint8_t cause = asdu[2] & 0x3F;
    const bool negative = (asdu[2] & 0x40) != 0;
    const bool test = (asdu[2] & 0x80) != 0;
    // Both addresses arrive low octet first: octets 0x01 0x02 give common address 0x0201, that is
    // 513.
    const uint16_t ca = static_cast<uint16_t>(asdu[4] | asdu[5] << 8);
    const uint32_t ioa = static_cast<uint32_t>(asdu[6] | asdu[7] << 8 | asdu[8] << 16);
    const uint8_t* element = asdu + 9;
    // Used for the log text alone; matching compares the whole element, which includes this bit.
    const bool se = qOffset != 0 && (asdu[qOffset] & 0x80) != 0;

    // Commands go out with the test bit clear: a reply with it set answers
    // a test command of someone else, never one of ours.
    if (test) {
        Logger::logAt(Logger::WARN, received,
                      "[%s] Command reply with the test bit set: %s IOA %u cause %d%s%s, not an answer to a command "
                      "sent, dropped",
                      name, CommandAsdu::mnemonic(typeId), ioa, cause, negative ? " negative" : "",
                      se ? " select" : "");
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    Slot* slot = nullptr;
    // With another common address the slot stays null, and the reply ends in the unexpected branch
    // below.
    if (ca == commonAddress) {
        for (Slot& s : slots) {
            if (s.config.typeId == typeId && s.config.ioa == ioa) {
                slot = &s;
                break;
            }
        }
    }
    // Owed replies take precedence: when the same value is commanded again, the late reply looks
    // exactly like the one now awaited.
    if (slot != nullptr && absorbLate(*slot, element, cause, negative, now, received)) return;
    // A reply mirrors the element of the frame it answers: value, qualifier
    // and S/E (a select is answered with S/E set, an execute with it clear).
    const bool term = cause == CommandAsdu::COT_ACTIVATION_TERM;
    const bool refusal = isRefusal(cause);
    // The stage decides which causes count. A termination that arrives before the confirmation is
    // dropped, and so is a second confirmation while the termination is awaited.
    const bool expected = slot != nullptr && slot->stage != Stage::Idle && slot->sent.matches(element) &&
                          ((slot->stage == Stage::AwaitTerm) ? term
                                                             : (cause == CommandAsdu::COT_ACTIVATION_CON || refusal));
    if (!expected) {
        Logger::logAt(Logger::WARN, received,
                      "[%s] Unexpected command reply: %s IOA %u cause %d%s%s, no pending command matches, dropped",
                      name, CommandAsdu::mnemonic(typeId), ioa, cause, negative ? " negative" : "",
                      se ? " select" : "");
        return;
    }
    slot->status.cause = cause;
    slot->status.negative = negative;
    // Tested first, so a termination ends the command as Terminated whatever its P/N bit says; the
    // bit is kept in the status.
    if (slot->stage == Stage::AwaitTerm) {
        change(*slot, CommandState::Terminated, received, "terminated");
    } else if (refusal || negative) {
        char step[64];
        std::snprintf(step, sizeof step, "refused (cause %d%s)", cause, negative ? ", negative" : "");
        change(*slot, CommandState::Refused, received, step);
    } else if (slot->stage == Stage::Select) {
        // Select confirmed: the execute follows at once and gets a timeout of its own.
        change(*slot, CommandState::Selected, received, "selected");
        // queue replaces slot.sent with the element whose S/E is clear and sets the stage to
        // Execute, so a repeated confirmation of the select no longer matches. The state stays
        // Selected until the execute is answered.
        if (!inDataTransfer || !sink || !queue(*slot, false, received)) {
            change(*slot, CommandState::Cancelled, received, "cancelled by link loss");
        } else {
            slot->deadline = now + std::chrono::seconds(slot->config.timeoutSeconds);
            Logger::logAt(Logger::INFO, received, "[%s] Command %s (%s IOA %u) value %.10g: execute queued", name,
                          slot->tagName.c_str(), CommandAsdu::mnemonic(typeId), ioa, slot->status.value);
        }
    } else {
        // change leaves the stage alone for Confirmed, so it has to be set here. No deadline
        // guards this wait: a command whose termination never comes stays Confirmed.
        slot->stage = Stage::AwaitTerm;
        change(*slot, CommandState::Confirmed, received, "confirmed");
    }
    updateDeadline();
}

void CommandTracker::processTimers(SteadyTime now, WallTime wallNow) {
    std::lock_guard<std::mutex> lock(mutex);
    // Cheap way out for frequent calls: no slot is scanned until the earliest deadline has passed.
    // With nothing pending, earliest is max() and this returns every time.
    if (now <= earliest) return;
    for (Slot& s : slots) {
        if (pending(s.status.state) && now > s.deadline) {
            // A frame still waiting in the send queue (behind a full window)
            // must not go out after its command was given up.
            const bool neverSent = unqueue && unqueue(s.config.typeId, s.config.ioa);
            if (neverSent) {
                change(s, CommandState::TimedOut, wallNow, "timed out, never sent");
                continue;
            }
            // Its reply may still come, late: it must not be taken for the next command's.
            owe(s, false, now + std::chrono::seconds(s.config.timeoutSeconds));
            if (s.stage == Stage::Execute)
                change(s, CommandState::OutcomeUnknown, wallNow, "outcome unknown: timed out after the execute was sent");
            else
                change(s, CommandState::TimedOut, wallNow, "timed out");
        }
    }
    updateDeadline();
}

CommandTracker::SteadyTime CommandTracker::nextDeadline() const {
    std::lock_guard<std::mutex> lock(mutex);
    // processTimers acts only once the deadline is past, not at it, so the caller is woken one
    // tick later. max() is returned as it is, because adding to it would overflow.
    return earliest == SteadyTime::max() ? earliest : earliest + SteadyTime::duration(1);
}

// Has to run, with the mutex held, after each change to a pending state or a deadline; a stale
// value would let processTimers return early or nextDeadline wake the caller for nothing.
void CommandTracker::updateDeadline() {
    earliest = SteadyTime::max();
    for (const Slot& s : slots)
        if (pending(s.status.state) && s.deadline < earliest) earliest = s.deadline;
}
