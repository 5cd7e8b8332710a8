/*
 * Serves a simulated USB dongle to libusb by answering the usbfs ioctls that umockdev hands to a
 * handler. Each ioctl runs under the mutex and is dispatched by request type and number. OUT bulk
 * URBs complete at once, and their frame passes through receiveCommand to the DongleModel. IN URBs
 * wait in awaitingReply until a reply is queued, and deliverReplies pairs the two in arrival
 * order. Finished URBs sit in done until the same client reaps them. The public methods take the
 * same mutex to seed the model or arm the hold, drop and unplug settings that receiveCommand
 * checks per command.
 */
#include "simulated_dongle.h"

#include "dongle_model.h"
#include "tavik_log.h"
#include "usb_testbed.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <linux/usbdevice_fs.h>
#include <mutex>
#include <optional>
#include <set>
#include <sys/ioctl.h>
#include <umockdev.h>

namespace sim
{

namespace
{

// Requests are told apart by type and number only: the direction and size
// bits sit elsewhere in a mips64el client's request values.
constexpr unsigned long requestKey(unsigned long request)
{
    // The masked keys of the handled requests must stay distinct, or the switch in handleIoctl
    // would not compile.
    return request & 0xFFFF;
}

// These are the only bulk endpoints accepted: 0x01 carries command frames and 0x81 carries
// replies.
constexpr uint8_t kEndpointOut = 0x01;
constexpr uint8_t kEndpointIn = 0x81;
// An idle reap is answered after this pause, so a client waiting for a
// reply does not spin on the device at full speed (the reap that only ends a
// run of successful ones is answered at once).
constexpr guint kIdleReapDelayMs = 2;

// Finishes a deferred reap with EAGAIN, meaning nothing to reap, and runs only once. The reference
// taken in reap is dropped by the source's destroy notify.
gboolean completeIdleReap(gpointer client)
{
    umockdev_ioctl_client_complete(static_cast<UMockdevIoctlClient *>(client), -1, EAGAIN);
    return G_SOURCE_REMOVE;
}

// A URB submitted by one client (one open device file).
struct Urb {
    UMockdevIoctlClient *client; // referenced
    UMockdevIoctlData *data;     // referenced; the usbdevfs_urb
    UMockdevIoctlData *buffer;   // owned by data
    // Set by discard. Such URBs still await a reap but are not counted by urbsInFlight.
    bool discarded = false;

    usbdevfs_urb *urb() const { return reinterpret_cast<usbdevfs_urb *>(data->data); }
    void release()
    {
        umockdev_ioctl_data_unref(data);
        g_object_unref(client);
    }
};

struct PendingReply {
    Reply reply;
    // Unplug once this reply has been handed to a URB.
    bool unplugAfter;
};

} // namespace

struct SimulatedDongle::Impl {
    Impl();
    ~Impl();

    // The Impl pointer arrives as the signal's user data.
    static gboolean onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer impl)
    {
        return static_cast<Impl *>(impl)->handleIoctl(client);
    }
    gboolean handleIoctl(UMockdevIoctlClient *client);

