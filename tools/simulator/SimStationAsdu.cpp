// SimStation: commands from the master and the data sent towards it.
#include "SimStation.h"

#include "Apci.h"
#include "AsduWriter.h"
#include "Cp56Time.h"
#include "InfoType.h"

#include <array>

namespace {

// Type identifications of the control direction this station answers.
constexpr uint8_t C_IC_NA_1 = 100;  // interrogation command
constexpr uint8_t C_RD_NA_1 = 102;  // read command
constexpr uint8_t C_CI_NA_1 = 101;  // counter interrogation command
constexpr uint8_t C_CS_NA_1 = 103;  // clock synchronization command

// Causes of transmission.
constexpr uint8_t COT_SPONTANEOUS = 3;
constexpr uint8_t COT_REQUEST = 5;
constexpr uint8_t COT_ACTIVATION = 6;
constexpr uint8_t COT_ACT_CON = 7;
constexpr uint8_t COT_DEACTIVATION = 8;
constexpr uint8_t COT_DEACT_CON = 9;
constexpr uint8_t COT_ACT_TERM = 10;
constexpr uint8_t COT_STATION_INTERROGATION = 20;
constexpr uint8_t COT_UNKNOWN_TYPE = 44;
constexpr uint8_t COT_UNKNOWN_CAUSE = 45;
constexpr uint8_t COT_UNKNOWN_CA = 46;
constexpr uint8_t COT_UNKNOWN_IOA = 47;

// Qualifier 20 asks for the whole station, 21 to 36 for groups 1 to 16.
constexpr uint8_t QOI_STATION = 20;
constexpr uint16_t BROADCAST_CA = 0xFFFF;

}  // namespace

// Checks an ASDU from the outside in: length, type, exact size, cause, common address, then object
// address. The first check that fails decides the outcome. Wrong sizes are counted and dropped
// without a reply, while an unknown type, cause or address is mirrored back as a negative reply.
void SimStation::handleAsdu(const uint8_t* a, std::size_t n, Time now) {
    (void)now;
    if (n < 9) {  // data unit identifier and one information object address at least
        ++stats_.malformedAsdus;
        return;
    }
    const uint8_t type = a[0];
    // The top bit of this octet is the sequence flag, not part of the count.
    const uint8_t objects = a[1] & 0x7F;
    // The low six bits hold the cause; 0x40 is the negative bit and 0x80 the test bit.
    const uint8_t cot = a[2] & 0x3F;
    const uint16_t ca = static_cast<uint16_t>(a[4] | (a[5] << 8));
    const uint32_t ioa = uint32_t(a[6]) | (uint32_t(a[7]) << 8) | (uint32_t(a[8]) << 16);
    const bool caKnown = ca == cfg_.commonAddress || ca == BROADCAST_CA;

    // Commands and setpoints have their own sizes and checks. They must leave here, or the switch
    // below would reject them as unknown types.
    if (isCommandType(type)) return handleCommand(a, n, now);
    // A command has exactly one object: address plus its qualifier (or time tag).
    std::size_t size = 0;
    switch (type) {
        // Six octets of identifier and three of address make 9. The two interrogations add one
        // qualifier octet, the clock command a seven-octet time tag, and the read command nothing.
        case C_IC_NA_1: size = 10; break;
        case C_CI_NA_1: size = 10; break;
        case C_RD_NA_1: size = 9; break;
        case C_CS_NA_1: size = 16; break;
        default:
            answer(a, n, COT_UNKNOWN_TYPE, true, false);
            return;
    }
    // The reads of a[9] further down depend on this exact size.
    if (n != size || objects != 1) {
        ++stats_.malformedAsdus;
        return;
    }
    const uint8_t expectedCause = type == C_RD_NA_1 ? COT_REQUEST : COT_ACTIVATION;
    // Deactivation passes only for the station interrogation; with the other types it is an
    // unknown cause.
    if (cot != expectedCause && !(type == C_IC_NA_1 && cot == COT_DEACTIVATION))
        return answer(a, n, COT_UNKNOWN_CAUSE, true, false);
    if (!caKnown) return answer(a, n, COT_UNKNOWN_CA, true, false);

    switch (type) {
        case C_IC_NA_1:
            if (ioa != 0) return answer(a, n, COT_UNKNOWN_IOA, true, false);
            // Station interrogation is offered, group interrogation when a
            // point belongs to a group; a running one cannot be called off.
            if (cot == COT_DEACTIVATION) return answer(a, n, COT_DEACT_CON, true, true);
            if (cfg_.silentInterrogation) return;
            // A qualifier of 23 asks for group 3. When no point has a group, these qualifiers fall
            // through to the negative confirmation below.
            if (a[9] > QOI_STATION && a[9] <= QOI_STATION + 16 && hasGroups()) return interrogateGroup(a, n, a[9]);
            if (a[9] != QOI_STATION) return answer(a, n, COT_ACT_CON, true, true);
            interrogate(a, n, now);
            break;
        case C_CI_NA_1:
            if (ioa != 0) return answer(a, n, COT_UNKNOWN_IOA, true, false);
            if (cot == COT_DEACTIVATION) return answer(a, n, COT_DEACT_CON, true, true);
            interrogateCounters(a, n);
            break;
        case C_RD_NA_1: {
            auto it = byIoa_.find(ioa);
            if (it == byIoa_.end()) return answer(a, n, COT_UNKNOWN_IOA, true, false);
            // A read is answered by the point itself, in its configured type with cause 5, without
            // a confirmation before it.
            queuePoints({it->second}, COT_REQUEST, false);
            break;
        }
        case C_CS_NA_1:
            if (ioa != 0) return answer(a, n, COT_UNKNOWN_IOA, true, false);
            // The confirmation returns the received time tag as it came. No clock is set, and
            // queuePoints goes on using the system time.
            answer(a, n, COT_ACT_CON, false, true);
            break;
    }
}

