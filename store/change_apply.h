#pragma once

// One function per kind of change: it carries out what a record names, the
// file half first and then the dongle half, on a dongle prepared for it. A
// request writes its record and applies it (carryOutChange); recovery
// applies what is pending (intent_recovery.h). Applying again finds done
// what is done, so a record may be applied any number of times.

#include "finger_file.h"
#include "intent_record.h"

class PreparedDongle;

enum class Applied {
    Done,       // both halves are done: the record can go
    FileFailed, // the file could not be changed, and nothing else was
    Pending,    // the file half is done; the dongle half could not be confirmed
                // (no dongle, no reply, an unplug): the record stays
};

// `file` is the user's file of the record's id as read just before; `who`
// starts the log lines of the dongle half. A dongle that is not ready
// leaves every dongle half pending.
Applied applyChange(const EnrollIntent &undo, const FingerFile &file, PreparedDongle &dongle,
                    const char *who);
Applied applyChange(const DeleteIntent &change, const FingerFile &file, PreparedDongle &dongle,
                    const char *who);
Applied applyChange(const RenameIntent &change, const FingerFile &file, PreparedDongle &dongle,
                    const char *who);
Applied applyChange(const Intent &intent, const FingerFile &file, PreparedDongle &dongle,
                    const char *who);

// A request's change: written down first when it has a dongle half (a file
// edit alone is one atomic replacement), applied, and its record removed
// once both halves are done. False when nothing was changed (no record
// could be written, or the file could not be changed).
bool carryOutChange(const Intent &intent, const FingerFile &file, PreparedDongle &dongle,
                    const char *who);

// The id a record names as the id of a finger name file.
QString recordUser(const QByteArray &id);