    // Everything below runs with `m` held.
    bool isCurrent(UMockdevIoctlClient *client) const;
    void complete(UMockdevIoctlClient *client, int error);
    void capabilities(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void claim(UMockdevIoctlClient *client);
    void release(UMockdevIoctlClient *client);
    void getDriver(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void driverIoctl(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void receiveCommand(const Frame &frame);
    void deliverReplies();
    void finish(Urb urb, int status, int actualLength);
    void unplugLocked(bool announce = true);
    void forgetVanishedClients();

    // Mutable so the const getters and waitFor can lock it.
    mutable std::mutex m;
    mutable std::condition_variable commandArrived;
    UMockdevIoctlBase *handler;
    std::unique_ptr<UsbTestbed> bed;
    DongleModel model;

    // Every received frame, including held, dropped and unplugging ones. Only clearCommands
    // empties it.
    std::vector<Frame> commands;
    // Called with m held, so it must not call back into SimulatedDongle, because std::mutex is not
    // recursive.
    std::function<void(const Frame &)> observer;
    std::deque<Urb> awaitingReply; // IN URBs with nothing to read yet
    std::deque<Urb> done;          // completed, to be reaped
    // Clients whose last reap delivered a URB: libusb reaps again until
    // nothing is left, and that empty reap is answered at once.
    std::set<UMockdevIoctlClient *> justReaped;
    std::deque<PendingReply> replies;

    int claims = 0;
    int releases = 0;
    bool claimBusy = false;
    bool driverActive = false;
    bool driverDetached = false;
    int unplugAfter = -1;  // commands until the unplug; < 0 none
    int unplugOnIns = -1;  // carried out, then the unplug instead of the reply
    long commandsSeen = 0; // since the last drop setting
    long dropAt = -1;
    bool dropAll = false;
    int dropIns = -1; // the reply to the dropNth-th next command with it
    int dropNth = -1;
    int holdIns = -1;          // the next command with this instruction is held
    bool holdExecutes = false; // ... and carried out at once
    std::optional<Frame> held;
    std::optional<Reply> heldReply; // when carried out
};

// The signal is connected before the test bed gets the handler, and the dongle starts plugged in.
SimulatedDongle::Impl::Impl() : handler(umockdev_ioctl_base_new())
{
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&Impl::onIoctl), this);
    bed = std::make_unique<UsbTestbed>(handler);
    bed->plugDongle();
}

SimulatedDongle::Impl::~Impl()
{
    // Ends the test bed's worker thread first: no handler call runs after this.
    bed.reset();
    // The URBs still held give back their client and data references. The handler goes last.
    for (Urb &u : awaitingReply)
        u.release();
    for (Urb &u : done)
        u.release();
    g_object_unref(handler);
}

gboolean SimulatedDongle::Impl::handleIoctl(UMockdevIoctlClient *client)
{
    // Both are read before the lock is taken.
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> lock(m);
    // Runs on every ioctl, so URBs of closed device files do not pile up.
    forgetVanishedClients();
    switch (requestKey(request)) {
    case requestKey(USBDEVFS_GET_CAPABILITIES):
        capabilities(client, arg);
        return TRUE;
    case requestKey(USBDEVFS_CLAIMINTERFACE):
        claim(client);
        return TRUE;
    case requestKey(USBDEVFS_RELEASEINTERFACE):
        release(client);
        return TRUE;
    case requestKey(USBDEVFS_GETDRIVER):
        getDriver(client, arg);
        return TRUE;
    case requestKey(USBDEVFS_IOCTL):
        driverIoctl(client, arg);
        return TRUE;
    case requestKey(USBDEVFS_SUBMITURB):
        submit(client, arg);
        return TRUE;
    case requestKey(USBDEVFS_DISCARDURB):
        discard(client, arg);
        return TRUE;
    case requestKey(USBDEVFS_REAPURB):
    case requestKey(USBDEVFS_REAPURBNDELAY):
        reap(client, arg);
        return TRUE;
    default:
        TAVIK_ERR("SimulatedDongle::handleIoctl() unhandled usbfs request=0x%lx\n", request);
        // Requests not handled here fail with ENOTTY but are still reported as handled.
        complete(client, ENOTTY);
        return TRUE;
    }
}

bool SimulatedDongle::Impl::isCurrent(UMockdevIoctlClient *client) const
{
    // An unplugged dongle has an empty node, so no client is current.
    return !bed->dongleNode().empty() &&
           bed->dongleNode() == umockdev_ioctl_client_get_devnode(client);
}

void SimulatedDongle::Impl::complete(UMockdevIoctlClient *client, int error)
{
    // Usbfs convention: the ioctl returns -1 and errno is set to the error, or 0 on success.
    umockdev_ioctl_client_complete(client, error ? -1 : 0, error);
}

void SimulatedDongle::Impl::capabilities(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    // The argument points to a 32-bit capability mask in the client. EFAULT is returned if it
    // cannot be mapped.
    UMockdevIoctlData *caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
    if (!caps) {
        complete(client, EFAULT);
        return;
    }
    *reinterpret_cast<guint32 *>(caps->data) = USBDEVFS_CAP_BULK_CONTINUATION |
                                               USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                               USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
    complete(client, 0);
}

void SimulatedDongle::Impl::claim(UMockdevIoctlClient *client)
{
    if (!isCurrent(client)) {
        complete(client, ENODEV);
        return;
    }
    // A bound kernel driver holds the interface, as does another program.
    if (claimBusy || driverActive) {
        complete(client, EBUSY);
        return;
    }
    // Only successful claims are counted.
    ++claims;
    complete(client, 0);
}

void SimulatedDongle::Impl::release(UMockdevIoctlClient *client)
{
    if (!isCurrent(client)) {
        complete(client, ENODEV);
        return;
    }
    // Counted whether or not a claim preceded it.
    ++releases;
    complete(client, 0);
}

void SimulatedDongle::Impl::getDriver(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    if (!isCurrent(client)) {
        complete(client, ENODEV);
        return;
    }
    // ENODATA signals that no driver is bound. Libusb reads that as an inactive kernel driver.
    if (!driverActive) {
        complete(client, ENODATA);
        return;
    }
    UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
    if (!d) {
        complete(client, EFAULT);
        return;
    }
    auto *info = reinterpret_cast<usbdevfs_getdriver *>(d->data);
    // The name is bounded by the field size and always terminated.
    std::snprintf(info->driver, sizeof info->driver, "%s", "usbhid");
    complete(client, 0);
}

void SimulatedDongle::Impl::driverIoctl(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
    if (!d) {
        complete(client, EFAULT);
        return;
    }
    const auto *cmd = reinterpret_cast<const usbdevfs_ioctl *>(d->data);
    // Only the disconnect sub-request is served, and its code is compared by the same masked key.
    if (requestKey(static_cast<unsigned int>(cmd->ioctl_code)) != requestKey(USBDEVFS_DISCONNECT)) {
        TAVIK_ERR("SimulatedDongle::driverIoctl() unhandled ioctl_code=0x%x\n",
                  static_cast<unsigned int>(cmd->ioctl_code));
        complete(client, ENOTTY);
        return;
    }
    if (!isCurrent(client)) {
        complete(client, ENODEV);
        return;
    }
    if (!driverActive) {
        complete(client, ENODATA);
        return;
    }
    // Detaching unbinds the driver and records that it happened, which lets a claim succeed.
    driverActive = false;
    driverDetached = true;
    complete(client, 0);
}

void SimulatedDongle::Impl::submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    if (!isCurrent(client)) {
        complete(client, ENODEV);
        return;
    }
    UMockdevIoctlData *data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!data) {
        complete(client, EFAULT);
        return;
    }
    auto *urb = reinterpret_cast<usbdevfs_urb *>(data->data);
    // Only bulk transfers on the two known endpoints are accepted, and a negative length is
    // refused.
    const bool known = urb->type == USBDEVFS_URB_TYPE_BULK &&
                       (urb->endpoint == kEndpointOut || urb->endpoint == kEndpointIn);
    if (!known || urb->buffer_length < 0) {
        TAVIK_ERR("SimulatedDongle::submit() refused urb type=%d endpoint=0x%x length=%d\n",
                  urb->type, urb->endpoint, urb->buffer_length);
        complete(client, EINVAL);
        return;
    }
    // This may be null, and every copy below checks it.
    UMockdevIoctlData *buffer =
        umockdev_ioctl_data_resolve(data, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                    static_cast<gsize>(urb->buffer_length), nullptr);
    // The client and URB data stay referenced until the URB is reaped, its client vanishes or the
    // Impl is destroyed.
    g_object_ref(client);
    Urb entry{client, umockdev_ioctl_data_ref(data), buffer};
    if (urb->endpoint == kEndpointIn) {
        // The IN URB waits here, and a reply that is already queued is delivered at once.
        awaitingReply.push_back(entry);
        deliverReplies();
    } else {
        Frame frame;
        // At most one frame is copied, so a longer buffer is cut off.
        if (buffer)
            std::memcpy(frame.bytes.data(), buffer->data,
                        std::min<size_t>(frame.bytes.size(), buffer->data_len));
        // The OUT URB is finished before the command runs. An unplug it triggers then only fails
        // waiting IN URBs, so the send still succeeds.
        finish(entry, 0, urb->buffer_length);
        receiveCommand(frame);
    }
    // The submit ioctl itself succeeds. The URB's outcome comes through a later reap.
    complete(client, 0);
}

