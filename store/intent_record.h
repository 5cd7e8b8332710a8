#pragma once

// A change that spans a user's finger name file and the dongle is written
// down, durably, before its first half and removed after its second. A record
// still there at the next use of the dongle names exactly what to complete
// or undo (see intent_recovery.h). Records live in the state directory, out of
// the mode directory, where every file is read as a user id.

#include <QByteArray>
#include <QByteArrayList>
#include <QList>

#include <optional>

struct Intent {
    enum class Kind {
        Enroll, // a template is being made under `name`; undone: removed from the file and the
                // dongle
        Delete, // `fileNames` leave the file, `dongleNames` the dongle
        Rename, // `name` becomes `newName` in the file and, with `onDongle`, on the dongle
    };
    Kind kind = Kind::Delete;
    QByteArray id; // the user's file; empty: no file is involved
    QByteArray name;
    QByteArray newName;
    QByteArrayList fileNames;
    QByteArrayList dongleNames;
    bool onDongle = false;
};

// Writes the record and syncs it; its handle, or an empty one on failure.
QByteArray writeIntent(const Intent &intent);
bool removeIntent(const QByteArray &handle);

struct PendingIntent {
    QByteArray handle;
    std::optional<Intent> intent; // nullopt: unreadable
};
// The records still there, oldest first.
QList<PendingIntent> pendingIntents();

// Creates the state directory when it is missing (at start) and removes the
// temporary files a crash left there.
void prepareStateDirectory();
