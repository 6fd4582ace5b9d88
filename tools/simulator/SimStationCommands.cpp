// SimStation: commands and setpoints (45..51, 58..64) executed on its points,
// with select before operate, and counter interrogation (101).
#include "SimStation.h"

#include "Cp56Time.h"
#include "InfoType.h"

#include <cstring>

namespace {

constexpr uint8_t COT_ACTIVATION = 6;
constexpr uint8_t COT_ACT_CON = 7;
constexpr uint8_t COT_DEACTIVATION = 8;
constexpr uint8_t COT_DEACT_CON = 9;
constexpr uint8_t COT_ACT_TERM = 10;
constexpr uint8_t COT_SPONTANEOUS = 3;
constexpr uint8_t COT_RETURN_REMOTE = 11;
constexpr uint8_t COT_COUNTER_GENERAL = 37;
constexpr uint8_t COT_UNKNOWN_CAUSE = 45;
constexpr uint8_t COT_UNKNOWN_CA = 46;
constexpr uint8_t COT_UNKNOWN_IOA = 47;
constexpr uint16_t BROADCAST_CA = 0xFFFF;

// Element octets after the address of each command type, without time tag.
std::size_t commandElement(uint8_t type) {
    // Types 58 to 64 are 45 to 51 with a time tag, so 58 - 13 = 45 shares its entry. The sizes are
    // the value plus a qualifier octet: 2 + 1 for 48 and 49, 4 + 1 for 50. Type 51 is four octets
    // of bits without a qualifier.
    switch (type >= 58 ? type - 13 : type) {
        case 45: case 46: case 47: return 1;
        case 48: case 49: return 3;
        case 50: return 5;
        case 51: return 4;
        // Zero also means "not a command", which isCommandType relies on.
        default: return 0;
    }
}

// The cast restores the sign: octets FF FF give -1.
int16_t le16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The commanded value as a point value; S/E in *select.
double commandValue(uint8_t type, const uint8_t* e, bool* select) {
    const uint8_t base = type >= 58 ? type - 13 : type;
    *select = false;
    switch (base) {
        case 45: *select = e[0] & 0x80; return e[0] & 0x01;
        case 46: case 47: *select = e[0] & 0x80; return e[0] & 0x03;
        // The scale maps the 16-bit range to -1 up to just below 1; 0x4000 gives 0.5.
        case 48: *select = e[2] & 0x80; return le16(e) / 32768.0;
        case 49: *select = e[2] & 0x80; return le16(e);
        case 50: {
            *select = e[4] & 0x80;
            const uint32_t bits = le32(e);
            float f;
            // Copies the bit pattern, as a plain conversion would turn the integer's value into a
            // float.
            std::memcpy(&f, &bits, 4);
            return f;
        }
        // There is no S/E bit here, so *select stays false and the command is always an execute.
        case 51: return le32(e);
        default: return 0.0;
    }
}

// Return information (cause 11) is defined for status points; a measurand
// changed by a setpoint goes out spontaneously.
uint8_t returnCause(uint8_t pointType) {
    const uint8_t base = InfoType::withoutTime(pointType);
    return base == 1 || base == 3 ? COT_RETURN_REMOTE : COT_SPONTANEOUS;
}

}  // namespace

bool SimStation::isCommandType(uint8_t type) { return commandElement(type) != 0; }