void SimulatedDongle::Impl::receiveCommand(const Frame &frame)
{
    // Recorded before any hold, drop or unplug is applied, so commands() shows every frame.
    commands.push_back(frame);
    commandArrived.notify_all();
    if (observer)
        observer(frame);
    // A new command makes any unread reply stale.
    replies.clear();
    // A hold wins over drop and unplug settings and does not advance commandsSeen. Only one frame
    // is held at a time.
    if (holdIns == frame.ins() && !held) {
        holdIns = -1;
        held = frame;
        if (holdExecutes)
            heldReply = model.answer(frame);
        return;
    }
    // The counter starts at 0 after dropReplyAt, so dropAt 1 drops the second counted command. An
    // index of -1 never matches.
    bool drop = dropAll || commandsSeen++ == dropAt;
    // Counts down only on frames with that instruction. With nth 1, the first such frame leaves
    // dropNth at 0 and the second is dropped, which disarms it.
    if (dropIns == frame.ins() && dropNth >= 0 && dropNth-- == 0) {
        drop = true;
        dropIns = -1;
    }
    // The command takes effect in the model, but its reply is discarded by the unplug.
    if (unplugOnIns == frame.ins()) {
        unplugOnIns = -1;
        model.answer(frame);
        unplugLocked();
        return;
    }
    // A count of 0 unplugs before the command is carried out.
    if (unplugAfter == 0) {
        unplugAfter = -1;
        unplugLocked();
        return;
    }
    // When the count reaches zero, this command is carried out and its reply queued with the
    // unplug flag, so the reply arrives first.
    const bool unplugNow = unplugAfter > 0 && --unplugAfter == 0;
    if (unplugNow)
        unplugAfter = -1;
    Reply reply = model.answer(frame);
    model.distort(reply);
    // A dropped reply still triggers the unplug that was due after it.
    if (drop) {
        if (unplugNow)
            unplugLocked();
        return;
    }
    replies.push_back({reply, unplugNow});
    deliverReplies();
}

