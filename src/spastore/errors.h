#pragma once

#include "kiln/core/error.h"

namespace slot::spastore {

// The fixed failures of the spa store. Callers tell them apart with err.Is(...); every other
// failure is a storage error passed up unchanged or a plain text made on each call.

// "spa idempotency key reused with different request"
const kiln::Error& ErrIdempotencyKeyReused();
// "spa account version conflict"
const kiln::Error& ErrVersionConflict();
// "relay already bound to another room"
const kiln::Error& ErrRelayAlreadyBound();
// "spa job is completed, scheduled or already leased"
const kiln::Error& ErrJobUnavailable();
// "spa job lease expired or replaced"
const kiln::Error& ErrJobLeaseLost();
// "invalid history filter"
const kiln::Error& ErrInvalidHistoryFilter();
// "invalid daily summary window"
const kiln::Error& ErrInvalidDailySummaryWindow();
// "daily summary total overflow"
const kiln::Error& ErrDailySummaryOverflow();

}  // namespace slot::spastore
