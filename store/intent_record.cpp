#include "intent_record.h"

#include "durable_file.h"
#include "state_path.h"
#include "tavik_log.h"

#include <QDir>

#include <algorithm>

namespace
{

constexpr char kPrefix[] = "intent.";
constexpr int kMaxRecordBytes = 16384;

struct KindName {
    Intent::Kind kind;
    const char *text;
};
constexpr KindName kKindNames[] = {
    {Intent::Kind::Enroll, "enroll"},
    {Intent::Kind::Delete, "delete"},
    {Intent::Kind::Rename, "rename"},
};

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
QByteArray encode(const Intent &intent)
{
    QByteArray text = "kind ";
    for (const KindName &k : kKindNames) {
        if (k.kind == intent.kind) {
            text += k.text;
        }
    }
    const auto field = [&text](const char *key, const QByteArray &value) {
        text += QByteArray("\n") + key + ' ' + value.toPercentEncoding();
    };
    field("id", intent.id);
    field("name", intent.name);
    field("new", intent.newName);
    for (const QByteArray &n : intent.fileNames) {
        field("file", n);
    }
    for (const QByteArray &n : intent.dongleNames) {
        field("dongle", n);
    }
    text += intent.onDongle ? "\non-dongle 1\n" : "\non-dongle 0\n";
    return text;
}

bool decodeKind(const QByteArray &value, Intent *intent)
{
    for (const KindName &k : kKindNames) {
        if (value == k.text) {
            intent->kind = k.kind;
            return true;
        }
    }
    return false;
}

std::optional<Intent> decode(const QByteArray &text)
{
    Intent intent;
    bool kindSeen = false;
    for (const QByteArray &line : text.split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        const int blank = line.indexOf(' ');
        if (blank < 0) {
            return std::nullopt;
        }
        const QByteArray key = line.left(blank);
        const QByteArray value = QByteArray::fromPercentEncoding(line.mid(blank + 1));
        if (key == "kind") {
            kindSeen = decodeKind(value, &intent);
        } else if (key == "id") {
            intent.id = value;
        } else if (key == "name") {
            intent.name = value;
        } else if (key == "new") {
            intent.newName = value;
        } else if (key == "file") {
            intent.fileNames.append(value);
        } else if (key == "dongle") {
            intent.dongleNames.append(value);
        } else if (key == "on-dongle") {
            intent.onDongle = value == "1";
        } else {
            return std::nullopt;
        }
    }
    if (!kindSeen) {
        return std::nullopt;
    }
    return intent;
}

} // namespace

QByteArray writeIntent(const Intent &intent)
{
    // Made again when someone removed it while the service ran.
    QDir().mkpath(StatePath);
    const Directory dir(StatePath);
    if (!dir.isOpen()) {
        TAVIK_ERR("writeIntent() no state directory. path=%s.\n", StatePath.toUtf8().constData());
        return {};
    }
    const QList<qint64> taken = sequences(dir);
    const QByteArray handle = handleOf(taken.isEmpty() ? 1 : taken.last() + 1);
    const bool written = replaceFile(dir, handle, encode(intent));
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
        out.append(
            {handle, content.outcome == ReadOutcome::Read ? decode(content.bytes) : std::nullopt});
    }
    return out;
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