void SimulatedDongle::Impl::deliverReplies()
{
    while (!awaitingReply.empty() && !replies.empty()) {
        Urb urb = awaitingReply.front();
        awaitingReply.pop_front();
        const PendingReply next = replies.front();
        replies.pop_front();
        // Never more than the URB's buffer holds. Short gives 10 bytes and Random may give 0.
        const int length = std::clamp(next.reply.actualLength, 0, urb.urb()->buffer_length);
        if (urb.buffer)
            std::memcpy(urb.buffer->data, next.reply.bytes.data(), static_cast<size_t>(length));
        finish(urb, 0, length);
        // The reply URB is already in done, so it can still be reaped after the unplug.
        if (next.unplugAfter)
            unplugLocked();
    }
}

void SimulatedDongle::Impl::finish(Urb urb, int status, int actualLength)
{
    // These fields are in the client's urb struct, where libusb reads them after the reap.
    urb.urb()->status = status;
    urb.urb()->actual_length = actualLength;
    done.push_back(urb);
}

void SimulatedDongle::Impl::discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    // The argument is the client-side address of the URB, matched against URBs this client still
    // waits on. Finished URBs can no longer be discarded, and asking to discard one fails with
    // EINVAL.
    const gulong address = *reinterpret_cast<const gulong *>(arg->data);
    auto it = std::find_if(awaitingReply.begin(), awaitingReply.end(), [&](const Urb &u) {
        return u.client == client && u.data->client_addr == address;
    });
    if (it == awaitingReply.end()) {
        complete(client, EINVAL);
        return;
    }
    Urb urb = *it;
    awaitingReply.erase(it);
    urb.discarded = true;
    // A discarded URB completes with -ENOENT and no data, and must still be reaped.
    finish(urb, -ENOENT, 0);
    complete(client, 0);
}

