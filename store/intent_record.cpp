#include "intent_record.h"

#include "durable_file.h"
#include "finger_file.h"
#include "state_path.h"
#include "tavik_log.h"

#include <QDir>

#include <algorithm>

namespace
{

constexpr char kPrefix[] = "intent.";

// A delete-all of a full file: n entries of L bytes in all, L + n - 1 within
// the file's bound F. Each entry stands on a "file" and a "dongle" line: 14
// bytes of keys and line breaks, and up to three bytes per name byte on each
// line; 14n + 6L <= 8n + 6(F + 1) <= 14(F + 1). Then the kind and the id.
constexpr int kLargestRecord =
    14 * (kMaxFingerFileBytes + 1) + int(sizeof "kind delete\nid \n") + 3 * kMaxIdBytes;
static_assert(kLargestRecord <= kMaxRecordBytes, "a record the bounds allow must read back");

// The sequence number of a record's file name, or -1 for any other file.
qint64 sequenceOf(const QByteArray &name)
{
    if (!name.startsWith(kPrefix)) {
        return -1;
    }
    bool ok = false;
    const qint64 n = name.mid(int(sizeof kPrefix) - 1).toLongLong(&ok);
    return ok && n > 0 ? n : -1;
}

QList<qint64> sequences(const Directory &dir)
{
    QList<qint64> out;
    for (const QByteArray &name : entryNames(dir)) {
        const qint64 n = sequenceOf(name);
        if (n > 0) {
            out.append(n);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

QByteArray handleOf(qint64 sequence)
{
    return QByteArray(kPrefix) + QByteArray::number(sequence);
}

// One "key value" line per field; values percent-encoded, so names with
// blanks, line breaks or any other byte survive.
class RecordText
{
public:
    explicit RecordText(const char *kind) : m_text(QByteArray("kind ") + kind) {}
    void field(const char *key, const QByteArray &value)
    {
        m_text += QByteArray("\n") + key + ' ' + value.toPercentEncoding();
    }
    QByteArray finish() { return m_text + '\n'; }

private:
    QByteArray m_text;
};

QByteArray encode(const EnrollIntent &intent)
{
    RecordText text("enroll");
    text.field("id", intent.id);
    text.field("name", intent.name);
    return text.finish();
}

QByteArray encode(const DeleteIntent &intent)
{
    RecordText text("delete");
    text.field("id", intent.id);
    for (const QByteArray &n : intent.fileNames) {
        text.field("file", n);
    }
    for (const QByteArray &n : intent.dongleNames) {
        text.field("dongle", n);
    }
    return text.finish();
}

QByteArray encode(const RenameIntent &intent)
{
    RecordText text("rename");
    text.field("id", intent.id);
    text.field("name", intent.from);
    text.field("new", intent.to);
    return text.finish();
}

// The lines of a record as read. Records of earlier builds carry every key
// whatever their kind (empty where unused, and "on-dongle", which was 1 for
// every rename): each kind takes the keys it needs.
struct RecordLines {
    QByteArray kind;
    QByteArray id;
    QByteArray name;
    QByteArray newName;
    QByteArrayList fileNames;
    QByteArrayList dongleNames;
};

bool readLine(const QByteArray &line, RecordLines *lines)
{
    const int blank = line.indexOf(' ');
    if (blank < 0) {
        return false;
    }
    const QByteArray key = line.left(blank);
    const QByteArray value = QByteArray::fromPercentEncoding(line.mid(blank + 1));
    if (key == "kind") {
        lines->kind = value;
    } else if (key == "id") {
        lines->id = value;
    } else if (key == "name") {
        lines->name = value;
    } else if (key == "new") {
        lines->newName = value;
    } else if (key == "file") {
        lines->fileNames.append(value);
    } else if (key == "dongle") {
        lines->dongleNames.append(value);
    } else if (key != "on-dongle") {
        return false;
    }
    return true;
}

} // namespace

QByteArray encodeIntent(const Intent &intent)
{
    return std::visit([](const auto &i) { return encode(i); }, intent);
}

std::optional<Intent> decodeIntent(const QByteArray &text)
{
    RecordLines lines;
    for (const QByteArray &line : text.split('\n')) {
        if (!line.isEmpty() && !readLine(line, &lines)) {
            return std::nullopt;
        }
    }
    if (lines.kind == "enroll") {
        return EnrollIntent{lines.id, lines.name};
    }
    if (lines.kind == "delete") {
        return DeleteIntent{lines.id, lines.fileNames, lines.dongleNames};
    }
    if (lines.kind == "rename") {
        return RenameIntent{lines.id, lines.name, lines.newName};
    }
    return std::nullopt;
}

QByteArray writeIntent(const Intent &intent)
{
    // Made again when someone removed it while the service ran.
    QDir().mkpath(StatePath);
    const Directory dir(StatePath);
    if (!dir.isOpen()) {
        TAVIK_ERR("writeIntent() no state directory. path=%s.\n", StatePath.toUtf8().constData());
        return {};
    }
    const QByteArray text = encodeIntent(intent);
    if (text.size() > kMaxRecordBytes) {
        TAVIK_ERR("writeIntent() record of %d bytes refused.\n", static_cast<int>(text.size()));
        return {};
    }
    const QList<qint64> taken = sequences(dir);
    const QByteArray handle = handleOf(taken.isEmpty() ? 1 : taken.last() + 1);
    const bool written = replaceFile(dir, handle, text);
    TAVIK_DBG("writeIntent() handle=%s written=%d.\n", handle.constData(), written ? 1 : 0);
    return written ? handle : QByteArray();
}

bool removeIntent(const QByteArray &handle)
{
    const Directory dir(StatePath);
    const bool removed = removeRegularFile(dir, handle);
    TAVIK_DBG("removeIntent() handle=%s removed=%d.\n", handle.constData(), removed ? 1 : 0);
    return removed;
}

QList<PendingIntent> pendingIntents()
{
    QList<PendingIntent> out;
    const Directory dir(StatePath);
    for (const qint64 n : sequences(dir)) {
        const QByteArray handle = handleOf(n);
        const FileContent content = readRegularFile(dir, handle, kMaxRecordBytes);
        out.append({handle, content.outcome == ReadOutcome::Read ? decodeIntent(content.bytes)
                                                                 : std::nullopt});
    }
    return out;
}

bool intentsPending()
{
    const Directory dir(StatePath);
    return !sequences(dir).isEmpty();
}

void prepareStateDirectory()
{
    if (!QDir(StatePath).exists() && !QDir().mkpath(StatePath)) {
        TAVIK_ERR("prepareStateDirectory() mkpath=%s.\n", StatePath.toUtf8().constData());
        return;
    }
    const Directory dir(StatePath);
    removeStaleTemporaries(dir);
}
