#pragma once

// Files in a directory that other programs may write: nothing is read, written
// or created through a symbolic link or any entry that is not a regular file,
// every write is checked and synced, and a file is replaced whole (a temporary
// file beside it, synced, renamed over it, the directory synced), so a crash,
// a full disk or a read-only directory leaves the old content or the new one.

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

// An open descriptor that is closed when its owner goes. close() closes it
// early and tells whether the close succeeded (where a write can still fail).
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor &&other) noexcept : m_fd(other.release()) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept;
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int get() const { return m_fd; }
    // Hands the descriptor to a new owner (fdopendir, say).
    int release();
    bool close();

private:
    int m_fd = -1;
};

class Directory
{
public:
    explicit Directory(const QString &path);
    Directory(const Directory &) = delete;
    Directory &operator=(const Directory &) = delete;

    bool isOpen() const { return m_fd.isOpen(); }
    // The directory itself is not there (as opposed to unreadable).
    bool missing() const { return m_missing; }
    int fd() const { return m_fd.get(); }
    const QString &path() const { return m_path; }

private:
    QString m_path;
    FileDescriptor m_fd;
    bool m_missing = false;
};

enum class ReadOutcome {
    Missing,    // no entry of that name
    Read,       // a regular file, read whole
    NotRegular, // a link, a directory, a device or the like
    TooLarge,   // more bytes than the caller takes
    Failed,     // the directory or the file could not be read
};

struct FileContent {
    ReadOutcome outcome;
    QByteArray bytes; // when Read
};

FileContent readRegularFile(const Directory &dir, const QByteArray &name, qint64 maxBytes);
// Creates or replaces the file; an entry that is not a regular file is left
// alone and counts as a failure.
bool replaceFile(const Directory &dir, const QByteArray &name, const QByteArray &content);
// Removes a regular file; a missing one counts as removed.
bool removeRegularFile(const Directory &dir, const QByteArray &name);
// Every entry but "." and "..", in no particular order.
QByteArrayList entryNames(const Directory &dir);

// Temporary files carry this prefix; no other file of the service does.
bool isTemporaryName(const QByteArray &name);
// Removes the temporary files that a crash left behind.
void removeStaleTemporaries(const Directory &dir);
