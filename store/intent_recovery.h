#pragma once

class PreparedDongle;

// Applies every pending record, oldest first, on the dongle just prepared:
// an enrollment is undone, a delete or a rename completed. True when no
// record is left; a record whose dongle half could not be confirmed, or
// whose file edit failed, stays for the next use of the dongle, and the
// request that found it must not go on.
bool settlePendingIntents(PreparedDongle &dongle);

// Without a dongle: the file halves of the pending records, so that a
// request reads the user's files as the records leave them. The records
// stay for their dongle halves.
void settleFileHalves(PreparedDongle &absent);