// Queues confirmation, points and termination in that order on the requesting link. The values are
// encoded right here, so a later setPoint does not change what is already queued.
void SimStation::interrogate(const uint8_t* a, std::size_t n, Time now) {
    (void)now;
    ++stats_.interrogations;
    answer(a, n, COT_ACT_CON, false, true);
    // Integrated totals answer the counter interrogation only.
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < cfg_.points.size(); ++i)
        if (InfoType::withoutTime(cfg_.points[i].type) != 15) all.push_back(i);
    queuePoints(all, COT_STATION_INTERROGATION, !cfg_.interrogationTimeTags);
    answer(a, n, COT_ACT_TERM, false, true);
}

bool SimStation::hasGroups() const {
    for (const SimPoint& p : cfg_.points)
        if (p.interrogationGroup != 0) return true;
    return false;
}

// The qualifier serves twice: 23 selects the points of group 3 and is also their cause. A group
// whose points are all integrated totals, or that has none, still gets its confirmation and
// termination, because queuePoints returns on an empty list.
void SimStation::interrogateGroup(const uint8_t* a, std::size_t n, uint8_t qoi) {
    ++stats_.interrogations;
    answer(a, n, COT_ACT_CON, false, true);
    // The points of the group, with cause 21..36 (the QOI's own number).
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < cfg_.points.size(); ++i)
        if (cfg_.points[i].interrogationGroup == qoi - QOI_STATION && InfoType::withoutTime(cfg_.points[i].type) != 15)
            members.push_back(i);
    queuePoints(members, qoi, !cfg_.interrogationTimeTags);
    answer(a, n, COT_ACT_TERM, false, true);
}

void SimStation::answer(const uint8_t* a, std::size_t n, uint8_t cot, bool negative, bool ownAddress) {
    // The reply mirrors the command; only the cause (with P/N; T kept) and, for our own replies, the address change.
    std::vector<uint8_t> reply(a, a + n);
    // A command with 0x86 (test bit, activation) refused with cause 7 becomes 0x80 | 0x40 | 7 =
    // 0xC7.
    reply[2] = static_cast<uint8_t>((a[2] & 0x80) | (negative ? 0x40 : 0) | cot);
    // After a broadcast request this puts the station's address in place of 0xFFFF. Rejections
    // sent without it keep the address the master used.
    if (ownAddress) {
        const uint16_t ca = sendAddress();
        reply[4] = static_cast<uint8_t>(ca);
        reply[5] = static_cast<uint8_t>(ca >> 8);
    }
    if (negative) ++stats_.asdusRejected;
    queueAsdu(std::move(reply));
}

// Appends a reply to the current link, so c_ must be set. A full queue drops the new ASDU and
// keeps the older ones. The false flag tells replies from events, which queueEvent marks true.
bool SimStation::queueAsdu(std::vector<uint8_t> asdu) {
    if (c_->pending.size() >= MAX_PENDING_ASDUS) {
        ++stats_.eventsDropped;
        return false;
    }
    c_->pending.push_back(SimLink::Queued{std::move(asdu), false});
    return true;
}

