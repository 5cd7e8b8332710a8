#pragma once

// Status codes of the EnrollStatus and VerifyStatus signals.
enum StatusCode : int {
    STATUS_OK = 0,
    STATUS_FAILED = 1,
    STATUS_PROGRESS = 2,
    STATUS_NO_DEVICE = 4,
};
