#include "change_apply.h"
#include "delete_finger.h"
#include "finger_file.h"
#include "prepared_dongle.h"
#include "sensor_commands.h"
#include "status_messages.h"
#include "tavik_log.h"
#include "test_dbus_service.h"

#include <QByteArray>
#include <QStringList>

#include <algorithm>

namespace
{

const PreparationTexts kRenameTexts{
    "TestDbusService::RenameFinger() fp_init() ret=%d.\n",
    "TestDbusService::RenameFinger() tvfp_reset() ret=%d.\n",
    nullptr,
    "TestDbusService::RenameFinger() tvfp_get_enroll_ids() ret=%d.\n",
};

// Why the file or the dongle could not hold the new name, or nullptr.
const char *newNameRefusal(const QString &newName)
{
    // A template without a name would be listed by nobody.
    if (newName.isEmpty()) {
        return "is empty";
    }
    if (newName.contains(QLatin1Char(' '))) {
        return "contains a blank";
    }
    if (newName.toUtf8().size() > NAME_FIELD_SIZE) {
        return "is longer than 32 bytes";
    }
    return nullptr;
}

// True when a template on the dongle already bears the new name.
bool dongleHolds(const QByteArray &newBytes)
{
    const int index = find_table_index(
        newBytes.toStdString(), [&newBytes](int i, const std::string &fpName, int nCmp) {
            TAVIK_DBG("TestDbusService::RenameFinger() fpName[%d]=%s newName=%s\n", i,
                      fpName.c_str(), newBytes.constData());
            TAVIK_DBG("TestDbusService::RenameFinger() nCmp=%d\n", nCmp);
        });
    if (index < 0) {
        return false;
    }
    TAVIK_DBG("TestDbusService::RenameFinger() update UI 1522 fingerlist\n");
    return true;
}

void logEntries(int pass, const QByteArrayList &entries)
{
    for (int i = 0; i < entries.size(); ++i) {
        TAVIK_DBG("TestDbusService::RenameFinger(). %d i=%d data=%s.\n", pass, i,
                  entries.at(i).constData());
    }
}

} // namespace

void TestDbusService::RenameFinger(QString id, QString finger, QString newName)
{
    if (id.isEmpty() || refusesId("RenameFinger", id)) {
        return;
    }
    const QByteArray oldBytes = finger.toUtf8();
    const QByteArray newBytes = newName.toUtf8();
    TAVIK_INF("TestDbusService::RenameFinger(). finger=%s.\n", oldBytes.constData());
    TAVIK_INF("TestDbusService::RenameFinger(). newName=%s.\n", newBytes.constData());
    TAVIK_INF("TestDbusService::RenameFinger(). id=%s.\n", id.toUtf8().constData());
    // Refused before anything changes: the file would read a blank back as two
    // names, and the dongle would keep the old name while the file had the new.
    if (const char *why = newNameRefusal(newName)) {
        TAVIK_WRN("TestDbusService::RenameFinger() end, newName %s.\n", why);
        return;
    }
    PreparedDongle dongle(kRenameTexts);
    switch (openDongle(dongle, Settling::Always, "RenameFinger")) {
    case PreparedDongle::State::Ready:
        break;
    case PreparedDongle::State::NoDevice:
        TAVIK_WRN("TestDbusService::RenameFinger() end for no device.\n");
        return;
    case PreparedDongle::State::Closed:
    case PreparedDongle::State::Busy:
    case PreparedDongle::State::Failed:
        TAVIK_ERR("TestDbusService::RenameFinger() jsonMsg=%s.\n",
                  bodyOpenFailed().toUtf8().constData());
        return;
    }

    // A name is one template's: taken when the dongle holds it or another
    // user's file lists it (a name only in this user's own file may be given
    // again).
    if (dongleHolds(newBytes)) {
        return;
    }
    if (listedBy(readOtherFingerFiles(id.toUtf8()), newBytes)) {
        TAVIK_WRN("TestDbusService::RenameFinger() end, another user lists newName.\n");
        return;
    }

    const FingerFile file = readFingerFile(id);
    if (file.state == FingerFileState::Missing) {
        warnNoFingerFile();
        return;
    }
    if (finger.isEmpty()) {
        return;
    }
    if (file.state == FingerFileState::Unusable) {
        TAVIK_ERR("TestDbusService::RenameFinger() end, the file is left alone.\n");
        return;
    }
    logEntries(1, file.entries);
    QByteArrayList renamed = file.entries;
    std::replace(renamed.begin(), renamed.end(), oldBytes, newBytes);
    logEntries(2, renamed);
    // Only a finger this user lists is renamed, on the dongle too: another
    // user's template of that name is not this request's to change.
    if (renamed == file.entries) {
        TAVIK_WRN("TestDbusService::RenameFinger() end, the user does not list finger.\n");
        return;
    }
    const QByteArray content = renamed.join(' ');
    if (content.size() > kMaxFingerFileBytes) {
        TAVIK_WRN("TestDbusService::RenameFinger() end, the file would hold %d bytes.\n",
                  static_cast<int>(content.size()));
        return;
    }
    TAVIK_DBG("TestDbusService::RenameFinger(). fd=%s.\n", content.constData());
    carryOutChange(RenameIntent{id.toUtf8(), oldBytes, newBytes}, file, dongle,
                   "TestDbusService::RenameFinger()");
}
