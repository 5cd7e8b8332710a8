#include "delete_finger.h"

#include "change_apply.h"
#include "finger_file.h"
#include "intent_recovery.h"
#include "prepared_dongle.h"
#include "tavik_log.h"
#include "test_dbus_service.h"

#include <QtGlobal>

namespace
{

const PreparationTexts kDeleteTexts{
    nullptr,
    "TestDbusService::DeleteFinger(). tvfp_reset ret=%d.\n",
    "TestDbusService::DeleteFinger(). tvfp_get_sensor_info ret=%d.\n",
    "TestDbusService::DeleteFinger(). tvfp_get_enroll_ids ret=%d.\n",
};

const PreparationTexts kDeleteAllTexts{
    nullptr,
    "TestDbusService::DeleteAllFingers(). tvfp_reset ret=%d.\n",
    "TestDbusService::DeleteAllFingers(). tvfp_get_sensor_info ret=%d.\n",
    "TestDbusService::DeleteAllFingers(). tvfp_get_enroll_ids ret=%d.\n",
};

// The names of a user's entries whose templates go too: those no other
// user's file lists (the user's own fingers, or orphans nobody could remove
// otherwise). An empty entry counts too: a template without a name that the
// user lists is listed by nobody once the user is gone.
QByteArrayList ownTemplates(const QByteArray &id, const QByteArrayList &names)
{
    const QList<UserEntries> others = readOtherFingerFiles(id);
    QByteArrayList own;
    for (const QByteArray &name : names) {
        if (!listedBy(others, name)) {
            own.append(name);
        }
    }
    return own;
}

} // namespace

void warnNoFingerFile()
{
    qWarning("tavik Delete Finger Error: finger file does not exists!");
}

void TestDbusService::DeleteFinger(QString id, QString finger)
{
    if (refusesId("DeleteFinger", id)) {
        return;
    }
    TAVIK_INF("TestDbusService::DeleteFinger(). id=%s.\n", id.toUtf8().constData());
    // The dongle is opened and prepared before the file changes, so a dongle
    // that cannot be used leaves both as they were.
    PreparedDongle dongle(kDeleteTexts);
    switch (openDongle(dongle, Settling::Always, "DeleteFinger")) {
    case PreparedDongle::State::Ready:
        break;
    case PreparedDongle::State::NoDevice:
        TAVIK_WRN("TestDbusService::DeleteFinger() end for no device.\n");
        return;
    case PreparedDongle::State::Closed:
    case PreparedDongle::State::Busy:
    case PreparedDongle::State::Failed:
        TAVIK_ERR("TestDbusService::DeleteFinger() end. \n");
        return;
    }

    const QByteArray name = finger.toUtf8();
    const FingerFile file = readFingerFile(id);
    if (file.state == FingerFileState::Unusable) {
        TAVIK_ERR("TestDbusService::DeleteFinger() end, the file is left alone.\n");
        return;
    }
    if (file.state == FingerFileState::Missing && isFingerFileId(id)) {
        warnNoFingerFile();
    }
    DeleteIntent change;
    change.id = isFingerFileId(id) ? id.toUtf8() : QByteArray();
    if (file.state == FingerFileState::Listed) {
        // An empty name stands for the whole list.
        change.fileNames = finger.isEmpty() ? file.entries : QByteArrayList{name};
    }
    // For a user, the template goes only when no other user's file lists the
    // name; without a user, any name: the operator's way to remove one.
    if (id.isEmpty() || !listedBy(readOtherFingerFiles(id.toUtf8()), name)) {
        change.dongleNames = {name};
    }
    carryOutChange(change, file, dongle, "TestDbusService::DeleteFinger()");
    TAVIK_INF("TestDbusService::DeleteFinger() end. \n");
}

void TestDbusService::DeleteAllFingers(QString id)
{
    if (refusesId("DeleteAllFingers", id)) {
        return;
    }
    TAVIK_INF("TestDbusService::DeleteAllFingers(). id=%s\n", id.toUtf8().constData());
    if (!isFingerFileId(id) || !workersStopped("DeleteAllFingers")) {
        return;
    }
    // Without a dongle the user's list still goes now, and the templates at
    // the next use of the dongle; a dongle there that does not answer ends
    // the request with nothing changed. The dongle is taken only when the
    // request needs it: to settle what is pending, and for templates.
    PreparedDongle dongle(kDeleteAllTexts);
    const auto usable = [&dongle]() {
        const PreparedDongle::State was = dongle.state();
        const PreparedDongle::State state = dongle.open(Settling::Always);
        if (state == PreparedDongle::State::NoDevice && was == PreparedDongle::State::Closed) {
            settleFileHalves(dongle);
        }
        return state == PreparedDongle::State::Ready || state == PreparedDongle::State::NoDevice;
    };
    // Settled before anything is read: an earlier change may still rename or
    // remove the user's entries.
    if (intentsPending() && !usable()) {
        TAVIK_ERR("TestDbusService::DeleteAllFingers() end, nothing changed.\n");
        return;
    }
    const FingerFile file = readFingerFile(id);
    if (file.state == FingerFileState::Missing) {
        warnNoFingerFile();
        return;
    }
    if (file.state == FingerFileState::Unusable) {
        TAVIK_ERR("TestDbusService::DeleteAllFingers() end, the file is left alone.\n");
        return;
    }
    const QByteArrayList own = ownTemplates(id.toUtf8(), file.entries);
    if (!own.isEmpty() && !usable()) {
        TAVIK_ERR("TestDbusService::DeleteAllFingers() end, nothing changed.\n");
        return;
    }
    carryOutChange(DeleteIntent{id.toUtf8(), file.entries, own}, file, dongle,
                   "TestDbusService::DeleteAllFingers()");
    TAVIK_INF("TestDbusService::DeleteAllFingers() end. \n");
}
