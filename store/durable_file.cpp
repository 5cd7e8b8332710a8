/*
 * Keeps every file operation in one directory tied to that directory's descriptor, so each lookup,
 * open, rename and unlink resolves names relative to the same directory even if its path changes
 * meanwhile. A read checks the entry with fstatat without following links, opens it with
 * O_NOFOLLOW and checks the opened object again with fstat before reading. A replacement writes a
 * randomly named temporary carrying the target's permissions, syncs it, renames it over the target
 * and then syncs the directory; a removal also syncs the directory. Temporaries share one prefix,
 * so removeStaleTemporaries can sweep up those a crash left behind.
 */
#include "durable_file.h"

#include "tavik_log.h"

#include <QRandomGenerator>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Every temporary name starts with this; isTemporaryName depends on it, and finger file names are
// checked against it.
constexpr char kTemporaryPrefix[] = ".vfp-tmp.";
// Mode given to a file created fresh (owner read-write, others read-only); a replaced file keeps
// its own mode instead.
constexpr mode_t kNewFileMode = 0644;
// How many random names createTemporary tries; only a name clash (EEXIST) leads to another try.
constexpr int kCreateAttempts = 16;

enum class EntryKind { Missing, Regular, Other, Failed };

// Classifies the entry itself, not a link's target: with AT_SYMLINK_NOFOLLOW a symbolic link
// reports as Other. Any stat error but ENOENT, such as EACCES, gives Failed.
EntryKind entryKind(const Directory &dir, const QByteArray &name, struct stat *st)
{
    if (::fstatat(dir.fd(), name.constData(), st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? EntryKind::Missing : EntryKind::Failed;
    }
    return S_ISREG(st->st_mode) ? EntryKind::Regular : EntryKind::Other;
}

// Loops because write may store fewer bytes than asked. EINTR retries, and a zero-byte write
// counts as failure so the loop cannot spin. Empty content returns true without writing.
bool writeAll(int fd, const QByteArray &content)
{
    const char *at = content.constData();
    qint64 left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += n;
        left -= n;
    }
    return true;
}

// A new, empty temporary file in the directory, opened for writing.
FileDescriptor createTemporary(const Directory &dir, QByteArray *name)
{
    // O_EXCL makes creation fail rather than reuse an existing entry, a link planted at the name
    // included; the base-36 form of a 64-bit random number keeps clashes rare.
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        *name = QByteArray(kTemporaryPrefix) +
                QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        FileDescriptor fd(::openat(dir.fd(), name->constData(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                   kNewFileMode));
        // Any error other than EEXIST ends the attempts at once, returning a closed descriptor and
        // leaving errno for the caller's log.
        if (fd.isOpen() || errno != EEXIST) {
            return fd;
        }
    }
    return FileDescriptor();
}

// Writes the content to a temporary file and makes it durable; the name of
// the finished file, or an empty name when any step failed.
QByteArray writeTemporary(const Directory &dir, const QByteArray &content, mode_t mode)
{
    QByteArray name;
    FileDescriptor fd = createTemporary(dir, &name);
    if (!fd.isOpen()) {
        TAVIK_ERR("replaceFile() create failed. dir=%s errno=%d.\n",
                  dir.path().toUtf8().constData(), errno);
        return {};
    }
    // Each step runs only if the previous one succeeded. fchmod sets the final mode before the
    // data is synced and before the file appears under the target name.
    bool written =
        writeAll(fd.get(), content) && ::fchmod(fd.get(), mode) == 0 && ::fdatasync(fd.get()) == 0;
    // errno is saved here because the close below may overwrite it.
    const int error = errno;
    // close runs even after a failed step, and a failed close also fails the write, because it can
    // report a deferred write error.
    written = fd.close() && written;
    if (!written) {
        TAVIK_ERR("replaceFile() write failed. dir=%s errno=%d.\n", dir.path().toUtf8().constData(),
                  error);
        ::unlinkat(dir.fd(), name.constData(), 0);
        return {};
    }
    return name;
}

