#pragma once

// Reading the upstream's replies: terminal replies carry their payload under `data`; a few replies
// are read only as "some JSON object".

#include <boost/json/object.hpp>

#include <optional>
#include <string_view>
#include <utility>

#include "kiln/core/result.h"
#include "kiln/json/json.h"

namespace slot::upstream {

template <class T>
struct Envelope {
  T data{};
  static constexpr auto JsonFields() { return kiln::json::Fields(kiln::json::Field("data", &Envelope::data)); }
};

// Decodes `{"data": T}` leniently into `out`. A `null` document or `data`, or no `data` at all,
// leaves a zero record; a `data` of the wrong shape is the decoder's error.
template <class T>
kiln::Error DecodeEnvelope(std::string_view body, T& out) {
  Envelope<T> env;
  KILN_TRY(kiln::json::DecodeInto(body, env));
  out = std::move(env.data);
  return {};
}

// The client-token reply's `data`.
struct ClientToken {
  std::string AccessToken;
  std::int64_t ExpiresIn = 0;
  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("access_token", &ClientToken::AccessToken), j::Field("expires_in", &ClientToken::ExpiresIn));
  }
};

// A body read "as a JSON object": an object, or nothing for `null`; any other document fails.
kiln::Result<std::optional<boost::json::object>> ParseJSONObject(std::string_view body);

}  // namespace slot::upstream