// Checks size, cause and address, applies the configured reply behaviour, then handles
// deactivation, select or execute. An execute queues its confirmation, the changed point and, if
// configured, the termination in that order.
void SimStation::handleCommand(const uint8_t* a, std::size_t n, Time now) {
    const uint8_t type = a[0];
    const uint8_t cot = a[2] & 0x3F;
    const uint16_t ca = static_cast<uint16_t>(a[4] | (a[5] << 8));
    const uint32_t ioa = uint32_t(a[6]) | (uint32_t(a[7]) << 8) | (uint32_t(a[8]) << 16);
    // Type 45 needs 9 + 1 = 10 octets, its timed form 58 needs 17.
    const std::size_t size = 9 + commandElement(type) + (type >= 58 ? 7 : 0);
    if (n != size || (a[1] & 0x7F) != 1) {
        ++stats_.malformedAsdus;
        return;
    }
    ++stats_.commandsReceived;
    if (cot != COT_ACTIVATION && cot != COT_DEACTIVATION) return answer(a, n, COT_UNKNOWN_CAUSE, true, false);
    if (ca != cfg_.commonAddress && ca != BROADCAST_CA) return answer(a, n, COT_UNKNOWN_CA, true, false);

    const CommandBehaviour& b = cfg_.commands;
    // Set anew for each command that gets this far, because reply reads it.
    answerLate_ = b.reply == CommandReply::Late || lateCommandsLeft_ > 0;
    // While this count lasts, commands are answered late whatever reply is configured, even
    // Silent.
    if (lateCommandsLeft_ > 0) {
        --lateCommandsLeft_;
    } else {
        if (b.reply == CommandReply::Silent) return;
        if (b.reply == CommandReply::UnknownAddress) return answer(a, n, COT_UNKNOWN_IOA, true, false);
        if (b.reply == CommandReply::Refuse) return reply(a, n, COT_ACT_CON, true, now);
    }

    bool select = false;
    const double value = commandValue(type, a + 9, &select);
    const std::size_t elementOctets = commandElement(type);
    // Confirmed whether or not a select was held for the address.
    if (cot == COT_DEACTIVATION) {
        // Calls off a select.
        c_->selects.erase(ioa);
        return reply(a, n, COT_DEACT_CON, false, now);
    }
    if (select) {
        // Selects belong to the link, so another connection cannot execute them. A new select for
        // the same address replaces the old one and restarts its time.
        c_->selects[ioa] = SimLink::HeldSelect{type, std::vector<uint8_t>(a + 9, a + 9 + elementOctets), now};
        return reply(a, n, COT_ACT_CON, false, now);
    }
    // An execute must match a select that is still valid: same type, same
    // value and qualifier (all but S/E); without one only when selects are optional.
    auto held = c_->selects.find(ioa);
    bool selected = false;
    if (held != c_->selects.end()) {
        std::vector<uint8_t> element(a + 9, a + 9 + elementOctets);
        std::vector<uint8_t> heldElement = held->second.element;
        // Elements of 1, 3 and 5 octets have the qualifier last, at index 0, 2 and 4. For four
        // octets the index lies past the end and nothing is masked. A select of 0x81 becomes 0x01
        // and so matches an execute of 0x01.
        const std::size_t qualifier = elementOctets == 4 ? 4 : elementOctets - 1;  // the S/E octet
        if (qualifier < elementOctets) heldElement[qualifier] &= 0x7F;
        selected = held->second.type == type && heldElement == element &&
                   now - held->second.at <= std::chrono::milliseconds(b.selectTimeoutMs);
        // An execute uses up the select even when it fails, so the master has to select again.
        c_->selects.erase(held);
        if (!selected) {
            ++stats_.commandsRefused;
            return reply(a, n, COT_ACT_CON, true, now);
        }
    }
    // Reached unselected only when no select was held, since a mismatch has returned above.
    if (!selected && b.requireSelect) {
        ++stats_.commandsRefused;
        return reply(a, n, COT_ACT_CON, true, now);
    }
    ++stats_.commandsExecuted;
    reply(a, n, COT_ACT_CON, false, now);
    auto point = byIoa_.find(ioa);
    if (point != byIoa_.end()) {
        cfg_.points[point->second].value = value;
        // The empty ASDU marks a point to be encoded when due, so it then carries the value and
        // time of that moment.
        if (answerLate_)
            c_->late.push_back(SimLink::LateReply{now + std::chrono::milliseconds(b.lateMs), {}, point->second});
        else
            queuePoints({point->second}, returnCause(cfg_.points[point->second].type), false, To::Everyone);
    }
    if (b.terminate) reply(a, n, COT_ACT_TERM, false, now);
}

// Sends at once through answer when nothing is late and no test bit is forced. While late replies
// wait, a prompt one also joins their queue, or it would overtake them.
void SimStation::reply(const uint8_t* a, std::size_t n, uint8_t cot, bool negative, Time now) {
    const bool test = cfg_.commands.testBit;
    if (!answerLate_ && c_->late.empty() && !test) return answer(a, n, cot, negative, true);
    std::vector<uint8_t> r(a, a + n);
    r[2] = static_cast<uint8_t>((a[2] & 0x80) | (test ? 0x80 : 0) | (negative ? 0x40 : 0) | cot);
    r[4] = static_cast<uint8_t>(sendAddress());
    r[5] = static_cast<uint8_t>(sendAddress() >> 8);
    if (!answerLate_ && c_->late.empty()) {
        if (negative) ++stats_.asdusRejected;
        queueAsdu(std::move(r));
        return;
    }
    // Behind the late replies still to go, in order.
    const Time due = answerLate_ ? now + std::chrono::milliseconds(cfg_.commands.lateMs) : now;
    c_->late.push_back(SimLink::LateReply{due, std::move(r), 0});
}

// Stops at the first entry not yet due, which keeps the order. It only queues, on the current link
// or, for points, on all that take events.
void SimStation::sendLateReplies(Time now) {
    while (!c_->late.empty() && c_->late.front().due <= now) {
        SimLink::LateReply r = std::move(c_->late.front());
        c_->late.pop_front();
        if (r.asdu.empty())
            queuePoints({r.point}, returnCause(cfg_.points[r.point].type), false, To::Everyone);
        else
            queueAsdu(std::move(r.asdu));
    }
}

// The top two bits of the qualifier are the freeze code: 0x05 brings the counters, 0x45 only
// confirmation and termination. Counters go out without time tags, with cause 37 whatever group
// the low bits name.
void SimStation::interrogateCounters(const uint8_t* a, std::size_t n) {
    ++stats_.counterInterrogations;
    answer(a, n, COT_ACT_CON, false, true);
    // Freeze or reset only (FRZ 1..3) brings no counters.
    if ((a[9] & 0xC0) == 0) {
        std::vector<std::size_t> counters;
        for (std::size_t i = 0; i < cfg_.points.size(); ++i)
            if (InfoType::withoutTime(cfg_.points[i].type) == 15) counters.push_back(i);
        queuePoints(counters, COT_COUNTER_GENERAL, true);
    }
    answer(a, n, COT_ACT_TERM, false, true);
}