// After a rename or an unlink the change is in the directory; syncing it
// keeps a power cut from bringing the old entry back.
void syncDirectory(const Directory &dir)
{
    // A failed directory sync is only logged: the rename or unlink has already happened, so the
    // callers still report success.
    if (::fsync(dir.fd()) != 0) {
        TAVIK_ERR("syncDirectory() failed. dir=%s errno=%d.\n", dir.path().toUtf8().constData(),
                  errno);
    }
}

} // namespace

FileDescriptor::~FileDescriptor()
{
    close();
}

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept
{
    // Self-assignment does nothing; otherwise the current descriptor is closed before the other's
    // is taken, and other is left empty.
    if (this != &other) {
        close();
        m_fd = other.release();
    }
    return *this;
}

int FileDescriptor::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

bool FileDescriptor::close()
{
    if (m_fd < 0) {
        return true;
    }
    // The descriptor is gone after close() whatever it returns; it is never
    // closed twice.
    return ::close(release()) == 0;
}

Directory::Directory(const QString &path) : m_path(path)
{
    const QByteArray native = path.toUtf8();
    // O_DIRECTORY makes a path that names something other than a directory fail to open, leaving
    // isOpen false.
    m_fd = FileDescriptor(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // errno is read straight after open: ENOENT marks the directory as missing, while any other
    // error, such as EACCES or ENOTDIR, leaves it merely unreadable.
    m_missing = !m_fd.isOpen() && errno == ENOENT;
}

FileContent readRegularFile(const Directory &dir, const QByteArray &name, qint64 maxBytes)
{
    if (!dir.isOpen()) {
        // A missing directory holds no file yet, so the file reads as Missing rather than Failed.
        return {dir.missing() ? ReadOutcome::Missing : ReadOutcome::Failed, {}};
    }
    struct stat st {
    };
    switch (entryKind(dir, name, &st)) {
    case EntryKind::Missing:
        return {ReadOutcome::Missing, {}};
    case EntryKind::Other:
        return {ReadOutcome::NotRegular, {}};
    case EntryKind::Failed:
        return {ReadOutcome::Failed, {}};
    case EntryKind::Regular:
        break;
    }
    // The size from fstatat spares opening a file already known to be too large; the read below
    // checks again, because the file can grow in between.
    if (st.st_size > maxBytes) {
        return {ReadOutcome::TooLarge, {}};
    }
    // O_NOFOLLOW and the second look close the gap in which the entry could
    // have been swapped for a link or a fifo.
    const FileDescriptor fd(::openat(dir.fd(), name.constData(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // With O_NOFOLLOW, ELOOP means the name has meanwhile become a symbolic link, so it reports as
    // NotRegular; O_NONBLOCK keeps the open from hanging on a fifo.
    if (!fd.isOpen()) {
        return {errno == ELOOP ? ReadOutcome::NotRegular : ReadOutcome::Failed, {}};
    }
    FileContent result{ReadOutcome::Read, {}};
    // fstat on the open descriptor checks the object actually opened, not whatever the name points
    // to now.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        result.outcome = ReadOutcome::NotRegular;
    } else {
        // One byte beyond maxBytes is enough to detect an oversized file: with maxBytes 100, a
        // 101st byte fills the buffer and the outcome becomes TooLarge.
        QByteArray buffer(static_cast<int>(maxBytes) + 1, Qt::Uninitialized);
        qint64 total = 0;
        for (;;) {
            // Reads until end of file or a full buffer; a short read simply continues at offset
            // total.
            const ssize_t n = ::read(fd.get(), buffer.data() + total, buffer.size() - total);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                result.outcome = ReadOutcome::Failed;
                break;
            }
            total += n;
            if (n == 0 || total == buffer.size()) {
                break;
            }
        }
        if (result.outcome == ReadOutcome::Read && total > maxBytes) {
            result.outcome = ReadOutcome::TooLarge;
        }
        if (result.outcome == ReadOutcome::Read) {
            // left drops the unused part of the buffer.
            result.bytes = buffer.left(static_cast<int>(total));
        }
    }
    return result;
}

bool replaceFile(const Directory &dir, const QByteArray &name, const QByteArray &content)
{
    if (!dir.isOpen()) {
        return false;
    }
    struct stat st {
    };
    const EntryKind kind = entryKind(dir, name, &st);
    // A link, a directory or another special entry at the name is never overwritten, and neither
    // is an entry that could not be examined.
    if (kind == EntryKind::Other || kind == EntryKind::Failed) {
        TAVIK_ERR("replaceFile() not a regular file. name=%s.\n", name.constData());
        return false;
    }
    // A replaced file keeps its permissions.
    const mode_t mode = kind == EntryKind::Regular ? (st.st_mode & 07777) : kNewFileMode;
    // An existing regular file keeps its permission bits masked by 07777, so a file at 0600 stays
    // 0600; a missing target gets kNewFileMode.
    const QByteArray temporary = writeTemporary(dir, content, mode);
    if (temporary.isEmpty()) {
        return false;
    }
    // Within one directory renameat swaps the entry atomically, so readers see the old file or the
    // new one, never a partial write. On failure the temporary is unlinked so it does not linger.
    if (::renameat(dir.fd(), temporary.constData(), dir.fd(), name.constData()) != 0) {
        TAVIK_ERR("replaceFile() rename failed. name=%s errno=%d.\n", name.constData(), errno);
        ::unlinkat(dir.fd(), temporary.constData(), 0);
        return false;
    }
    syncDirectory(dir);
    return true;
}

bool removeRegularFile(const Directory &dir, const QByteArray &name)
{
    if (!dir.isOpen()) {
        return false;
    }
    struct stat st {
    };
    switch (entryKind(dir, name, &st)) {
    case EntryKind::Missing:
        // An entry that is already gone counts as removed, so removing twice is harmless.
        return true;
    case EntryKind::Other:
    case EntryKind::Failed:
        TAVIK_ERR("removeRegularFile() not a regular file. name=%s.\n", name.constData());
        return false;
    case EntryKind::Regular:
        break;
    }
    if (::unlinkat(dir.fd(), name.constData(), 0) != 0) {
        TAVIK_ERR("removeRegularFile() failed. name=%s errno=%d.\n", name.constData(), errno);
        return false;
    }
    syncDirectory(dir);
    return true;
}

QByteArrayList entryNames(const Directory &dir)
{
    QByteArrayList names;
    if (!dir.isOpen()) {
        return names;
    }
    // A descriptor of its own for the listing, which closes it; not passed
    // on to a program the process might start.
    FileDescriptor fd(::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0));
    // fdopendir takes the duplicate only when it succeeds; on failure fd still owns it and closes
    // it at the end of the scope.
    DIR *listing = fd.isOpen() ? ::fdopendir(fd.get()) : nullptr;
    if (!listing) {
        return names;
    }
    // From here on closedir closes the descriptor, so FileDescriptor must give it up. rewinddir
    // follows because the duplicate shares its file offset with dir's descriptor.
    fd.release();
    ::rewinddir(listing);
    while (const dirent *entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..") {
            names.append(name);
        }
    }
    ::closedir(listing);
    return names;
}

bool isTemporaryName(const QByteArray &name)
{
    return name.startsWith(kTemporaryPrefix);
}

void removeStaleTemporaries(const Directory &dir)
{
    for (const QByteArray &name : entryNames(dir)) {
        // Only regular files bearing the prefix are removed; a link or a directory with such a
        // name stays, since removeRegularFile refuses it.
        if (isTemporaryName(name) && removeRegularFile(dir, name)) {
            TAVIK_INF("removeStaleTemporaries() removed=%s.\n", name.constData());
        }
    }
}
