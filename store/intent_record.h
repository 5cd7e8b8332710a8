#pragma once

// A change that spans a user's finger name file and the dongle is written
// down, durably, before its first half and removed once both halves are
// done. A record still there at the next use of the dongle names exactly
// what to complete or undo (change_apply.h). Records live in the state
// directory, out of the mode directory, where every file is read as a user id.

#include <QByteArray>
#include <QByteArrayList>
#include <QList>

#include <optional>
#include <variant>

// An enrollment under way for `id`: undone unless it completed, its name
// leaving the user's file and its template the dongle (the client never saw
// it complete).
struct EnrollIntent {
    QByteArray id;
    QByteArray name;
};

// `fileNames` leave the user's file (an empty `id`: no file is involved),
// then each of `dongleNames` takes one template of that name from the dongle.
struct DeleteIntent {
    QByteArray id;
    QByteArrayList fileNames;
    QByteArrayList dongleNames;
};

// `from` becomes `to` in the user's file, then on the dongle.
struct RenameIntent {
    QByteArray id;
    QByteArray from;
    QByteArray to;
};

using Intent = std::variant<EnrollIntent, DeleteIntent, RenameIntent>;

// The largest record the reader takes. The largest one the bounds allow is a
// delete-all of a full finger name file: every entry named twice ("file" and
// "dongle" lines), percent-encoded, under an id of the longest file name.
constexpr int kMaxRecordBytes = 64 * 1024;

// The record's bytes as written, and the record those bytes stand for
// (nullopt: not a record this service wrote).
QByteArray encodeIntent(const Intent &intent);
std::optional<Intent> decodeIntent(const QByteArray &text);

// Writes the record and syncs it; its handle, or an empty one on failure
// (also for a record larger than the reader takes).
QByteArray writeIntent(const Intent &intent);
bool removeIntent(const QByteArray &handle);

struct PendingIntent {
    QByteArray handle;
    std::optional<Intent> intent; // nullopt: unreadable
};
// The records still there, oldest first.
QList<PendingIntent> pendingIntents();
bool intentsPending();

// Creates the state directory when it is missing (at start) and removes the
// temporary files a crash left there.
void prepareStateDirectory();
