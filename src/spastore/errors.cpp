/*
 * Builds the store's fixed errors, each held in a function-local static that is set up on the
 * first call, which C++ makes thread-safe, and returned by the same reference from then on.
 * Conflicts carry kConflict and rejected filters or windows kInvalid, while invalid() makes a
 * separate error for one-off texts.
 */
#include "spastore/errors.h"

#include "spastore/internal.h"

namespace slot::spastore {

using kiln::Error;
using kiln::ErrorKind;

const Error& ErrIdempotencyKeyReused() {
  static const Error& err = Error::Immortal("spa idempotency key reused with different request", ErrorKind::kConflict);
  return err;
}

const Error& ErrVersionConflict() {
  static const Error& err = Error::Immortal("spa account version conflict", ErrorKind::kConflict);
  return err;
}

const Error& ErrRelayAlreadyBound() {
  static const Error& err = Error::Immortal("relay already bound to another room", ErrorKind::kConflict);
  return err;
}

const Error& ErrJobUnavailable() {
  static const Error& err = Error::Immortal("spa job is completed, scheduled or already leased", ErrorKind::kConflict);
  return err;
}

const Error& ErrJobLeaseLost() {
  static const Error& err = Error::Immortal("spa job lease expired or replaced", ErrorKind::kConflict);
  return err;
}

const Error& ErrInvalidHistoryFilter() {
  static const Error& err = Error::Immortal("invalid history filter", ErrorKind::kInvalid);
  return err;
}

const Error& ErrInvalidDailySummaryWindow() {
  static const Error& err = Error::Immortal("invalid daily summary window", ErrorKind::kInvalid);
  return err;
}

// No kind is passed here or for the schema upgrade error, so both take the default of
// Error::Immortal rather than counting as a conflict or bad input.
const Error& ErrDailySummaryOverflow() {
  static const Error& err = Error::Immortal("daily summary total overflow");
  return err;
}

const Error& errSchemaUpgradeRequired() {
  static const Error& err = Error::Immortal("spa schema upgrade required");
  return err;
}

// Always kInvalid, with the text copied into the new error.
Error invalid(std::string_view text) { return Error::New(std::string(text), ErrorKind::kInvalid); }

}  // namespace slot::spastore
