#pragma once

// Completes or undoes what the pending intent records name, with the dongle
// open (after prepareDongle): an enrollment is undone (its name leaves the
// user's file, its template the dongle: the client never saw it complete), a
// delete or a rename is completed. True when no record is left; an unplug or
// a failed file edit leaves the record for the next use of the dongle, and
// the request that found it must not go on.
bool settlePendingIntents();
