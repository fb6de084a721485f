#pragma once

// The JSON layer: Parse (documents), the writer, and the record binder.
#include "kiln/json/errors.h"
#include "kiln/json/parse.h"
#include "kiln/json/raw.h"
#include "kiln/json/reader.h"
#include "kiln/json/record.h"
#include "kiln/json/write.h"
