#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/core/result.h"

namespace kiln::http {

// One file of a multipart body. Its bytes are a view into the body, which `body` keeps alive: an
// upload is held in memory once however many copies of this record are made.
struct UploadedFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string_view data;
  std::shared_ptr<const std::string> body;
};

// Values of a URL-encoded or multipart form, in the order sent.
struct Form {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<UploadedFile> files;

  std::optional<std::string> Value(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  std::vector<UploadedFile> Files(std::string_view field) const;
};

Form ParseUrlEncodedForm(std::string_view body);
// The files' data views `body`, which they share.
Result<Form> ParseMultipartForm(std::shared_ptr<const std::string> body, std::string_view boundary);

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view content_type);
// A parameter of a Content-Type value ("boundary"), unquoted.
std::optional<std::string> MediaParam(std::string_view content_type, std::string_view name);

}  // namespace kiln::http
