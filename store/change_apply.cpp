#include "change_apply.h"

#include "prepared_dongle.h"
#include "tavik_log.h"

#include <algorithm>

namespace
{

// The file half of a delete: the entries equal to any of the names leave the
// file, which goes when no entry is left.
bool deleteFinger(const QByteArray &id, const FingerFile &file, const QByteArrayList &names)
{
    TAVIK_DBG("deleteFinger.\n");
    if (file.state != FingerFileState::Listed || names.isEmpty()) {
        return true;
    }
    QByteArrayList left = file.entries;
    TAVIK_DBG("deleteFinger before fd size=%d.\n", static_cast<int>(left.size()));
    left.erase(std::remove_if(left.begin(), left.end(),
                              [&names](const QByteArray &e) { return names.contains(e); }),
               left.end());
    TAVIK_DBG("deleteFinger after fd size=%d.\n", static_cast<int>(left.size()));
    if (left.size() == file.entries.size()) {
        return true;
    }
    const QString user = recordUser(id);
    if (left.isEmpty()) {
        // An emptied list never stays behind as an empty file.
        TAVIK_DBG("deleteFinger remove start.\n");
        const bool removed = removeFingerFile(user);
        TAVIK_DBG("deleteFinger remove ret=%d.\n", removed ? 1 : 0);
        return removed;
    }
    return writeFingerEntries(user, left) == FileWrite::Written;
}

// The dongle half of a delete: one template per name, each looked up in a
// table read just before.
Applied deleteTemplates(const QByteArrayList &names, PreparedDongle &dongle, const char *who)
{
    if (names.isEmpty()) {
        return Applied::Done;
    }
    if (!dongle.ready()) {
        return Applied::Pending;
    }
    for (const QByteArray &name : names) {
        if (!dongle.tableRead() && !dongle.readTable(who)) {
            return Applied::Pending;
        }
        switch (dongle.deleteTemplate(name, who)) {
        case PreparedDongle::Sent::NotThere:
            break;
        case PreparedDongle::Sent::Unconfirmed:
            return Applied::Pending;
        case PreparedDongle::Sent::Done:
            // The deleted template is gone from the dongle's table: a name
            // listed twice must find the next template of that name.
            dongle.readTable(who);
            break;
        }
    }
    return Applied::Done;
}

} // namespace

QString recordUser(const QByteArray &id)
{
    return QString::fromUtf8(id);
}

Applied applyChange(const EnrollIntent &undo, const FingerFile &file, PreparedDongle &dongle,
                    const char *who)
{
    return applyChange(DeleteIntent{undo.id, {undo.name}, {undo.name}}, file, dongle, who);
}

Applied applyChange(const DeleteIntent &change, const FingerFile &file, PreparedDongle &dongle,
                    const char *who)
{
    if (!deleteFinger(change.id, file, change.fileNames)) {
        return Applied::FileFailed;
    }
    return deleteTemplates(change.dongleNames, dongle, who);
}

Applied applyChange(const RenameIntent &change, const FingerFile &file, PreparedDongle &dongle,
                    const char *who)
{
    if (file.state == FingerFileState::Listed) {
        QByteArrayList renamed = file.entries;
        std::replace(renamed.begin(), renamed.end(), change.from, change.to);
        if (renamed != file.entries) {
            switch (writeFingerEntries(recordUser(change.id), renamed)) {
            case FileWrite::Written:
                break;
            case FileWrite::Failed:
                return Applied::FileFailed;
            case FileWrite::TooLarge:
                // It never will fit (a record an earlier build wrote without
                // checking): the old name stays in the file and on the
                // dongle alike.
                TAVIK_WRN("%s the new name does not fit the file; nothing renamed.\n", who);
                return Applied::Done;
            }
        }
        TAVIK_DBG("%s =================.\n", who);
        TAVIK_DBG("%s fd size=%d.\n", who, static_cast<int>(renamed.size()));
    }
    if (!dongle.ready()) {
        return Applied::Pending;
    }
    // The second pass over the dongle: its table is read again before the
    // rename looks the old name up.
    dongle.resetAndReadInfo(who);
    if (!dongle.readTable(who)) {
        return Applied::Pending;
    }
    if (!dongle.holds(change.from) || dongle.holds(change.to)) {
        // Renamed already, or no template of the old name; a template that
        // bears the new name already is another one, and keeps it.
        return Applied::Done;
    }
    switch (dongle.renameTemplate(change.from, change.to, who)) {
    case PreparedDongle::Sent::NotThere:
        return Applied::Done;
    case PreparedDongle::Sent::Unconfirmed:
        return Applied::Pending;
    case PreparedDongle::Sent::Done:
        dongle.readTable(who);
        return Applied::Done;
    }
    return Applied::Pending;
}

Applied applyChange(const Intent &intent, const FingerFile &file, PreparedDongle &dongle,
                    const char *who)
{
    return std::visit([&](const auto &change) { return applyChange(change, file, dongle, who); },
                      intent);
}

bool carryOutChange(const Intent &intent, const FingerFile &file, PreparedDongle &dongle,
                    const char *who)
{
    const auto *fileOnly = std::get_if<DeleteIntent>(&intent);
    const bool recorded = !(fileOnly && fileOnly->dongleNames.isEmpty());
    QByteArray handle;
    if (recorded) {
        handle = writeIntent(intent);
        if (handle.isEmpty()) {
            TAVIK_ERR("%s end, no record of the change.\n", who);
            return false;
        }
    }
    const Applied applied = applyChange(intent, file, dongle, who);
    switch (applied) {
    case Applied::Done:
    case Applied::FileFailed:
        if (recorded) {
            removeIntent(handle);
        }
        break;
    case Applied::Pending:
        // An unplug or a lost reply leaves the record: the next use of the
        // dongle finishes the change.
        TAVIK_ERR("%s the dongle half is left for the next use of the dongle.\n", who);
        break;
    }
    if (applied == Applied::FileFailed) {
        TAVIK_ERR("%s end, the file could not be changed.\n", who);
    }
    return applied != Applied::FileFailed;
}
