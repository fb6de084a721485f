#include "ssoconfig/read_json.h"

#include <string>

#include "kiln/json/errors.h"
#include "ssoconfig/owner_file.h"

namespace slot::ssoconfig {

kiln::Error ReadJSON(const std::filesystem::path& path, const Decoder& decode) {
  kiln::Result<std::string> data = ReadRegularFile(path, kMaxBootstrapFileBytes);
  if (!data.ok()) {
    switch (FaultOf(data.error()).value_or(FileFault::kRead)) {
      case FileFault::kNotRegular:
        return kiln::Error::New(std::string(kMsgNotRegular), kiln::ErrorKind::kInvalid);
      case FileFault::kTooLarge:
        return kiln::Error::New(std::string(kMsgTooLarge), kiln::ErrorKind::kTooLarge);
      default:
        return data.error();
    }
  }
  std::string_view text = *data;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // The decoder reads the value (syntax, shape, undeclared members) before it looks past it, so a
  // malformed value is reported as such even when more data follows.
  if (kiln::Error err = decode(text)) {
    if (kiln::json::IsDecodeError(err, kiln::json::DecodeErrorKind::kTrailingData)) {
      return kiln::Error::New(std::string(kMsgTrailingData), kiln::ErrorKind::kInvalid);
    }
    return kiln::Error::New(std::string(kMsgInvalidJSON), kiln::ErrorKind::kInvalid);
  }
  return {};
}

}  // namespace slot::ssoconfig
