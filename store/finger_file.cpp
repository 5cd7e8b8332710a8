/*
 * Maps a user id to one file in the finger mode directory whose content is the user's finger
 * names, separated by single spaces. Every read goes through readIn, which sorts the outcome into
 * Listed, Missing or Unusable. Every write goes through writeEntries, which refuses content over
 * kMaxFingerFileBytes and otherwise replaces the file whole. Ids are checked with isFingerFileName
 * before any name is used in the directory, and each public call opens the directory afresh.
 */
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
    // Only the failure outcomes have a text; readIn never logs for Missing or Read.
    return "";
}

FingerFile readIn(const Directory &dir, const QByteArray &name)
{
    const FileContent content = readRegularFile(dir, name, kMaxFingerFileBytes);
    switch (content.outcome) {
    case ReadOutcome::Missing:
        return {FingerFileState::Missing, {}};
    case ReadOutcome::Read:
        // split keeps empty parts: content "a  b" gives a, an empty entry and b, and an empty file
        // gives one empty entry.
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

// Every path that writes a file goes through here, so none can make a file
// that would read back as unusable.
FileWrite writeEntries(const Directory &dir, const QByteArray &name, const QByteArrayList &entries)
{
    const QByteArray content = entries.join(' ');
    // The same limit readIn applies, so a written file never reads back as TooLarge.
    if (content.size() > kMaxFingerFileBytes) {
        TAVIK_ERR("writeFingerFile id=%s refused: %d bytes.\n", name.constData(),
                  static_cast<int>(content.size()));
        return FileWrite::TooLarge;
    }
    const bool done = replaceFile(dir, name, content);
    TAVIK_DBG("writeFingerFile id=%s written=%d\n", name.constData(), done ? 1 : 0);
    return done ? FileWrite::Written : FileWrite::Failed;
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
        // An invalid id reads as Missing, so callers treat it as a user without a file rather than
        // as an error.
        return {FingerFileState::Missing, {}};
    }
    const Directory dir(FingerModePath);
    return readIn(dir, fileName(id));
}

QStringList readFinger(const QString &id)
{
    TAVIK_DBG("TestDbusService::readFinger(). id=%s.\n", id.toUtf8().constData());
    const FingerFile file = readFingerFile(id);
    // Missing and Unusable files alike give an empty list.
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
    // The read and the write share one Directory, so both act on the same directory.
    const FingerFile file = readIn(dir, fileName(id));
    // A missing file reads with no entries, so the append creates the file holding just this name.
    if (file.state == FingerFileState::Unusable) {
        return false;
    }
    // Going through writeEntries means an append that would pass the size limit is refused and the
    // file stays as it was.
    return writeEntries(dir, fileName(id), file.entries + QByteArrayList{name}) ==
           FileWrite::Written;
}

FileWrite writeFingerEntries(const QString &id, const QByteArrayList &entries)
{
    if (!isFingerFileId(id)) {
        // An invalid id reports Failed, never TooLarge.
        return FileWrite::Failed;
    }
    const Directory dir(FingerModePath);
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

QList<UserEntries> readOtherFingerFiles(const QByteArray &exceptId)
{
    QList<UserEntries> all;
    const Directory dir(FingerModePath);
    for (const QByteArray &name : entryNames(dir)) {
        // Skips the excepted id, temporaries and names no id could have; isFingerFileName rejects
        // an empty name, so an empty exceptId skips no user and readAllFingerFiles gets them all.
        if (name == exceptId || !isFingerFileName(name)) {
            continue;
        }
        const FingerFile file = readIn(dir, name);
        // Missing and unusable files are left out, so their names count as listed by nobody in
        // listedBy.
        if (file.state == FingerFileState::Listed) {
            all.append({name, file.entries});
        }
    }
    return all;
}

QList<UserEntries> readAllFingerFiles()
{
    return readOtherFingerFiles(QByteArray());
}

bool listedBy(const QList<UserEntries> &files, const QByteArray &name)
{
    // Compares whole entries byte for byte: "ab" is not listed by a file holding only "abc".
    return std::any_of(files.begin(), files.end(),
                       [&](const UserEntries &user) { return user.entries.contains(name); });
}

void tidyModeDirectory()
{
    const Directory dir(FingerModePath);
    // Clears the temporaries that an interrupted replaceFile left in the mode directory.
    removeStaleTemporaries(dir);
}
