#include "finger_file.h"

#include "durable_file.h"
#include "finger_mode_path.h"
#include "tavik_log.h"

#include <algorithm>

namespace
{

QByteArray fileName(const QString &id)
{
    return id.toUtf8();
}

const char *stateText(ReadOutcome outcome)
{
    switch (outcome) {
    case ReadOutcome::NotRegular:
        return "not a regular file";
    case ReadOutcome::TooLarge:
        return "too large";
    case ReadOutcome::Failed:
        return "unreadable";
    case ReadOutcome::Missing:
    case ReadOutcome::Read:
        break;
    }
    return "";
}

FingerFile readIn(const Directory &dir, const QByteArray &name)
{
    const FileContent content = readRegularFile(dir, name, kMaxFingerFileBytes);
    switch (content.outcome) {
    case ReadOutcome::Missing:
        return {FingerFileState::Missing, {}};
    case ReadOutcome::Read:
        return {FingerFileState::Listed, content.bytes.split(' ')};
    case ReadOutcome::NotRegular:
    case ReadOutcome::TooLarge:
    case ReadOutcome::Failed:
        break;
    }
    TAVIK_ERR("readFinger() file left alone: %s. id=%s.\n", stateText(content.outcome),
              name.constData());
    return {FingerFileState::Unusable, {}};
}

bool writeEntries(const Directory &dir, const QByteArray &name, const QByteArrayList &entries)
{
    const bool done = replaceFile(dir, name, entries.join(' '));
    TAVIK_DBG("writeFingerFile id=%s written=%d\n", name.constData(), done ? 1 : 0);
    return done;
}

} // namespace

bool isFingerFileName(const QByteArray &name)
{
    // Anything else would name the mode directory, its parent, a path
    // outside it, or one of the service's temporary files.
    return !name.isEmpty() && name.size() <= kMaxIdBytes && name != "." && name != ".." &&
           !name.contains('/') && !name.contains('\0') && !isTemporaryName(name);
}

bool isFingerFileId(const QString &id)
{
    return isFingerFileName(fileName(id));
}

FingerFile readFingerFile(const QString &id)
{
    if (!isFingerFileId(id)) {
        return {FingerFileState::Missing, {}};
    }
    const Directory dir(FingerModePath);
    return readIn(dir, fileName(id));
}

QStringList readFinger(const QString &id)
{
    TAVIK_DBG("TestDbusService::readFinger(). id=%s.\n", id.toUtf8().constData());
    const FingerFile file = readFingerFile(id);
    if (file.state != FingerFileState::Listed) {
        return {};
    }
    TAVIK_DBG("TestDbusService::readFinger(). fingerData=%s\n", file.entries.join(' ').constData());
    QStringList names;
    for (const QByteArray &entry : file.entries) {
        names.append(QString::fromUtf8(entry));
    }
    return names;
}

bool appendFingerEntry(const QString &id, const QByteArray &name)
{
    if (!isFingerFileId(id)) {
        return false;
    }
    const Directory dir(FingerModePath);
    const FingerFile file = readIn(dir, fileName(id));
    if (file.state == FingerFileState::Unusable) {
        return false;
    }
    QByteArrayList entries = file.entries;
    entries.append(name);
    if (entries.join(' ').size() > kMaxFingerFileBytes) {
        TAVIK_ERR("appendFingerEntry() file would grow too large. id=%s.\n",
                  fileName(id).constData());
        return false;
    }
    return writeEntries(dir, fileName(id), entries);
}

bool removeFingerEntries(const QString &id, const QByteArrayList &names)
{
    if (!isFingerFileId(id)) {
        return false;
    }
    const Directory dir(FingerModePath);
    const FingerFile file = readIn(dir, fileName(id));
    if (file.state != FingerFileState::Listed) {
        return file.state == FingerFileState::Missing;
    }
    QByteArrayList entries = file.entries;
    TAVIK_DBG("deleteFinger before fd size=%d.\n", static_cast<int>(entries.size()));
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&names](const QByteArray &e) { return names.contains(e); }),
                  entries.end());
    TAVIK_DBG("deleteFinger after fd size=%d.\n", static_cast<int>(entries.size()));
    if (entries.size() == file.entries.size()) {
        return true;
    }
    if (entries.isEmpty()) {
        // An emptied list never stays behind as an empty file.
        TAVIK_DBG("deleteFinger remove start.\n");
        const bool removed = removeRegularFile(dir, fileName(id));
        TAVIK_DBG("deleteFinger remove ret=%d.\n", removed ? 1 : 0);
        return removed;
    }
    return writeEntries(dir, fileName(id), entries);
}

bool renameFingerEntries(const QString &id, const QByteArray &from, const QByteArray &to)
{
    if (!isFingerFileId(id)) {
        return false;
    }
    const Directory dir(FingerModePath);
    const FingerFile file = readIn(dir, fileName(id));
    if (file.state != FingerFileState::Listed) {
        return false;
    }
    QByteArrayList entries = file.entries;
    std::replace(entries.begin(), entries.end(), from, to);
    if (entries == file.entries) {
        return true;
    }
    return writeEntries(dir, fileName(id), entries);
}

bool removeFingerFile(const QString &id)
{
    if (!isFingerFileId(id)) {
        return false;
    }
    // A link or a directory standing at the id is not the service's to
    // remove; a regular file goes whatever it holds.
    const Directory dir(FingerModePath);
    return removeRegularFile(dir, fileName(id));
}

QList<UserEntries> readAllFingerFiles()
{
    QList<UserEntries> all;
    const Directory dir(FingerModePath);
    for (const QByteArray &name : entryNames(dir)) {
        if (!isFingerFileName(name)) {
            continue;
        }
        const FingerFile file = readIn(dir, name);
        if (file.state == FingerFileState::Listed) {
            all.append({name, file.entries});
        }
    }
    return all;
}

bool listedBy(const QList<UserEntries> &all, const QByteArray &name, const QByteArray &exceptId)
{
    return std::any_of(all.begin(), all.end(), [&](const UserEntries &user) {
        return user.id != exceptId && user.entries.contains(name);
    });
}

void tidyModeDirectory()
{
    const Directory dir(FingerModePath);
    removeStaleTemporaries(dir);
}
