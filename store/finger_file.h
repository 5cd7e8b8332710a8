#pragma once

// The finger name files: one per user id in the mode directory, the user's
// finger names as UTF-8 separated by single blanks. Entries are handled as
// the file's bytes, so an entry a request does not change is written back
// byte for byte.

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QString>
#include <QStringList>

// The longest id that can name a file: the file system's limit for one name.
constexpr int kMaxIdBytes = 255;
// A list of ten 32-byte names takes a few hundred bytes; a file beyond this
// was not written by the service and is neither listed nor rewritten.
constexpr int kMaxFingerFileBytes = 4096;

// True when the id can name a finger name file: non-empty, at most 255 bytes,
// not "." or "..", no "/" or zero byte, and not a name the service keeps for
// its temporary files.
bool isFingerFileId(const QString &id);
bool isFingerFileName(const QByteArray &name);

enum class FingerFileState {
    Missing,  // no file for the id (or the id names no file)
    Listed,   // entries read from a regular file
    Unusable, // a link, a directory, a file too large or unreadable: never
              // read, written or removed by the service
};

struct FingerFile {
    FingerFileState state;
    QByteArrayList entries; // when Listed: split at every blank, empty pieces kept
};

FingerFile readFingerFile(const QString &id);
// The user's names in file order; empty for an id without a usable file.
QStringList readFinger(const QString &id);

// Appends a name (a new file holds the name alone); false when the file is
// not usable or could not be written (it is as it was then).
bool appendFingerEntry(const QString &id, const QByteArray &name);

enum class FileWrite {
    Written,  // the file holds the entries, durably
    TooLarge, // the entries would outgrow the bound: nothing written
    Failed,   // the file is as it was
};
// Replaces the user's whole file with the entries (at least one).
FileWrite writeFingerEntries(const QString &id, const QByteArrayList &entries);
// Removes the user's file (a regular file only; a missing one counts as removed).
bool removeFingerFile(const QString &id);

// Every usable file of the mode directory but `exceptId`'s, for names that
// must stay unique across users.
struct UserEntries {
    QByteArray id;
    QByteArrayList entries;
};
QList<UserEntries> readOtherFingerFiles(const QByteArray &exceptId);
QList<UserEntries> readAllFingerFiles();
// True when one of the files lists the name.
bool listedBy(const QList<UserEntries> &files, const QByteArray &name);

// Removes temporary files a crash left in the mode directory.
void tidyModeDirectory();