// A group hands the event to its one started link, or to waiting_ when there is none. Otherwise
// each open link that qualifies gets its own copy. With no such link the event waits, or, with
// startedOnly, is left out and still reported as true.
bool SimStation::queueEvent(std::vector<uint8_t> asdu, bool startedOnly) {
    auto into = [&](std::deque<SimLink::Queued>& q, std::vector<uint8_t> a) {
        if (q.size() >= MAX_PENDING_ASDUS) {
            ++stats_.eventsDropped;
            return false;
        }
        q.push_back(SimLink::Queued{std::move(a), true});
        return true;
    };
    if (group_) {
        SimLink* to = startedLink();
        return into(to ? to->pending : waiting_, std::move(asdu));
    }
    auto takes = [&](const SimLink& l) { return l.fd >= 0 && (l.started || !startedOnly); };
    // The last receiver is found beforehand so that the ASDU is moved only there; moving it
    // earlier would leave later links an empty one.
    SimLink* last = nullptr;
    for (auto& l : links_)
        if (takes(*l)) last = l.get();
    if (!last) return startedOnly || into(waiting_, std::move(asdu));
    bool ok = true;
    for (auto& l : links_) {
        if (!takes(*l)) continue;
        // into stands before ok so that it still runs for this link after an earlier queue was
        // full.
        ok = into(l->pending, l.get() == last ? std::move(asdu) : asdu) && ok;
    }
    return ok;
}

uint16_t SimStation::sendAddress() const {
    return lasting_ == Fault::WrongCommonAddress ? static_cast<uint16_t>(cfg_.commonAddress + 1) : cfg_.commonAddress;
}

// Encodes the chosen points into as few runs as there are types, since an ASDU carries a single
// type. All objects share one time tag taken at the start. The indices refer to cfg_.points.
void SimStation::queuePoints(const std::vector<std::size_t>& indices, uint8_t cot, bool plainTypes, To to) {
    if (indices.empty()) return;
    const std::array<uint8_t, 7> cp56 = Cp56Time::encode(std::chrono::system_clock::now(), cfg_.utcTime);
    auto put = [&](std::vector<uint8_t> asdu) {
        if (to == To::Requester) queueAsdu(std::move(asdu));
        else queueEvent(std::move(asdu), to == To::Started);
    };
    auto typeOf = [&](std::size_t i) {
        const uint8_t t = cfg_.points[i].type;
        return plainTypes ? InfoType::withoutTime(t) : t;
    };
    // One run of ASDUs per type, in the order the types first appear; objects keep their order.
    std::vector<uint8_t> types;
    for (std::size_t i : indices) {
        const uint8_t t = typeOf(i);
        bool seen = false;
        for (uint8_t s : types) seen = seen || s == t;
        if (!seen) types.push_back(t);
    }
    for (uint8_t t : types) {
        AsduWriter writer(t, cot, sendAddress());
        for (std::size_t i : indices) {
            if (typeOf(i) != t) continue;
            const SimPoint& p = cfg_.points[i];
            // A false result means the ASDU is full: it is handed over and the same point is added
            // again, or it would be missing.
            if (!writer.add(p.ioa, p.value, p.quality, cp56.data())) {
                put(writer.take());
                writer.add(p.ioa, p.value, p.quality, cp56.data());
            }
            // Counts objects, not ASDUs.
            if (cot == COT_SPONTANEOUS) ++stats_.spontaneousSent;
        }
        if (!writer.empty()) put(writer.take());
    }
}

// Returns false only for an unknown address; a change that is not sent is still stored. The value
// is stored first because queuePoints reads it from cfg_.points.
bool SimStation::setPoint(uint32_t ioa, double value, std::optional<uint8_t> quality, bool send, Time now) {
    auto it = byIoa_.find(ioa);
    if (it == byIoa_.end()) return false;
    SimPoint& p = cfg_.points[it->second];
    p.value = value;
    if (quality) p.quality = *quality;
    // A group buffers its events while no connection is in data transfer; a single station
    // sends a change only to the connections it has.
    bool open = false;
    for (auto& l : links_) open = open || l->fd >= 0;
    if (send && (open || group_)) {
        queuePoints({it->second}, COT_SPONTANEOUS, false, To::Everyone);
        flushAll(now);
    }
    recomputeDeadline();
    return true;
}

bool SimStation::sendAsdu(std::vector<uint8_t> asdu, Time now) {
    // The limit keeps the length octet written by appendIFrame within range.
    if (asdu.size() > Apci::MAX_ASDU || !queueEvent(std::move(asdu))) return false;
    flushAll(now);
    recomputeDeadline();
    return true;
}

// flush works on c_, so each link is made current in turn and c_ is null afterwards. Do not call
// this while a received frame is being handled, as the code after it would lose its link.
void SimStation::flushAll(Time now) {
    for (auto& l : links_) {
        c_ = l.get();
        flush(now);
    }
    c_ = nullptr;
    reap();
}