void SimulatedDongle::Impl::reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    // Oldest first, and only URBs submitted by this client.
    auto it =
        std::find_if(done.begin(), done.end(), [&](const Urb &u) { return u.client == client; });
    if (it == done.end()) {
        if (!isCurrent(client)) {
            complete(client, ENODEV);
            return;
        }
        // Right after a delivered URB, libusb reaps again until the queue is empty. That empty
        // reap fails with EAGAIN at once, while any other empty reap is held for the idle delay.
        if (justReaped.erase(client) > 0) {
            complete(client, EAGAIN);
            return;
        }
        g_object_ref(client);
        GSource *delay = g_timeout_source_new(kIdleReapDelayMs);
        g_source_set_callback(delay, completeIdleReap, client, g_object_unref);
        // The reap stays pending until this timeout fires on the thread's default main context.
        g_source_attach(delay, g_main_context_get_thread_default());
        g_source_unref(delay);
        return;
    }
    Urb urb = *it;
    done.erase(it);
    // The reap argument is a pointer slot in the client, where its own urb address is stored.
    // EFAULT is returned if it cannot be mapped.
    UMockdevIoctlData *slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
    if (slot)
        umockdev_ioctl_data_set_ptr(slot, 0, urb.data);
    complete(client, slot ? 0 : EFAULT);
    // The references are dropped only after the client has been answered.
    urb.release();
    justReaped.insert(client);
}

void SimulatedDongle::Impl::unplugLocked(bool announce)
{
    // Unplugging twice changes nothing.
    if (bed->dongleNode().empty())
        return;
    bed->unplugDongle(announce);
    // Unread replies are lost and waiting IN URBs fail with -ENODEV. URBs already in done stay
    // reapable.
    replies.clear();
    while (!awaitingReply.empty()) {
        finish(awaitingReply.front(), -ENODEV, 0);
        awaitingReply.pop_front();
    }
}

void SimulatedDongle::Impl::forgetVanishedClients()
{
    // Nobody will reap URBs of a closed device file, so their references are released here.
    auto vanish = [](std::deque<Urb> &urbs) {
        for (auto it = urbs.begin(); it != urbs.end();) {
            if (umockdev_ioctl_client_get_connected(it->client)) {
                ++it;
                continue;
            }
            it->release();
            it = urbs.erase(it);
        }
    };
    vanish(awaitingReply);
    vanish(done);
}

// --- Public interface ------------------------------------------------------

SimulatedDongle::SimulatedDongle() : d(new Impl) {}
SimulatedDongle::~SimulatedDongle() = default;

std::string SimulatedDongle::umockdevDir() const
{
    // The directory exists for the dongle's whole lifetime and is removed on destruction.
    return d->bed->rootDir();
}

void SimulatedDongle::addTemplate(int fid, const std::string &name)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->model.addTemplate(fid, name);
}

std::vector<Template> SimulatedDongle::templates() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return d->model.templates();
}

void SimulatedDongle::setTouchesPerEnroll(int touches)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->model.setTouchesPerEnroll(touches);
}

void SimulatedDongle::setMaxFingerCount(int count)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->model.setMaxFingerCount(count);
}

void SimulatedDongle::putFinger(const std::string &matches)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->model.putFinger(matches);
}

void SimulatedDongle::liftFinger()
{
    std::lock_guard<std::mutex> lock(d->m);
    d->model.liftFinger();
}

void SimulatedDongle::tap(int count, const std::string &matches)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->model.tap(count, matches);
}

void SimulatedDongle::failMatches(int count)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->model.failMatches(count);
}

void SimulatedDongle::setOneOffEnrollStatus(uint16_t status)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->model.setOneOffEnrollStatus(status);
}

void SimulatedDongle::unplug()
{
    std::lock_guard<std::mutex> lock(d->m);
    // A pending countdown is cancelled so it cannot fire on the replugged dongle.
    d->unplugAfter = -1;
    d->unplugLocked();
}

void SimulatedDongle::unplugUnannounced()
{
    std::lock_guard<std::mutex> lock(d->m);
    d->unplugAfter = -1;
    // Same as unplug, except that the test bed is told not to announce it.
    d->unplugLocked(false);
}

void SimulatedDongle::replug()
{
    std::lock_guard<std::mutex> lock(d->m);
    // Model, fault settings and counters all survive a replug.
    d->bed->plugDongle();
}

bool SimulatedDongle::plugged() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return !d->bed->dongleNode().empty();
}

void SimulatedDongle::unplugAfterCommands(int count)
{
    std::lock_guard<std::mutex> lock(d->m);
    // 0 unplugs on the next command without carrying it out. n > 0 unplugs after the n-th
    // command's reply, and a negative count disarms it.
    d->unplugAfter = count;
}

void SimulatedDongle::unplugAfterCarryingOut(uint8_t ins)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->unplugOnIns = ins;
}

