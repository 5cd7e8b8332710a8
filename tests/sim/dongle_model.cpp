/*
 * Simulates the dongle firmware's side of a command exchange. answer() stamps the fixed reply
 * header on a zeroed 512-byte reply and dispatches on the frame's instruction byte. Its helpers
 * write little-endian fields: the status word at offset 8, the payload length at offset 4 and the
 * payload from offset 16. The model keeps state between calls: template slots in listing order,
 * the finger on the sensor with its tap and touch bookkeeping, and one-shot counters that force a
 * failed match or a chosen enroll status. Reply faults are kept apart from answer(): the caller
 * passes a finished reply to distort().
 */
#include "dongle_model.h"

#include <algorithm>
#include <cstring>

namespace sim
{

namespace
{

// Every name occupies a fixed 32-byte field on the wire. Shorter names end at the reply's zero
// fill, and a full 32-byte name carries no terminator.
constexpr size_t kNameField = 32;
constexpr size_t kPayload = 16;
// One list entry is the one-byte fid followed by its name field, so 33 bytes.
constexpr size_t kListEntry = 1 + kNameField;
// Every reply starts with these four bytes. The WrongHeader fault overwrites the last of them.
constexpr uint8_t kReplyHeader[4] = {0x52, 0x01, 0x10, 0x33};

// Writes the low 16 bits little-endian, for example 0x1234 becomes the bytes 0x34 then 0x12. Any
// higher bits of v are ignored.
void putU16(Reply &r, size_t at, uint32_t v)
{
    r.bytes[at] = static_cast<uint8_t>(v & 0xFF);
    r.bytes[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

// Writes two little-endian halves, low half first, so 0xFFFFFF00 becomes 00 FF FF FF.
void putU32(Reply &r, size_t at, uint32_t v)
{
    putU16(r, at, v & 0xFFFF);
    putU16(r, at + 2, v >> 16);
}

// Copies at most 32 bytes and writes no terminator. It relies on the reply being zero-filled, so a
// shorter name ends with zeros.
void putNameField(Reply &r, size_t at, const std::string &name)
{
    std::memcpy(&r.bytes[at], name.data(), std::min(name.size(), kNameField));
}

// The name in a 0x70 payload: up to the first zero, at most the 32-byte field.
std::string payloadName(const Frame &command)
{
    // The name begins at byte 16 of the command, the same offset replies use for their payload.
    const auto *field = reinterpret_cast<const char *>(&command.bytes[kPayload]);
    return std::string(field, strnlen(field, kNameField));
}

// Applies the same 32-byte limit as payloadName, so templates added directly look like enrolled
// ones.
std::string clipName(const std::string &name)
{
    return name.substr(0, kNameField);
}

} // namespace

Reply DongleModel::answer(const Frame &command)
{
    // Reply value-initialises its bytes to zero and its actualLength to the full 512.
    Reply reply;
    std::memcpy(reply.bytes.data(), kReplyHeader, sizeof kReplyHeader);
    // Reset, list, delete and cancel never change this, so they always report OK.
    uint16_t word = status::kOk;
    switch (command.ins()) {
    case 0x78: // reset
        break;
    case 0x73: // sensor information
        // Sensor information is chip id, maximum finger count and touches per enrollment at
        // offsets 16, 18 and 20. That makes a payload length of 6.
        putU16(reply, 16, 0x1234);
        putU16(reply, 18, static_cast<uint32_t>(maxFingerCount_));
        putU16(reply, 20, static_cast<uint32_t>(touchesPerEnroll_));
        putU32(reply, 4, 6);
        break;
    case 0x74:
        listTemplates(reply);
        break;
    case 0x75:
        word = isTouched();
        break;
    case 0x71:
        word = match(reply);
        break;
    case 0x70:
        word = enrollOrRename(command);
        break;
    case 0x72: // delete
        // Removes every slot with the fid in p1, complete or not. An unknown fid still answers OK.
        slots_.erase(std::remove_if(slots_.begin(), slots_.end(),
                                    [&](const Slot &s) { return s.fid == command.p1(); }),
                     slots_.end());
        break;
    case 0x79: // cancel an enrollment in progress
        // Removes only a slot whose enrollment has not finished. A complete template with that fid
        // survives, and the status is OK either way.
        slots_.erase(
            std::remove_if(slots_.begin(), slots_.end(),
                           [&](const Slot &s) { return s.fid == command.p1() && !s.complete; }),
            slots_.end());
        break;
    default:
        word = status::kUnknownInstruction;
        break;
    }
    // Written last so every case, including unknown instructions, carries a status. For example
    // 0x9000 goes out as 00 90.
    putU16(reply, 8, word);
    return reply;
}

void DongleModel::listTemplates(Reply &reply) const
{
    // With 512 bytes the room is (512 - 16) / 33 = 15 entries, so from 20 templates only the first
    // 15 complete ones are listed.
    const size_t room = (reply.bytes.size() - kPayload) / kListEntry;
    size_t n = 0;
    for (const Slot &s : slots_) {
        // Incomplete slots are skipped and take no entry.
        if (!s.complete || n == room)
            continue;
        const size_t at = kPayload + n * kListEntry;
        reply.bytes[at] = static_cast<uint8_t>(s.fid);
        putNameField(reply, at + 1, s.name);
        ++n;
    }
    // The length covers only the entries written, and is 0 when none are complete.
    putU32(reply, 4, static_cast<uint32_t>(n * kListEntry));
}

uint16_t DongleModel::isTouched()
{
    // Off answers OK, meaning no finger. Resting always reports a touch. Tapping reports a touch
    // until a match or enroll step uses it, then exactly one poll sees the finger lifted.
    switch (finger_) {
    case FingerMode::Off:
        return status::kOk;
    case FingerMode::Resting:
        return status::kTouched;
    case FingerMode::Tapping:
        if (!touchUsed_)
            return status::kTouched;
        // This poll sees the finger lifted; the next touch follows.
        touchUsed_ = false;
        // A negative tapsLeft_ never counts down, so the taps never end. For example, tap(2) turns
        // the finger Off once the second touch is used and its lift has been polled.
        if (tapsLeft_ > 0 && --tapsLeft_ == 0)
            finger_ = FingerMode::Off;
        return status::kOk;
    }
    return status::kOk;
}

bool DongleModel::fingerPresent() const
{
    return finger_ != FingerMode::Off;
}

void DongleModel::useTouch()
{
    if (finger_ == FingerMode::Tapping)
        touchUsed_ = true;
}

uint16_t DongleModel::match(Reply &reply)
{
    // A forced failure is used up by every match, even one that finds no finger.
    const bool forcedFailure = failMatches_ > 0;
    if (forcedFailure)
        --failMatches_;
    // Without a finger the match fails and no touch is used up.
    if (!fingerPresent())
        return status::kNoMatch;
    // The touch is used before the outcome is known, so a failed match also leads to a
    // lifted-finger poll.
    useTouch();
    // An empty finger name stands for a finger that matches no template.
    if (forcedFailure || fingerName_.empty())
        return status::kNoMatch;
    for (const Slot &s : slots_) {
        // The first complete template with the same name wins. Its name goes to offset 18, leaving
        // bytes 16 and 17 zero, and the length of 34 covers offsets 16 through 49.
        if (s.complete && s.name == fingerName_) {
            putNameField(reply, 18, s.name);
            putU32(reply, 4, 2 + kNameField);
            return status::kOk;
        }
    }
    return status::kNoMatch;
}

uint16_t DongleModel::enrollOrRename(const Frame &command)
{
    const int fid = command.p1();
    Slot *slot = slotAt(fid);
    // A touch under way is taken by the frame either way: a step sent again
    // after its reply was lost may find the template complete already.
    useTouch();
    // A complete template is only renamed, whatever the one-off status or step count.
    if (slot && slot->complete) {
        slot->name = payloadName(command);
        return status::kOk;
    }
    // The one-off status answers the next step on an unfinished slot, without creating the slot or
    // counting a step.
    if (oneOffEnrollStatus_) {
        const uint16_t word = *oneOffEnrollStatus_;
        oneOffEnrollStatus_.reset();
        return word;
    }
    if (!slot) {
        // A new slot starts with zero steps and is neither listed nor matchable.
        slots_.push_back({fid, {}, 0, false});
        slot = &slots_.back();
    }
    // Each step overwrites the name, so the last step's payload names the template.
    slot->name = payloadName(command);
    // With 3 touches, steps 1 and 2 answer StepAccepted and step 3 completes. A touch count of 1
    // or less completes on the first step.
    if (++slot->steps < touchesPerEnroll_)
        return status::kStepAccepted;
    slot->complete = true;
    // A finished template is listed after the ones that were there before.
    const Slot done = *slot;
    slots_.erase(slots_.begin() + (slot - slots_.data()));
    slots_.push_back(done);
    return status::kOk;
}

DongleModel::Slot *DongleModel::slotAt(int fid)
{
    // The returned pointer is invalidated by any later push_back or erase on slots_.
    auto it =
        std::find_if(slots_.begin(), slots_.end(), [&](const Slot &s) { return s.fid == fid; });
    return it == slots_.end() ? nullptr : &*it;
}

void DongleModel::addTemplate(int fid, const std::string &name)
{
    // An existing fid is replaced in place, so it keeps its list position. It counts as fully
    // enrolled.
    if (Slot *slot = slotAt(fid)) {
        *slot = {fid, clipName(name), touchesPerEnroll_, true};
        return;
    }
    slots_.push_back({fid, clipName(name), touchesPerEnroll_, true});
}

std::vector<Template> DongleModel::templates() const
{
    // Only complete slots are returned, in listing order, as listTemplates would show them.
    std::vector<Template> out;
    for (const Slot &s : slots_) {
        if (s.complete)
            out.push_back({s.fid, s.name});
    }
    return out;
}

void DongleModel::putFinger(const std::string &matches)
{
    finger_ = FingerMode::Resting;
    fingerName_ = matches;
    touchUsed_ = false;
}

void DongleModel::liftFinger()
{
    finger_ = FingerMode::Off;
    touchUsed_ = false;
    tapsLeft_ = 0;
}

// A count of 0 acts as lifting the finger. A negative count taps without end.
void DongleModel::tap(int count, const std::string &matches)
{
    if (count == 0) {
        liftFinger();
        return;
    }
    finger_ = FingerMode::Tapping;
    fingerName_ = matches;
    tapsLeft_ = count;
    touchUsed_ = false;
}

// The seed only affects the Random fault, and each call restarts the sequence.
void DongleModel::setReplyFault(ReplyFault fault, uint32_t seed)
{
    fault_ = fault;
    random_.seed(seed);
}

void DongleModel::distort(Reply &reply)
{
    switch (fault_) {
    case ReplyFault::None:
        return;
    case ReplyFault::WrongHeader:
        reply.bytes[3] = 0x34;
        return;
    case ReplyFault::HugeLength:
        // The length field then claims far more than the 512 bytes a reply holds.
        putU32(reply, 4, 0xFFFFFF00u);
        return;
    case ReplyFault::Short:
        // Only the header, length and status word (bytes 0 to 9) reach the client.
        reply.actualLength = 10;
        return;
    case ReplyFault::Random: {
        std::uniform_int_distribution<int> byte(0, 255);
        // The delivered length may be anything from 0 to the full 512 bytes.
        std::uniform_int_distribution<int> length(0, static_cast<int>(reply.bytes.size()));
        // Keep the real header now and then, so the payload decoding gets exercised too.
        const bool keepHeader = byte(random_) < 128;
        for (size_t i = keepHeader ? 4 : 0; i < reply.bytes.size(); ++i)
            reply.bytes[i] = static_cast<uint8_t>(byte(random_));
        reply.actualLength = length(random_);
        return;
    }
    }
}

} // namespace sim