void SimulatedDongle::dropReplyAt(int index)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->commandsSeen = 0;
    d->dropAt = index;
    // The counter restarts here, and a negative index drops every reply.
    d->dropAll = index < 0;
}

void SimulatedDongle::dropReplyToNth(uint8_t ins, int nth)
{
    std::lock_guard<std::mutex> lock(d->m);
    // A negative nth disarms the drop.
    d->dropIns = nth < 0 ? -1 : ins;
    d->dropNth = nth;
}

void SimulatedDongle::holdNext(uint8_t ins, bool execute)
{
    std::lock_guard<std::mutex> lock(d->m);
    // Any previously held frame and its reply are forgotten. With execute, the model acts when the
    // frame arrives, otherwise when it is released.
    d->holdIns = ins;
    d->holdExecutes = execute;
    d->held.reset();
    d->heldReply.reset();
}

void SimulatedDongle::releaseHeld()
{
    std::lock_guard<std::mutex> lock(d->m);
    if (!d->held)
        return;
    // An unexecuted frame is answered now, against the model's current state. The distortion is
    // applied at release in either case.
    Reply reply = d->heldReply ? *d->heldReply : d->model.answer(*d->held);
    d->held.reset();
    d->heldReply.reset();
    d->model.distort(reply);
    // The reply may wait for an IN URB, and any next command clears it as stale.
    d->replies.push_back({reply, false});
    d->deliverReplies();
}

bool SimulatedDongle::holding() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return d->held.has_value();
}

void SimulatedDongle::dropAllReplies(bool drop)
{
    std::lock_guard<std::mutex> lock(d->m);
    // Clears any single drop index, so turning this off drops nothing.
    d->dropAll = drop;
    d->dropAt = -1;
}

void SimulatedDongle::setClaimBusy(bool busy)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->claimBusy = busy;
}

void SimulatedDongle::setKernelDriverActive(bool active)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->driverActive = active;
    // Binding the driver again clears the detached flag.
    if (active)
        d->driverDetached = false;
}

bool SimulatedDongle::kernelDriverDetached() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return d->driverDetached;
}

void SimulatedDongle::addForeignDevice(uint16_t productId)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->bed->addForeignDevice(productId);
}

void SimulatedDongle::setReplyFault(ReplyFault fault, uint32_t seed)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->model.setReplyFault(fault, seed);
}

std::vector<Frame> SimulatedDongle::commands() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return d->commands;
}

std::vector<uint8_t> SimulatedDongle::instructions() const
{
    std::lock_guard<std::mutex> lock(d->m);
    std::vector<uint8_t> out;
    for (const Frame &f : d->commands)
        out.push_back(f.ins());
    return out;
}

void SimulatedDongle::clearCommands()
{
    std::lock_guard<std::mutex> lock(d->m);
    d->commands.clear();
}

bool SimulatedDongle::waitFor(const std::function<bool(const std::vector<Frame> &)> &pred,
                              std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(d->m);
    // The predicate is checked under the lock, and again after each command arrives. False means
    // it still failed when the timeout ran out.
    return d->commandArrived.wait_for(lock, timeout, [&] { return pred(d->commands); });
}

bool SimulatedDongle::waitForCount(uint8_t ins, size_t count,
                                   std::chrono::milliseconds timeout) const
{
    return waitFor(
        [ins, count](const std::vector<Frame> &frames) {
            // At least count frames with that instruction, counted since the last clearCommands.
            return static_cast<size_t>(
                       std::count_if(frames.begin(), frames.end(),
                                     [ins](const Frame &f) { return f.ins() == ins; })) >= count;
        },
        timeout);
}

void SimulatedDongle::setCommandObserver(std::function<void(const Frame &)> observer)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->observer = std::move(observer);
}

int SimulatedDongle::claims() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return d->claims;
}

int SimulatedDongle::releases() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return d->releases;
}

int SimulatedDongle::urbsInFlight() const
{
    std::lock_guard<std::mutex> lock(d->m);
    // A discarded URB, such as one from a timed-out transfer, is no longer in flight even before
    // it is reaped.
    const auto live =
        std::count_if(d->done.begin(), d->done.end(), [](const Urb &u) { return !u.discarded; });
    return static_cast<int>(d->awaitingReply.size()) + static_cast<int>(live);
}

} // namespace sim
